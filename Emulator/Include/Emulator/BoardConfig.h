// Everything that describes one emulated board. The built-in board is the
// default-constructed value; board files and --set overrides change fields.
// Each part of the board reads its own sub-structure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Emu {

struct CpuConfig {
  uint32_t Signature = 0x000A06D0;     // CPUID leaf 1 EAX: type code 1, stepping 0
  uint32_t TscDenominator = 1;         // CPUID leaf 0x15 EAX
  uint32_t TscNumerator = 2;           // CPUID leaf 0x15 EBX
  uint32_t CrystalHz = 0;              // CPUID leaf 0x15 ECX (0: 24 MHz is assumed)
  uint32_t MaxBasicLeaf = 0x15;        // CPUID leaf 0 EAX; leaves above answer as this one
  // CPUID leaf 1 EDX: FPU, TSC, MSR, CX8, CMOV, MMX, FXSR, SSE, SSE2. Under
  // the host engine the firmware runs on the host's core, which has them all;
  // under the KVM engine the kernel's own flags are shown instead.
  uint32_t FeaturesEdx = 0x07808131;
  uint64_t Msr13A = 1ull << 39;        // attestation enable on stepping 0
  uint64_t Msr128 = 0x00;              // bits 7:0: bus of the direct-attach indicator
  uint32_t ApCount = 3;                // application processors (host threads)
  uint32_t TicksPerTscRead = 160;      // virtual TSC advance per RDTSC
  uint32_t TicksPerPause = 160;        // virtual TSC advance per PAUSE
};

struct MemoryConfig {
  uint32_t TemporaryRamSize = 0x00100000;   // cache-as-RAM before memory discovery
  uint32_t PermanentRamSize = 0x04000000;   // installed at memory discovery
  bool MpServicesBeforeMemory = true;       // MP services PPI installed before or after discovery
};

struct AllocationFaultConfig {
  uint32_t FailNth = 0;        // 1-based: the Nth allocation of a counted kind fails; 0 none
  bool Pool = true;            // which kinds count
  bool Pages = true;
  bool Hob = true;
  bool FailAllAfter = false;   // every counted allocation from the Nth on fails
};

// Security controller and DPE faults (see SecurityController.h for meanings).
struct SecurityConfig {
  uint32_t AttestationEnableRegister = 1u << 25;  // platform register 0x04020284
  std::string Refuse;            // "", "profile", "derive" or "destroy": DPE status non-zero
  uint32_t RefuseStatus = 1;     // the DPE status of the refusal
  std::string Response;          // hex bytes answered to every request instead of the DPE's; "" none
  std::string FailState;         // "", "ready", "response", "complete": error state at that wait
  uint32_t FailStateValue = 2;   // 1 or 2
  uint32_t FailStateExchange = 0;  // the exchange it is aimed at (from 1); 0 every exchange
  uint32_t FailStateReads = 1;   // status reads that show it
  bool StuckBusy = false;
  uint32_t StartBusyReads = 0;   // status reads of each exchange that show busy before the ready wait
  bool NeverReady = false;
  uint8_t NeverReadyState = 0;   // the state a mailbox that is never ready shows
  bool EchoNeverMatches = false;
  int64_t EchoValue = -1;        // what the echo shows instead of the doorbell; -1 none
  uint32_t EchoDelayReads = 0;   // echo reads that show 0 before the echo
  uint32_t CompleteReads = 1;    // status reads that show the complete state (1: only the closing read)
  int32_t ResponseLengthOverride = -1;  // bytes reported instead of the real length; -1 none
  uint32_t BusyReads = 2;               // status reads that show busy after the doorbell
};

struct FvRecordConfig {
  uint32_t SizeBytes = 0x40000;   // size of the FV image built for it
  uint64_t Flags = 0x10;          // stored-hash-FV record flags
};

