// VGA-compatible display controller: PCI glue, VGA ports, register files,
// legacy windows and the memfd-backed video memory. Integer-only throughout.
#include "Emulator/DisplayController.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "Emulator/CrtcTiming.h"
#include "Emulator/ReadWatch.h"
#include "Emulator/Trace.h"

namespace Emu {

// Video memory in a memfd: one mapping for the emulator's view, and an alias
// at the address BAR 0 decodes while that range is reachable.
class VideoMemory {
public:
  explicit VideoMemory(size_t Size) : mSize(Size) {
    mFd = memfd_create("emu-video-memory", MFD_CLOEXEC);
    if (mFd < 0) throw std::system_error(errno, std::generic_category(), "memfd_create");
    if (ftruncate(mFd, static_cast<off_t>(Size)) != 0) {
      int Err = errno;
      close(mFd);
      throw std::system_error(Err, std::generic_category(), "ftruncate video memory");
    }
    void *View = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
    if (View == MAP_FAILED) {
      int Err = errno;
      close(mFd);
      throw std::system_error(Err, std::generic_category(), "mmap video memory");
    }
    mView = static_cast<uint8_t *>(View);
  }
  ~VideoMemory() {
    Unmap();
    munmap(mView, mSize);
    close(mFd);
  }
  VideoMemory(const VideoMemory &) = delete;
  VideoMemory &operator=(const VideoMemory &) = delete;

  uint8_t *View() const { return mView; }
  // Where the emulator reaches Length bytes at Offset on the firmware's
  // behalf: through the alias while it covers them (and reads through it
  // are not being counted), else through the view. Both map the same
  // pages; a page is faulted into each mapping that touches it, so going
  // where the firmware's own stores go keeps a cleared and then drawn page
  // to one fault, and the view later maps the pages it reads many at a
  // time. Reads and writes take the same address, so that a copy between
  // overlapping runs sees the overlap.
  uint8_t *FirmwareBytes(uint64_t Offset, uint64_t Length) const {
    if (mAlias != 0 && !mWatchReads && Offset + Length <= mAliasLength)
      return reinterpret_cast<uint8_t *>(mAlias) + Offset;
    return mView + Offset;
  }
  size_t Size() const { return mSize; }
  uintptr_t AliasAddress() const { return mAlias; }
  size_t AliasLength() const { return mAliasLength; }
  DisplayController::AliasObserver Observer;

