// The board's PCI fabric, built from BoardConfig (see PciTopology.h).
#include "Emulator/PciTopology.h"

#include <algorithm>

#include "Emulator/PlatformData.h"

namespace Emu {

namespace {

constexpr uint16_t kBoardVendorId = 0x1F3C;
constexpr uint16_t kRootPortDeviceId = 0x0A07;
constexpr uint16_t kDisplayBridgeDeviceId = 0x1150;
constexpr uint16_t kIndicatorDeviceId = 0x0F00;
constexpr uint32_t kSystemPeripheralClass = 0x088000;

constexpr uint8_t kRootPortDevice = 7;
constexpr uint8_t kDirectDisplayBus = 0;
constexpr uint8_t kDirectDisplayDevice = 15;
// Lies above 0xFF, in PCI Express extended configuration space, which the legacy port mechanism
// cannot address.
constexpr uint16_t kIndicatorRegister = 0xF00;

// An entry with limit 0 and type 0 counts as empty, but a stack that covers just bus 0 exists if
// its type is not zero. A base above the limit also means no stack.
bool StackExists(const StackConfig &S) {
  return S.BusBase <= S.BusLimit && !(S.BusLimit == 0 && S.Type == 0);
}

// Bus base of the display stack: the first of stacks 0 to 15 of the display
// socket with the display stack id, as the firmware looks for it.
std::optional<uint8_t> DisplayStackBus(const PlatformConfig &Config) {
  // No stack is searched for with an id of 16 or more; the display path behind a root port is then
  // not built.
  if (Config.DisplayStackId >= 16) {
    return std::nullopt;
  }
  const auto &Stacks = SocketStacks(Config, Config.DisplaySocket);
  for (size_t Stack = 0; Stack < Stacks.size() && Stack < 16; ++Stack) {
    if (Stacks[Stack].StackId == Config.DisplayStackId) {
      return Stacks[Stack].BusBase;
    }
  }
  return std::nullopt;
}

// Pci.Functions owns the object. The returned reference stays valid when the vector grows, because
// only the unique_ptr moves, not the function it points to.
template <typename T, typename... Args> T &Own(BoardPci &Pci, Args &&...Arguments) {
  auto Function = std::make_unique<T>(std::forward<Args>(Arguments)...);
  T &Ref = *Function;
  Pci.Functions.push_back(std::move(Function));
  return Ref;
}

PciBridge::Identity BridgeIdentity(uint16_t DeviceId, uint8_t HeaderType, bool Io32) {
  PciBridge::Identity Id;
  Id.VendorId = kBoardVendorId;
  Id.DeviceId = DeviceId;
  Id.HeaderType = HeaderType;
  Id.Io32 = Io32;
  return Id;
}

// The stacks of the present sockets, in socket and stack order.
std::vector<StackConfig> PresentStacks(const PlatformConfig &Config) {
  std::vector<StackConfig> Present;
  for (unsigned Socket = 0; Socket < 4; ++Socket) {
    // Bit N stands for socket N, so a mask of 0x5 takes the stacks of sockets 0 and 2.
    if ((Config.SocketPresentMask & (1u << Socket)) == 0) {
      continue;
    }
    for (const StackConfig &S : SocketStacks(Config, Socket)) {
      if (StackExists(S)) {
        Present.push_back(S);
      }
    }
  }
  return Present;
}

// What a stack's root bus decodes: its buses, its 32- and 64-bit memory
// ranges, and I/O from its base up to the next stack's base (the platform
// data gives each stack an I/O base only).
PciFabric::RootDecode StackDecode(const StackConfig &S, const std::vector<StackConfig> &All) {
  PciFabric::RootDecode Decode;
  Decode.BusLimit = S.BusLimit;
  // A base of zero means the stack has no such range, while equal base and limit still make a
  // range.
  if (S.Mem32Base != 0 && S.Mem32Base <= S.Mem32Limit) {
    Decode.Memory.emplace_back(S.Mem32Base, S.Mem32Limit);
  }
  if (S.Mem64Base != 0 && S.Mem64Base <= S.Mem64Limit) {
    Decode.Memory.emplace_back(S.Mem64Base, S.Mem64Limit);
  }
  // The nearest higher base of any stack sets the limit, whatever their order. With bases 0x0000,
  // 0x4000 and 0x8000, the middle stack gets 0x4000 to 0x7FFF and the last one runs to 0xFFFF.
  // Stacks that share a base do not limit each other, and the subtraction cannot wrap, as
  // Other.IoBase is above another base.
  uint32_t IoLimit = 0xFFFF;
  for (const StackConfig &Other : All) {
    if (Other.IoBase > S.IoBase) {
      IoLimit = std::min<uint32_t>(IoLimit, Other.IoBase - 1u);
    }
  }
  Decode.Io.emplace_back(S.IoBase, IoLimit);
  return Decode;
}

void AddRootBuses(const PlatformConfig &Config, PciFabric &Fabric) {
  const std::vector<StackConfig> Stacks = PresentStacks(Config);
  for (const StackConfig &S : Stacks) {
    // If several stacks share a bus base, the first in socket and stack order defines the root
    // bus. The skipped ones still bound the I/O ranges of the others, since StackDecode gets the
    // full list.
    if (Fabric.RootBus(S.BusBase) == nullptr) {
      Fabric.AddRootBus(S.BusBase, StackDecode(S, Stacks));
    }
  }
}

void AddDirectAttachIndicator(const BoardConfig &Config, BoardPci &Pci) {
  const uint8_t Byte = DirectAttachIndicatorByte(Config.Display);
  // 0xFF, which is also what a read from an absent PCI function returns, means that no indicator
  // is attached. It has to be configured explicitly, as the derived defaults are 0x04 and 0x00.
  if (Byte == 0xFF) {
    return;
  }
  // The bus number is the low byte of the MSR value: 0x1234 gives bus 0x34.
  const uint8_t Bus = uint8_t(Config.Cpu.Msr128 & 0xFF);
  PciType0Function::Identity Id;
  Id.VendorId = kBoardVendorId;
  Id.DeviceId = kIndicatorDeviceId;
  Id.ClassCode = kSystemPeripheralClass;
  Id.HeaderType = 0x80;  // functions 0 and 1
  // Function 0 carries no indicator byte, but PCI enumeration looks for further functions only if
  // function 0 answers with the multi-function bit set.
  auto &Function0 = Own<PciType0Function>(Pci, Id, std::array<PciBarConfig, 6>{});
  auto &Function1 = Own<PciType0Function>(Pci, Id, std::array<PciBarConfig, 6>{});
  Function1.SetConfigByte(kIndicatorRegister, Byte);
  Pci.Fabric->Attach(Bus, 0, 0, Function0);
  Pci.Fabric->Attach(Bus, 0, 1, Function1);
  Pci.DirectAttachIndicator = &Function1;
}

// Builds one of two layouts: the display directly on bus 0, or a chain of root port, bridge and
// display on the display stack's bus. In the chain a part is created only if the one above it is
// there, so a missing bridge also leaves out a display configured as present.
void AddDisplayPath(const BoardConfig &Config, VirtualClock &Clock, BoardPci &Pci) {
  const DisplayConfig &D = Config.Display;
  if (D.DirectAttach) {
    if (D.Present) {
      Pci.Display = &Own<DisplayController>(Pci, Clock, DisplayControllerConfig(D));
      Pci.Fabric->Attach(kDirectDisplayBus, kDirectDisplayDevice, 0, *Pci.Display);
    }
  } else if (const auto Bus = DisplayStackBus(Config.Platform); Bus && D.RootPortPresent) {
    // The root port decodes 32-bit I/O addresses, the second bridge 16-bit.
    Pci.RootPort = &Own<PciBridge>(Pci, BridgeIdentity(kRootPortDeviceId, D.RootPortHeaderType, true));
    Pci.Fabric->Attach(*Bus, kRootPortDevice, 0, *Pci.RootPort);
    if (D.BridgePresent) {
      Pci.Bridge = &Own<PciBridge>(Pci, BridgeIdentity(kDisplayBridgeDeviceId, D.BridgeHeaderType, false));
      Pci.RootPort->Attach(0, 0, *Pci.Bridge);
      if (D.Present) {
        Pci.Display = &Own<DisplayController>(Pci, Clock, DisplayControllerConfig(D));
        Pci.Bridge->Attach(0, 0, *Pci.Display);
      }
    }
    // Runs once the chain is as long as it will get, including when it ends at the root port.
    Pci.Fabric->RecomputeRoutes();
  }
  // Serves both layouts; without a display, DisplayPath keeps its initial value.
  if (Pci.Display != nullptr) {
    Pci.DisplayPath = Pci.Fabric->PathOf(*Pci.Display);
  }
}

}  // namespace

uint8_t DirectAttachIndicatorByte(const DisplayConfig &Config) {
  // Zero means not configured, so the byte then follows from DirectAttach.
  if (Config.DirectAttachByte != 0) {
    return Config.DirectAttachByte;
  }
  return Config.DirectAttach ? 0x04 : 0x00;
}

DisplayBoardConfig DisplayControllerConfig(const DisplayConfig &Config) {
  DisplayBoardConfig C;
  C.Id.VendorId = Config.VendorId;
  C.Id.DeviceId = Config.DeviceId;
  C.Id.RevisionId = Config.Revision;
  C.Id.HeaderType = Config.HeaderType;
  C.Id.SubsystemVendorId = Config.SubsystemVendorId;
  C.Id.SubsystemId = Config.SubsystemId;
  C.VideoMemoryMiB = Config.VideoMemoryMiB;
  // Widened before the shift, since 4096 MiB is already 1 << 32 bytes.
  C.VideoMemoryBarSize = uint64_t(Config.FrameBufferBarMiB) << 20;
  C.VideoMemoryBar64 = Config.FrameBufferBar64;
  // A 64-bit BAR takes up two registers, so the next free index is 2 instead of 1. The MMIO BAR,
  // if any, comes next and the I/O BAR follows: 64-bit with MMIO gives 2 and 3, 32-bit without
  // MMIO gives -1 and 1.
  int Next = Config.FrameBufferBar64 ? 2 : 1;
  if (Config.MmioBarKiB != 0) {
    C.MmioBar = Next++;
    C.MmioBarSize = Config.MmioBarKiB * 1024;
  } else {
    C.MmioBar = -1;
  }
  C.IoBar = Next;
  C.IoBarSize = Config.IoBarBytes;
  C.IoBarUpper16Zero = Config.IoBarUpper16Zero;
  // ReadyNever wins over a configured delay, and a delay of zero means ready at once.
  C.Ready = Config.ReadyNever       ? DisplayBoardConfig::Readiness::Never
            : Config.ReadyDelayUs ? DisplayBoardConfig::Readiness::AfterDelay
                                  : DisplayBoardConfig::Readiness::Immediate;
  C.ReadyDelayUs = Config.ReadyDelayUs;
  C.HandshakeDelayUs = Config.AckDelayUs;
  C.TransmitterStatus = Config.TransmitterStatus;
  C.TransmitterAcknowledges = Config.TransmitterAck;
  C.HandshakeMode =
      Config.AckNever ? DisplayBoardConfig::Handshake::Never : DisplayBoardConfig::Handshake::FollowsAfterDelay;
  C.RetraceNever = Config.RetraceNever;
  C.PollAdvanceUs = Config.PollAdvanceUs;
  return C;
}

// The root buses come first, because the display path is attached to this fabric and its routes
// are computed there. The raw pointers in the result stay valid when it is moved, as they point to
// heap objects held in Functions.
BoardPci BuildBoardPci(const BoardConfig &Config, VirtualClock &Clock) {
  BoardPci Pci;
  Pci.Fabric = std::make_unique<PciFabric>(Config.Platform.PcieConfigBase);
  AddRootBuses(Config.Platform, *Pci.Fabric);
  AddDisplayPath(Config, Clock, Pci);
  AddDirectAttachIndicator(Config, Pci);
  return Pci;
}

}  // namespace Emu