struct StoredHashConfig {
  bool Present = true;
  uint16_t Algorithm = 0x000C;    // TPM_ALG_SHA384
  int32_t DigestSizeOverride = -1;  // digest size written into the PPI; -1: the algorithm's
  bool CorruptDigest = false;     // store a digest that does not match
  std::vector<FvRecordConfig> Fvs = {{0x40000, 0x10}, {0x20000, 0x20}, {0x40000, 0x10}};
};

struct StackConfig {
  uint8_t Type = 1;
  uint8_t BusBase = 0;
  uint8_t BusLimit = 0;
  uint8_t StackId = 0;
  uint32_t Mem32Base = 0;
  uint32_t Mem32Limit = 0;
  uint64_t Mem64Base = 0;
  uint64_t Mem64Limit = 0;
  uint16_t IoBase = 0;
};

// A 32-bit range that "another module" recorded in a prebuilt stack
// resource map (PlatformConfig::PrebuiltStackResourceMap).
struct PrebuiltMapRange {
  uint8_t Socket = 0;
  uint8_t Stack = 0;
  bool Allocated = false;
  uint64_t Base = 0;
  uint64_t Length = 0;
};

struct PlatformConfig {
  bool PublishSystemData = true;      // slot 2
  bool PublishPlatformInfo = true;    // slot 8
  bool RegisterAccessTable = true;    // SYSTEM_DATA_BLOCK offset 3219 non-zero
  bool AlternateBusLayout = false;    // bus-layout word bits 12:9 = 5
  uint8_t SocketPresentMask = 0x01;
  uint8_t DisplaySocket = 0;
  uint8_t DisplayStackId = 2;
  // Stacks of socket 0 (index = stack number); other sockets stay empty.
  std::vector<StackConfig> Stacks = {
      {1, 0x00, 0x1F, 0, 0x80000000, 0x8FFFFFFF, 0x0000004000000000ull, 0x00000040FFFFFFFFull, 0x1000},
      {1, 0x20, 0x3F, 1, 0x90000000, 0x9FFFFFFF, 0x0000004100000000ull, 0x00000041FFFFFFFFull, 0x2000},
      {1, 0x40, 0x5F, 2, 0xA0000000, 0xAFFFFFFF, 0x0000004200000000ull, 0x00000042FFFFFFFFull, 0x3000},
  };
  bool PlatformPciHob = true;
  uint8_t PlatformPciHobSockets = 4;       // sockets whose part the platform PCI HOB holds (1 to 4)
  bool PrebuiltStackResourceMap = false;   // another module built the map first
  bool SkipDisplayBringUp = false;         // PcdSkipDisplayBringUp
  bool PeiPcdPpi = true;                   // EFI_PEI_PCD_PPI installed
  uint32_t PcieConfigBase = 0xE0000000;    // PcdPcieConfigBase and the platform PCI HOB
  uint8_t BusLayoutIndex = 1;              // SYSTEM_DATA_BLOCK byte 2486 (entries 0 to 3)
  std::array<uint8_t, 4> SocketBytes = {0x10, 0x11, 0x12, 0x13};  // per-socket byte of PLATFORM_INFO_BLOCK
  // Stacks of sockets 1 to 3 (index 0 = socket 1), as Stacks is for socket 0.
  std::array<std::vector<StackConfig>, 3> OtherSocketStacks;
  // 32-bit ranges of the prebuilt map, in order, for the stacks they name.
  // A stack named nowhere here gets the first half of its 32-bit range as
  // allocated and the rest as two free ranges of a quarter each.
  std::vector<PrebuiltMapRange> PrebuiltMapRanges32;
};