  // Never replaces an existing mapping: a clash is reported, not papered over.
  bool MapAt(uintptr_t Address, size_t Length, std::string &Error) {
    void *Want = reinterpret_cast<void *>(Address);
    void *Got = mmap(Want, Length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, mFd, 0);
    if (Got == MAP_FAILED) {
      Error = std::string("mapping video memory at BAR 0 failed: ") + std::strerror(errno);
      return false;
    }
    if (Got != Want) {  // a kernel that does not know the flag took it as a hint
      munmap(Got, Length);
      Error = "mapping video memory at BAR 0 failed: address not available";
      return false;
    }
    mAlias = Address;
    mAliasLength = Length;
    if (Observer) Observer(mAlias, mAliasLength, true);
    if (mWatchReads) ReadWatch::Watch(reinterpret_cast<void *>(mAlias), mAliasLength);
    return true;
  }
  void Unmap() {
    if (mAlias && mWatchReads) ReadWatch::Unwatch(reinterpret_cast<void *>(mAlias));
    if (mAlias && Observer) Observer(mAlias, mAliasLength, false);
    if (mAlias) munmap(reinterpret_cast<void *>(mAlias), mAliasLength);
    mAlias = 0;
    mAliasLength = 0;
  }
  // Test mode: reads through the alias are counted (see ReadWatch), for
  // the alias mapped now and every later one.
  void WatchReads(bool On) {
    if (On == mWatchReads) return;
    if (mAlias && On) ReadWatch::Watch(reinterpret_cast<void *>(mAlias), mAliasLength);
    if (mAlias && !On) ReadWatch::Unwatch(reinterpret_cast<void *>(mAlias));
    mWatchReads = On;
  }

private:
  int mFd = -1;
  uint8_t *mView = nullptr;
  size_t mSize;
  uintptr_t mAlias = 0;
  size_t mAliasLength = 0;
  bool mWatchReads = false;
};

namespace {

constexpr uint16_t LegacyPortFirst = 0x3C0;
constexpr uint16_t RelocatedPortBase = 0x380;  // port = IoBase offset + 0x380
constexpr uint32_t WindowA = 0xA0000, WindowAEnd = 0xB0000;
constexpr uint32_t WindowText = 0xB8000, WindowTextEnd = 0xC0000;

// CRTC registers above CR18 are extended; CR80 is their key.
constexpr uint8_t CrLastStandard = 0x18;
constexpr uint8_t CrUnlock = 0x80;  // unlocked while it holds 0xA8 (ExtendedUnlocked)
constexpr uint8_t CrMemorySize = 0xAA, CrReady = 0xD0, CrTransmitterStatus = 0xD1;
constexpr uint8_t CrTransmitterAck = 0xDC, CrHandshakeStatus = 0xDF, CrTransmitterControl = 0xE3;

bool IsPowerOfTwo(uint64_t V) { return V && !(V & (V - 1)); }

std::array<PciBarConfig, 6> BarsFor(const DisplayBoardConfig &C) {
  const uint32_t M = C.VideoMemoryMiB;
  if (M != 8 && M != 16 && M != 32 && M != 64)
    throw std::invalid_argument("display: video memory must be 8, 16, 32 or 64 MiB");
  const uint64_t VramBarSize = C.VideoMemoryBarSize ? C.VideoMemoryBarSize : uint64_t(M) << 20;
  if (!IsPowerOfTwo(VramBarSize) || VramBarSize < 0x10000)
    throw std::invalid_argument("display: BAR 0 size must be a power of two of at least 64 KiB");
  if (C.IoBar < 0 || C.IoBar > 5 || !IsPowerOfTwo(C.IoBarSize) || C.IoBarSize < 128 || C.IoBarSize > 256)
    throw std::invalid_argument("display: the I/O BAR must be BAR 0-5 of 128 or 256 bytes");
  if (C.MmioBar > 5 || (C.MmioBar >= 0 && (!IsPowerOfTwo(C.MmioBarSize) || C.MmioBarSize < 16)))
    throw std::invalid_argument("display: bad MMIO BAR");

  auto Bar = [](PciBarConfig::Kind Type, uint64_t Size, bool Prefetchable) {
    PciBarConfig Cfg;
    Cfg.Type = Type;
    Cfg.Size = Size;
    Cfg.Prefetchable = Prefetchable;
    return Cfg;
  };
  std::array<PciBarConfig, 6> Bars{};
  Bars[0] = Bar(C.VideoMemoryBar64 ? PciBarConfig::Kind::Memory64 : PciBarConfig::Kind::Memory32, VramBarSize,
                C.VideoMemoryPrefetchable);
  const int Taken = C.VideoMemoryBar64 ? 1 : 0;  // last BAR register used by BAR 0
  auto Place = [&](int Index, const PciBarConfig &Cfg) {
    if (Index <= Taken || Bars[Index].Type != PciBarConfig::Kind::None)
      throw std::invalid_argument("display: BARs overlap");
    Bars[Index] = Cfg;
  };
  PciBarConfig Io = Bar(PciBarConfig::Kind::Io, C.IoBarSize, false);
  Io.IoUpper16Zero = C.IoBarUpper16Zero;
  Place(C.IoBar, Io);
  if (C.MmioBar >= 0) Place(C.MmioBar, Bar(PciBarConfig::Kind::Memory32, C.MmioBarSize, false));
  return Bars;
}

uint8_t MemorySizeCode(uint32_t MiB) {
  switch (MiB) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    default: return 3;
  }
}

}  // namespace

DisplayController::DisplayController(VirtualClock &Clock, const DisplayBoardConfig &Config)
    : PciType0Function(Config.Id, BarsFor(Config)),
      mClock(Clock),
      mConfig(Config),
      mVram(std::make_unique<VideoMemory>(size_t(Config.VideoMemoryMiB) << 20)),
      mPowerOnTicks(Clock.ReadAndAdvance(0)),
      // A controller found enabled was brought up before, in colour mode with its memory on.
      mMisc(Config.VgaEnabledAtReset ? 0x03 : 0x00),
      mVgaEnable(Config.VgaEnabledAtReset ? 0x01 : 0x00),
      mFontPlane(FontPlaneSize, 0),
      mText(TextBufferSize, 0),
      mMmio(Config.MmioBar >= 0 ? Config.MmioBarSize : 0, 0) {}

DisplayController::~DisplayController() { UnroutedMemory::Forget(this); }

// ---------------------------------------------------------------------------
// Cycles

bool DisplayController::IoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
  if (PciType0Function::IoRead(Port, Width, Value)) return true;  // I/O BAR
  if (!IoDecode() || !DecodesLegacyPort(Port)) return false;
  ++mCounters.LegacyPortReads;
  Value = 0;
  for (unsigned I = 0; I < Width; ++I) {
    const unsigned P = Port + I;
    const uint8_t B = IsLegacyVgaPort(P) ? PortRead(uint16_t(P)) : 0xFF;
    Value |= uint32_t(B) << (8 * I);
  }
  return true;
}

