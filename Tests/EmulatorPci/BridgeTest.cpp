// Type-1 header: register masks, decoded windows and forwarding decisions.
#include <gtest/gtest.h>

#include "Emulator/PciBridge.h"

namespace {

using Emu::PciBridge;

// Writes raw values into a bridge's configuration registers and checks what it makes of them: the
// bits that stick, the address windows they decode to, and which memory and I/O cycles it would
// pass on. The helper fixes the identity and varies only the header type and the two decode
// widths, which decide whether the upper address halves exist. The header and window tests take a
// new bridge per case, so they start from reset values. The forwarding tests keep one bridge and
// rewrite its command register for each row, so state set before a loop still holds inside it.
PciBridge MakeBridge(bool Io32 = false, bool Pref64 = true, uint8_t HeaderType = 0x01) {
  PciBridge::Identity Id;
  Id.VendorId = 0x1AB4;
  Id.DeviceId = 0x0B01;
  Id.RevisionId = 0x02;
  Id.HeaderType = HeaderType;
  Id.Io32 = Io32;
  Id.Prefetchable64 = Pref64;
  return PciBridge(Id);
}

// Runs for a single-function (0x01) and a multi-function (0x81) header type, since bit 7 must
// survive as given.
TEST(PciBridgeHeader, IdentityAndReadOnlyFields) {
  for (uint8_t HeaderType : {uint8_t{0x01}, uint8_t{0x81}}) {
    PciBridge B = MakeBridge(false, true, HeaderType);
    // Device ID sits in the upper half and vendor ID in the lower: 0x0B01 and 0x1AB4 give
    // 0x0B011AB4.
    EXPECT_EQ(B.ConfigRead(0x00, 4), 0x0B011AB4u);
    EXPECT_EQ(B.ConfigRead(0x08, 4), 0x06040002u);
    EXPECT_EQ(B.ConfigRead(0x0E, 1), HeaderType);
    for (uint16_t Offset : {0x00, 0x08, 0x10, 0x14, 0x34, 0x38}) {
      const uint32_t Before = B.ConfigRead(Offset, 4);
      // All ones would expose any writable bit, as the dword would then read back differently from
      // Before.
      B.ConfigWrite(Offset, 4, 0xFFFFFFFF);
      EXPECT_EQ(B.ConfigRead(Offset, 4), Before) << std::hex << Offset;
    }
    // Bridge BARs are not implemented.
    EXPECT_EQ(B.ConfigRead(0x10, 4), 0u);
    // The dword holding this byte was not written in the loop, so this shows that the neighbouring
    // writes left it alone.
    EXPECT_EQ(B.ConfigRead(0x0E, 1), HeaderType);
  }
}

// Writing all ones makes the read-back equal to the writable bits plus the fixed ones. With 32-bit
// I/O decode, 0xF1F1 is address bits 0xF0 in each byte plus a fixed 1 that reports the width; with
// 16-bit decode the fixed nibble is 0, giving 0xF0F0.
TEST(PciBridgeHeader, WritableRegistersReadBackThroughMasks) {
  struct Case { uint16_t Offset; unsigned Width; uint32_t ReadBack; bool Io32; bool Pref64; };
  const Case Cases[] = {
      {0x18, 4, 0xFFFFFFFF, false, true},  // primary, secondary, subordinate, secondary latency
      {0x1C, 2, 0xF0F0, false, true},      // 16-bit I/O decode
      {0x1C, 2, 0xF1F1, true, true},       // 32-bit I/O decode
      {0x1E, 2, 0x0000, false, true},      // secondary status
      {0x20, 4, 0xFFF0FFF0, false, true},
      {0x24, 4, 0xFFF1FFF1, false, true},  // 64-bit prefetchable
      {0x24, 4, 0xFFF0FFF0, false, false},
      {0x28, 4, 0xFFFFFFFF, false, true},
      {0x2C, 4, 0xFFFFFFFF, false, true},
      {0x28, 4, 0x00000000, false, false},
      {0x30, 4, 0x00000000, false, true},  // I/O upper halves absent with 16-bit decode
      {0x30, 4, 0xFFFFFFFF, true, true},
      {0x3C, 4, 0x007F00FF, false, true},  // interrupt line, bridge control; pin stays 0
  };
  for (const Case &C : Cases) {
    PciBridge B = MakeBridge(C.Io32, C.Pref64);
    B.ConfigWrite(C.Offset, C.Width, 0xFFFFFFFF);
    EXPECT_EQ(B.ConfigRead(C.Offset, C.Width), C.ReadBack)
        << std::hex << "offset " << C.Offset << " io32 " << C.Io32 << " pref64 " << C.Pref64;
  }
}

// One row of raw register values and the three windows they must decode to. In a closed window the
// expected base lies above the limit.
struct WindowCase {
  const char *Name;
  // Raw register values written as dwords at 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x30.
  uint32_t Io, Mem, Pref, PrefBaseUpper, PrefLimitUpper, IoUpper;
  PciBridge::Window IoWindow, MemWindow, PrefWindow;
  // googletest finds this by argument-dependent lookup and prints the case name in place of a byte
  // dump.
  friend void PrintTo(const WindowCase &C, std::ostream *Os) { *Os << C.Name; }
};

class PciBridgeWindows : public ::testing::TestWithParam<WindowCase> {};

TEST_P(PciBridgeWindows, DecodeAsProgrammed) {
  const WindowCase &C = GetParam();
  // 32-bit I/O decode is needed for the upper halves at 0x30 to count in the "Upper" row.
  PciBridge B = MakeBridge(/*Io32=*/true);
  // Two bytes only: the other half of this dword is the secondary status register.
  B.ConfigWrite(0x1C, 2, C.Io);
  B.ConfigWrite(0x20, 4, C.Mem);
  B.ConfigWrite(0x24, 4, C.Pref);
  B.ConfigWrite(0x28, 4, C.PrefBaseUpper);
  B.ConfigWrite(0x2C, 4, C.PrefLimitUpper);
  B.ConfigWrite(0x30, 4, C.IoUpper);
  const std::pair<PciBridge::Window, PciBridge::Window> Pairs[] = {
      {B.IoWindow(), C.IoWindow}, {B.MemoryWindow(), C.MemWindow}, {B.PrefetchableWindow(), C.PrefWindow}};
  for (const auto &[Got, Want] : Pairs) {
    EXPECT_EQ(Got.Base, Want.Base);
    EXPECT_EQ(Got.Limit, Want.Limit);
    EXPECT_EQ(Got.Open(), Want.Open());
  }
}

// The low field gives the base and the high field the limit, whose missing low bits are filled
// with ones. I/O value 0x3020 gives base 0x2000 and limit 0x3FFF. In "Upper", 0xE0D0 with upper
// halves 0x0002 and 0x0001 gives 0x1D000 to 0x2EFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciBridgeWindows,
    ::testing::Values(
        // Reset values: base == limit == 0 is an open window of one granule.
        WindowCase{"Reset", 0, 0, 0, 0, 0, 0, {0, 0xFFF}, {0, 0xFFFFF}, {0, 0xFFFFF}},
        WindowCase{"Assigned", 0x3020, 0x80F08000, 0xC0F0C000, 0, 0, 0,
                   {0x2000, 0x3FFF}, {0x80000000, 0x80FFFFFF}, {0xC0000000, 0xC0FFFFFF}},
        WindowCase{"Closed", 0x00F0, 0x0000FFF0, 0x0000FFF0, 0, 0, 0,
                   {0xF000, 0x0FFF}, {0xFFF00000, 0x000FFFFF}, {0xFFF00000, 0x000FFFFF}},
        WindowCase{"Upper", 0xE0D0, 0x90009000, 0x1FF01000, 0x4, 0x4, 0x00020001,
                   {0x1D000, 0x2EFFF}, {0x90000000, 0x900FFFFF}, {0x410000000, 0x41FFFFFFF}},
        // Only bits 15:4 count: the low nibbles are fixed.
        WindowCase{"LowBitsIgnored", 0x2F1F, 0x800F800F, 0, 0, 0, 0,
                   {0x1000, 0x2FFF}, {0x80000000, 0x800FFFFF}, {0, 0xFFFFF}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Bit 1 of the command register enables memory forwarding. The range 0x80FFF000 plus 0x2000 ends
// at 0x81000FFF, so it is refused even though the two windows together cover it. Address
// 0x180000000 shows that the upper 32 bits are compared too.
TEST(PciBridgeForwarding, MemoryNeedsEnableAndOneWindowHoldingTheRange) {
  PciBridge B = MakeBridge();
  B.ConfigWrite(0x20, 4, 0x80F08000);  // 0x80000000-0x80FFFFFF
  B.ConfigWrite(0x24, 4, 0x81F08100);  // 0x81000000-0x81FFFFFF, adjacent
  struct Case { uint16_t Command; uint64_t Address; uint64_t Size; bool Forwarded; };
  const Case Cases[] = {
      {0x0000, 0x80000000, 1, false}, {0x0001, 0x80000000, 1, false}, {0x0002, 0x80000000, 1, true},
      {0x0002, 0x80FFFFFF, 1, true},  {0x0002, 0x81FFFFFC, 4, true},  {0x0002, 0x82000000, 1, false},
      {0x0002, 0x7FFFFFFF, 1, false}, {0x0002, 0x80000000, 0x1000000, true},
      // Straddles both windows: no single window holds it.
      {0x0002, 0x80FFF000, 0x2000, false}, {0x0002, 0x180000000, 1, false},
  };
  for (const Case &C : Cases) {
    B.ConfigWrite(0x04, 2, C.Command);
    EXPECT_EQ(B.ForwardsMemory(C.Address, C.Size), C.Forwarded) << std::hex << C.Address << "+" << C.Size;
  }
}

// ISA Enable (control bit 2) blocks window ports with bit 8 or 9 set: 0x10FF has neither and
// passes, 0x1100 and 0x13FF do not. VGA Enable (bit 3) still lets 0x03C0 through.
TEST(PciBridgeForwarding, IoWindowIsaEnableAndVgaPorts) {
  PciBridge B = MakeBridge();
  B.ConfigWrite(0x1C, 2, 0x1000);  // 0x0000-0x1FFF
  struct Case { uint16_t Command; uint16_t Control; uint32_t Port; bool Forwarded; };
  const Case Cases[] = {
      {0x0000, 0x0000, 0x1000, false}, {0x0002, 0x0000, 0x1000, false}, {0x0001, 0x0000, 0x1000, true},
      {0x0001, 0x0000, 0x1FFF, true},  {0x0001, 0x0000, 0x2000, false},
      {0x0001, 0x0004, 0x1000, true},  {0x0001, 0x0004, 0x10FF, true},   // ISA: first 256 of each KiB
      {0x0001, 0x0004, 0x1100, false}, {0x0001, 0x0004, 0x13FF, false},
      {0x0001, 0x0004, 0x03C0, false}, {0x0001, 0x000C, 0x03C0, true},   // VGA Enable wins over ISA
  };
  for (const Case &C : Cases) {
    B.ConfigWrite(0x04, 2, C.Command);
    B.ConfigWrite(0x3E, 2, C.Control);
    EXPECT_EQ(B.ForwardsIo(C.Port), C.Forwarded) << std::hex << C.Port << " cmd " << C.Command << " ctl " << C.Control;
  }

  // With the window closed, only VGA Enable (and I/O enable) lets the VGA ports through.
  B.ConfigWrite(0x1C, 2, 0x00F0);
  // The VGA ports are 0x3B0-0x3BB and 0x3C0-0x3DF, so the rows probe both edges: 0x3BC and 0x3E0
  // are the first ports outside.
  const struct { uint16_t Command; uint16_t Control; uint32_t Port; bool Forwarded; } VgaCases[] = {
      {0x0001, 0x0000, 0x03C0, false}, {0x0001, 0x0008, 0x03C0, true}, {0x0001, 0x0008, 0x03DF, true},
      {0x0001, 0x0008, 0x03B0, true},  {0x0001, 0x0008, 0x03BB, true}, {0x0001, 0x0008, 0x03BC, false},
      {0x0001, 0x0008, 0x03E0, false}, {0x0002, 0x0008, 0x03C0, false},
  };
  for (const auto &C : VgaCases) {
    B.ConfigWrite(0x04, 2, C.Command);
    B.ConfigWrite(0x3E, 2, C.Control);
    EXPECT_EQ(B.ForwardsIo(C.Port), C.Forwarded) << std::hex << C.Port << " cmd " << C.Command << " ctl " << C.Control;
  }
  // VGA Enable is still set by the last row. Legacy memory then depends on the memory enable alone
  // and legacy I/O on the I/O enable alone.
  B.ConfigWrite(0x04, 2, 0x0002);
  EXPECT_TRUE(B.ForwardsLegacyVgaMemory());
  B.ConfigWrite(0x04, 2, 0x0001);
  EXPECT_FALSE(B.ForwardsLegacyVgaMemory());
  EXPECT_TRUE(B.ForwardsLegacyVgaIo());
}

TEST(PciBridgeReport, DescribeShowsDecodedWindows) {
  PciBridge B = MakeBridge();
  // From the lowest byte up: primary bus 0, secondary 1, subordinate 3.
  B.ConfigWrite(0x18, 4, 0x00030100);
  B.ConfigWrite(0x1C, 2, 0x00F0);
  B.ConfigWrite(0x20, 4, 0x80F08000);
  B.ConfigWrite(0x24, 4, 0x0000FFF0);
  B.ConfigWrite(0x04, 2, 0x0002);
  B.ConfigWrite(0x3E, 2, 0x0008);
  EXPECT_EQ(B.Describe(), "bus 00->01..03 cmd 0002 ctl 0008 io closed mem 0x80000000-0x80FFFFFF pref closed vga");
}

}  // namespace
