// VGA-compatible display controller of the board's management controller.
//
// A PCI type-0 function with
//   - BAR 0: video memory (32- or 64-bit memory BAR). The memory is a memfd,
//     mapped once for the emulator's own view and mapped again at the address
//     BAR 0 decodes while the fabric reports that range reachable, so firmware
//     can write the linear frame buffer with plain stores.
//   - an optional memory BAR of MMIO registers (plain register RAM, logged).
//   - an I/O BAR whose offsets +0x40..+0x5F are the VGA ports 0x3C0-0x3DF
//     (port 0x3xy at IoBase + 0x3xy - 0x380). The legacy ports 0x3C0-0x3DF are
//     decoded as well when they reach the device.
//   - the legacy windows 0xA0000-0xAFFFF (banked video memory, or the font
//     plane in the font-loading setup) and 0xB8000-0xBFFFF (text buffer).
//
// Everything on an access path is integer-only. Time is the board's virtual
// clock; reading input status 1, CRD0 (readiness) or CRDF (handshake status)
// advances it by a small fixed amount (DisplayBoardConfig::PollAdvanceUs) so
// that a poll loop without any delay of its own still sees time pass and ends
// in bounded virtual time. No other access lets time pass.
#pragma once

#include <array>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Emulator/Clock.h"
#include "Emulator/CrtcTiming.h"
#include "Emulator/Pci.h"
#include "Emulator/UnroutedMemory.h"

namespace Emu {

// Options the board chooses.
struct DisplayBoardConfig {
  // Ids and revision (config offset 0x08) of the board; class: VGA display.
  PciType0Function::Identity Id = VgaIdentity();

  // Video memory: 8, 16, 32 or 64 MiB (reported in CRAA bits 1:0).
  uint32_t VideoMemoryMiB = 16;
  // BAR 0 size (power of two, at least 64 KiB); defaults to the memory size.
  uint64_t VideoMemoryBarSize = 0;
  bool VideoMemoryBar64 = false;  // BAR 0 is a 64-bit BAR (takes BAR 0 and 1)
  bool VideoMemoryPrefetchable = true;

  int MmioBar = 1;  // -1: no MMIO BAR
  uint32_t MmioBarSize = 128 * 1024;
  int IoBar = 2;
  uint32_t IoBarSize = 128;  // 128 or 256
  bool IoBarUpper16Zero = false;

  // Port 0x3C3 bit 0 after reset. While it is clear the controller answers
  // only that port: no other VGA port, no legacy memory window. Enabled at
  // reset, the miscellaneous output reads 0x03 (colour addresses, memory on),
  // as an earlier owner would have left it.
  bool VgaEnabledAtReset = false;

  // CRD0 bits 7:6 (11b = ready).
  enum class Readiness : uint8_t { Immediate, AfterDelay, Never };
  Readiness Ready = Readiness::Immediate;
  uint32_t ReadyDelayUs = 0;  // from power-on (construction), for AfterDelay

  // Display transmitter.
  uint8_t TransmitterStatus = 0x2E;      // CRD1 (0x2E present, 0x0E not present, 0x00 absent)
  bool TransmitterAcknowledges = true;   // CRDC bit 0 and CRDF bit 0
  // CRDF bit 4 follows CRE3 bit 0 after HandshakeDelayUs, or never (a fault).
  enum class Handshake : uint8_t { FollowsAfterDelay, Never };
  Handshake HandshakeMode = Handshake::FollowsAfterDelay;
  uint32_t HandshakeDelayUs = 100;

  // Vertical retrace (input status 1 bit 3) never shows: a scan-out that
  // has stopped (a fault).
  bool RetraceNever = false;

  // Virtual time that one read of input status 1, CRD0 or CRDF lets pass.
  uint32_t PollAdvanceUs = 1;