bool DisplayController::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  if (PciType0Function::IoWrite(Port, Width, Value)) return true;  // I/O BAR
  if (!IoDecode() || !DecodesLegacyPort(Port)) return false;
  ++mCounters.LegacyPortWrites;
  for (unsigned I = 0; I < Width && IsLegacyVgaPort(Port + I); ++I)
    PortWrite(uint16_t(Port + I), uint8_t(Value >> (8 * I)));
  return true;
}

// The legacy ports the controller answers: 0x3C0-0x3DF, and the CRTC and
// status ports at 0x3B4/0x3B5/0x3BA instead of 0x3D4/0x3D5/0x3DA while the
// miscellaneous output selects monochrome addresses. Nothing but the
// VGA-enable port while the VGA subsystem is off.
bool DisplayController::DecodesLegacyPort(uint16_t Port) const {
  if (!IsLegacyVgaPort(Port) || AnsweringPort(Port) == 0) return false;
  return Port >= LegacyPortFirst || MonochromeAddresses();
}

bool DisplayController::BarRead(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t &Value) {
  Value = 0;
  if (Bar == 0) {
    const auto Vram = VideoMemorySpan();
    for (unsigned I = 0; I < Width; ++I)
      Value |= uint32_t(Offset + I < Vram.size() ? Vram[Offset + I] : 0xFF) << (8 * I);
    return true;
  }
  if (int(Bar) == mConfig.MmioBar) {
    for (unsigned I = 0; I < Width; ++I)
      Value |= uint32_t(Offset + I < mMmio.size() ? mMmio[Offset + I] : 0xFF) << (8 * I);
    return true;
  }
  if (int(Bar) == mConfig.IoBar) {
    ++mCounters.RelocatedPortReads;
    for (unsigned I = 0; I < Width; ++I)
      Value |= uint32_t(PortRead(uint16_t(RelocatedPortBase + Offset + I))) << (8 * I);
    return true;
  }
  return false;
}

bool DisplayController::BarWrite(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t Value) {
  if (Bar == 0) {
    const auto Vram = VideoMemorySpan();
    for (unsigned I = 0; I < Width; ++I) {
      if (Offset + I >= Vram.size()) break;
      Vram[Offset + I] = uint8_t(Value >> (8 * I));
      ++mCounters.Bar0BusBytes;
    }
    return true;
  }
  if (int(Bar) == mConfig.MmioBar) {
    for (unsigned I = 0; I < Width && Offset + I < mMmio.size(); ++I) mMmio[Offset + I] = uint8_t(Value >> (8 * I));
    ++mCounters.MmioWrites;
    Record(RegFile::Mmio, uint32_t(Offset), Value, 0);
    return true;
  }
  if (int(Bar) == mConfig.IoBar) {
    ++mCounters.RelocatedPortWrites;
    for (unsigned I = 0; I < Width; ++I)
      PortWrite(uint16_t(RelocatedPortBase + Offset + I), uint8_t(Value >> (8 * I)));
    return true;
  }
  return false;
}

bool DisplayController::LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) {
  if (!LegacyMemoryEnabled()) return false;
  Value = 0;
  bool Claimed = false;
  for (unsigned I = 0; I < Width; ++I) {
    uint8_t B = 0xFF;
    if (LegacyByteRead(Address + I, B)) Claimed = true;
    Value |= uint32_t(B) << (8 * I);
  }
  return Claimed;
}

bool DisplayController::LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) {
  if (!LegacyMemoryEnabled()) return false;
  bool Claimed = false;
  for (unsigned I = 0; I < Width; ++I)
    if (LegacyByteWrite(Address + I, uint8_t(Value >> (8 * I)))) Claimed = true;
  return Claimed;
}

// The bytes LegacyByteRead/LegacyByteWrite reach, a window at a time: both
// windows are 32 KiB aligned, so every dword cycle lies in one of them.
MemoryRun DisplayController::ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) {
  using Kind = MemoryRun::Kind;
  const bool Write = Access == MemoryAccess::Write;
  auto Clip = [&](uint32_t End) { Length = std::min<uint64_t>(Length, End - Address); };
  if (!LegacyMemoryEnabled()) return {Kind::Unclaimed, Length};
  const unsigned Map = (mGfx[0x06] >> 2) & 0x03;
  if (Address >= WindowA && Address < WindowAEnd) {
    Clip(WindowAEnd);
    if (Map > 1) return {Kind::Unclaimed, Length};
    const uint32_t Offset = Address - WindowA;
    if (PlaneMode()) {
      if (!Write && (mGfx[0x04] & 0x03) != 2) return {Kind::Cycles, Length};  // reads 0x00, no bytes behind them
      return {Kind::Bytes, Length, &mFontPlane[Offset], Write ? &mCounters.FontPlaneBytes : nullptr};
    }
    // Banks are 64 KiB and the memory a multiple of them: the window maps
    // onto one contiguous stretch.
    const uint64_t Bank = Write ? WriteBank() : ReadBank();
    const uint64_t At = (Bank * 0x10000 + Offset) & (mVram->Size() - 1);
    return {Kind::Bytes, Length, mVram->FirmwareBytes(At, Length), Write ? &mCounters.LegacyBankedBytes : nullptr};
  }
  if (Address >= WindowText && Address < WindowTextEnd) {
    Clip(WindowTextEnd);
    if (Map != 0 && Map != 3) return {Kind::Unclaimed, Length};
    return {Kind::Bytes, Length, &mText[Address - WindowText], Write ? &mCounters.TextBufferBytes : nullptr};
  }
  if (Address < WindowA) Clip(WindowA);
  else if (Address < WindowText) Clip(WindowText);
  return {Kind::Unclaimed, Length};
}

