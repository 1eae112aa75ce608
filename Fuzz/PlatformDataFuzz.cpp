// The platform data of other modules, as outside input, into EarlyVideo's
// display-device location (LocateDisplayDevice): the system data block
// behind slot 2 (bus-layout index and words, the register-access table),
// the platform-information block behind slot 8's record (display socket
// and stack id, socket mask, socket bytes, stack entries), the platform PCI
// HOB and the stack resource map HOB (each absent, short, whole, or a short
// one before a whole one; a short platform PCI HOB serves when it holds the
// bytes read for the display's stack), MSR 0x128 and the direct-attach byte that
// the register-access service returns.
//
// Checked against the location worked out here on its own: the status, and
// on success the record (root bus, path, configuration base, windows); the
// one register read and its descriptor; a stack resource map built from
// the platform-information block when no whole one exists, byte for byte;
// nothing else written (the blocks and the HOBs given stay as they were).
// The blocks are heap blocks of exactly their formats' sizes, so a read past
// one is caught.
#include "FuzzSupport.h"

#include <HostMachine.h>
#include <InterfaceSlotHob.h>
#include <PlatformInfo.h>
#include <RegisterAccess.h>

#include <functional>
#include <memory>
#include <optional>

#include "Display/DisplayDevice.h"
#include "Emulator/Machine.h"

