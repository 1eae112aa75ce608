// Platform data blocks of the emulated board, in the layouts of
// Include/PlatformInfo.h. Bytes that no field names are filled with a
// pattern, so a reader that strays from its field sees nonsense, not zeros.
#include "Emulator/PlatformData.h"

#include <PlatformInfo.h>

#include <cstring>
#include <stdexcept>

namespace Emu {

namespace {

constexpr uint8_t kFiller = 0xA5;
constexpr uint32_t kSystemDataSize = 4096;
// The filler with the layout field's bits cleared, so that OR-ing in a layout value leaves exactly
// that value in the field.
constexpr uint32_t kFillerWord = 0xA5A5A5A5u & ~BUS_LAYOUT_FIELD_MASK;
// Bits 12:9 = 7: shares bits 11 and 9 with the alternate value 5.
constexpr uint32_t kNormalLayoutField = 0x0E00;

static_assert(kSystemDataSize >= SYSTEM_DATA_BLOCK_MIN_SIZE);

// The pointer looks straight into the vector's storage, so it is valid until the vector is
// reassigned or grows. The vector must already hold at least sizeof(T) bytes.
template <typename T> T *As(std::vector<uint8_t> &Bytes) {
  return reinterpret_cast<T *>(Bytes.data());
}

// Copies bytes because Offset need not be aligned for a 32-bit store. The caller must leave four
// bytes of room; nothing is checked here.
void Put32(std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

// Stack existence as the platform-information block defines it.
bool StackExists(const StackConfig &S) {
  // An all-zero entry passes the first test, since 0 <= 0, so the second one rules it out. Buses 0
  // to 0 with type 1 do exist; base 0x20 with limit 0x1F does not.
  return S.BusBase <= S.BusLimit && !(S.BusLimit == 0 && S.Type == 0);
}

void BuildSystemData(const PlatformConfig &Config, uint32_t RegisterAccessTableAddress, std::vector<uint8_t> &Out) {
  // Checked before any write, because a larger index would select an entry that the loop below
  // does not fill.
  if (Config.BusLayoutIndex >= SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT) {
    throw std::invalid_argument("platform: bus-layout index must be 0 to 3");
  }
  Out.assign(kSystemDataSize, kFiller);
  Out[SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET] = Config.BusLayoutIndex;
  // The selected entry says what the board is; the others say the opposite,
  // so only a reader that follows the index gets it right.
  for (uint32_t Entry = 0; Entry < SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT; ++Entry) {
    // True when "this entry is selected" and "the board is alternate" agree. With index 2 on an
    // alternate board, entry 2 is alternate and entries 0, 1 and 3 are normal; on a normal board
    // it is the other way round.
    const bool Alternate = (Entry == Config.BusLayoutIndex) == Config.AlternateBusLayout;
    Put32(Out, SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE * Entry,
          kFillerWord | (Alternate ? BUS_LAYOUT_FIELD_ALTERNATE : kNormalLayoutField));
  }
  // Address 0 stands for a board without the table. The four bytes after it are cleared too, so a
  // 64-bit read gives the same address instead of picking up filler.
  Put32(Out, SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET, Config.RegisterAccessTable ? RegisterAccessTableAddress : 0);
  Put32(Out, SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET + 4, 0);
}

void BuildPlatformInfo(const PlatformConfig &Config, std::vector<uint8_t> &Out) {
  Out.assign(sizeof(PLATFORM_INFO_BLOCK), kFiller);
  auto *Block = As<PLATFORM_INFO_BLOCK>(Out);
  for (unsigned Socket = 0; Socket < PLATFORM_MAX_SOCKETS; ++Socket) {
    PLATFORM_SOCKET_INFO &Info = Block->Socket[Socket];
    Info.SocketByte = Config.SocketBytes[Socket];
    // Stacks the board does not have are all zeros (type and bus limit 0).
    std::memset(Info.Stack, 0, sizeof Info.Stack);
    const auto &Stacks = SocketStacks(Config, Socket);
    // Must come before the copy loop, which has no bound of its own and would write past
    // Info.Stack.
    if (Stacks.size() > PLATFORM_MAX_STACKS) {
      throw std::invalid_argument("platform: at most 18 stacks per socket");
    }
    for (size_t Stack = 0; Stack < Stacks.size(); ++Stack) {
      const StackConfig &S = Stacks[Stack];
      PLATFORM_STACK_ENTRY &E = Info.Stack[Stack];
      E.Type = S.Type;
      E.BusBase = S.BusBase;
      E.BusLimit = S.BusLimit;
      E.Mem32Base = S.Mem32Base;
      E.Mem32Limit = S.Mem32Limit;
      E.Mem64Base = S.Mem64Base;
      E.Mem64Limit = S.Mem64Limit;
      // StackId is stored as configured and may differ from the entry's position in the array.
      E.StackId = S.StackId;
    }
  }
  Block->DisplaySocket = Config.DisplaySocket;
  Block->DisplayStackId = Config.DisplayStackId;
  Block->SocketPresentMask = Config.SocketPresentMask;
}

void BuildPlatformPciInfo(const PlatformConfig &Config, std::vector<uint8_t> &Out) {
  Out.assign(sizeof(PLATFORM_PCI_INFO), kFiller);
  auto *Info = As<PLATFORM_PCI_INFO>(Out);
  Info->PciExpressBase = Config.PcieConfigBase;
  for (unsigned Socket = 0; Socket < PLATFORM_MAX_SOCKETS; ++Socket) {
    const auto &Stacks = SocketStacks(Config, Socket);
    for (size_t Stack = 0; Stack < PLATFORM_MAX_STACKS; ++Stack) {
      // Stacks that the board lacks get an I/O base of 0 and not the filler, so a reader can tell
      // them from configured ones.
      Info->Socket[Socket].Stack[Stack].IoBase = Stack < Stacks.size() ? Stacks[Stack].IoBase : 0;
    }
  }
  // A producer that describes fewer sockets ends its HOB after the last one.
  if (Config.PlatformPciHobSockets < 1 || Config.PlatformPciHobSockets > PLATFORM_MAX_SOCKETS) {
    throw std::invalid_argument("platform: the platform PCI HOB holds 1 to 4 sockets");
  }
  // All sockets are filled in first and the tail is then cut off. With PlatformPciHobSockets at 2,
  // the block ends right after the second socket record. The range check above keeps this resize
  // from growing the block.
  Out.resize(OFFSET_OF(PLATFORM_PCI_INFO, Socket) + sizeof(PLATFORM_PCI_SOCKET_INFO) * Config.PlatformPciHobSockets);
}

void SetRange(RESOURCE_RANGE &Range, bool Allocated, uint64_t Base, uint64_t Length) {
  // Clears the whole record first, so bytes that the three assignments do not cover are zero.
  std::memset(&Range, 0, sizeof Range);
  Range.Allocated = Allocated ? 1 : 0;
  Range.Base = Base;
  Range.Length = Length;
}

// The map as "another module" left it: every stack of the platform, with
// the 32-bit ranges it recorded (see PlatformConfig::PrebuiltMapRanges32).
void BuildStackResourceMap(const PlatformConfig &Config, std::vector<uint8_t> &Out) {
  Out.assign(sizeof(STACK_RESOURCE_MAP), 0);
  auto *Map = As<STACK_RESOURCE_MAP>(Out);
  Map->SocketMask = Config.SocketPresentMask;
  for (unsigned Socket = 0; Socket < PLATFORM_MAX_SOCKETS; ++Socket) {
    // Absent sockets keep the zeros from the initial assign, including a StackMask of 0.
    if ((Config.SocketPresentMask & (1u << Socket)) == 0) {
      continue;
    }
    const auto &Stacks = SocketStacks(Config, Socket);
    for (size_t Stack = 0; Stack < Stacks.size() && Stack < STACK_RESOURCE_MAX_STACKS; ++Stack) {
      const StackConfig &S = Stacks[Stack];
      if (!StackExists(S)) {
        continue;
      }
      // The bit number is the stack's position in the configuration, not its StackId; the same
      // position indexes the entry.
      Map->Socket[Socket].StackMask |= 1u << Stack;
      STACK_RESOURCE_ENTRY &E = Map->Socket[Socket].Stack[Stack];
      E.SocketByte = Config.SocketBytes[Socket];
      E.BusBase = S.BusBase;
      E.BusLimit = S.BusLimit;
      bool Listed = false;
      for (const PrebuiltMapRange &R : Config.PrebuiltMapRanges32) {
        if (R.Socket != Socket || R.Stack != Stack) {
          continue;
        }
        // The count is also the index of the next free range, so it has to be tested before the
        // write below.
        if (E.Range32Count == STACK_RESOURCE_MAX_RANGES32) {
          throw std::invalid_argument("platform: at most 15 32-bit ranges per stack");
        }
        SetRange(E.Range32[E.Range32Count++], R.Allocated, R.Base, R.Length);
        Listed = true;
      }
      // The default split applies when the configuration lists no range for this stack. One listed
      // range is enough to replace it entirely.
      if (!Listed && S.Mem32Base < S.Mem32Limit) {
        // The limit is inclusive, hence the + 1, and 64 bits hold the length even for the full 4
        // GiB. For 0x90000000 to 0x9FFFFFFF the length is 0x10000000: 0x08000000 allocated at
        // 0x90000000, then 0x04000000 free at 0x98000000 and again at 0x9C000000. The last piece
        // takes whatever the divisions round off.
        const uint64_t Length = uint64_t(S.Mem32Limit) - S.Mem32Base + 1;
        const uint64_t Half = Length / 2, Quarter = Length / 4;
        SetRange(E.Range32[E.Range32Count++], true, S.Mem32Base, Half);
        SetRange(E.Range32[E.Range32Count++], false, S.Mem32Base + Half, Quarter);
        SetRange(E.Range32[E.Range32Count++], false, S.Mem32Base + Half + Quarter, Length - Half - Quarter);
      }
      if (S.Mem64Base < S.Mem64Limit) {
        SetRange(E.Range64[E.Range64Count++], false, S.Mem64Base, S.Mem64Limit - S.Mem64Base + 1);
      }
    }
  }
}

}  // namespace

const std::vector<StackConfig> &SocketStacks(const PlatformConfig &Config, unsigned Socket) {
  // Static, so the reference returned for a socket number out of range stays valid after the call.
  static const std::vector<StackConfig> kNone;
  if (Socket == 0) {
    return Config.Stacks;
  }
  // Socket 0 has its own list, so the others are shifted down by one: socket 1 is at index 0.
  return Socket < PLATFORM_MAX_SOCKETS ? Config.OtherSocketStacks[Socket - 1] : kNone;
}

void BuildPlatformData(const PlatformConfig &Config, uint32_t RegisterAccessTableAddress, PlatformDataBlocks &Out) {
  BuildSystemData(Config, RegisterAccessTableAddress, Out.SystemData);
  BuildPlatformInfo(Config, Out.PlatformInfo);
  Out.PlatformInfoRecord.assign(PLATFORM_INFO_RECORD_SIZE, 0);
  // Must follow BuildPlatformInfo, because the record holds the address of that vector's storage.
  // Rebuilding or resizing Out.PlatformInfo later can leave this address stale.
  Put32(Out.PlatformInfoRecord, PLATFORM_INFO_RECORD_BLOCK_OFFSET,
        uint32_t(reinterpret_cast<uintptr_t>(Out.PlatformInfo.data())));
  BuildPlatformPciInfo(Config, Out.PlatformPciHobData);
  if (Config.PrebuiltStackResourceMap) {
    BuildStackResourceMap(Config, Out.StackResourceMap);
  } else {
    // Out may hold a map from an earlier build; an empty vector means that no map was prebuilt.
    Out.StackResourceMap.clear();
  }
}

}  // namespace Emu