void DisplayController::OnConfigWritten(uint16_t Offset, unsigned Width) {
  PciType0Function::OnConfigWritten(Offset, Width);
  // The command register or BAR 0 (with its upper half) may have moved the frame buffer.
  if (Offset < 0x18 && Offset + Width > 0x04) UpdateUnroutedClaim();
}

void DisplayController::UpdateUnroutedClaim() {
  const uint64_t Base = BarBase(0);
  const uint64_t Length = BarConfig(0).Size;
  if (Base == 0 || mVram->AliasAddress() != 0 || Base + Length > (uint64_t(1) << 32)) {
    UnroutedMemory::Release(this);
    return;
  }
  UnroutedMemory::Claim(this, uintptr_t(Base), size_t(Length));
}

UnroutedAccesses DisplayController::UnroutedFrameBufferAccesses() const { return UnroutedMemory::Counts(this); }

void DisplayController::SetAliasObserver(AliasObserver Observer) { mVram->Observer = std::move(Observer); }

void DisplayController::OnMemoryRouteChanged(unsigned Bar, uint64_t Base, uint64_t Size, bool Reachable) {
  if (Bar != 0) return;
  // The claim's pages leave the range before the memory is mapped there.
  UnroutedMemory::Release(this);
  UpdateMapping(Base, Size, Reachable);
  UpdateUnroutedClaim();
}

void DisplayController::UpdateMapping(uint64_t Base, uint64_t Size, bool Reachable) {
  const uint64_t Length = std::min<uint64_t>(Size, mVram->Size());
  if (!Reachable || Base == 0 || Length == 0) {
    mVram->Unmap();
    return;
  }
  if (Base + Length > (uint64_t(1) << 32) || Base % uint64_t(sysconf(_SC_PAGESIZE)) != 0) {
    mVram->Unmap();
    mAliasError = "mapping video memory at BAR 0 failed: address outside this process";
    return;
  }
  if (mVram->AliasAddress() == uintptr_t(Base) && mVram->AliasLength() == size_t(Length)) return;
  mVram->Unmap();
  std::string Error;
  if (mVram->MapAt(uintptr_t(Base), size_t(Length), Error))
    mAliasError.clear();
  else
    mAliasError = Error;
}

// ---------------------------------------------------------------------------
// VGA ports, one byte at a time. Port is the standard VGA port number
// whichever way the cycle came in.

// The port a CRTC or status access goes to, or 0 when the controller does
// not answer it now (VGA off, or the address of the other colour mode).
uint16_t DisplayController::AnsweringPort(uint16_t Port) const {
  if (Port == 0x3C3) return Port;
  if (!VgaEnabled()) return 0;
  switch (Port) {
    case 0x3B4:
    case 0x3B5:
    case 0x3BA: return MonochromeAddresses() ? uint16_t(Port + 0x20) : 0;
    case 0x3D4:
    case 0x3D5:
    case 0x3DA: return MonochromeAddresses() ? 0 : Port;
    default: return Port;
  }
}

