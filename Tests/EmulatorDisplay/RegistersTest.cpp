// Display controller: PCI header, port decode, register files, status
// registers driven by the virtual clock, and the write log.
#include <gtest/gtest.h>

#include <functional>

#include <stdexcept>

#include "DisplayTestSupport.h"

namespace DisplayTest {
namespace {

using Emu::DisplayWrite;

// ---------------------------------------------------------------------------
// PCI header

TEST(DisplayPci, HeaderCarriesBoardIdentity) {
  // These values differ from field to field, so a swapped or misplaced one shows in the read-back.
  DisplayBoardConfig C;
  C.Id.VendorId = 0x1AB0;
  C.Id.DeviceId = 0x2000;
  C.Id.RevisionId = 0x52;
  C.Id.SubsystemVendorId = 0x1AB1;
  C.Id.SubsystemId = 0x0042;
  Emu::VirtualClock Clock;
  DisplayController Dc(Clock, C);
  // The device ID sits in the upper half of the dword and the vendor ID in the lower: 0x2000 << 16
  // | 0x1AB0. The subsystem pair at 0x2C is packed the same way.
  EXPECT_EQ(Dc.ConfigRead(0x00, 4), 0x20001AB0u);
  EXPECT_EQ(Dc.ConfigRead(0x08, 4), 0x03000052u);  // VGA class, revision
  EXPECT_EQ(Dc.ConfigRead(0x2C, 4), 0x00421AB1u);
}

struct BarLayoutCase {
  const char *Name;
  bool Vram64;
  uint64_t VramBarSize;
  // Index of the BAR that takes each range; -1 means the board has no such BAR.
  int MmioBar, IoBar;
  // Expected sizing read-back of BAR 0-5 after writing all ones.
  std::array<uint32_t, 6> Sized;
};
void PrintTo(const BarLayoutCase &C, std::ostream *Os) { *Os << C.Name; }

class DisplayBarLayout : public testing::TestWithParam<BarLayoutCase> {};

TEST_P(DisplayBarLayout, SizingReadsBackBoardLayout) {
  const auto &P = GetParam();
  DisplayBoardConfig C;
  C.VideoMemoryBar64 = P.Vram64;
  C.VideoMemoryBarSize = P.VramBarSize;
  C.MmioBar = P.MmioBar;
  C.IoBar = P.IoBar;
  Emu::VirtualClock Clock;
  DisplayController Dc(Clock, C);
  for (unsigned Bar = 0; Bar < 6; ++Bar) {
    // PCI sizing: after a write of all ones, the address bits below the BAR's size still read
    // zero, while the lowest bits keep their fixed type flags. The size can then be read off the
    // lowest address bit that stuck.
    Dc.ConfigWrite(uint16_t(0x10 + 4 * Bar), 4, 0xFFFFFFFF);
    EXPECT_EQ(Dc.ConfigRead(uint16_t(0x10 + 4 * Bar), 4), P.Sized[Bar]) << "BAR " << Bar;
  }
}

// Worked values: 16 MiB leaves 0xFF000000, and the prefetchable flag 0x08 makes it 0xFF000008. A
// 64-bit BAR adds type bit 0x04, giving 0x0C, and takes the next BAR as its upper half, which
// reads 0xFFFFFFFF because the size is below 4 GiB. The I/O BAR reads 0xFFFFFF81: 128 bytes plus
// the I/O flag in bit 0. BARs not in use read 0.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DisplayBarLayout,
    testing::Values(
        BarLayoutCase{"Vram16M_Mmio_Io", false, 16u << 20, 1, 2, {0xFF000008, 0xFFFE0000, 0xFFFFFF81, 0, 0, 0}},
        BarLayoutCase{"Vram64M_NoMmio", false, 64u << 20, -1, 1, {0xFC000008, 0xFFFFFF81, 0, 0, 0, 0}},
        BarLayoutCase{"Vram64Bit", true, 16u << 20, 2, 3, {0xFF00000C, 0xFFFFFFFF, 0xFFFE0000, 0xFFFFFF81, 0, 0}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DisplayPci, RejectsInconsistentBoardOptions) {
  Emu::VirtualClock Clock;
  // Applies one change to an otherwise default configuration and builds a controller from it. With
  // a single option altered per call, the exception can be put down to that option; it leaves the
  // constructor and passes through the lambda to EXPECT_THROW.
  auto Make = [&](auto Change) {
    DisplayBoardConfig C;
    Change(C);
    DisplayController Dc(Clock, C);
  };
  EXPECT_THROW(Make([](auto &C) { C.VideoMemoryMiB = 12; }), std::invalid_argument);
  // 3 MiB is not a power of two, so the sizing read-back could not express it.
  EXPECT_THROW(Make([](auto &C) { C.VideoMemoryBarSize = 3 << 20; }), std::invalid_argument);
  EXPECT_THROW(Make([](auto &C) { C.IoBar = 1; }), std::invalid_argument);  // collides with MMIO BAR 1
  EXPECT_THROW(Make([](auto &C) { C.VideoMemoryBar64 = true; }), std::invalid_argument);  // BAR 1 taken
  // The layouts above read back an I/O BAR of 128 bytes; half of that is refused.
  EXPECT_THROW(Make([](auto &C) { C.IoBarSize = 64; }), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Port decode

TEST(DisplayPorts, RelocatedAndLegacyPortsReachTheSameRegisters) {
  // Out and In go through the relocated ports, IoWrite and IoRead on the controller use the legacy
  // numbers. Mixing them shows that both paths share one index register and one set of data
  // registers.
  Board B;
  B.Out(0x3C4, 0x02);
  B.Out(0x3C5, 0x0F);
  B.Dc.IoWrite(0x3C4, 1, 0x04);  // legacy
  B.Dc.IoWrite(0x3C5, 1, 0x06);
  EXPECT_EQ(B.Dc.Reg(RegFile::Seq, 0x02), 0x0F);
  EXPECT_EQ(B.Dc.Reg(RegFile::Seq, 0x04), 0x06);
  uint32_t V = 0;
  // The legacy write left index 0x04 selected, so the data port returns SR04 and not the SR02
  // written first.
  ASSERT_TRUE(B.Dc.IoRead(0x3C5, 1, V));
  EXPECT_EQ(V, 0x06u);
  B.Out(0x3C4, 0x02);
  EXPECT_EQ(B.In(0x3C5), 0x0F);
  // Legacy writes are one index and one data byte. The relocated count of three is index, data,
  // and the second index write that selects SR02 again. Looking through Reg counts as no port
  // access.
  EXPECT_EQ(B.Dc.Counters().LegacyPortWrites, 2u);
  EXPECT_EQ(B.Dc.Counters().LegacyPortReads, 1u);
  EXPECT_EQ(B.Dc.Counters().RelocatedPortWrites, 3u);
  EXPECT_EQ(B.Dc.Counters().RelocatedPortReads, 1u);
}

TEST(DisplayPorts, WordWriteSplitsIntoIndexAndData) {
  Board B;
  // The low byte goes to the addressed port and the high byte to the next one up: 0x0F02 puts 0x02
  // into index port 0x3C4 and 0x0F into data port 0x3C5.
  B.Out16(0x3C4, 0x0F02);  // SR02 = 0x0F
  B.Out16(0x3CE, 0x0506);  // GR06 = 0x05
  B.Dc.IoWrite(0x3D4, 2, 0x0A11);  // legacy CR11 = 0x0A
  EXPECT_EQ(B.Dc.Reg(RegFile::Seq, 0x02), 0x0F);
  EXPECT_EQ(B.Dc.Reg(RegFile::Gfx, 0x06), 0x05);
  EXPECT_EQ(B.Dc.Reg(RegFile::Crtc, 0x11), 0x0A);
  EXPECT_EQ(B.In(0x3C4), 0x02);  // index port reads back
}

TEST(DisplayPorts, LegacyDecodeNeedsIoEnableAndStaysInVgaRange) {
  Board B;
  uint32_t V = 0;
  // A false return means the device does not claim the port; V then carries no answer.
  EXPECT_FALSE(B.Dc.IoRead(0x3B4, 1, V));  // monochrome CRTC not decoded
  EXPECT_FALSE(B.Dc.IoRead(0x3E0, 1, V));
  EXPECT_TRUE(B.Dc.IoRead(0x3CC, 1, V));
  // In the PCI command register bit 0 enables I/O decode and bit 1 memory decode. Writing 0x0002
  // clears bit 0, which must silence the relocated ports as well as the legacy ones.
  B.Dc.ConfigWrite(0x04, 2, 0x0002);  // memory decode only
  EXPECT_FALSE(B.Dc.IoRead(0x3CC, 1, V));
  EXPECT_FALSE(B.Dc.IoWrite(0x3C2, 1, 0x67));
  EXPECT_FALSE(B.Dc.IoRead(Board::Relocated(0x3CC), 1, V));
  // A write the device did not decode must leave no trace in the log.
  EXPECT_TRUE(B.Dc.Log().empty());
}

TEST(DisplayPorts, SingleRegisterPortsReadBack) {
  for (bool Enabled : {false, true}) {
    DisplayBoardConfig C;
    C.VgaEnabledAtReset = Enabled;
    // VgaOn is false here because the value under test is the one port 0x3C3 holds from reset,
    // before anything is written to it.
    EXPECT_EQ(Board(C, /*VgaOn=*/false).In(0x3C3), Enabled ? 0x01 : 0x00);
  }
  Board B;
  // The miscellaneous output register is written at 0x3C2 but read at 0x3CC; the other ports here
  // read back where they were written.
  B.Out(0x3C2, 0x67);
  B.Out(0x3C3, 0x01);
  B.Out(0x3CB, 0x22);
  B.Out(0x3CD, 0x33);
  B.Out(0x3C6, 0xF0);
  EXPECT_EQ(B.In(0x3CC), 0x67);  // miscellaneous output read port
  EXPECT_EQ(B.In(0x3C3), 0x01);
  EXPECT_EQ(B.In(0x3CB), 0x22);
  EXPECT_EQ(B.In(0x3CD), 0x33);
  EXPECT_EQ(B.In(0x3C6), 0xF0);
}

// ---------------------------------------------------------------------------
// CRTC

TEST(DisplayCrtc, ExtendedRegistersLockedUntilKeyWritten) {
  Board B;
  const uint8_t Extended[] = {0x19, 0xA0, 0xA5, 0xB0, 0xC0, 0xE0, 0xFF};
  for (uint8_t I : Extended) {
    B.Cr(I, 0x5A);
    EXPECT_EQ(B.ReadCr(I), 0x00) << "CR" << std::hex << int(I);
    // Reg looks behind the lock. A read of 0x00 alone could mean the value was stored but hidden,
    // so this check shows that it was never stored.
    EXPECT_EQ(B.Dc.Reg(RegFile::Crtc, I), 0x00) << "write while locked took effect";
  }
  B.Cr(0x18, 0x5A);  // last standard register is never locked
  EXPECT_EQ(B.ReadCr(0x18), 0x5A);

  B.Unlock();
  EXPECT_TRUE(B.Dc.ExtendedUnlocked());
  // The key register reads back the key itself while the extended registers are open.
  EXPECT_EQ(B.ReadCr(0x80), 0xA8);
  for (uint8_t I : Extended) {
    // XOR with the index gives each register its own value, such as 0x9C for CRA0 and 0x25 for
    // CR19, so two indexes that reached the same storage would be noticed.
    B.Cr(I, uint8_t(I ^ 0x3C));
    EXPECT_EQ(B.ReadCr(I), uint8_t(I ^ 0x3C)) << "CR" << std::hex << int(I);
  }
  // Locking hides the contents without clearing them: the port reads 0x00 while Reg still finds
  // 0x9C in CRA0.
  B.Cr(0x80, 0x00);  // relock: values stay, but are hidden
  EXPECT_EQ(B.ReadCr(0xA0), 0x00);
  EXPECT_EQ(B.Dc.Reg(RegFile::Crtc, 0xA0), 0xA0 ^ 0x3C);
  // The filtered log keeps refused writes too, marked by Accepted. Its first entry is the locked
  // write to CR19, its last the relock through CR80.
  const auto Log = B.Dc.Log(RegFile::Crtc);
  ASSERT_FALSE(Log.empty());
  EXPECT_FALSE(Log.front().Accepted);  // CR19 while locked
  EXPECT_TRUE(Log.back().Accepted);    // CR80 always
}

TEST(DisplayCrtc, Cr11ProtectsCr00ToCr07) {
  Board B;
  // CR08 is written along with the protected range to mark its upper edge: it must take the second
  // value while CR07 does not.
  for (uint8_t I = 0; I <= 0x08; ++I) B.Cr(I, 0x11);
  // Bit 7 of CR11 switches the protection on.
  B.Cr(0x11, 0x80);
  for (uint8_t I = 0; I <= 0x08; ++I) B.Cr(I, 0x22);
  // CR07 is held as a whole: bit 4 is set in 0x11 and clear in 0x22, so a write that got through
  // to that bit alone would show.
  for (uint8_t I = 0; I <= 0x07; ++I) EXPECT_EQ(B.ReadCr(I), 0x11) << "CR0" << int(I) << " not protected";
  EXPECT_EQ(B.ReadCr(0x08), 0x22);
  B.Cr(0x11, 0x00);
  B.Cr(0x07, 0x33);
  EXPECT_EQ(B.ReadCr(0x07), 0x33);
  // The log lists the value offered on each write, including the 0x22 that protection kept out of
  // the register.
  EXPECT_EQ(B.Dc.Writes(RegFile::Crtc, 0x07), (std::vector<uint32_t>{0x11, 0x22, 0x33}));
}

struct MemorySizeCase {
  uint32_t MiB;
  // Expected low two bits of CRAA. The code counts doublings from 8 MiB: 8 gives 0, 16 gives 1, 32
  // gives 2 and 64 gives 3.
  uint8_t Code;
};
void PrintTo(const MemorySizeCase &C, std::ostream *Os) { *Os << C.MiB << " MiB"; }
class DisplayMemorySize : public testing::TestWithParam<MemorySizeCase> {};

TEST_P(DisplayMemorySize, CraaReportsBoardSizeReadOnly) {
  DisplayBoardConfig C;
  C.VideoMemoryMiB = GetParam().MiB;
  Board B(C);
  B.Unlock();
  EXPECT_EQ(B.ReadCr(0xAA) & 0x03, GetParam().Code);
  // Flips both size bits and sets the rest, so the write differs from the true code whatever the
  // size. For 16 MiB, code 1 becomes 2 and the byte written is 0xFE.
  B.Cr(0xAA, uint8_t(0xFC | (GetParam().Code ^ 0x03)));
  EXPECT_EQ(B.ReadCr(0xAA) & 0x03, GetParam().Code);
  EXPECT_EQ(B.Dc.VideoMemorySpan().size(), size_t(GetParam().MiB) << 20);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisplayMemorySize,
                         testing::Values(MemorySizeCase{8, 0}, MemorySizeCase{16, 1}, MemorySizeCase{32, 2},
                                         MemorySizeCase{64, 3}));

// ---------------------------------------------------------------------------
// Attribute controller

TEST(DisplayAttr, FlipFlopAlternatesIndexAndDataAndStatusReadResetsIt) {
  Board B;
  // Reading status 1 puts the flip-flop into its index state, a starting point that does not
  // depend on earlier accesses.
  B.In(0x3DA);
  B.Out(0x3C0, 0x10);
  EXPECT_TRUE(B.Dc.AttrFlipFlopData());
  B.Out(0x3C0, 0x0C);  // AR10 = 0x0C
  EXPECT_FALSE(B.Dc.AttrFlipFlopData());
  B.Out(0x3C0, 0x01);  // index again
  B.Out(0x3C0, 0x3F);  // AR01 = 0x3F
  EXPECT_EQ(B.Dc.Reg(RegFile::Attr, 0x10), 0x0C);
  EXPECT_EQ(B.Dc.Reg(RegFile::Attr, 0x01), 0x3F);

  // A stray index write leaves the flip-flop on data; status 1 puts it back.
  B.Out(0x3C0, 0x12);
  // Without this reset, the 0x14 below would be taken as data for AR12 and the 0x05 as the next
  // index. The checks on AR14 and AR12 tell the two outcomes apart.
  B.In(0x3DA);
  B.Out(0x3C0, 0x14);
  B.Out(0x3C0, 0x05);
  EXPECT_EQ(B.Dc.Reg(RegFile::Attr, 0x14), 0x05);
  EXPECT_EQ(B.Dc.Reg(RegFile::Attr, 0x12), 0x00);

  // Index with palette address source, read through 0x3C1.
  B.In(0x3DA);
  // 0x30 is index 0x10 with bit 5, the palette address source, set. The bit must survive in the
  // index register without changing which register 0x3C1 reads.
  B.Out(0x3C0, 0x30);
  EXPECT_EQ(B.In(0x3C0), 0x30);
  EXPECT_EQ(B.In(0x3C1), 0x0C);  // AR10
  EXPECT_EQ(B.Dc.Reg(RegFile::AttrIndex) & 0x20, 0x20);
  // Index writes are logged under their own register file, so AR10 shows a single data write.
  EXPECT_EQ(B.Dc.Writes(RegFile::Attr, 0x10), (std::vector<uint32_t>{0x0C}));
}

// ---------------------------------------------------------------------------
// DAC

TEST(DisplayDac, TripletsWriteAndReadBackWithAutoIncrement) {
  Board B;
  // Starting at 0xFE makes the eight bytes fill entries 0xFE and 0xFF and then run over the end:
  // 0x10 and 0x11 are left waiting for the third byte of entry 0x00.
  B.Out(0x3C8, 0xFE);
  const uint8_t Values[] = {0x3F, 0x20, 0x01, 0xFF, 0x00, 0x2A, 0x10, 0x11};  // two and a part
  for (uint8_t V : Values) B.Out(0x3C9, V);
  EXPECT_EQ(B.Dc.DacEntry(0xFE), (std::array<uint8_t, 3>{0x3F, 0x20, 0x01}));
  EXPECT_EQ(B.Dc.DacEntry(0xFF), (std::array<uint8_t, 3>{0x3F, 0x00, 0x2A}));  // 6 bits kept
  EXPECT_EQ(B.Dc.DacEntry(0x00), (std::array<uint8_t, 3>{0, 0, 0}));  // incomplete triplet not applied
  EXPECT_EQ(B.In(0x3C8), 0x00);  // write index wrapped

  // Setting the read index starts a new triplet, although the write side stopped two bytes into
  // one. Port 0x3C7 then reads 0x03, the DAC's read state, and not the index.
  B.Out(0x3C7, 0xFE);
  EXPECT_EQ(B.In(0x3C7), 0x03);
  std::vector<uint8_t> Read;
  for (int I = 0; I < 6; ++I) Read.push_back(B.In(0x3C9));
  EXPECT_EQ(Read, (std::vector<uint8_t>{0x3F, 0x20, 0x01, 0x3F, 0x00, 0x2A}));
  // The log holds the raw bytes: 0xFF appears here although the entry itself kept 0x3F.
  EXPECT_EQ(B.Dc.Writes(RegFile::Dac, 0xFF), (std::vector<uint32_t>{0xFF, 0x00, 0x2A}));
}

// ---------------------------------------------------------------------------
// Status registers on the virtual clock

// The beam of the programmed mode: 800 x 600 at 60 Hz is 1056 x 628 pixel
// clocks of 40 MHz a frame, its vertical sync 4 lines of them.
TEST(DisplayStatus, VerticalRetraceFollowsTheProgrammedMode) {
  Board B;  // default clock: 48 MHz
  Program800x600(B);
  const uint64_t Rate = B.Clock.TicksPerSecond();
  // At 48 MHz this is 48,000,000 * 663,168 / 40,000,000 = 795,801 ticks, about 16.6 ms. The
  // retrace below comes to 5,068 ticks. Multiplying before dividing keeps the fraction until the
  // end.
  const uint64_t Frame = Rate * 1056 * 628 / 40'000'000;
  const uint64_t Retrace = Rate * 1056 * 4 / 40'000'000;
  const uint64_t Step = B.Clock.MicrosecondsToTicks(1);
  // Polls status 1 until bit 3 has the wanted level and returns the clock's time at that read. The
  // reads themselves move the clock, so 40,000 of them at 1 us cover 40 ms, more than two frames.
  // On failure it records the error and returns 0.
  auto WaitFor = [&](bool Set) {
    for (int I = 0; I < 40000; ++I)
      if (bool(B.In(0x3DA) & 0x08) == Set) return B.Clock.Now();
    ADD_FAILURE() << "retrace never became " << Set;
    return uint64_t(0);
  };
  // The firmware's wait: set, clear, set again, with no delay of its own.
  WaitFor(true);
  // The first wait may have begun in the middle of a retrace. Waiting for clear and then set again
  // makes Rise the time of a real edge.
  WaitFor(false);
  const uint64_t Rise = WaitFor(true);
  EXPECT_LT(Rise, 2 * Frame) << "wait not bounded by two frames";
  const uint64_t Fall = WaitFor(false);
  const uint64_t NextRise = WaitFor(true);
  // An edge is seen only at the next poll, so a measured span may be off by one poll step. The
  // step is added on both sides rather than subtracted, because the values are unsigned and could
  // wrap.
  auto Near = [&](uint64_t Got, uint64_t Want) { return Got + Step >= Want && Got <= Want + Step; };
  EXPECT_PRED2(Near, Fall - Rise, Retrace);
  EXPECT_PRED2(Near, NextRise - Rise, Frame);

  // Another clock, another frame: the 65 MHz setting makes the same totals 98 Hz.
  B.Cr(0xC0, 0x80), B.Cr(0xC1, 0x64), B.Cr(0xBB, 0x00);
  // Gets clear of a retrace that may be running when the clock changes, so FastRise is an edge and
  // the frame measured after it runs wholly at the new rate.
  WaitFor(false);
  const uint64_t FastRise = WaitFor(true);
  WaitFor(false);
  // The same 663,168 pixel clocks at 65 MHz last 489,724 ticks, about 10.2 ms.
  EXPECT_PRED2(Near, WaitFor(true) - FastRise, Rate * 1056 * 628 / 65'000'000);

  // A setting the synthesizer does not have runs no clock: nothing is scanned.
  B.Cr(0xC0, 0x81);
  // Bits 0 and 3 both have to stay clear. At 65 MHz a line lasts about 16 us and a VGA sets bit 0
  // in its blanking, so 2 ms of polling would catch a beam that still moved.
  for (int I = 0; I < 2000; ++I) ASSERT_EQ(B.In(0x3DA) & 0x09, 0) << "read " << I;
}

TEST(DisplayStatus, StatusReadAdvancesOnlyTheConfiguredAmount) {
  for (uint32_t Us : {0u, 1u, 5u}) {
    DisplayBoardConfig C;
    C.PollAdvanceUs = Us;
    Board B(C);
    const uint64_t Before = B.Clock.Now();
    B.In(0x3DA);
    EXPECT_EQ(B.Clock.Now() - Before, B.Clock.MicrosecondsToTicks(Us)) << Us << " us";
    B.In(0x3CC);  // other reads let no time pass
    B.Cr(0x80, 0xA8);
    // CRA0 is a plain register. CRD0 and CRDF are different: the readiness and handshake loops
    // further down rely on time passing as they read them.
    B.ReadCr(0xA0);
    // Measured from the same Before as the first check, so the total must still be that of the one
    // status read.
    EXPECT_EQ(B.Clock.Now() - Before, B.Clock.MicrosecondsToTicks(Us)) << Us << " us";
  }
}

TEST(DisplayStatus, RetraceBitMovesWhenFirmwareTimePasses) {
  DisplayBoardConfig C;
  C.PollAdvanceUs = 0;
  Board B(C);
  Program800x600(B);
  const uint64_t Now = B.Clock.Now(), Rate = B.Clock.TicksPerSecond();
  const uint64_t Frame = Rate * 1056 * 628 / 40'000'000;
  B.Clock.Advance(Frame - Now % Frame + Frame / 2);  // mid-frame: picture lines
  const uint8_t First = B.In(0x3DA) & 0x08;
  EXPECT_EQ(First, 0);
  // With PollAdvanceUs at 0 the clock stands still, so repeated reads must not move the beam.
  for (int I = 0; I < 100; ++I) EXPECT_EQ(B.In(0x3DA) & 0x08, First);
  B.Clock.Advance(Rate * 1056 * (602 - 314) / 40'000'000);  // into the sync lines 601-604
  EXPECT_EQ(B.In(0x3DA) & 0x09, 0x09);
}

// The beam's place depends on the time alone, not on the reads before: a
// board that has polled its way across whole seconds, and changed its pixel
// clock between two reads of one second, reads what a board taken straight
// to each moment reads.
TEST(DisplayStatus, StatusAtAMomentIsTheSameWhateverWasReadBefore) {
  DisplayBoardConfig C;
  C.PollAdvanceUs = 0;
  auto Program = [](Board &B, bool Fast) {
    Program800x600(B);
    if (Fast) B.Cr(0xC0, 0x80), B.Cr(0xC1, 0x64), B.Cr(0xBB, 0x00);  // 65 MHz
  };
  Board Polled(C);
  Program(Polled, false);
  const uint64_t Rate = Polled.Clock.TicksPerSecond();
  // At 48 MHz this is 1,200,007 ticks, about 25 ms or one and a half frames, so successive moments
  // fall on different parts of the picture.
  const uint64_t Step = Rate / 40 + 7;  // 40 moments a second, never on a frame's rhythm
  // Starts four lines before the clock reaches two seconds, so the series crosses a whole second
  // at once and further ones later.
  const uint64_t First = 2 * Rate - Rate * 1056 * 4 / 40'000'000;
  unsigned OutsidePicture = 0;
  for (unsigned I = 0; I < 120; ++I) {
    const bool Fast = I >= 60;  // switched halfway through a second
    // Moment 60 lies 1.5 s after the first. The polled board changes its clock here with its
    // history behind it, while each fresh board has the fast setting from the start.
    if (I == 60) Program(Polled, true);
    const uint64_t At = First + I * Step;
    // Reads let no time pass in this configuration, so both clocks can be set to exactly the same
    // tick by advancing the difference.
    Polled.Clock.Advance(At - Polled.Clock.Now());
    Board Fresh(C);
    Program(Fresh, Fast);
    Fresh.Clock.Advance(At - Fresh.Clock.Now());
    const uint8_t Status = Polled.In(0x3DA) & 0x09;
    EXPECT_EQ(Status, Fresh.In(0x3DA) & 0x09) << "moment " << I << ", tick " << At;
    OutsidePicture += Status != 0;
  }
  // Two boards that read 0 throughout would agree and prove little; at least one moment has to lie
  // in blanking or retrace.
  EXPECT_GT(OutsidePicture, 0u) << "every moment fell in the picture";
}

struct ReadyCase {
  const char *Name;
  DisplayBoardConfig::Readiness Mode;
  uint32_t DelayUs;
  bool ReadyAtStart, ReadyAfterPoll;
};
void PrintTo(const ReadyCase &C, std::ostream *Os) { *Os << C.Name; }
class DisplayReady : public testing::TestWithParam<ReadyCase> {};

TEST_P(DisplayReady, Crd0ReportsReadinessOnTheVirtualClock) {
  const auto &P = GetParam();
  DisplayBoardConfig C;
  C.Ready = P.Mode;
  C.ReadyDelayUs = P.DelayUs;
  Board B(C);
  B.Unlock();
  B.Out(0x3D4, 0xD0);
  // Ready means that bits 7 and 6 are both set; one of them alone does not count.
  EXPECT_EQ((B.In(0x3D5) & 0xC0) == 0xC0, P.ReadyAtStart);
  // A poll loop with no delay of its own: each read lets 1 us pass.
  bool Ready = false;
  // The cap of 2000 polls outlasts the 500 us delay and ends the loop for the board that is never
  // ready.
  for (int I = 0; I < 2000 && !Ready; ++I) Ready = (B.In(0x3D5) & 0xC0) == 0xC0;
  EXPECT_EQ(Ready, P.ReadyAfterPoll);
  // Readiness must come from the clock reaching the delay, not from the number of reads.
  if (P.Mode == DisplayBoardConfig::Readiness::AfterDelay) {
    EXPECT_GE(B.Clock.NowMicroseconds(), P.DelayUs);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DisplayReady,
                         testing::Values(ReadyCase{"Immediate", DisplayBoardConfig::Readiness::Immediate, 0, true, true},
                                         ReadyCase{"AfterDelay", DisplayBoardConfig::Readiness::AfterDelay, 500, false, true},
                                         ReadyCase{"Never", DisplayBoardConfig::Readiness::Never, 0, false, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct HandshakeCase {
  const char *Name;
  uint8_t TransmitterStatus;
  bool Acknowledges;
  DisplayBoardConfig::Handshake Mode;
  // Whether CRDF bit 4 is expected to follow the request. It takes both an acknowledging
  // transmitter and the following mode: the NotPresent case has the mode but no transmitter, and
  // its bit stays clear.
  bool Follows;
};
void PrintTo(const HandshakeCase &C, std::ostream *Os) { *Os << C.Name; }
class DisplayHandshake : public testing::TestWithParam<HandshakeCase> {};

TEST_P(DisplayHandshake, CrdfBit4FollowsCre3Bit0AfterDelay) {
  const auto &P = GetParam();
  DisplayBoardConfig C;
  C.TransmitterStatus = P.TransmitterStatus;
  C.TransmitterAcknowledges = P.Acknowledges;
  C.HandshakeMode = P.Mode;
  C.HandshakeDelayUs = 200;
  Board B(C);
  B.Unlock();
  EXPECT_EQ(B.ReadCr(0xD1), P.TransmitterStatus);
  EXPECT_EQ(B.ReadCr(0xDC) & 0x01, P.Acknowledges ? 1 : 0);
  EXPECT_EQ(B.ReadCr(0xDF) & 0x01, P.Acknowledges ? 1 : 0);
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, 0);

  // Bit 0 of CRE3 is the request. The read that follows comes well inside the 200 us delay, so the
  // old level must still be seen.
  B.Cr(0xE3, 0x01);
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, 0) << "acknowledged before the delay";
  B.Clock.Advance(B.Clock.MicrosecondsToTicks(200));
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, P.Follows ? 0x10 : 0);
  // Bit 4 changes while bit 0 stays set. Since the request has not changed, the acknowledge must
  // neither drop nor start its delay again.
  B.Cr(0xE3, 0x11);  // output off; request unchanged
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, P.Follows ? 0x10 : 0);
  // Now bit 0 falls and bit 4 stays. The acknowledge outlives the request by the same 200 us that
  // it took to appear.
  B.Cr(0xE3, 0x10);  // request withdrawn: acknowledge drops after the delay
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, P.Follows ? 0x10 : 0);
  B.Clock.Advance(B.Clock.MicrosecondsToTicks(200));
  EXPECT_EQ(B.ReadCr(0xDF) & 0x10, 0);
  EXPECT_EQ(B.Dc.Writes(RegFile::Crtc, 0xE3), (std::vector<uint32_t>{0x01, 0x11, 0x10}));
}

INSTANTIATE_TEST_SUITE_P(
    Transmitters, DisplayHandshake,
    testing::Values(HandshakeCase{"Acknowledges", 0x2E, true, DisplayBoardConfig::Handshake::FollowsAfterDelay, true},
                    HandshakeCase{"NeverFollows", 0x2E, true, DisplayBoardConfig::Handshake::Never, false},
                    HandshakeCase{"NotPresent", 0x0E, false, DisplayBoardConfig::Handshake::FollowsAfterDelay, false},
                    HandshakeCase{"Absent", 0x00, false, DisplayBoardConfig::Handshake::Never, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(DisplayHandshakeStatus, HandshakePollEndsInBoundedVirtualTime) {
  Board B;
  B.Unlock();
  B.Cr(0xE3, 0x01);
  // The index is set once and the loop reads only the data port, as a firmware poll does. Polls
  // counts the reads that still found the bit clear.
  B.Out(0x3D4, 0xDF);
  int Polls = 0;
  while (!(B.In(0x3D5) & 0x10) && Polls < 1000) ++Polls;
  // The lower bound rules out an acknowledge that comes at once, the upper one a loop that ran
  // into its cap.
  EXPECT_GE(Polls, 90);
  EXPECT_LT(Polls, 1000);
}

// ---------------------------------------------------------------------------
// Write log

TEST(DisplayLog, RecordsEveryWriteInOrderWithItsRegisterFile) {
  Board B;
  B.Out(0x3C2, 0x67);
  B.Out16(0x3C4, 0x2001);          // SR01 = 0x20
  B.Dc.IoWrite(0x3D4, 2, 0x01A0);  // legacy: CRA0 while locked
  B.Attr(0x10, 0x0C);
  B.Dac(0x07, 0x2A, 0x2A, 0x2A);
  B.Out(0x3CB, 0x11);
  B.Out(0x3CD, 0x22);
  B.Out(0x3DE, 0x5A);  // a port the device does not implement
  B.Dc.MemWrite(Board::MmioBase + 0x100, 4, 0xDEADBEEF);
  // Entries hold register file, index, value, port and whether the write took effect. A word write
  // gives two entries, one per byte port, and relocated writes are listed under the legacy port
  // number. The three DAC bytes share index 0x07, since the index moves on only after a full
  // triplet. An unknown port serves as its own index; MMIO is logged whole, with its offset as
  // index and port 0.
  const std::vector<DisplayWrite> Expected = {
      {RegFile::Misc, 0, 0x67, 0x3C2, true},
      {RegFile::SeqIndex, 0, 0x01, 0x3C4, true},
      {RegFile::Seq, 0x01, 0x20, 0x3C5, true},
      {RegFile::CrtcIndex, 0, 0xA0, 0x3D4, true},
      {RegFile::Crtc, 0xA0, 0x01, 0x3D5, false},
      {RegFile::AttrIndex, 0, 0x10, 0x3C0, true},
      {RegFile::Attr, 0x10, 0x0C, 0x3C0, true},
      {RegFile::DacWriteIndex, 0, 0x07, 0x3C8, true},
      {RegFile::Dac, 0x07, 0x2A, 0x3C9, true},
      {RegFile::Dac, 0x07, 0x2A, 0x3C9, true},
      {RegFile::Dac, 0x07, 0x2A, 0x3C9, true},
      {RegFile::BankHigh, 0, 0x11, 0x3CB, true},
      {RegFile::BankLow, 0, 0x22, 0x3CD, true},
      {RegFile::Unknown, 0x3DE, 0x5A, 0x3DE, true},
      {RegFile::Mmio, 0x100, 0xDEADBEEF, 0, true},
  };
  EXPECT_EQ(B.Dc.Log(), Expected);
  // MMIO storage is little-endian by byte: 0xDEADBEEF at 0x100 puts 0xEF there and 0xBE at 0x101.
  EXPECT_EQ(B.Dc.Reg(RegFile::Mmio, 0x101), 0xBE);
  uint32_t V = 0;
  ASSERT_TRUE(B.Dc.MemRead(Board::MmioBase + 0x100, 4, V));
  EXPECT_EQ(V, 0xDEADBEEFu);
  B.Dc.ClearLog();
  EXPECT_TRUE(B.Dc.Log().empty());
}

}  // namespace
}  // namespace DisplayTest
