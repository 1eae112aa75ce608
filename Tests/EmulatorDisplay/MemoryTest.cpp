// Display controller memories: banked 0xA0000 window, font plane, text
// buffer, BAR 0 cycles, and the memfd alias at the BAR 0 address.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "DisplayTestSupport.h"

namespace DisplayTest {
namespace {

// ---------------------------------------------------------------------------
// 0xA0000 window, banked

struct BankCase {
  const char *Name;
  uint32_t VideoMemoryMiB;
  // Each register supplies one hex digit of the bank, CRA5 the highest and port 0x3CD the lowest:
  // 0x33, 0x22 and 0x11 select bank 0x321. Both nibbles of a value are equal so that reads and
  // writes use the same bank.
  uint8_t Cra5, Port3cb, Port3cd;
  uint32_t WindowOffset;
  // Bank times 64 KiB plus the window offset, modulo the memory size. In WrapsAtMemorySize, bank
  // 0x100 starts at 16 MiB, which wraps to 0 in 8 MiB, so the byte lands at 4.
  uint32_t VideoOffset;  // where the byte lands
};
void PrintTo(const BankCase &C, std::ostream *Os) { *Os << C.Name; }
class DisplayBank : public testing::TestWithParam<BankCase> {};

TEST_P(DisplayBank, WindowByteLandsAtBankTimes64KiB) {
  const auto &P = GetParam();
  DisplayBoardConfig C;
  C.VideoMemoryMiB = P.VideoMemoryMiB;
  Board B(C);
  B.Unlock();
  B.Gfx(0x06, 0x05);  // graphics, 0xA0000 64 KiB
  B.Seq(0x04, 0x0E);  // chain-4
  B.Cr(0xA5, P.Cra5);
  B.Out(0x3CB, P.Port3cb);
  B.Out(0x3CD, P.Port3cd);
  B.MemWrite8(0xA0000 + P.WindowOffset, 0x5C);
  const auto Vram = B.Dc.VideoMemorySpan();
  EXPECT_EQ(Vram[P.VideoOffset], 0x5C);
  // Exactly one hit in the whole memory shows that the write was not mirrored into another bank.
  EXPECT_EQ(std::count(Vram.begin(), Vram.end(), 0x5C), 1);
  EXPECT_EQ(B.MemRead8(0xA0000 + P.WindowOffset), 0x5C);
  // The counter covers written bytes only; the read just above does not add to it.
  EXPECT_EQ(B.Dc.Counters().LegacyBankedBytes, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Banks, DisplayBank,
    testing::Values(BankCase{"Bank0", 16, 0x00, 0x00, 0x00, 0x1234, 0x1234},
                    BankCase{"LowNibble", 16, 0x00, 0x00, 0x55, 0xFFFF, 5 * 0x10000 + 0xFFFF},
                    BankCase{"HighNibble", 16, 0x00, 0x33, 0x00, 0x0010, 0x30 * 0x10000 + 0x10},
                    BankCase{"AllThree", 64, 0x33, 0x22, 0x11, 0x0100, 0x321 * 0x10000 + 0x100},
                    BankCase{"WrapsAtMemorySize", 8, 0x11, 0x00, 0x00, 0x0004, 0x0004}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DisplayBankSplit, ReadsUseHighNibblesWritesLowNibbles) {
  Board B;
  B.Gfx(0x06, 0x05);
  B.Seq(0x04, 0x0E);
  // Planted directly in bank 2, past the window, so that the read below can only find it through
  // the read bank.
  B.Dc.VideoMemorySpan()[2 * 0x10000] = 0xAB;
  B.Out(0x3CD, 0x21);  // read bank 2, write bank 1
  B.MemWrite8(0xA0000, 0xCD);
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x10000], 0xCD);
  EXPECT_EQ(B.MemRead8(0xA0000), 0xAB);
}

TEST(DisplayBankSplit, MultiByteAccessesAreLittleEndian) {
  Board B;
  B.Gfx(0x06, 0x05);
  B.Seq(0x04, 0x0E);
  // Bank 1 for both directions, so window offset 0x10 is video memory offset 0x10010.
  B.Out(0x3CD, 0x11);
  ASSERT_TRUE(B.Dc.LegacyVgaMemWrite(0xA0010, 4, 0x11223344));
  uint32_t V = 0;
  ASSERT_TRUE(B.Dc.LegacyVgaMemRead(0xA0010, 4, V));
  EXPECT_EQ(V, 0x11223344u);
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x10010], 0x44);
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x10013], 0x11);
  EXPECT_EQ(B.Dc.Counters().LegacyBankedBytes, 4u);
}

