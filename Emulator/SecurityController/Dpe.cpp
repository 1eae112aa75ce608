// DICE Protection Environment behind the security controller: judges each
// request against the profile and keeps the context tree (handles,
// measurements and their chain, destruction).
#include <algorithm>

#include "Emulator/SecurityController.h"
#include "Emulator/Sha2.h"

namespace Emu {

namespace {

// Answers binary requests to the protection environment and keeps its tree of contexts. Execute
// checks magic, profile, command and exact size before it dispatches; Word and Bytes index without
// a bounds check and depend on that. Derive and Destroy find their target by handle through
// FindLive, and each answer begins with the three words from Header. Contexts are appended to
// mContexts and later only marked, not erased, so an index stays valid as a parent link. Words are
// little-endian throughout.
uint32_t Word(std::span<const uint8_t> Bytes, size_t Offset) {
  return uint32_t(Bytes[Offset]) | uint32_t(Bytes[Offset + 1]) << 8 | uint32_t(Bytes[Offset + 2]) << 16 |
         uint32_t(Bytes[Offset + 3]) << 24;
}

void PutWord(std::vector<uint8_t> &Out, uint32_t Value) {
  for (unsigned Shift = 0; Shift < 32; Shift += 8) Out.push_back(uint8_t(Value >> Shift));
}

// Response header: magic, status, profile.
std::vector<uint8_t> Header(uint32_t Status) {
  std::vector<uint8_t> Out;
  PutWord(Out, DiceProtectionEnvironment::kResponseMagic);
  PutWord(Out, Status);
  PutWord(Out, DiceProtectionEnvironment::kProfile);
  return Out;
}

// The caller must make sure that Offset + N bytes are present.
template <size_t N>
std::array<uint8_t, N> Bytes(std::span<const uint8_t> From, size_t Offset) {
  std::array<uint8_t, N> Out{};
  std::copy_n(From.begin() + Offset, N, Out.begin());
  return Out;
}

// Request layouts (byte offsets).
constexpr size_t kMagicOffset = 0;
constexpr size_t kCommandOffset = 4;
constexpr size_t kProfileOffset = 8;
constexpr size_t kHandleOffset = 12;
// In a derive request the 16-byte handle ends at 28 and the 48-byte measurement at 76, where the
// three words of flags, input type and locality follow. A destroy request has no measurement, so
// its flags sit directly after the handle, also at 28.
constexpr size_t kMeasurementOffset = 28;
constexpr size_t kDeriveFlagsOffset = 76;
constexpr size_t kInputTypeOffset = 80;
constexpr size_t kLocalityOffset = 84;
constexpr size_t kDestroyFlagsOffset = 28;

bool KnownInputType(uint32_t Type) {
  const auto &Types = DiceProtectionEnvironment::kInputTypes;
  return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

// The DPE runs inside a register access of the firmware, whose MM7 holds the
// interface-slot address; libcrypto's SHA-384 may use the MMX registers, so
// MM7 is put back as it was.
class Mm7Preserved {
public:
  // EMMS marks the x87 registers empty without altering their contents, so floating-point code can
  // run after the save. The destructor does the same after its reload, and MM7 still holds the
  // restored value.
  Mm7Preserved() { __asm__ __volatile__("movq %%mm7, %0\n\temms" : "=m"(mSaved) : : "memory"); }
  ~Mm7Preserved() { __asm__ __volatile__("movq %0, %%mm7\n\temms" : : "m"(mSaved) : "memory"); }
  Mm7Preserved(const Mm7Preserved &) = delete;
  Mm7Preserved &operator=(const Mm7Preserved &) = delete;

private:
  uint64_t mSaved = 0;
};

}  // namespace

// The new chain value is SHA-384 over the parent's chain followed by the measurement, 96 bytes in
// all. The order matters: swapping the halves gives another digest.
DiceProtectionEnvironment::Digest DiceProtectionEnvironment::ExtendChain(const Digest &Parent,
                                                                         const Digest &Measurement) {
  std::array<uint8_t, 2 * kHashSize> Input;
  std::copy(Parent.begin(), Parent.end(), Input.begin());
  std::copy(Measurement.begin(), Measurement.end(), Input.begin() + kHashSize);
  static_assert(kHashSize == SHA384_DIGEST_LENGTH);
  Digest Out{};
  // Must be constructed before the hash call; its destructor puts MM7 back when the function
  // returns.
  Mm7Preserved Keep;
  Sha384(Input.data(), Input.size(), Out.data());
  return Out;
}

DiceProtectionEnvironment::DiceProtectionEnvironment() {
  mContexts.push_back(Context{});  // root: the default context before any derive
}

std::vector<uint8_t> DiceProtectionEnvironment::Refusal(uint32_t Status) { return Header(Status); }

std::vector<uint8_t> DiceProtectionEnvironment::Execute(std::span<const uint8_t> Request) {
  // The size test comes first, so the magic is read only from a request that has a full header.
  if (Request.size() < kHeaderSize || Word(Request, kMagicOffset) != kRequestMagic) return Refusal(InvalidCommand);
  if (Word(Request, kProfileOffset) != kProfile) return Refusal(ArgumentNotSupported);

  const uint32_t Cmd = Word(Request, kCommandOffset);
  uint32_t Size = 0;
  switch (Cmd) {
    case GetProfile: Size = kGetProfileSize; break;
    case DeriveContext: Size = kDeriveSize; break;
    case DestroyContext: Size = kDestroySize; break;
    default: return Refusal(InvalidCommand);
  }
  // The size must match exactly: trailing bytes are refused just like missing ones.
  if (Request.size() != Size) return Refusal(InvalidArgument);

  switch (Cmd) {
    case DeriveContext: return Derive(Request);
    case DestroyContext: return Destroy(Request);
    // Only GetProfile arrives here, since the first switch has already refused unknown commands.
    default: {
      std::vector<uint8_t> Out = Header(Ok);
      PutWord(Out, kProfileVersion);
      PutWord(Out, kMaxContexts);
      PutWord(Out, kHashSize);
      return Out;
    }
  }
}

// Returns the index in mContexts, or -1. Contexts that are no longer live are passed over, so
// their handles stop working.
int DiceProtectionEnvironment::FindLive(const Handle &Id) const {
  for (size_t I = 0; I < mContexts.size(); ++I)
    if (mContexts[I].Live() && mContexts[I].Id == Id) return int(I);
  return -1;
}

DiceProtectionEnvironment::Handle DiceProtectionEnvironment::NewHandle() {
  // Deterministic and never the default (all-zero) handle.
  Handle Id{};
  const uint32_t Serial = mNextHandle++;
  for (unsigned I = 0; I < 4; ++I) Id[I] = uint8_t(Serial >> (8 * I));
  // The fixed last byte keeps the handle nonzero even for serial 0. Serial 0x102 gives 02 01 00
  // 00, then zeros, then C7.
  Id[15] = 0xC7;
  return Id;
}

// All refusals come before the first change, so a refused derive leaves the tree and the handle
// serial as they were.
std::vector<uint8_t> DiceProtectionEnvironment::Derive(std::span<const uint8_t> Request) {
  const uint32_t Flags = Word(Request, kDeriveFlagsOffset);
  const uint32_t InputType = Word(Request, kInputTypeOffset);
  const uint32_t Locality = Word(Request, kLocalityOffset);
  // The profile's one locality is the host's: no derive can change to another.
  if ((Flags & ~kDeriveFlags) != 0 || !KnownInputType(InputType) || Locality != kHostLocality) {
    return Refusal(InvalidArgument);
  }
  const int Parent = FindLive(Bytes<16>(Request, kHandleOffset));
  if (Parent < 0) return Refusal(InvalidHandle);

  const bool Retain = (Flags & kRetainParent) != 0;
  const bool MakeDefault = (Flags & kMakeDefault) != 0;
  const bool ParentIsDefault = mContexts[Parent].Id == kDefaultHandle;

  // Only one live default: a new default needs the old one to be the parent.
  if (MakeDefault && !ParentIsDefault && FindLive(kDefaultHandle) >= 0) return Refusal(InvalidArgument);
  const auto LiveCount = std::count_if(mContexts.begin(), mContexts.end(), [](const Context &C) { return C.Live(); });
  // Only a derive that retains its parent is held to the limit; otherwise the parent is retired as
  // the child is added.
  if (Retain && uint32_t(LiveCount) >= kMaxContexts) return Refusal(OutOfContexts);

  Context Child;
  Child.Id = MakeDefault ? kDefaultHandle : NewHandle();
  Child.Measurement = Bytes<kHashSize>(Request, kMeasurementOffset);
  Child.Chain = ExtendChain(mContexts[Parent].Chain, Child.Measurement);
  Child.InputType = InputType;
  Child.Flags = Flags;
  Child.TargetLocality = Locality;
  // The link is an index and not a handle, because a retained default parent gets a new handle
  // just below.
  Child.Parent = Parent;

  Handle ParentOut = kNoHandle;
  if (Retain) {
    // The child has taken over the default handle, so the parent must move to a fresh one, or two
    // contexts would answer to the same handle. In the other cases a retained parent keeps its
    // handle.
    if (MakeDefault && ParentIsDefault) mContexts[Parent].Id = NewHandle();
    ParentOut = mContexts[Parent].Id;
  } else {
    mContexts[Parent].Retired = true;
  }
  mContexts.push_back(Child);
  if (MakeDefault) mDefault = mContexts.size() - 1;

  std::vector<uint8_t> Out = Header(Ok);
  // The body is the child's handle and then the parent's, which is kNoHandle if the parent was not
  // retained: 12 + 16 + 16 = 44 bytes.
  Out.insert(Out.end(), Child.Id.begin(), Child.Id.end());
  Out.insert(Out.end(), ParentOut.begin(), ParentOut.end());
  return Out;
}

// Children always come after their parent in mContexts.
void DiceProtectionEnvironment::DestroyTree(size_t Index, uint32_t Flags) {
  // A context that is already dead keeps its first DestroyFlags, but the walk still goes on to its
  // children: a retired context in the middle of the tree can have live descendants.
  if (mContexts[Index].Live()) {
    mContexts[Index].Destroyed = true;
    mContexts[Index].DestroyFlags = Flags;
  }
  if ((Flags & kDestroyDescendants) == 0) return;
  // Starting after Index is enough given that order, and it also bounds the recursion, since each
  // call moves to a higher index.
  for (size_t I = Index + 1; I < mContexts.size(); ++I) {
    if (mContexts[I].Parent == int(Index)) DestroyTree(I, Flags);
  }
}

std::vector<uint8_t> DiceProtectionEnvironment::Destroy(std::span<const uint8_t> Request) {
  const uint32_t Flags = Word(Request, kDestroyFlagsOffset);
  if ((Flags & ~kDestroyFlags) != 0) return Refusal(InvalidArgument);
  const int Target = FindLive(Bytes<16>(Request, kHandleOffset));
  if (Target < 0) return Refusal(InvalidHandle);
  DestroyTree(size_t(Target), Flags);
  return Header(Ok);
}

}  // namespace Emu