uint8_t DisplayController::PortRead(uint16_t Asked) {
  const uint16_t Port = AnsweringPort(Asked);
  if (TraceActive()) [[unlikely]]
    TraceNameAccess(Port ? ReadRegisterName(Port) : "(not answered)");
  switch (Port) {
    case 0x3C0: return mAttrIndex;
    case 0x3C1: return mAttr[mAttrIndex & 0x1F];
    case 0x3C2: return 0x00;  // input status 0
    case 0x3C3: return mVgaEnable;
    case 0x3C4: return mSeqIndex;
    case 0x3C5: return mSeq[mSeqIndex];
    case 0x3C6: return mDacMask;
    case 0x3C7: return mDacReadMode ? 0x03 : 0x00;
    case 0x3C8: return mDacWriteIndex;
    case 0x3C9: {
      const uint8_t V = mDac[mDacReadIndex][mDacReadComponent];
      if (++mDacReadComponent == 3) {
        mDacReadComponent = 0;
        ++mDacReadIndex;
      }
      return V;
    }
    case 0x3CA: return mFeatureControl;
    case 0x3CB: return mBankHigh;
    case 0x3CC: return mMisc;
    case 0x3CD: return mBankLow;
    case 0x3CE: return mGfxIndex;
    case 0x3CF: return mGfx[mGfxIndex];
    case 0x3D4: return mCrtcIndex;
    case 0x3D5:
      // Status registers that firmware polls let a little time pass.
      if (mCrtcIndex == CrReady || mCrtcIndex == CrHandshakeStatus) AdvancePoll();
      if (mCrtcIndex > CrLastStandard && mCrtcIndex != CrUnlock && !ExtendedUnlocked()) return 0x00;
      return CrtcRead(mCrtcIndex);
    case 0x3DA:
      AdvancePoll();
      mAttrFlipFlopData = false;
      return InputStatus1();
    default: return 0xFF;
  }
}

void DisplayController::PortWrite(uint16_t Asked, uint8_t Value) {
  mTimingStale = true;  // any register may be one the timing is read from
  const uint16_t Port = AnsweringPort(Asked);
  if (Port == 0) {
    if (TraceActive()) [[unlikely]]
      TraceNameAccess("(not answered)");
    return;
  }
  switch (Port) {
    case 0x3C0:
      if (!mAttrFlipFlopData) {
        mAttrIndex = Value & 0x3F;
        Record(RegFile::AttrIndex, 0, Value, Port);
      } else {
        mAttr[mAttrIndex & 0x1F] = Value;
        Record(RegFile::Attr, mAttrIndex & 0x1F, Value, Port);
      }
      mAttrFlipFlopData = !mAttrFlipFlopData;
      return;
    case 0x3C2:  // the I/O address select moves the CRTC and status ports
      mMisc = Value;
      PciDecodeGeneration::Advance();
      Record(RegFile::Misc, 0, Value, Port);
      return;
    case 0x3C3:  // the ports and windows the controller answers
      mVgaEnable = Value;
      PciDecodeGeneration::Advance();
      Record(RegFile::VgaEnable, 0, Value, Port);
      return;
    case 0x3C4:
      mSeqIndex = Value;
      Record(RegFile::SeqIndex, 0, Value, Port);
      return;
    case 0x3C5:
      mSeq[mSeqIndex] = Value;
      Record(RegFile::Seq, mSeqIndex, Value, Port);
      return;
    case 0x3C6:
      mDacMask = Value;
      Record(RegFile::DacMask, 0, Value, Port);
      return;
    case 0x3C7:
      mDacReadIndex = Value;
      mDacReadComponent = 0;
      mDacReadMode = true;
      Record(RegFile::DacReadIndex, 0, Value, Port);
      return;
    case 0x3C8:
      mDacWriteIndex = Value;
      mDacWriteComponent = 0;
      mDacReadMode = false;
      Record(RegFile::DacWriteIndex, 0, Value, Port);
      return;
    case 0x3C9:
      // Components are latched; the entry changes when its blue arrives.
      Record(RegFile::Dac, mDacWriteIndex, Value, Port);
      mDacLatch[mDacWriteComponent] = Value & 0x3F;
      if (++mDacWriteComponent == 3) {
        mDac[mDacWriteIndex] = mDacLatch;
        mDacWriteComponent = 0;
        ++mDacWriteIndex;
      }
      return;
    case 0x3CB:
      mBankHigh = Value;
      Record(RegFile::BankHigh, 0, Value, Port);
      return;
    case 0x3CD:
      mBankLow = Value;
      Record(RegFile::BankLow, 0, Value, Port);
      return;
    case 0x3CE:
      mGfxIndex = Value;
      Record(RegFile::GfxIndex, 0, Value, Port);
      return;
    case 0x3CF:
      mGfx[mGfxIndex] = Value;
      Record(RegFile::Gfx, mGfxIndex, Value, Port);
      return;
    case 0x3D4:
      mCrtcIndex = Value;
      Record(RegFile::CrtcIndex, 0, Value, Port);
      return;
    case 0x3D5: CrtcWrite(mCrtcIndex, Value); return;
    case 0x3DA:
      mFeatureControl = Value;
      Record(RegFile::FeatureControl, 0, Value, Port);
      return;
    default: Record(RegFile::Unknown, Port, Value, Port); return;
  }
}

// ---------------------------------------------------------------------------
// CRTC