// ---------------------------------------------------------------------------
// Font plane and text buffer

TEST(DisplayFontPlane, FontSetupWritesAndReadsPlane2Only) {
  Board B;
  FontSetup(B);
  // Each character has a 32-byte slot, of which 16 bytes are written here. The walking bit makes
  // the bytes within a group of eight distinct: byte 3 is 0x10, and byte 9 is 0x40 again as byte 1
  // was.
  for (uint32_t I = 0; I < 16; ++I) B.MemWrite8(0xA0000 + 0x41 * 32 + I, uint8_t(0x80 >> (I % 8)));
  B.MemWrite8(0xAFFFF, 0x77);
  const auto Plane = B.Dc.FontPlane();
  EXPECT_EQ(Plane[0x41 * 32], 0x80);
  EXPECT_EQ(Plane[0x41 * 32 + 9], 0x40);
  EXPECT_EQ(Plane[0xFFFF], 0x77);
  EXPECT_EQ(B.MemRead8(0xA0000 + 0x41 * 32 + 3), 0x10);  // GR04 read map 2
  const auto Vram = B.Dc.VideoMemorySpan();
  EXPECT_EQ(std::count(Vram.begin(), Vram.begin() + 0x10000, 0), 0x10000) << "font leaked into video memory";
  // 16 glyph bytes and the one at the end of the window; the read is not counted.
  EXPECT_EQ(B.Dc.Counters().FontPlaneBytes, 17u);
  EXPECT_EQ(B.Dc.Counters().LegacyBankedBytes, 0u);

  // Back to text: the window is the text buffer, the font stays.
  TextSetup(B);
  uint32_t V = 0;
  EXPECT_FALSE(B.Dc.LegacyVgaMemWrite(0xA0000, 1, 0x99));
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xA0000, 1, V));
  // The refused write of 0x99 did not reach the plane either.
  EXPECT_EQ(B.Dc.FontPlane()[0], 0x00);
}

// GR04 picks the plane that reads return, while writes still follow the plane mask in SR02.
// Reading 0 through map 0 and then 0x3C through map 2 shows that the byte was hidden, not lost.
TEST(DisplayFontPlane, OtherReadMapsOfThePlaneSetupAreNotPlane2) {
  Board B;
  FontSetup(B);
  B.MemWrite8(0xA0020, 0x3C);
  B.Gfx(0x04, 0x00);
  EXPECT_EQ(B.MemRead8(0xA0020), 0x00);
  B.Gfx(0x04, 0x02);
  EXPECT_EQ(B.MemRead8(0xA0020), 0x3C);
}

TEST(DisplayTextBuffer, OddEvenCharacterAndAttributeBytes) {
  Board B;
  TextSetup(B);
  // Cell 81 is row 1, column 1 of an 80-column screen, at bytes 162 and 163. The low byte of the
  // word is the character and the high byte its attribute.
  ASSERT_TRUE(B.Dc.LegacyVgaMemWrite(0xB8000 + 2 * 81, 2, 0x1F41));  // 'A' white on blue, row 1 column 1
  B.MemWrite8(0xBFFFF, 0x07);
  const auto Text = B.Dc.TextBuffer();
  EXPECT_EQ(Text[162], 0x41);
  EXPECT_EQ(Text[163], 0x1F);
  EXPECT_EQ(Text[0x7FFF], 0x07);
  EXPECT_EQ(B.MemRead8(0xB8000 + 163), 0x1F);
  EXPECT_EQ(B.Dc.Counters().TextBufferBytes, 3u);
  uint32_t V = 0;
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xB0000, 1, V));  // monochrome range not decoded
}

struct MapCase {
  // Bits 3:2 of GR06 select the window: 0 is 0xA0000 to 0xBFFFF, 1 is 64 KiB at 0xA0000, 2 is 32
  // KiB at 0xB0000, 3 is 32 KiB at 0xB8000. Thus 0x05 decodes only the first probe, 0x0E only the
  // second, and 0x08 neither.
  uint8_t Gr06;
  bool WindowA, WindowText;
};
void PrintTo(const MapCase &C, std::ostream *Os) { *Os << "GR06=" << int(C.Gr06); }
class DisplayMemoryMap : public testing::TestWithParam<MapCase> {};

