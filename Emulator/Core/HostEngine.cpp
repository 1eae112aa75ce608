// The host engine: firmware is host code, so an exported function is its own
// address and a call into firmware is a plain cdecl call on this thread. Its
// guest memory is the process's own mappings, read from /proc/self/maps.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "Emulator/FirmwareEngine.h"

namespace Emu {

// The process's mappings as last read: looked up under a lock, read again
// when an address is not found (the process may have mapped more since) or
// when the board changed what it maps.
class HostEngine::ProcessMap {
public:
  bool Find(uint32_t Address, GuestRange &Range) {
    std::lock_guard<std::mutex> Guard(mLock);
    if (!mStale && Lookup(Address, Range)) return true;
    Read();
    return Lookup(Address, Range);
  }
  void Invalidate() {
    std::lock_guard<std::mutex> Guard(mLock);
    mStale = true;
  }

private:
  bool Lookup(uint32_t Address, GuestRange &Range) const {
    auto It = std::upper_bound(mRanges.begin(), mRanges.end(), Address,
                               [](uint32_t A, const GuestRange &R) { return A < R.Base; });
    if (It == mRanges.begin()) return false;
    --It;
    if (Address >= It->End) return false;
    Range = *It;
    return true;
  }

  // "08048000-08056000 rw-p ...": the readable mappings, merged where they
  // touch with the same permission.
  void Read() {
    mRanges.clear();
    mStale = false;
    const int File = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (File < 0) return;
    std::string Text;
    char Chunk[8192];
    ssize_t Got;
    while ((Got = read(File, Chunk, sizeof(Chunk))) > 0) Text.append(Chunk, size_t(Got));
    close(File);
    size_t At = 0;
    while (At < Text.size()) {
      size_t End = Text.find('\n', At);
      if (End == std::string::npos) End = Text.size();
      AddLine(Text.c_str() + At);
      At = End + 1;
    }
  }
  void AddLine(const char *Line) {
    char *Next = nullptr;
    const unsigned long long Base = std::strtoull(Line, &Next, 16);
    if (*Next != '-') return;
    const unsigned long long End = std::strtoull(Next + 1, &Next, 16);
    if (*Next != ' ' || End <= Base || Base > 0xFFFFFFFFull) return;
    const bool Readable = Next[1] == 'r', Writable = Next[2] == 'w';
    if (!Readable) return;
    if (!mRanges.empty() && mRanges.back().End == Base && mRanges.back().Writable == Writable) {
      mRanges.back().End = End;
      return;
    }
    mRanges.push_back({uint32_t(Base), std::min<uint64_t>(End, 0x100000000ull), Writable});
  }

  std::mutex mLock;
  bool mStale = true;
  std::vector<GuestRange> mRanges;  // by base
};

HostEngine::HostEngine() : mMap(std::make_unique<ProcessMap>()) {}
HostEngine::~HostEngine() = default;

uint32_t HostEngine::Export(const void *Function, const char *) {
  return uint32_t(reinterpret_cast<uintptr_t>(Function));
}

uint64_t HostEngine::Call(Processor &, uint32_t Function, std::initializer_list<uint32_t> Args) {
  using W = uint32_t;
  const W *A = Args.begin();
  void *At = reinterpret_cast<void *>(uintptr_t(Function));
  // Every firmware function is cdecl on 32-bit words: the caller pushes the
  // words and cleans up, so a call through the word-count signature is the
  // call firmware would make.
  switch (Args.size()) {
    case 0:
      return reinterpret_cast<uint64_t (*)()>(At)();
    case 1:
      return reinterpret_cast<uint64_t (*)(W)>(At)(A[0]);
    case 2:
      return reinterpret_cast<uint64_t (*)(W, W)>(At)(A[0], A[1]);
    case 3:
      return reinterpret_cast<uint64_t (*)(W, W, W)>(At)(A[0], A[1], A[2]);
    case 4:
      return reinterpret_cast<uint64_t (*)(W, W, W, W)>(At)(A[0], A[1], A[2], A[3]);
    case 5:
      return reinterpret_cast<uint64_t (*)(W, W, W, W, W)>(At)(A[0], A[1], A[2], A[3], A[4]);
    case 6:
      return reinterpret_cast<uint64_t (*)(W, W, W, W, W, W)>(At)(A[0], A[1], A[2], A[3], A[4], A[5]);
    default:
      std::fputs("host engine: a firmware call with more than six argument words\n", stderr);
      std::abort();
  }
}

uint64_t HostEngine::ReadMm7(Processor &) {
  uint64_t Value;
  __asm__ __volatile__("movq %%mm7, %0\n\temms" : "=m"(Value) : : "memory");
  return Value;
}

void HostEngine::MapMemory(uint32_t, uint32_t, void *, Memory, const std::string &) {
  mMap->Invalidate();
  GuestMapChanged();
}

void HostEngine::UnmapMemory(uint32_t) {
  mMap->Invalidate();
  GuestMapChanged();
}

bool HostEngine::FindGuestRange(uint32_t Address, GuestRange &Range) { return mMap->Find(Address, Range); }

std::string HostEngine::ModuleAt(uint32_t Address, uint32_t &Offset) const {
  return HostImageAt(Address, Offset);
}

std::string HostImageAt(uintptr_t Address, uint32_t &Offset) {
  Offset = 0;
  Dl_info Info{};
  if (Address == 0 || dladdr(reinterpret_cast<void *>(Address), &Info) == 0 || Info.dli_fname == nullptr) return {};
  const std::filesystem::path Path(Info.dli_fname);
  const std::string Stem = Path.stem().string();
  // Module images are <Name>.so; the board's own libraries are lib*.so and the program.
  if (Path.extension() != ".so" || Stem.rfind("lib", 0) == 0) return {};
  Offset = uint32_t(Address - reinterpret_cast<uintptr_t>(Info.dli_fbase));
  return Stem;
}

}  // namespace Emu
