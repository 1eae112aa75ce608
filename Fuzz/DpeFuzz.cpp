// DPE responses and mailbox behaviour from the input (states the controller
// shows and when, busy reads, response lengths, refusals, whole response
// frames, a wrong echo, a controller that never frees the mailbox) under a
// sequence of BlockAttest's three DPE operations. Each operation's status is
// checked against what the controller's own transcript says it delivered,
// every request against its documented frame, and the controller's record
// against protocol errors the firmware could have caused.
#include "FuzzSupport.h"

#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>

#include <algorithm>
#include <memory>

#include "BlockAttest.h"
#include "EmulatedBoardPpi.h"
#include "Emulator/SecurityController.h"

namespace {

using Controller = Emu::SecurityController;
using Dpe = Emu::DiceProtectionEnvironment;

struct Operation {
  uint32_t Command;
  uint32_t RequestBytes;
  uint32_t Capacity;  // response bytes the operation takes
};
constexpr Operation kGetProfile = {Dpe::GetProfile, 12, 32};
constexpr Operation kDerive = {Dpe::DeriveContext, 88, 44};
constexpr Operation kDestroy = {Dpe::DestroyContext, 32, 12};

void PutWord(std::vector<uint8_t> &Frame, size_t Offset, uint32_t Value) {
  for (unsigned I = 0; I < 4; ++I) Frame[Offset + I] = uint8_t(Value >> (8 * I));
}

// The request frame of the operation, byte for byte.
std::vector<uint8_t> Frame(const Operation &Op, const std::vector<uint8_t> &Digest) {
  std::vector<uint8_t> Bytes(Op.RequestBytes, 0);
  PutWord(Bytes, 0, 0x44504543);
  PutWord(Bytes, 4, Op.Command);
  PutWord(Bytes, 8, 2);
  if (Op.Command == Dpe::DeriveContext) {
    std::copy(Digest.begin(), Digest.end(), Bytes.begin() + 28);
    PutWord(Bytes, 76, 0x12000000);
    PutWord(Bytes, 80, 0x4F424248);
  }
  return Bytes;
}

uint32_t WordCount(uint32_t Bytes) { return Bytes / 4 + (Bytes % 4 != 0); }

uint32_t WordAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  uint32_t Value = 0;
  for (unsigned I = 0; I < 4; ++I)
    if (Offset + I < Bytes.size()) Value |= uint32_t(Bytes[Offset + I]) << (8 * I);
  return Value;
}