TEST_P(DisplayMemoryMap, Gr06SelectsWhichWindowsDecode) {
  Board B;
  B.Gfx(0x06, GetParam().Gr06);
  uint32_t V = 0;
  // The return value tells whether the controller claimed the cycle; the data is not looked at.
  EXPECT_EQ(B.Dc.LegacyVgaMemRead(0xA8000, 1, V), GetParam().WindowA);
  EXPECT_EQ(B.Dc.LegacyVgaMemRead(0xB8000, 1, V), GetParam().WindowText);
  B.Dc.ConfigWrite(0x04, 2, 0x0001);  // memory decode off: nothing
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xA8000, 1, V));
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xB8000, 1, V));
}

INSTANTIATE_TEST_SUITE_P(Maps, DisplayMemoryMap,
                         testing::Values(MapCase{0x00, true, true}, MapCase{0x05, true, false},
                                         MapCase{0x08, false, false}, MapCase{0x0E, false, true}));

// ---------------------------------------------------------------------------
// BAR 0: bus cycles and the memfd alias

constexpr uint32_t VramSize = 16u << 20;

// A free, size-aligned range of this process's address space.
uintptr_t FreeRange(size_t Size) {
  // Twice the size is reserved because an aligned block of Size bytes then fits wherever the
  // kernel places it. Size must be a power of two for the mask below. Returns 0 on failure.
  void *P = mmap(nullptr, 2 * Size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (P == MAP_FAILED) return 0;
  // Released again, so nothing holds the range for the caller: it has to be mapped before some
  // other mapping takes it.
  munmap(P, 2 * Size);
  // Rounds up: for 16 MiB, 0x70123000 becomes 0x71000000.
  return (reinterpret_cast<uintptr_t>(P) + Size - 1) & ~uintptr_t(Size - 1);
}

bool Mapped(uintptr_t Address) {
  // msync fails on an unmapped page, so this probes the address without touching it. Address must
  // be page-aligned, and only that one page is checked.
  return msync(reinterpret_cast<void *>(Address), size_t(sysconf(_SC_PAGESIZE)), MS_ASYNC) == 0;
}

TEST(DisplayVideoMemory, BusCyclesThroughBar0ReachVideoMemory) {
  Board B;
  B.Dc.ConfigWrite(0x10, 4, 0xC0000000);
  // Stored little-endian: 0x40 at 0x123456, 0x80, then 0xFF at 0x123458.
  ASSERT_TRUE(B.Dc.MemWrite(0xC0000000 + 0x123456, 4, 0x00FF8040));
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x123456], 0x40);
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x123458], 0xFF);
  B.Dc.VideoMemorySpan()[VramSize - 1] = 0x9A;
  uint32_t V = 0;
  ASSERT_TRUE(B.Dc.MemRead(0xC0000000 + VramSize - 1, 1, V));
  EXPECT_EQ(V, 0x9Au);
  EXPECT_EQ(B.Dc.Counters().Bar0BusBytes, 4u);
}

TEST(DisplayVideoMemory, BarAddressIsRealMemoryWhileReachable) {
  Board B;
  const uintptr_t Base = FreeRange(VramSize);
  ASSERT_NE(Base, 0u);
  B.Dc.ConfigWrite(0x10, 4, uint32_t(Base));
  // The test reports the route itself, as there is no fabric here. The alias follows this call,
  // whose last argument says whether the BAR can be reached.
  B.Dc.OnMemoryRouteChanged(0, B.Dc.BarBase(0), VramSize, true);
  ASSERT_EQ(B.Dc.AliasAddress(), Base) << B.Dc.AliasError();

  // Firmware copies into the frame buffer with plain stores.
  const uint32_t Pixels[] = {0x00112233, 0x00445566, 0x00778899};
  std::memcpy(reinterpret_cast<void *>(Base + 0x1000), Pixels, sizeof Pixels);
  // Volatile keeps the compiler from dropping or caching accesses that it cannot connect with the
  // video memory span.
  reinterpret_cast<volatile uint8_t *>(Base)[VramSize - 1] = 0xEE;
  const auto Vram = B.Dc.VideoMemorySpan();
  EXPECT_EQ(std::memcmp(Vram.data() + 0x1000, Pixels, sizeof Pixels), 0);
  EXPECT_EQ(Vram[VramSize - 1], 0xEE);
  Vram[0x20] = 0x42;  // and the other way round
  EXPECT_EQ(reinterpret_cast<volatile uint8_t *>(Base)[0x20], 0x42);

  // The same route again changes nothing.
  B.Dc.OnMemoryRouteChanged(0, Base, VramSize, true);
  EXPECT_EQ(B.Dc.AliasAddress(), Base);

  B.Dc.OnMemoryRouteChanged(0, Base, VramSize, false);
  EXPECT_EQ(B.Dc.AliasAddress(), 0u);
  EXPECT_FALSE(Mapped(Base));
  // Vram is a separate view of the same memory and stays valid without the alias; 0x33 is the low
  // byte of the first pixel.
  EXPECT_EQ(Vram[0x1000], 0x33) << "contents survive unmapping";
}