uint8_t DisplayController::CrtcRead(uint8_t Index) const {
  const uint8_t Stored = mCrtc[Index];
  switch (Index) {
    case CrMemorySize: return uint8_t((Stored & 0xFC) | MemorySizeCode(mConfig.VideoMemoryMiB));
    case CrReady: return uint8_t((Stored & 0x3F) | (Ready() ? 0xC0 : 0x00));
    case CrTransmitterStatus: return mConfig.TransmitterStatus;
    case CrTransmitterAck: return uint8_t((Stored & 0xFE) | (mConfig.TransmitterAcknowledges ? 0x01 : 0x00));
    case CrHandshakeStatus:
      return uint8_t((Stored & 0xEE) | (mConfig.TransmitterAcknowledges ? 0x01 : 0x00) | (HandshakeAck() ? 0x10 : 0x00));
    default: return Stored;
  }
}

void DisplayController::CrtcWrite(uint8_t Index, uint8_t Value) {
  const bool Protected = Index <= 0x07 && (mCrtc[0x11] & 0x80);
  const bool Locked = Index > CrLastStandard && Index != CrUnlock && !ExtendedUnlocked();
  Record(RegFile::Crtc, Index, Value, 0x3D5, !Protected && !Locked);
  if (Protected || Locked) return;
  if (Index == CrTransmitterControl && ((Value ^ mCrtc[Index]) & 0x01)) {
    // A new handshake request: the acknowledge moves towards it from where it is now.
    mHandshakeFrom = HandshakeAck();
    mHandshakeTo = Value & 0x01;
    mHandshakeChangedAt = Now();
  }
  mCrtc[Index] = Value;
}

// The clock's plain 64-bit atomic load compiles to an x87 load/store pair on
// IA32, which would overwrite MM7 under the firmware; a zero fetch-add is a
// cmpxchg8b loop and touches no floating-point state.
uint64_t DisplayController::Now() const { return mClock.ReadAndAdvance(0); }

bool DisplayController::Ready() const {
  switch (mConfig.Ready) {
    case DisplayBoardConfig::Readiness::Immediate: return true;
    case DisplayBoardConfig::Readiness::Never: return false;
    case DisplayBoardConfig::Readiness::AfterDelay:
      return Now() - mPowerOnTicks >= mClock.MicrosecondsToTicks(mConfig.ReadyDelayUs);
  }
  return false;
}

bool DisplayController::HandshakeAck() const {
  if (!mConfig.TransmitterAcknowledges || mConfig.HandshakeMode == DisplayBoardConfig::Handshake::Never) return false;
  const bool Settled = Now() - mHandshakeChangedAt >= mClock.MicrosecondsToTicks(mConfig.HandshakeDelayUs);
  return Settled ? mHandshakeTo : mHandshakeFrom;
}

// The beam of the programmed mode on the virtual clock: bit 3 while the
// vertical sync lines run, bit 0 outside the active picture (display
// disabled). Without a running clock nothing is scanned and both stay clear.
// Read again only after a register write: a retrace wait polls this
// thousands of times between two writes.
const CrtcTiming &DisplayController::Timing() const {
  if (mTimingStale) {
    mTiming = ReadCrtcTiming(*this);
    mTimingStale = false;
  }
  return mTiming;
}

// Pixel clocks since power-on, modulo the frame: the whole seconds and the
// rest apart, so nothing overflows. The whole seconds' share changes once a
// second and is kept; a poll then costs one 64-bit division for the rest.
uint64_t DisplayController::DotInFrame(const CrtcTiming &T, uint64_t Ticks) const {
  const uint64_t Rate = mClock.TicksPerSecond();
  const uint64_t Frame = uint64_t(T.HTotal) * T.VTotal;
  SecondDots &S = mSecondDots;
  if (Ticks < S.Start || Ticks - S.Start >= Rate || S.Frame != Frame || S.PixelClockHz != T.PixelClockHz) {
    const uint64_t Seconds = Ticks / Rate;
    S = {Seconds * Rate, (Seconds % Frame) * (T.PixelClockHz % Frame) % Frame, Frame, T.PixelClockHz};
  }
  const uint64_t Dots = S.Dots + (Ticks - S.Start) * T.PixelClockHz / Rate;
  return Dots <= UINT32_MAX && Frame <= UINT32_MAX ? uint32_t(Dots) % uint32_t(Frame) : Dots % Frame;
}