  static PciType0Function::Identity VgaIdentity() {
    PciType0Function::Identity Id;
    Id.ClassCode = 0x030000;
    return Id;
  }
};

// Register files of the write log and of the register accessors.
enum class RegFile : uint8_t {
  Misc,            // 0x3C2 write / 0x3CC read
  VgaEnable,       // 0x3C3
  SeqIndex,        // 0x3C4
  Seq,             // 0x3C5, SR00-SRFF
  CrtcIndex,       // 0x3D4
  Crtc,            // 0x3D5, CR00-CRFF
  GfxIndex,        // 0x3CE
  Gfx,             // 0x3CF, GR00-GRFF
  AttrIndex,       // 0x3C0 in the index state (bit 5 = palette address source)
  Attr,            // 0x3C0 in the data state, AR00-AR1F
  DacMask,         // 0x3C6
  DacReadIndex,    // 0x3C7
  DacWriteIndex,   // 0x3C8
  Dac,             // 0x3C9; log index = palette entry, one entry per component
  BankHigh,        // 0x3CB
  BankLow,         // 0x3CD
  FeatureControl,  // 0x3DA write
  Mmio,            // MMIO BAR; log index = byte offset, value = the access value
  Unknown,         // any other port; log index = port
};

// "CRTC[0x13]", "MISC_OUTPUT", ...: how the trace and the report name a register.
std::string RegisterName(RegFile File, uint32_t Index = 0);

struct DisplayWrite {
  RegFile File;
  uint32_t Index;  // register index (0 for single-register ports)
  uint32_t Value;
  uint16_t Port;   // VGA port (0x3C0-0x3DF) or 0 for MMIO
  bool Accepted;   // false: ignored (CR11 protection or extended lock)
  bool operator==(const DisplayWrite &) const = default;
};

struct DisplayCounters {
  uint64_t RelocatedPortReads = 0;   // through the I/O BAR (per access)
  uint64_t RelocatedPortWrites = 0;
  uint64_t LegacyPortReads = 0;      // legacy 0x3C0-0x3DF
  uint64_t LegacyPortWrites = 0;
  // Bytes written to video memory through each path. Stores through the BAR 0
  // mapping are plain memory and not seen here.
  uint64_t Bar0BusBytes = 0;         // BAR 0 cycles through the bus
  uint64_t LegacyBankedBytes = 0;    // 0xA0000 window, banked
  uint64_t FontPlaneBytes = 0;       // 0xA0000 window, plane 2
  uint64_t TextBufferBytes = 0;      // 0xB8000 window
  uint64_t MmioWrites = 0;
  bool operator==(const DisplayCounters &) const = default;
};

class VideoMemory;

class DisplayController : public PciType0Function {
public:
  static constexpr uint32_t FontPlaneSize = 64 * 1024;
  static constexpr uint32_t TextBufferSize = 32 * 1024;

  DisplayController(VirtualClock &Clock, const DisplayBoardConfig &Config);
  ~DisplayController() override;
  DisplayController(const DisplayController &) = delete;
  DisplayController &operator=(const DisplayController &) = delete;

  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  bool LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) override;
  bool LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) override;
  MemoryRun ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) override;
  void OnMemoryRouteChanged(unsigned Bar, uint64_t Base, uint64_t Size, bool Reachable) override;

  const DisplayBoardConfig &Config() const { return mConfig; }

  // Register state as the device holds it, for tests and the scan-out. Crtc
  // gives the live value (status bits included) regardless of the extended
  // lock; reading here has no side effects and lets no time pass.
  uint8_t Reg(RegFile File, uint32_t Index = 0) const;
  std::array<uint8_t, 3> DacEntry(uint8_t Entry) const { return mDac[Entry]; }
  bool ExtendedUnlocked() const { return mCrtc[0x80] == 0xA8; }
  bool AttrFlipFlopData() const { return mAttrFlipFlopData; }
  // Bank for the 0xA0000 window: (CRA5 << 8) | (0x3CB << 4) | 0x3CD, nibbles.
  uint32_t WriteBank() const;
  uint32_t ReadBank() const;

  std::span<const uint8_t> FontPlane() const { return mFontPlane; }
  std::span<const uint8_t> TextBuffer() const { return mText; }
  std::span<uint8_t> FontPlane() { return mFontPlane; }
  std::span<uint8_t> TextBuffer() { return mText; }
  std::span<uint8_t> VideoMemorySpan();
  std::span<const uint8_t> VideoMemorySpan() const;
  // The same bytes for reading the picture: through the BAR 0 alias while
  // it maps all of them (its pages are the ones the firmware has touched),
  // else as VideoMemorySpan. Valid until BAR 0's decode next changes.
  std::span<const uint8_t> ScanOutBytes() const;

  // Where the BAR 0 alias is mapped in this process (0: not mapped), and why
  // the last attempt to map it failed (empty: it did not).
  uintptr_t AliasAddress() const;
  // Test mode: firmware's reads of the frame buffer through the BAR 0
  // alias are counted by ReadWatch (slow: every store there faults).
  void WatchFrameBufferReads(bool On);
  const std::string &AliasError() const { return mAliasError; }
  // Hears of the BAR 0 alias as it is mapped (Mapped true, after the map)
  // and unmapped (before the unmap): firmware engines follow it.
  using AliasObserver = std::function<void(uintptr_t Base, size_t Length, bool Mapped)>;
  void SetAliasObserver(AliasObserver Observer);

  // Write log, in order.
  const std::vector<DisplayWrite> &Log() const { return mLog; }
  std::vector<DisplayWrite> Log(RegFile File) const;
  // Values written to one register, in order (ignored writes included).
  std::vector<uint32_t> Writes(RegFile File, uint32_t Index = 0) const;
  void ClearLog() { mLog.clear(); }
  const DisplayCounters &Counters() const { return mCounters; }

  // Loads and stores of firmware at BAR 0's address while nothing decodes it
  // (see UnroutedMemory.h).
  UnroutedAccesses UnroutedFrameBufferAccesses() const;