TEST(DisplayVideoMemory, AliasFollowsBarMoves) {
  Board B;
  const uintptr_t First = FreeRange(VramSize);
  B.Dc.OnMemoryRouteChanged(0, First, VramSize, true);
  ASSERT_EQ(B.Dc.AliasAddress(), First) << B.Dc.AliasError();
  // Searched for while the first alias is still mapped, so the kernel cannot hand out the same
  // range.
  const uintptr_t Second = FreeRange(VramSize);
  ASSERT_NE(Second, First);
  B.Dc.OnMemoryRouteChanged(0, Second, VramSize, true);
  ASSERT_EQ(B.Dc.AliasAddress(), Second) << B.Dc.AliasError();
  // The old range must be released on a move, or stale addresses would still reach video memory.
  EXPECT_FALSE(Mapped(First));
  reinterpret_cast<volatile uint8_t *>(Second)[0x10] = 0x5A;
  EXPECT_EQ(B.Dc.VideoMemorySpan()[0x10], 0x5A);
}

TEST(DisplayVideoMemory, AliasLengthIsTheSmallerOfBarAndMemory) {
  DisplayBoardConfig C;
  C.VideoMemoryMiB = 8;
  C.VideoMemoryBarSize = 16u << 20;
  Board B(C);
  const uintptr_t Base = FreeRange(16u << 20);
  B.Dc.OnMemoryRouteChanged(0, Base, 16u << 20, true);
  ASSERT_EQ(B.Dc.AliasAddress(), Base) << B.Dc.AliasError();
  // With 8 MiB behind a 16 MiB BAR, the last page below 8 MiB is mapped and the next one is not.
  EXPECT_TRUE(Mapped(Base + (8u << 20) - 4096));
  EXPECT_FALSE(Mapped(Base + (8u << 20)));
}

TEST(DisplayVideoMemory, AliasNeverReplacesAnExistingMapping) {
  Board B;
  const uintptr_t Base = FreeRange(VramSize);
  // Occupies just the first page of the range, at exactly Base. A single page in the way is enough
  // for the whole alias to be refused.
  void *Other = mmap(reinterpret_cast<void *>(Base), 4096, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(Other), Base);
  static_cast<uint8_t *>(Other)[0] = 0x77;
  B.Dc.OnMemoryRouteChanged(0, Base, VramSize, true);
  EXPECT_EQ(B.Dc.AliasAddress(), 0u);
  EXPECT_FALSE(B.Dc.AliasError().empty());
  // The other mapping still holds its data; a plain MAP_FIXED would have replaced it silently.
  EXPECT_EQ(static_cast<uint8_t *>(Other)[0], 0x77);
  munmap(Other, 4096);
}

TEST(DisplayVideoMemory, SixtyFourBitBarAboveFourGiBIsNotAliased) {
  DisplayBoardConfig C;
  C.VideoMemoryBar64 = true;
  // A 64-bit BAR 0 also uses the register of BAR 1 for its upper half, so the MMIO and I/O BARs
  // are placed at 2 and 3.
  C.MmioBar = 2;
  C.IoBar = 3;
  Board B(C);
  // The low bits 0xC mark a 64-bit prefetchable memory BAR and are not part of the address. With 1
  // in the upper half, the base is 4 GiB.
  B.Dc.ConfigWrite(0x10, 4, 0x0000000C);
  B.Dc.ConfigWrite(0x14, 4, 0x00000001);
  EXPECT_EQ(B.Dc.BarBase(0), 0x100000000ull);
  B.Dc.OnMemoryRouteChanged(0, B.Dc.BarBase(0), VramSize, true);
  EXPECT_EQ(B.Dc.AliasAddress(), 0u);
  EXPECT_FALSE(B.Dc.AliasError().empty());
  ASSERT_TRUE(B.Dc.MemWrite(0x100000000ull + 8, 1, 0x3E));  // bus cycles still work
  EXPECT_EQ(B.Dc.VideoMemorySpan()[8], 0x3E);
}

}  // namespace
}  // namespace DisplayTest