namespace {

constexpr uint32_t kMsrDirectAttachBus = 0x128;
constexpr uint32_t kRecordBytes = PLATFORM_INFO_RECORD_SIZE;

// The register-access service the system data block names.
struct RegisterService {
  uint8_t Indicator = 0;
  unsigned Reads = 0;
  REGISTER_ADDRESS Last{};
};
RegisterService gService;

EFI_STATUS EFIAPI ServiceRead(REGISTER_ADDRESS *Register, VOID *Buffer) {
  const uint64_t Mm7 = HostMachineEnter();
  ++gService.Reads;
  gService.Last = *Register;
  *static_cast<uint8_t *>(Buffer) = gService.Indicator;
  HostMachineLeave(Mm7, "fuzz register read");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI ServiceWrite(REGISTER_ADDRESS *, VOID *) { return EFI_SUCCESS; }

const REGISTER_ACCESS_TABLE kTable = {ServiceRead, ServiceWrite};
const REGISTER_ACCESS_TABLE kTableWithoutRead = {nullptr, ServiceWrite};

enum class HobShape { Absent, Short, Whole, ShortThenWhole };

// The input's platform: blocks in heap memory of their exact sizes.
struct Platform {
  std::vector<uint8_t> SystemData = std::vector<uint8_t>(SYSTEM_DATA_BLOCK_MIN_SIZE, 0xA5);
  std::vector<uint8_t> Record = std::vector<uint8_t>(kRecordBytes, 0);
  std::vector<uint8_t> Info = std::vector<uint8_t>(sizeof(PLATFORM_INFO_BLOCK), 0);
  std::vector<uint8_t> PciInfo = std::vector<uint8_t>(sizeof(PLATFORM_PCI_INFO), 0x5A);
  std::vector<uint8_t> Map = std::vector<uint8_t>(sizeof(STACK_RESOURCE_MAP), 0);
  bool SystemDataSlot = true, InfoSlot = true, BlockInRecord = true;
  const REGISTER_ACCESS_TABLE *Table = &kTable;
  HobShape PciHob = HobShape::Whole, MapHob = HobShape::Absent;
  uint16_t ShortPci = 0, ShortMap = 0;
  uint64_t Msr = 0;

  PLATFORM_INFO_BLOCK &InfoBlock() { return *reinterpret_cast<PLATFORM_INFO_BLOCK *>(Info.data()); }
  PLATFORM_PCI_INFO &Pci() { return *reinterpret_cast<PLATFORM_PCI_INFO *>(PciInfo.data()); }
  STACK_RESOURCE_MAP &MapData() { return *reinterpret_cast<STACK_RESOURCE_MAP *>(Map.data()); }
};

template <class T> void Put(std::vector<uint8_t> &Bytes, size_t At, T Value) { std::memcpy(Bytes.data() + At, &Value, sizeof(T)); }

HobShape ShapeOf(uint8_t Bits) { return HobShape(Bits & 3); }

uint32_t Base32(Fuzz::Input &In) {
  const uint8_t Pick = In.U8();
  // Mostly 16 MiB multiples, sometimes just past one, or in the last 16 MiB.
  if (Pick < 0xA0) return uint32_t(Pick) << 24;
  if (Pick < 0xE0) return (uint32_t(Pick) << 24) + 1 + In.U8();
  return In.U32();
}

void ReadPlatform(Fuzz::Input &In, Platform &P) {
  const uint8_t Flags = In.U8();
  P.SystemDataSlot = (Flags & 0x01) == 0;
  P.InfoSlot = (Flags & 0x02) == 0;
  P.BlockInRecord = (Flags & 0x04) == 0;
  const uint8_t TablePick = (Flags >> 3) & 3;
  P.Table = TablePick == 1 ? nullptr : TablePick == 2 ? &kTableWithoutRead : &kTable;
  const uint8_t Hobs = In.U8();
  P.PciHob = ShapeOf(Hobs);
  P.MapHob = ShapeOf(Hobs >> 2);
  P.ShortPci = uint16_t(In.U16() % sizeof(PLATFORM_PCI_INFO));
  P.ShortMap = uint16_t(In.U16() % sizeof(STACK_RESOURCE_MAP));
  P.Msr = In.U64();
  gService.Indicator = In.U8();

  // System data block: the bus-layout index and the words it may name.
  P.SystemData[SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET] = In.U8();
  for (uint32_t Entry = 0; Entry < SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT; ++Entry) {
    Put(P.SystemData, SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE * Entry, In.U32());
  }
  Put<uint64_t>(P.SystemData, SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET, uint32_t(uintptr_t(P.Table)));

  // Platform-information block.
  auto &Block = P.InfoBlock();
  const uint8_t Socket = In.U8();
  Block.DisplaySocket = Socket < 0xF0 ? Socket % 4 : Socket;
  const uint8_t Id = In.U8();
  Block.DisplayStackId = Id < 0xF0 ? Id % 8 : Id;
  Block.SocketPresentMask = In.U8();
  for (auto &S : Block.Socket) S.SocketByte = In.U8();
  const unsigned Entries = In.U8() % 12;
  for (unsigned I = 0; I < Entries; ++I) {
    PLATFORM_STACK_ENTRY &E = Block.Socket[In.U8() % 4].Stack[In.U8() % PLATFORM_MAX_STACKS];
    E.Type = In.U8() % 3;
    E.BusBase = In.U8();
    E.BusLimit = In.U8();
    E.StackId = In.U8() % 10;
    E.Mem32Base = Base32(In);
    E.Mem32Limit = E.Mem32Base + (In.U8() % 2 ? In.U32() : uint32_t(In.U8()) << 24) - 1;
    E.Mem64Base = In.U64();
    E.Mem64Limit = E.Mem64Base + In.U32();
  }
  Put<uint32_t>(P.Record, PLATFORM_INFO_RECORD_BLOCK_OFFSET, P.BlockInRecord ? uint32_t(uintptr_t(P.Info.data())) : 0);

  // Platform PCI information: the configuration base and the I/O bases.
  P.Pci().PciExpressBase = In.U32();
  for (unsigned S = 0; S < PLATFORM_MAX_SOCKETS; ++S)
    for (unsigned K = 0; K < PLATFORM_MAX_STACKS; ++K) P.Pci().Socket[S].Stack[K].IoBase = uint16_t(0x1000 * K + 0x100 * S);

  // A map built by "another module".
  auto &Map = P.MapData();
  Map.SocketMask = In.U8();
  const unsigned Stacks = In.U8() % 6;
  for (unsigned I = 0; I < Stacks; ++I) {
    auto &Sock = Map.Socket[In.U8() % 4];
    const unsigned K = In.U8() % STACK_RESOURCE_MAX_STACKS;
    if (In.Bit()) Sock.StackMask |= 1u << K;
    STACK_RESOURCE_ENTRY &E = Sock.Stack[K];
    E.Range32Count = In.U8() % 20;
    E.Range64Count = In.U8() % 8;
    const unsigned Ranges = In.U8() % 5;
    for (unsigned R = 0; R < Ranges; ++R) {
      RESOURCE_RANGE &Range = E.Range32[In.U8() % STACK_RESOURCE_MAX_RANGES32];
      Range.Allocated = In.U8() % 3 == 0;
      Range.Base = Base32(In);
      Range.Length = uint32_t(In.U8()) << 20;
    }
  }
}

// A GUID HOB with Data (the first Length bytes of it).
void AddHob(Emu::Board &Board, const EFI_GUID &Name, const std::vector<uint8_t> &Data, size_t Length) {
  // A producer asks for whole 8-byte units below the structure's size: a
  // shorter request would round up into bytes the HOB's length claims but
  // CreateHob never handed out.
  if (Length < Data.size()) Length &= ~size_t(7);
  void *Hob = nullptr;
  const auto Status = Fuzz::MustReturn(Board, [&] {
    return Board.Foundation().CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(sizeof(EFI_HOB_GUID_TYPE) + Length), &Hob);
  });
  FUZZ_EXPECT(Status == EFI_SUCCESS);
  auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  Guid->Name = Name;
  std::memcpy(Guid + 1, Data.data(), std::min(Length, Data.size()));
}

void AddHobs(Emu::Board &Board, const EFI_GUID &Name, const std::vector<uint8_t> &Data, HobShape Shape, uint16_t Short) {
  if (Shape == HobShape::Short || Shape == HobShape::ShortThenWhole) AddHob(Board, Name, Data, Short);
  if (Shape == HobShape::Whole || Shape == HobShape::ShortThenWhole) AddHob(Board, Name, Data, Data.size());
}

// The first HOB of Name whose data holds Size bytes, as GetFirstGuidHobData finds it.
const uint8_t *WholeHob(Emu::Board &Board, const EFI_GUID &Name, size_t Size) {
  for (const auto &View : Board.Foundation().GuidHobs(Name)) {
    if (View.HobLength - sizeof(EFI_HOB_GUID_TYPE) >= Size) return View.Data;
  }
  return nullptr;
}

// What LocateDisplayDevice documents for the input, worked out here.
struct Expected {
  EFI_STATUS Status = EFI_SUCCESS;
  bool ReadsIndicator = false;
  bool BuildsMap = false;
  STACK_RESOURCE_MAP Built{};
  uint8_t RootBus = 0;
  std::vector<DISPLAY_PATH_ENTRY> Path;
  uint32_t PciExpressBase = 0, MmioBase = 0;
  uint16_t IoBase = 0;
};

bool StackExists(const PLATFORM_STACK_ENTRY &E) { return E.BusBase <= E.BusLimit && !(E.BusLimit == 0 && E.Type == 0); }

STACK_RESOURCE_MAP MapFrom(const PLATFORM_INFO_BLOCK &Block) {
  STACK_RESOURCE_MAP Map{};
  Map.SocketMask = Block.SocketPresentMask;
  for (unsigned S = 0; S < PLATFORM_MAX_SOCKETS; ++S) {
    if ((Map.SocketMask & (1u << S)) == 0) continue;
    for (unsigned K = 0; K < STACK_RESOURCE_MAX_STACKS; ++K) {
      const PLATFORM_STACK_ENTRY &E = Block.Socket[S].Stack[K];
      if (!StackExists(E)) continue;
      Map.Socket[S].StackMask |= 1u << K;
      STACK_RESOURCE_ENTRY &R = Map.Socket[S].Stack[K];
      R.SocketByte = Block.Socket[S].SocketByte;
      R.BusBase = E.BusBase;
      R.BusLimit = E.BusLimit;
      if (E.Mem32Base < E.Mem32Limit) {
        R.Range32Count = 1;
        R.Range32[0].Base = E.Mem32Base;
        R.Range32[0].Length = uint64_t(E.Mem32Limit) - E.Mem32Base + 1;
      }
      if (E.Mem64Base < E.Mem64Limit) {
        R.Range64Count = 1;
        R.Range64[0].Base = E.Mem64Base;
        R.Range64[0].Length = E.Mem64Limit - E.Mem64Base + 1;
      }
    }
  }
  return Map;
}

// PciHolding(Bytes): the first platform PCI HOB whose data holds Bytes bytes.
Expected Locate(Platform &P, const std::function<const uint8_t *(size_t)> &PciHolding, const uint8_t *WholeMap) {
  Expected X;
  if (!P.SystemDataSlot || !P.InfoSlot || !P.BlockInRecord) {
    X.Status = EFI_NOT_FOUND;
    return X;
  }
  const uint8_t Index = P.SystemData[SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET];
  uint32_t Word = 0;
  if (Index < SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT) {
    std::memcpy(&Word, &P.SystemData[SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE * Index], 4);
  }
  const bool Alternate = Index < SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT && (Word & 0x1E00) == 0x0A00;

  const auto &Block = P.InfoBlock();
  const uint8_t Socket = Block.DisplaySocket, Id = Block.DisplayStackId;
  std::optional<unsigned> Stack;
  if (Id < STACK_RESOURCE_MAX_STACKS && Socket < PLATFORM_MAX_SOCKETS) {
    for (unsigned K = 0; K < STACK_RESOURCE_MAX_STACKS && !Stack; ++K)
      if (Block.Socket[Socket].Stack[K].StackId == Id) Stack = K;
  }
  // Only the bytes read: the configuration base and the stack's I/O base.
  const size_t IoBaseAt = Stack ? OFFSET_OF(PLATFORM_PCI_INFO, Socket) + sizeof(PLATFORM_PCI_SOCKET_INFO) * Socket +
                                      sizeof(PLATFORM_PCI_STACK_INFO) * *Stack
                                : 0;
  const uint8_t *WholePci = PciHolding(Stack ? IoBaseAt + 2 : OFFSET_OF(PLATFORM_PCI_INFO, PciExpressBase) + 4);
  if (WholePci == nullptr) {
    X.Status = EFI_NOT_FOUND;
    return X;
  }
  if (!Stack) {
    X.Status = EFI_UNSUPPORTED;
    return X;
  }
  const uint8_t Bus = Block.Socket[Socket].Stack[*Stack].BusBase;
  X.RootBus = Bus;
  X.Path = {{Bus, DISPLAY_ROOT_PORT_DEVICE, 0}, {uint8_t(Bus + (Alternate ? 4 : 2)), 0, 0}, {uint8_t(Bus + (Alternate ? 5 : 3)), 0, 0}};
  std::memcpy(&X.PciExpressBase, WholePci + OFFSET_OF(PLATFORM_PCI_INFO, PciExpressBase), 4);

  STACK_RESOURCE_MAP Map;
  if (WholeMap != nullptr) {
    std::memcpy(&Map, WholeMap, sizeof(Map));
  } else {
    X.BuildsMap = true;
    X.Built = Map = MapFrom(Block);
  }
  if ((Map.SocketMask & (1u << Socket)) == 0 || (Map.Socket[Socket].StackMask & (1u << *Stack)) == 0) {
    X.Status = EFI_INVALID_PARAMETER;
    return X;
  }
  const STACK_RESOURCE_ENTRY &Entry = Map.Socket[Socket].Stack[*Stack];
  uint64_t Best = 0;
  uint32_t Found = 0;
  for (unsigned R = 0; R < std::min<unsigned>(Entry.Range32Count, STACK_RESOURCE_MAX_RANGES32); ++R) {
    if (Entry.Range32[R].Allocated == 0 && Entry.Range32[R].Length > Best) {
      Best = Entry.Range32[R].Length;
      Found = uint32_t(Entry.Range32[R].Base);
    }
  }
  const uint64_t Mmio = (uint64_t(Found) + 0xFFFFFF) & ~uint64_t(0xFFFFFF);
  if (Found == 0 || Mmio > 0xFFFFFFFFull) {
    X.Status = EFI_NOT_FOUND;
    return X;
  }
  X.MmioBase = uint32_t(Mmio);
  std::memcpy(&X.IoBase, WholePci + IoBaseAt, 2);

  X.ReadsIndicator = P.Table != nullptr && P.Table->Read != nullptr;
  const uint8_t Indicator = X.ReadsIndicator ? gService.Indicator : 0;
  if ((Indicator & 0x04) != 0 && Indicator != 0xFF) {
    X.RootBus = 0;
    X.Path = {{0, DISPLAY_DIRECT_DEVICE, 0}};
  }
  return X;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Input In(Data, Size);
  auto P = std::make_unique<Platform>();
  ReadPlatform(In, *P);

  Emu::BoardConfig Config = Fuzz::QuietBoard();
  Config.Memory.PermanentRamSize = 0x00400000;
  Config.Platform.PlatformPciHob = false;
  Config.Platform.PrebuiltStackResourceMap = false;
  Config.Platform.SkipDisplayBringUp = false;
  Emu::Board Board(Config);
  FUZZ_EXPECT(Board.RunPlatformModule().EntryStatus == EFI_SUCCESS);
  Board.GetMachine().SetMsr(kMsrDirectAttachBus, P->Msr);

  // The slots point at the input's blocks (or are empty).
  const auto Slots = Board.Foundation().GuidHobs(gInterfaceSlotHobGuid);
  FUZZ_EXPECT(Slots.size() == 1);
  auto *SlotData = reinterpret_cast<INTERFACE_SLOT_DATA *>(const_cast<uint8_t *>(Slots[0].Data));
  SlotData->Slot[INTERFACE_SLOT_SYSTEM_DATA].SlotLow = P->SystemDataSlot ? uint32_t(uintptr_t(P->SystemData.data())) : 0;
  SlotData->Slot[INTERFACE_SLOT_PLATFORM_INFO].SlotLow = P->InfoSlot ? uint32_t(uintptr_t(P->Record.data())) : 0;
  AddHobs(Board, gPlatformPciInfoHobGuid, P->PciInfo, P->PciHob, P->ShortPci);
  AddHobs(Board, gStackResourceMapHobGuid, P->Map, P->MapHob, P->ShortMap);

  const uint8_t *WholeMap = WholeHob(Board, gStackResourceMapHobGuid, sizeof(STACK_RESOURCE_MAP));
  const Expected Want =
      Locate(*P, [&](size_t Bytes) { return WholeHob(Board, gPlatformPciInfoHobGuid, Bytes); }, WholeMap);
  const Platform Given = *P;
  const size_t MapHobsBefore = Board.Foundation().GuidHobs(gStackResourceMapHobGuid).size();
  const std::vector<uint8_t> GivenMap = WholeMap ? std::vector<uint8_t>(WholeMap, WholeMap + sizeof(STACK_RESOURCE_MAP))
                                                 : std::vector<uint8_t>();

  gService.Reads = 0;
  DISPLAY_DEVICE_RECORD Record{};
  const EFI_STATUS Status = Fuzz::MustReturn(Board, [&] { return LocateDisplayDevice(&Record); });
  FUZZ_EXPECT(Status == Want.Status);

  // The register read, once, for the direct-attach byte of bus MSR[7:0].
  FUZZ_EXPECT(gService.Reads == (Status == EFI_SUCCESS && Want.ReadsIndicator ? 1u : 0u));
  if (gService.Reads == 1) {
    const uint32_t Bus = uint32_t(P->Msr & 0xFF);
    FUZZ_EXPECT(gService.Last.Address == ((Bus << 20) | (1u << 12) | 0xF00) && gService.Last.AddressHigh == 0 &&
                gService.Last.Width == REGISTER_ACCESS_WIDTH_PCI_CONFIG && gService.Last.Reserved == 0);
  }
  if (Status == EFI_SUCCESS) {
    FUZZ_EXPECT(Record.RootBus == Want.RootBus && Record.PathLength == Want.Path.size());
    const auto *Path = reinterpret_cast<const DISPLAY_PATH_ENTRY *>(uintptr_t(Record.PathLow));
    for (size_t I = 0; I < Want.Path.size(); ++I) {
      FUZZ_EXPECT(Path[I].Bus == Want.Path[I].Bus && Path[I].Device == Want.Path[I].Device &&
                  Path[I].Function == Want.Path[I].Function);
    }
    FUZZ_EXPECT(Record.PathHigh == 0 && Record.PciExpressBase == Want.PciExpressBase);
    FUZZ_EXPECT(Record.MmioBase == Want.MmioBase && Record.MmioSize == DISPLAY_MMIO_SIZE);
    FUZZ_EXPECT(Record.IoBase == Want.IoBase && Record.IoSize == DISPLAY_IO_SIZE);
  }

  // A map built from the platform-information block, exactly; a whole map
  // that another module built is used as it is.
  const auto MapHobs = Board.Foundation().GuidHobs(gStackResourceMapHobGuid);
  FUZZ_EXPECT(MapHobs.size() == MapHobsBefore + (Want.BuildsMap ? 1 : 0));
  if (Want.BuildsMap) {
    FUZZ_EXPECT(MapHobs.back().RequestedLength == sizeof(EFI_HOB_GUID_TYPE) + sizeof(STACK_RESOURCE_MAP));
    FUZZ_EXPECT(std::memcmp(MapHobs.back().Data, &Want.Built, sizeof(STACK_RESOURCE_MAP)) == 0);
  } else if (WholeMap != nullptr) {
    FUZZ_EXPECT(std::memcmp(WholeMap, GivenMap.data(), GivenMap.size()) == 0);
  }
  FUZZ_EXPECT(P->SystemData == Given.SystemData && P->Record == Given.Record && P->Info == Given.Info);
  return 0;
}