protected:
  void OnConfigWritten(uint16_t Offset, unsigned Width) override;
  bool BarRead(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t &Value) override;
  bool BarWrite(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t Value) override;

private:
  uint8_t PortRead(uint16_t Port);
  void PortWrite(uint16_t Port, uint8_t Value);
  bool VgaEnabled() const { return mVgaEnable & 0x01; }
  bool MonochromeAddresses() const { return !(mMisc & 0x01); }  // misc bit 0: I/O address select
  bool LegacyMemoryEnabled() const { return MemoryDecode() && VgaEnabled() && (mMisc & 0x02); }  // bit 1: RAM enable
  bool DecodesLegacyPort(uint16_t Port) const;
  uint16_t AnsweringPort(uint16_t Port) const;
  uint8_t CrtcRead(uint8_t Index) const;
  void CrtcWrite(uint8_t Index, uint8_t Value);
  uint64_t Now() const;
  uint8_t InputStatus1() const;
  uint64_t DotInFrame(const CrtcTiming &T, uint64_t Ticks) const;
  const CrtcTiming &Timing() const;
  bool Ready() const;
  bool HandshakeAck() const;
  void AdvancePoll();
  bool PlaneMode() const;
  bool LegacyByteRead(uint32_t Address, uint8_t &Value);
  bool LegacyByteWrite(uint32_t Address, uint8_t Value);
  void Record(RegFile File, uint32_t Index, uint32_t Value, uint16_t Port, bool Accepted = true);
  // BAR 0's address is plain memory only where its memory is mapped; elsewhere
  // (assigned but not mapped) it is claimed as unrouted.
  void UpdateUnroutedClaim();
  void UpdateMapping(uint64_t Base, uint64_t Size, bool Reachable);
  std::string ReadRegisterName(uint16_t Port) const;

  VirtualClock &mClock;
  DisplayBoardConfig mConfig;
  std::unique_ptr<VideoMemory> mVram;
  std::string mAliasError;
  uint64_t mPowerOnTicks;

  uint8_t mMisc = 0;
  uint8_t mVgaEnable;
  uint8_t mSeqIndex = 0, mCrtcIndex = 0, mGfxIndex = 0, mAttrIndex = 0;
  std::array<uint8_t, 256> mSeq{}, mCrtc{}, mGfx{};
  std::array<uint8_t, 32> mAttr{};
  bool mAttrFlipFlopData = false;
  uint8_t mFeatureControl = 0;
  uint8_t mBankHigh = 0, mBankLow = 0;

  uint8_t mDacMask = 0xFF;
  uint8_t mDacReadIndex = 0, mDacWriteIndex = 0;
  unsigned mDacReadComponent = 0, mDacWriteComponent = 0;
  bool mDacReadMode = false;
  std::array<uint8_t, 3> mDacLatch{};
  std::array<std::array<uint8_t, 3>, 256> mDac{};

  // CRDF bit 4 moves from mHandshakeFrom to mHandshakeTo once the delay after
  // the CRE3 bit 0 change at mHandshakeChangedAt has passed.
  bool mHandshakeFrom = false, mHandshakeTo = false;
  uint64_t mHandshakeChangedAt = 0;

  std::vector<uint8_t> mFontPlane;
  std::vector<uint8_t> mText;
  std::vector<uint8_t> mMmio;

  mutable CrtcTiming mTiming;
  mutable bool mTimingStale = true;
  // DotInFrame's whole-seconds part, for the second starting at tick
  // mSecondStart and the frame and pixel clock it was worked out for.
  struct SecondDots {
    uint64_t Start = UINT64_MAX, Dots = 0, Frame = 0;
    uint32_t PixelClockHz = 0;
  };
  mutable SecondDots mSecondDots;

  std::vector<DisplayWrite> mLog;
  DisplayCounters mCounters;
};

}  // namespace Emu