struct DisplayConfig {
  bool Present = true;
  bool DirectAttach = false;        // controller on bus 0, device 15; indicator byte bit 2
  uint8_t DirectAttachByte = 0x00;  // override of the indicator byte (0xFF: no device)
  uint16_t VendorId = 0x1A03;
  uint16_t DeviceId = 0x2000;
  uint16_t SubsystemVendorId = 0x1A03;
  uint16_t SubsystemId = 0x2000;
  uint8_t Revision = 0x52;
  uint32_t VideoMemoryMiB = 16;     // CRAA bits 1:0 follow: 8, 16, 32 or 64
  uint32_t FrameBufferBarMiB = 16;  // BAR 0 size
  uint32_t MmioBarKiB = 128;        // BAR 1 size (the BAR after BAR 0); 0: no MMIO BAR
  uint32_t IoBarBytes = 128;        // I/O BAR size (the BAR after the MMIO BAR)
  bool FrameBufferBar64 = false;    // BAR 0 is a 64-bit BAR (takes BARs 0 and 1)
  bool IoBarUpper16Zero = false;    // I/O BAR bits 31:16 hard-wired to 0 (sizing reads 0x0000FFxx)
  uint8_t HeaderType = 0x00;        // controller's header type (0x80: multi-function)
  // The bridged path: root port at (bus base, 7, 0), second bridge at
  // device 0 below it, controller at device 0 below that.
  bool RootPortPresent = true;
  bool BridgePresent = true;
  uint8_t RootPortHeaderType = 0x01;
  uint8_t BridgeHeaderType = 0x01;
  bool ReadyNever = false;          // CRD0 bits 7:6 never set
  uint32_t ReadyDelayUs = 0;        // CRD0 bits 7:6 set this long after power-on (0: at once)
  uint8_t TransmitterStatus = 0x2E; // CRD1
  bool TransmitterAck = true;       // CRDC/CRDF bit 0: the handshake waits for the acknowledge
  bool AckNever = false;            // the acknowledge never comes
  uint32_t AckDelayUs = 100;        // the acknowledge follows this long after the request
  bool RetraceNever = false;        // vertical retrace never shows
  uint32_t PollAdvanceUs = 1;       // board time a status poll lets pass (0: none, the counter alone moves it)
  bool StallPpi = true;             // EFI_PEI_STALL_PPI installed
};

// A Graphics PPI produced by "another module" over a plain frame buffer.
struct ForeignGraphicsConfig {
  bool Enabled = false;
  std::string When = "before";      // "before" EarlyVideo runs, or "after" it
  uint32_t Width = 800;
  uint32_t Height = 600;
  uint32_t PixelsPerScanLine = 800;
  uint32_t PixelFormat = 1;         // 0 RGB, 1 BGR, 2 bit mask
  std::array<uint32_t, 4> Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  bool InfoHob = false;             // also build the Graphics Info HOB
};

struct ConsoleConfig {
  bool Transparent = false;         // PcdTextTransparentBackground
  bool Banner = true;               // the console client prints its banner before Text
  std::string Text =                // what the console client prints
      "Early console ready.\n";
};

struct BoardConfig {
  uint32_t BootMode = 0x00;
  CpuConfig Cpu;
  MemoryConfig Memory;
  AllocationFaultConfig Faults;
  SecurityConfig Security;
  StoredHashConfig StoredHash;
  PlatformConfig Platform;
  DisplayConfig Display;
  ForeignGraphicsConfig ForeignGraphics;
  ConsoleConfig Console;
  std::string FontFile;             // path of a font file (FFS) to put into an FV
  std::vector<std::string> ExtraPeims;  // PEIM files (FFS) added to the boot volume
  // How the processors run firmware: "host" (the modules' shared-object
  // images as host code) or "kvm" (the PE32 images on KVM virtual CPUs).
  std::string Engine = "host";
  // Under the KVM engine: gdb's remote protocol on "[HOST:]PORT" (loopback
  // when no host is given); empty for none. The boot waits up to
  // GdbWaitSeconds for gdb before its first PEIM (0: for ever).
  std::string Gdb;
  uint32_t GdbWaitSeconds = 60;
};

}  // namespace Emu
