// What the VGA-enable port and the miscellaneous output's I/O-address select
// and RAM-enable bits do, as on a VGA-compatible controller.
#include <gtest/gtest.h>

#include "DisplayTestSupport.h"

namespace DisplayTest {
namespace {

TEST(DisplayVgaEnable, OffTheControllerAnswersOnlyTheEnablePort) {
  Board B({}, /*VgaOn=*/false);
  B.Out(0x3C4, 0x02), B.Out(0x3C5, 0x0F);  // dropped
  B.Cr(0x80, 0xA8);
  B.MemWrite8(0xB8000, 0x41);
  EXPECT_EQ(B.In(0x3C4), 0xFF);
  EXPECT_EQ(B.In(0x3CC), 0xFF);
  EXPECT_EQ(B.In(0x3C3), 0x00);
  uint32_t Value = 0;
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xB8000, 1, Value));
  EXPECT_TRUE(B.Dc.Log().empty());

  B.Out(0x3C3, 0x01);  // on: the registers come to life as they were
  B.Out(0x3C2, 0x03);  // colour addresses, memory on
  B.Seq(0x02, 0x0F);
  EXPECT_EQ(B.Dc.Reg(RegFile::Seq, 0x02), 0x0F);
  EXPECT_FALSE(B.Dc.ExtendedUnlocked());
  B.MemWrite8(0xB8000, 0x41);
  EXPECT_EQ(B.MemRead8(0xB8000), 0x41);
}

// Bit 0 of the miscellaneous output moves the CRTC and input status 1
// between 0x3D4/0x3D5/0x3DA (colour) and 0x3B4/0x3B5/0x3BA (monochrome),
// in the relocated range and on the legacy ports alike.
TEST(DisplayVgaEnable, IoAddressSelectMovesTheCrtcAndStatusPorts) {
  Board B;
  B.Out(0x3C2, 0x02);  // monochrome addresses
  B.Out(0x3B4, 0x13), B.Out(0x3B5, 0x50);
  B.Out(0x3D4, 0x13), B.Out(0x3D5, 0x77);  // not answered
  EXPECT_EQ(B.Dc.Reg(RegFile::Crtc, 0x13), 0x50);
  EXPECT_EQ(B.In(0x3D5), 0xFF);
  EXPECT_EQ(B.In(0x3B5), 0x50);
  uint32_t Value = 0;
  EXPECT_TRUE(B.Dc.IoRead(0x3B5, 1, Value));  // legacy monochrome port
  EXPECT_EQ(Value, 0x50u);
  EXPECT_FALSE(B.Dc.IoRead(0x3D5, 1, Value));
  B.Attr(0x10, 0x01);  // 0x3BA resets the attribute flip-flop now
  EXPECT_EQ(B.Dc.Reg(RegFile::Attr, 0x10), 0x01);

  B.Out(0x3C2, 0x03);  // colour again
  EXPECT_EQ(B.In(0x3B5), 0xFF);
  B.Out(0x3D4, 0x13);
  EXPECT_EQ(B.In(0x3D5), 0x50);
  EXPECT_TRUE(B.Dc.IoRead(0x3D5, 1, Value));
  EXPECT_FALSE(B.Dc.IoRead(0x3B5, 1, Value));
}

// Bit 1 turns the legacy windows off; the linear frame buffer stays.
TEST(DisplayVgaEnable, RamEnableGatesTheLegacyWindowsOnly) {
  Board B;
  B.Dc.ConfigWrite(0x10, 4, 0xC0000000);
  TextSetup(B);
  B.MemWrite8(0xB8000, 0x41);
  B.Out(0x3C2, 0x01);  // memory off
  uint32_t Value = 0;
  EXPECT_FALSE(B.Dc.LegacyVgaMemRead(0xB8000, 1, Value));
  EXPECT_FALSE(B.Dc.LegacyVgaMemWrite(0xB8000, 1, 0x42));
  EXPECT_TRUE(B.Dc.MemWrite(0xC0000000, 4, 0x12345678));
  EXPECT_TRUE(B.Dc.MemRead(0xC0000000, 4, Value));
  EXPECT_EQ(Value, 0x12345678u);
  B.Out(0x3C2, 0x03);
  EXPECT_EQ(B.MemRead8(0xB8000), 0x41);
}

}  // namespace
}  // namespace DisplayTest
