// Type-0 header: identity fields, write masks, BAR sizing and decode.
#include <gtest/gtest.h>

#include <vector>

#include "Emulator/Pci.h"

namespace {

using Emu::PciBarConfig;
using Emu::PciType0Function;
using Kind = PciBarConfig::Kind;

// In order: vendor, device, revision, class code, header type, subsystem vendor and subsystem
// device. The values differ enough that a swapped field shows up in the offset table below.
const PciType0Function::Identity kId{0x1AB4, 0x2C07, 0x05, 0x030000, 0x80, 0x1AB4, 0x0101};

// A device whose BARs are backed by small register arrays, for decode tests.
class BackedDevice : public PciType0Function {
public:
  using PciType0Function::PciType0Function;
  std::array<std::vector<uint8_t>, 6> Store{};

protected:
  // Little-endian read from the BAR's array. Offsets wrap modulo its 64 bytes, so any offset
  // inside a larger BAR stays in bounds but aliases every 64 bytes.
  bool BarRead(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t &Value) override {
    auto &S = Slot(Bar);
    Value = 0;
    for (unsigned I = 0; I < Width; ++I) {
      Value |= uint32_t{S[(Offset + I) % S.size()]} << (8 * I);
    }
    return true;
  }
  bool BarWrite(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t Value) override {
    auto &S = Slot(Bar);
    for (unsigned I = 0; I < Width; ++I) {
      S[(Offset + I) % S.size()] = static_cast<uint8_t>(Value >> (8 * I));
    }
    return true;
  }

private:
  // Sizes an array to 64 zero bytes on first use. The modulo in BarRead and BarWrite depends on
  // this, since an empty vector would mean dividing by zero; Store[n] therefore stays empty until
  // a cycle hits BAR n.
  std::vector<uint8_t> &Slot(unsigned Bar) {
    if (Store[Bar].empty()) {
      Store[Bar].resize(64);
    }
    return Store[Bar];
  }
};

TEST(PciType0Header, IdentityFieldsAtStandardOffsetsAllWidths) {
  PciType0Function F(kId, {});
  struct Case { uint16_t Offset; unsigned Width; uint32_t Expected; };
  // Narrow reads must pick the right bytes of the same dword. At 0x08 the class code 0x030000 sits
  // above revision 0x05, giving 0x03000005, so the word at 0x0A is 0x0300 and the byte at 0x0B is
  // 0x03.
  const Case Cases[] = {
      {0x00, 4, 0x2C071AB4}, {0x00, 2, 0x1AB4}, {0x02, 2, 0x2C07}, {0x01, 1, 0x1A}, {0x03, 1, 0x2C},
      {0x08, 4, 0x03000005}, {0x0A, 2, 0x0300}, {0x09, 1, 0x00}, {0x0B, 1, 0x03}, {0x0E, 1, 0x80},
      {0x0C, 4, 0x00800000}, {0x2C, 4, 0x01011AB4}, {0x2E, 2, 0x0101}, {0x10, 4, 0}, {0x24, 4, 0},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(F.ConfigRead(C.Offset, C.Width), C.Expected) << "offset " << std::hex << C.Offset << " width " << C.Width;
  }
}

TEST(PciType0Header, ReadOnlyFieldsIgnoreWritesWritableOnesTakeThem) {
  PciType0Function F(kId, {});
  for (uint16_t Offset : {0x00, 0x08, 0x0C, 0x2C}) {
    F.ConfigWrite(Offset, 4, 0xFFFFFFFF);
  }
  F.ConfigWrite(0x3C, 1, 0x0B);
  EXPECT_EQ(F.ConfigRead(0x00, 4), 0x2C071AB4u);
  EXPECT_EQ(F.ConfigRead(0x08, 4), 0x03000005u);
  // Cache line size and latency timer are writable, header type is not.
  EXPECT_EQ(F.ConfigRead(0x0C, 4), 0x0080FFFFu);
  EXPECT_EQ(F.ConfigRead(0x2C, 4), 0x01011AB4u);
  EXPECT_EQ(F.ConfigRead(0x3C, 1), 0x0Bu);
}

TEST(PciType0Header, CommandDecodeBitsAndNarrowWrites) {
  PciType0Function F(kId, {});
  EXPECT_FALSE(F.MemoryDecode());
  EXPECT_FALSE(F.IoDecode());
  F.ConfigWrite(0x04, 1, 0x02);
  EXPECT_TRUE(F.MemoryDecode());
  EXPECT_FALSE(F.IoDecode());
  // A dword write to command/status only changes command's writable bits.
  F.ConfigWrite(0x04, 4, 0xFFFFFFFF);
  // Of all ones, only command bits 0, 1, 2, 6, 8 and 10 stick (0x0547), and the status half still
  // reads 0.
  EXPECT_EQ(F.ConfigRead(0x04, 4), 0x00000547u);
  EXPECT_TRUE(F.IoDecode());
  // A byte write to the upper command byte clears bits 8 and 10 and must leave the lower byte
  // alone: 0x0547 becomes 0x0047.
  F.ConfigWrite(0x05, 1, 0x00);
  EXPECT_EQ(F.Command(), 0x0047u);
}

TEST(PciType0Header, BoardDataBytesReadBackAndStayReadOnly) {
  PciType0Function F(kId, {});
  // The SetConfig calls are the device model's side and bypass the write mask, while ConfigWrite
  // is the guest's side and obeys it.
  F.SetConfigByte(0xF00, 0x01);
  F.SetConfigDword(0x40, 0xA5A55A5A);
  EXPECT_EQ(F.ConfigRead(0xF00, 1), 0x01u);
  EXPECT_EQ(F.ConfigRead(0xF00, 4), 0x00000001u);
  // The dword is stored little-endian as 5A 5A A5 A5 from 0x40 on, so the two bytes at 0x41 read
  // as 0xA55A.
  EXPECT_EQ(F.ConfigRead(0x41, 2), 0xA55Au);
  F.ConfigWrite(0xF00, 1, 0x00);
  EXPECT_EQ(F.ConfigRead(0xF00, 1), 0x01u);
  // The mask works per bit: writing 0 to the byte 0x5A clears only the low nibble made writable
  // here and leaves 0x50.
  F.SetConfigWritable(0x40, 0x0F);
  F.ConfigWrite(0x40, 1, 0x00);
  EXPECT_EQ(F.ConfigRead(0x40, 1), 0x50u);
}

// Expected results of the sizing handshake for one BAR in slot 0. PrintTo makes a failing
// parameter print its name instead of raw bytes.
struct SizingCase {
  const char *Name;
  PciBarConfig Bar;
  uint32_t Low;   // read back after all ones
  uint32_t High;  // upper register (64-bit) or the next BAR slot
  friend void PrintTo(const SizingCase &C, std::ostream *Os) { *Os << C.Name; }
};

class PciBarSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(PciBarSizing, AllOnesReadsBackSizeMaskWithTypeBits) {
  const SizingCase &C = GetParam();
  PciType0Function F(kId, {C.Bar});
  // Address bits below the size ignore the write, so the ones that remain reveal it. For 8 GiB the
  // whole low register is below the size and reads only type bits, 0x00000004, while the upper
  // register loses just bit 0 and reads 0xFFFFFFFE.
  F.ConfigWrite(0x10, 4, 0xFFFFFFFF);
  F.ConfigWrite(0x14, 4, 0xFFFFFFFF);
  EXPECT_EQ(F.ConfigRead(0x10, 4), C.Low);
  EXPECT_EQ(F.ConfigRead(0x14, 4), C.High);
  // Restoring zero leaves only the type bits.
  F.ConfigWrite(0x10, 4, 0);
  F.ConfigWrite(0x14, 4, 0);
  // An I/O BAR keeps its type in the low two bits and a memory BAR in the low four, prefetchable
  // flag included, so the mask depends on the kind.
  EXPECT_EQ(F.ConfigRead(0x10, 4), C.Low & (C.Bar.Type == Kind::Io ? 0x3u : 0xFu));
  EXPECT_EQ(F.ConfigRead(0x14, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PciBarSizing,
    ::testing::Values(
        SizingCase{"Mem32_4K", {Kind::Memory32, 0x1000}, 0xFFFFF000, 0},
        SizingCase{"Mem32_16M_Prefetch", {Kind::Memory32, 0x1000000, true}, 0xFF000008, 0},
        SizingCase{"Mem64_256M_Prefetch", {Kind::Memory64, 0x10000000, true}, 0xF000000C, 0xFFFFFFFF},
        SizingCase{"Mem64_8G", {Kind::Memory64, uint64_t{8} << 30}, 0x00000004, 0xFFFFFFFE},
        SizingCase{"Io256", {Kind::Io, 0x100}, 0xFFFFFF01, 0},
        SizingCase{"Io256_Upper16Zero", {Kind::Io, 0x100, false, true}, 0x0000FF01, 0},
        SizingCase{"Io4", {Kind::Io, 4}, 0xFFFFFFFD, 0},
        SizingCase{"Unimplemented", {}, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PciType0Bars, NarrowBarWritesAndBaseDecoding) {
  // Slot 1 is left empty because it holds the upper half of the 64-bit BAR0; that is why
  // BarBase(1) is 0 below although register 0x14 is written.
  PciType0Function F(kId, {PciBarConfig{Kind::Memory64, 0x100000}, {}, {Kind::Io, 0x20}, {Kind::Memory32, 0x1000}});
  // With a size of 1 MiB the low 20 bits are dropped: 0xC0120000 becomes 0xC0100000, and the
  // 64-bit type bits make it read 0xC0100004.
  F.ConfigWrite(0x12, 2, 0xC012);  // byte-lane write into bits 31:16 of BAR0
  F.ConfigWrite(0x14, 4, 0x00000002);
  // The 0x20-byte size clears the low five bits, so 0xE03F decodes at 0xE020.
  F.ConfigWrite(0x18, 4, 0x0000E03F);
  F.ConfigWrite(0x1C, 1, 0xFF);  // below the 4 KiB size: ignored
  F.ConfigWrite(0x1D, 1, 0x50);
  EXPECT_EQ(F.ConfigRead(0x10, 4), 0xC0100004u);
  EXPECT_EQ(F.BarBase(0), 0x2C0100000ull);
  EXPECT_EQ(F.BarBase(1), 0u);
  EXPECT_EQ(F.BarBase(2), 0xE020u);
  EXPECT_EQ(F.BarBase(3), 0x5000u);
  EXPECT_TRUE(F.IsMemoryBar(0));
  EXPECT_FALSE(F.IsMemoryBar(2));
}

TEST(PciType0Bars, InvalidBarLayoutsAreRejected) {
  // In order: a size that is no power of two, a memory BAR under 16 bytes, an I/O BAR under 4
  // bytes, a 64-bit BAR in the last slot with no room for its upper half, and a 64-bit BAR whose
  // upper slot is already used.
  const std::array<PciBarConfig, 6> Bad[] = {
      {PciBarConfig{Kind::Memory32, 0x3000}},
      {PciBarConfig{Kind::Memory32, 8}},
      {PciBarConfig{Kind::Io, 2}},
      {PciBarConfig{}, {}, {}, {}, {}, {Kind::Memory64, 0x1000}},
      {PciBarConfig{Kind::Memory64, 0x1000}, {Kind::Io, 0x10}},
  };
  for (const auto &Bars : Bad) {
    EXPECT_THROW(PciType0Function(kId, Bars), std::invalid_argument);
  }
}

TEST(PciType0Bars, CyclesHitBarsOnlyWithDecodeOn) {
  BackedDevice F(kId, {PciBarConfig{Kind::Memory32, 0x1000}, {Kind::Io, 0x10}});
  F.ConfigWrite(0x10, 4, 0x80000000);
  F.ConfigWrite(0x14, 4, 0x0000E000);
  uint32_t Value = 0;
  // Both BARs are assigned, but the command register is still 0, so neither cycle is claimed.
  EXPECT_FALSE(F.MemWrite(0x80000010, 4, 0x11223344));
  EXPECT_FALSE(F.IoWrite(0xE004, 1, 0x77));

  F.ConfigWrite(0x04, 2, 0x0002);
  EXPECT_TRUE(F.MemWrite(0x80000010, 4, 0x11223344));
  // Reads the upper half of the dword just written: 0x11223344 at offset 0x10 leaves 0x1122 at
  // offset 0x12.
  EXPECT_TRUE(F.MemRead(0x80000012, 2, Value));
  EXPECT_EQ(Value, 0x1122u);
  EXPECT_EQ(F.Store[0][0x10], 0x44);
  // The first address past the 4 KiB BAR and the last dword before it both miss, while 0x80000FFF,
  // the last byte inside, hits.
  EXPECT_FALSE(F.MemRead(0x80001000, 4, Value));
  EXPECT_FALSE(F.MemRead(0x7FFFFFFC, 4, Value));
  EXPECT_TRUE(F.DecodesMemory(0x80000FFF));
  EXPECT_FALSE(F.IoWrite(0xE004, 1, 0x77));

  // Swaps memory decode for I/O decode, which shows that each bit gates only its own kind of BAR.
  F.ConfigWrite(0x04, 2, 0x0001);
  EXPECT_FALSE(F.MemRead(0x80000010, 4, Value));
  EXPECT_FALSE(F.DecodesMemory(0x80000010));
  EXPECT_TRUE(F.IoWrite(0xE004, 1, 0x77));
  EXPECT_TRUE(F.IoRead(0xE004, 1, Value));
  EXPECT_EQ(Value, 0x77u);
  EXPECT_EQ(F.Store[1][4], 0x77);
  EXPECT_FALSE(F.IoRead(0xE010, 1, Value));
}

TEST(PciType0Bars, UnassignedBarDecodesNothing) {
  BackedDevice F(kId, {PciBarConfig{Kind::Memory32, 0x1000}, {Kind::Io, 0x10}});
  F.ConfigWrite(0x04, 2, 0x0003);
  uint32_t Value = 0;
  // Address 0 would fall inside a 4 KiB range at base 0. A BAR still holding zero counts as
  // unassigned, so it claims nothing even with both decodes on.
  EXPECT_FALSE(F.MemRead(0x0, 4, Value));
  EXPECT_FALSE(F.IoRead(0x4, 1, Value));
}

}  // namespace