uint8_t DisplayController::InputStatus1() const {
  const CrtcTiming &T = Timing();
  if (T.PixelClockHz == 0 || T.HTotal == 0 || T.VTotal == 0) return 0x00;
  // A frame has fewer than 2^32 dots, so the place in it is worked out in 32 bits.
  const uint64_t Frame = uint64_t(T.HTotal) * T.VTotal;
  const uint64_t At = DotInFrame(T, Now());
  const uint32_t Line = Frame <= UINT32_MAX ? uint32_t(At) / T.HTotal : uint32_t(At / T.HTotal);
  const uint32_t Dot = uint32_t(At - uint64_t(Line) * T.HTotal);
  const bool InSync = T.VSyncStart <= T.VSyncEnd ? Line >= T.VSyncStart && Line < T.VSyncEnd
                                                   : Line >= T.VSyncStart || Line < T.VSyncEnd;
  const bool VRetrace = !mConfig.RetraceNever && InSync;
  const bool Disabled = Dot >= T.HDisplay || Line >= T.VDisplay;
  return uint8_t((VRetrace ? 0x08 : 0x00) | (Disabled ? 0x01 : 0x00));
}

void DisplayController::AdvancePoll() {
  if (!mConfig.PollAdvanceUs) return;
  mClock.Advance(std::max<uint64_t>(mClock.MicrosecondsToTicks(mConfig.PollAdvanceUs), 1));
}

// ---------------------------------------------------------------------------
// Legacy memory windows

uint32_t DisplayController::WriteBank() const {
  return uint32_t(mCrtc[0xA5] & 0x0F) << 8 | uint32_t(mBankHigh & 0x0F) << 4 | (mBankLow & 0x0F);
}

uint32_t DisplayController::ReadBank() const {
  return uint32_t(mCrtc[0xA5] >> 4) << 8 | uint32_t(mBankHigh >> 4) << 4 | (mBankLow >> 4);
}

// The font-loading setup: sequencer out of chain-4 with only plane 2 enabled.
bool DisplayController::PlaneMode() const { return !(mSeq[0x04] & 0x08) && (mSeq[0x02] & 0x0F) == 0x04; }

bool DisplayController::LegacyByteRead(uint32_t Address, uint8_t &Value) {
  const unsigned Map = (mGfx[0x06] >> 2) & 0x03;
  if (Address >= WindowA && Address < WindowAEnd && Map <= 1) {
    const uint32_t Offset = Address - WindowA;
    if (PlaneMode())
      Value = (mGfx[0x04] & 0x03) == 2 ? mFontPlane[Offset] : 0x00;
    else
      Value = *mVram->FirmwareBytes((uint64_t(ReadBank()) * 0x10000 + Offset) & (mVram->Size() - 1), 1);
    return true;
  }
  if (Address >= WindowText && Address < WindowTextEnd && (Map == 0 || Map == 3)) {
    Value = mText[Address - WindowText];
    return true;
  }
  return false;
}