// The board with slot 2 published the way its platform module does it, by
// the module's own copy of the slot library.
std::unique_ptr<Emu::Board> NewBoard(const Controller::Faults &Faults, uint32_t BusyReads) {
  Emu::BoardConfig Config = Fuzz::QuietBoard();
  // No counter rate: the mailbox waits poll back to back, so a wait that
  // runs out costs a million reads and no pauses.
  Config.Cpu.TscDenominator = 0;
  auto Board = std::make_unique<Emu::Board>(Config);
  Board->Security().Fault() = Faults;
  Board->Security().SetBusyReads(BusyReads);
  Fuzz::MustReturn(*Board, [] {
    EMULATED_BOARD_PPI *BoardPpi = nullptr;
    EFI_STATUS Status = PeiServicesLocatePpi(&gEmulatedBoardPpiGuid, 0, nullptr, (VOID **)&BoardPpi);
    if (EFI_ERROR(Status)) return Status;
    InterfaceSlotHobConstructor();
    PublishInterfaceSlot(GetInterfaceSlotData(), 2, (VOID *)(UINTN)BoardPpi->SystemDataBlock);
    return EFI_STATUS(EFI_SUCCESS);
  });
  return Board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Input In(Data, Size);

  // Faults. The ones that make waits run out (a million polls each) need a
  // second byte to agree, so that most inputs stay quick.
  const uint8_t Pick = In.U8();
  const bool Hangs = (Pick & 0x80) && In.U8() == 0x5A;
  Controller::Faults F;
  if (Pick & 0x01) {
    static const uint8_t kStates[] = {1, 2, 3, 4, 5, 0};
    F.ErrorState = kStates[In.U8() % 6];
    F.ErrorAt = Controller::Wait(In.U8() % 3);
    F.ErrorExchange = In.U8() % 4;
    F.ErrorReads = 1 + In.U8() % 3;
    if (F.ErrorState > 2 && !Hangs) F.ErrorState = 1 + In.U8() % 2;
  }
  if (Pick & 0x02) F.ResponseLength = In.U16() % 1100;
  if (Pick & 0x04) {
    static const uint32_t kCommands[] = {Dpe::GetProfile, Dpe::DeriveContext, Dpe::DestroyContext};
    F.RefuseCommand = kCommands[In.U8() % 3];
    F.RefuseStatus = In.U32();
  }
  if (Pick & 0x08) F.Response = In.Bytes(In.U8() % 64);
  if (Hangs) {
    if (Pick & 0x10) F.EchoValue = In.U32();
    if (Pick & 0x20) F.BusyStuck = true;
    if (Pick & 0x40) F.IdleState = In.U8();
  }
  const uint32_t BusyReads = In.U8() % 6;
  auto Board = NewBoard(F, BusyReads);
  const auto &Transcript = Board->Security().Transcript();

  // A wait that runs out costs a million polls: two operations at most then.
  const unsigned Steps = Hangs ? 2 : 4;
  for (unsigned Step = 0; Step < Steps && !In.Empty(); ++Step) {
    const uint8_t Which = In.U8() % 3;
    const Operation &Op = Which == 0 ? kGetProfile : Which == 1 ? kDerive : kDestroy;
    std::vector<uint8_t> Digest;
    uint8_t DigestSize = 0;
    if (Which == 1) {
      DigestSize = In.U8();
      Digest = In.Bytes(DigestSize);
      Digest.resize(DigestSize, 0x5C);
    }
    // The digest in a buffer of exactly its size, so that reading past it shows.
    auto Held = std::make_unique<uint8_t[]>(DigestSize + 1);
    std::copy(Digest.begin(), Digest.end(), Held.get());

    const size_t Before = Transcript.size();
    const EFI_STATUS Status = Fuzz::MustReturn(*Board, [&] {
      switch (Which) {
        case 0: return DpeGetProfile();
        case 1: return DpeDeriveContext(Held.get(), DigestSize);
        default: return DpeDestroyContext();
      }
    });

    FUZZ_EXPECT(Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED || Status == EFI_ABORTED || Status == EFI_TIMEOUT ||
                Status == EFI_BUFFER_TOO_SMALL || Status == EFI_BAD_BUFFER_SIZE);
    // A ready-wait error opens a record of its own at every status read it
    // answers; at most one exchange of the operation got a request.
    size_t Requests = 0;
    for (size_t I = Before; I < Transcript.size(); ++I) Requests += !Transcript[I].Request.empty() || Transcript[I].Doorbell != 0;
    FUZZ_EXPECT(Requests <= 1);
    if (Which == 1 && DigestSize > 48) {
      // Too long for the measurement field: refused, nothing sent.
      FUZZ_EXPECT(Status == EFI_BAD_BUFFER_SIZE);
      FUZZ_EXPECT(Transcript.size() == Before);
      continue;
    }
    FUZZ_EXPECT(Status != EFI_BAD_BUFFER_SIZE);
    if (Transcript.size() == Before) {
      // No exchange opened: the mailbox never became ready for the request.
      FUZZ_EXPECT(Status == EFI_ABORTED);
      continue;
    }

    const Controller::Exchange &E = Transcript.back();
    if (E.Doorbell != 0) {
      FUZZ_EXPECT(E.Doorbell == Controller::kDpeDoorbell);
      FUZZ_EXPECT(E.Request == Frame(Op, Digest));
    }
    if (E.End == Controller::Exchange::Outcome::Complete && E.ErrorState == 0) {
      // A complete exchange: judged on what the controller delivered. The
      // word count is held in 8 bits.
      const uint32_t Words = uint8_t(WordCount(E.ReportedLength));
      EFI_STATUS Want;
      if (Words > WordCount(Op.Capacity)) {
        Want = EFI_BUFFER_TOO_SMALL;
        FUZZ_EXPECT(E.WordsRead == 0);
      } else {
        FUZZ_EXPECT(E.WordsRead == std::max<uint32_t>(Words, 1));
        Want = Words * 4 < 8 || WordAt(E.Response, 4) != 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
      }
      FUZZ_EXPECT(Status == Want);
    } else if (E.End == Controller::Exchange::Outcome::Open || E.End == Controller::Exchange::Outcome::Unclaimed ||
               E.ErrorState == 1 || E.ErrorState == 2) {
      // Left open or dropped unclaimed (the echo never matched), or
      // abandoned on state 1 or 2.
      FUZZ_EXPECT(Status == EFI_ABORTED || Status == EFI_TIMEOUT);
    }
    // Otherwise the fault showed a state of its choosing (3, 4 or 5), which
    // the waiting firmware may take for the one it waits for: any of the
    // statuses above.

  }

  // Whatever the controller did, the firmware kept to the protocol. Two
  // records are the controller's own doing: a response the 8-bit word count
  // cut short, and writes refused by a controller made to show a state of
  // the fault's choosing instead of taking requests (it may show 5, "ready").
  const bool ShowsOwnState = F.IdleState.has_value() || F.ErrorState > 2;
  auto Allowed = [&](const Controller::ProtocolError &P) {
    return P.What == Controller::ProtocolError::Kind::ResponseNotConsumed ||
           (P.What == Controller::ProtocolError::Kind::WrongPhase && ShowsOwnState);
  };
  for (const auto &E : Transcript)
    for (const auto &P : E.Errors) FUZZ_EXPECT(Allowed(P));
  for (const auto &P : Board->Security().StrayErrors()) FUZZ_EXPECT(Allowed(P));
  return 0;
}