bool DisplayController::LegacyByteWrite(uint32_t Address, uint8_t Value) {
  const unsigned Map = (mGfx[0x06] >> 2) & 0x03;
  if (Address >= WindowA && Address < WindowAEnd && Map <= 1) {
    const uint32_t Offset = Address - WindowA;
    if (PlaneMode()) {
      mFontPlane[Offset] = Value;
      ++mCounters.FontPlaneBytes;
    } else {
      *mVram->FirmwareBytes((uint64_t(WriteBank()) * 0x10000 + Offset) & (mVram->Size() - 1), 1) = Value;
      ++mCounters.LegacyBankedBytes;
    }
    return true;
  }
  if (Address >= WindowText && Address < WindowTextEnd && (Map == 0 || Map == 3)) {
    mText[Address - WindowText] = Value;
    ++mCounters.TextBufferBytes;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Accessors and log

uint8_t DisplayController::Reg(RegFile File, uint32_t Index) const {
  switch (File) {
    case RegFile::Misc: return mMisc;
    case RegFile::VgaEnable: return mVgaEnable;
    case RegFile::SeqIndex: return mSeqIndex;
    case RegFile::Seq: return mSeq[Index & 0xFF];
    case RegFile::CrtcIndex: return mCrtcIndex;
    case RegFile::Crtc: return CrtcRead(uint8_t(Index));
    case RegFile::GfxIndex: return mGfxIndex;
    case RegFile::Gfx: return mGfx[Index & 0xFF];
    case RegFile::AttrIndex: return mAttrIndex;
    case RegFile::Attr: return mAttr[Index & 0x1F];
    case RegFile::DacMask: return mDacMask;
    case RegFile::DacReadIndex: return mDacReadIndex;
    case RegFile::DacWriteIndex: return mDacWriteIndex;
    case RegFile::Dac: return Index < 768 ? mDac[Index / 3][Index % 3] : 0;
    case RegFile::BankHigh: return mBankHigh;
    case RegFile::BankLow: return mBankLow;
    case RegFile::FeatureControl: return mFeatureControl;
    case RegFile::Mmio: return Index < mMmio.size() ? mMmio[Index] : 0xFF;
    case RegFile::Unknown: return 0xFF;
  }
  return 0xFF;
}

std::span<uint8_t> DisplayController::VideoMemorySpan() { return {mVram->View(), mVram->Size()}; }
std::span<const uint8_t> DisplayController::VideoMemorySpan() const { return {mVram->View(), mVram->Size()}; }
std::span<const uint8_t> DisplayController::ScanOutBytes() const {
  return {mVram->FirmwareBytes(0, mVram->Size()), mVram->Size()};
}
uintptr_t DisplayController::AliasAddress() const { return mVram->AliasAddress(); }
void DisplayController::WatchFrameBufferReads(bool On) { mVram->WatchReads(On); }

void DisplayController::Record(RegFile File, uint32_t Index, uint32_t Value, uint16_t Port, bool Accepted) {
  mLog.push_back({File, Index, Value, Port, Accepted});
  if (TraceActive()) [[unlikely]]
    TraceNameAccess(Accepted ? RegisterName(File, Index) : RegisterName(File, Index) + " (ignored)");
}

std::string DisplayController::ReadRegisterName(uint16_t Port) const {
  switch (Port) {
    case 0x3C0: return RegisterName(RegFile::AttrIndex);
    case 0x3C1: return RegisterName(RegFile::Attr, mAttrIndex & 0x1F);
    case 0x3C2: return "INPUT_STATUS_0";
    case 0x3C3: return RegisterName(RegFile::VgaEnable);
    case 0x3C4: return RegisterName(RegFile::SeqIndex);
    case 0x3C5: return RegisterName(RegFile::Seq, mSeqIndex);
    case 0x3C6: return RegisterName(RegFile::DacMask);
    case 0x3C7: return "DAC_STATE";
    case 0x3C8: return RegisterName(RegFile::DacWriteIndex);
    case 0x3C9: return RegisterName(RegFile::Dac, mDacReadIndex);
    case 0x3CA: return RegisterName(RegFile::FeatureControl);
    case 0x3CB: return RegisterName(RegFile::BankHigh);
    case 0x3CC: return RegisterName(RegFile::Misc);
    case 0x3CD: return RegisterName(RegFile::BankLow);
    case 0x3CE: return RegisterName(RegFile::GfxIndex);
    case 0x3CF: return RegisterName(RegFile::Gfx, mGfxIndex);
    case 0x3D4: return RegisterName(RegFile::CrtcIndex);
    case 0x3D5: return RegisterName(RegFile::Crtc, mCrtcIndex);
    case 0x3DA: return "INPUT_STATUS_1";
    default: return RegisterName(RegFile::Unknown, Port);
  }
}

std::string RegisterName(RegFile File, uint32_t Index) {
  auto Indexed = [&](const char *Prefix) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "%s[0x%02X]", Prefix, unsigned(Index));
    return std::string(Text);
  };
  switch (File) {
    case RegFile::Misc: return "MISC_OUTPUT";
    case RegFile::VgaEnable: return "VGA_ENABLE";
    case RegFile::SeqIndex: return "SEQ_INDEX";
    case RegFile::Seq: return Indexed("SEQ");
    case RegFile::CrtcIndex: return "CRTC_INDEX";
    case RegFile::Crtc: return Indexed("CRTC");
    case RegFile::GfxIndex: return "GFX_INDEX";
    case RegFile::Gfx: return Indexed("GFX");
    case RegFile::AttrIndex: return "ATTR_INDEX";
    case RegFile::Attr: return Indexed("ATTR");
    case RegFile::DacMask: return "DAC_MASK";
    case RegFile::DacReadIndex: return "DAC_READ_INDEX";
    case RegFile::DacWriteIndex: return "DAC_WRITE_INDEX";
    case RegFile::Dac: return Indexed("DAC");
    case RegFile::BankHigh: return "BANK_HIGH";
    case RegFile::BankLow: return "BANK_LOW";
    case RegFile::FeatureControl: return "FEATURE_CONTROL";
    case RegFile::Mmio: return Indexed("MMIO");
    case RegFile::Unknown: return Indexed("PORT");
  }
  return Indexed("PORT");
}

std::vector<DisplayWrite> DisplayController::Log(RegFile File) const {
  std::vector<DisplayWrite> Out;
  std::copy_if(mLog.begin(), mLog.end(), std::back_inserter(Out), [&](const DisplayWrite &W) { return W.File == File; });
  return Out;
}

std::vector<uint32_t> DisplayController::Writes(RegFile File, uint32_t Index) const {
  std::vector<uint32_t> Out;
  for (const auto &W : mLog)
    if (W.File == File && W.Index == Index) Out.push_back(W.Value);
  return Out;
}

}  // namespace Emu
