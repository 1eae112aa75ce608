// The producer side after a graphics mode set: the Graphics PPI, its
// frame-buffer description, the three hand-off HOBs byte by byte, and what
// happens when memory for them runs out.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

#include <Ppi/Graphics.h>

#include "ControllerBench.h"
#include "Display/GraphicsPpiProducer.h"
#include "Emulator/PciFabric.h"

namespace ControllerTest {
namespace {

// The lookup runs on the emulated boot processor, as firmware would make it. Its status is
// dropped, so the pointer is the whole result; it starts as null, and a test that needs the PPI
// asserts on it before calling through it.
EFI_PEI_GRAPHICS_PPI *LocateGraphicsPpi(ControllerBench &Bench) {
  VOID *Ppi = nullptr;
  Bench.Board.RunOnBsp([&] { return uint32_t(PeiServicesLocatePpi(&gEfiPeiGraphicsPpiGuid, 0, nullptr, &Ppi)); });
  return static_cast<EFI_PEI_GRAPHICS_PPI *>(Ppi);
}

// Runs the PPI call as firmware and hands back its status. A run that ends without a value counts
// as EFI_ABORTED, so it cannot pass for any status these tests expect.
EFI_STATUS GetMode(ControllerBench &Bench, EFI_PEI_GRAPHICS_PPI *Ppi, EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) {
  return Bench.Board.RunOnBsp([&] { return uint32_t(Ppi->GraphicsPpiGetMode(Mode)); }).value_or(EFI_ABORTED);
}

// The low four bits of a memory BAR are type and prefetch flags, not address, so a register value
// of 0xA0000008 gives 0xA0000000. Only the low dword is read.
uint64_t DecodedBar0(Emu::DisplayController &Dc) { return Dc.ConfigRead(0x10, 4) & ~uint64_t(0xF); }

TEST(GraphicsPpi, GetModeFillsTheCallersModeWithOrWithoutInfo) {
  ControllerBench Bench(QuietBoard());
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
  auto *Ppi = LocateGraphicsPpi(Bench);
  ASSERT_NE(Ppi, nullptr);
  const uint64_t FrameBuffer = DecodedBar0(Bench.Display());
  // Both sides of the later base comparisons would agree at 0 if the BAR had never been placed, so
  // a nonzero address is required first.
  ASSERT_NE(FrameBuffer, 0u);

  // A null Mode is refused, while the Init entry below takes a null argument and succeeds.
  EXPECT_EQ(GetMode(Bench, Ppi, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bench.Board.RunOnBsp([&] { return uint32_t(Ppi->GraphicsPpiInit(nullptr)); }), EFI_SUCCESS);

  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Bare;
  // The 0xA5 fill makes a field that GetMode leaves unwritten show up as a wrong value. Info has
  // to be cleared after the fill, or the callee would be given 0xA5A5... as a buffer address.
  std::memset(&Bare, 0xA5, sizeof(Bare));
  Bare.Info = nullptr;
  ASSERT_EQ(GetMode(Bench, Ppi, &Bare), EFI_SUCCESS);
  EXPECT_EQ(Bare.MaxMode, 1u);
  EXPECT_EQ(Bare.Mode, 0u);
  EXPECT_EQ(Bare.Info, nullptr);
  // With no Info buffer nothing is written there, and the size reports 0 instead of the 36 bytes
  // seen below.
  EXPECT_EQ(Bare.SizeOfInfo, 0u);
  EXPECT_EQ(Bare.FrameBufferBase, FrameBuffer);
  EXPECT_EQ(Bare.FrameBufferSize, 0x01000000u);

  // Each call gets its own pair of buffers, so the two results can be compared byte for byte
  // afterwards.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info[2];
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Full[2];
  for (int Call = 0; Call < 2; ++Call) {
    std::memset(&Info[Call], 0xA5, sizeof(Info[Call]));
    std::memset(&Full[Call], 0xA5, sizeof(Full[Call]));
    Full[Call].Info = &Info[Call];
    ASSERT_EQ(GetMode(Bench, Ppi, &Full[Call]), EFI_SUCCESS);
    EXPECT_EQ(Full[Call].Info, &Info[Call]) << "the caller's Info pointer stays";
  }
  // Four 32-bit fields, a 16-byte pixel mask and the 32-bit scan line length: 16 + 16 + 4 = 36.
  EXPECT_EQ(Full[0].SizeOfInfo, 36u);
  EXPECT_EQ(Full[0].FrameBufferBase, FrameBuffer);
  EXPECT_EQ(Info[0].Version, 0u);
  EXPECT_EQ(Info[0].HorizontalResolution, 800u);
  EXPECT_EQ(Info[0].VerticalResolution, 600u);
  EXPECT_EQ(Info[0].PixelFormat, PixelBlueGreenRedReserved8BitPerColor);
  const EFI_PIXEL_BITMASK NoMasks{};
  EXPECT_EQ(std::memcmp(&Info[0].PixelInformation, &NoMasks, sizeof(NoMasks)), 0);
  EXPECT_EQ(Info[0].PixelsPerScanLine, 800u);
  // A second call gives the same.
  EXPECT_EQ(std::memcmp(&Info[0], &Info[1], sizeof(Info[0])), 0);
  // The Info pointers differ by design, so they are made equal before the whole structures are
  // compared. Padding that nobody writes matches too, because both structures started with the
  // same fill.
  Full[1].Info = Full[0].Info;
  EXPECT_EQ(std::memcmp(&Full[0], &Full[1], sizeof(Full[0])), 0);
}

// MiB sets both the emulated memory and its BAR, and FrameBufferSize is the same amount in bytes:
// 8 MiB is 8 << 20, or 0x00800000.
struct MemorySizeCase {
  uint32_t MiB;
  uint8_t StoredBits;  // CRAA bits 7:2 found set
  uint32_t FrameBufferSize;
};
void PrintTo(const MemorySizeCase &C, std::ostream *Os) { *Os << C.MiB << " MiB"; }

class VideoMemorySizeTest : public ::testing::TestWithParam<MemorySizeCase> {};

TEST_P(VideoMemorySizeTest, ComesFromCraaBitsOneAndZero) {
  const auto &Case = GetParam();
  ControllerBench Bench(BoardWith([&](auto &C) {
    C.Display.VideoMemoryMiB = Case.MiB;
    C.Display.FrameBufferBarMiB = Case.MiB;
  }));
  Bench.OutCrtc(0x80, 0xA8);
  // Both register writes come before Init, so the driver meets a CRAA whose upper bits are already
  // in use. The size must come out the same whatever they hold; counting them in would spoil the
  // 0xFC and 0xA8 cases.
  Bench.OutCrtc(0xAA, Case.StoredBits);
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);

  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  ASSERT_EQ(GetMode(Bench, LocateGraphicsPpi(Bench), &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.FrameBufferSize, Case.FrameBufferSize);
  const auto Hobs = Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid);
  ASSERT_EQ(Hobs.size(), 1u);
  // The size field follows the 8-byte frame-buffer base, hence offset 8. The HOB and the PPI must
  // report the same size.
  EXPECT_EQ(Le(Hobs[0].Data + 8, 4), Case.FrameBufferSize);
}

// The bits found set vary along with the size: all six in the 8 MiB case, none at 16 and 32 MiB, a
// mixture at 64 MiB.
INSTANTIATE_TEST_SUITE_P(Sizes, VideoMemorySizeTest,
                         ::testing::Values(MemorySizeCase{8, 0xFC, 0x00800000}, MemorySizeCase{16, 0x00, 0x01000000},
                                           MemorySizeCase{32, 0x00, 0x02000000}, MemorySizeCase{64, 0xA8, 0x04000000}),
                         [](const auto &Info) { return std::to_string(Info.param.MiB) + "MiB"; });

// Fields are read at fixed byte offsets instead of through the structure types, so a change of
// packing or field order fails here even if producer and headers change together.
TEST(HandOffHobs, DescribeTheModeTheDeviceAndThePath) {
  ControllerBench Bench(BoardWith([](auto &C) {
    C.Display.SubsystemVendorId = 0x15D9;
    C.Display.SubsystemId = 0x0A2B;
  }));
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
  const uint64_t FrameBuffer = DecodedBar0(Bench.Display());

  const auto Info = Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid);
  ASSERT_EQ(Info.size(), 1u);
  // A GUID HOB starts with an 8-byte header and a 16-byte GUID, 24 in all. The data is 8 bytes of
  // base, 4 of size and the 36-byte mode information, 48 in all.
  EXPECT_EQ(Info[0].RequestedLength, 24 + 48);
  const uint8_t *I = Info[0].Data;
  EXPECT_EQ(Le(I + 0, 8), FrameBuffer);
  EXPECT_EQ(Le(I + 8, 4), 0x01000000u);
  EXPECT_EQ(Le(I + 12, 4), 0u);
  EXPECT_EQ(Le(I + 16, 4), 800u);
  EXPECT_EQ(Le(I + 20, 4), 600u);
  EXPECT_EQ(Le(I + 24, 4), 1u);
  for (int B = 28; B < 44; ++B) EXPECT_EQ(I[B], 0) << "byte " << B;
  EXPECT_EQ(Le(I + 44, 4), 800u);

  const auto Device = Bench.Foundation().GuidHobs(gEfiGraphicsDeviceInfoHobGuid);
  ASSERT_EQ(Device.size(), 1u);
  EXPECT_EQ(Device[0].RequestedLength, 24 + 10);
  // Four little-endian 16-bit ids, then the revision and the BAR index: vendor 0x1A03, device
  // 0x2000, the subsystem pair set above (0x15D9 is stored as D9 15), revision 0x52, BAR 0.
  const std::vector<uint8_t> Identity(Device[0].Data, Device[0].Data + 10);
  EXPECT_EQ(Identity, (std::vector<uint8_t>{0x03, 0x1A, 0x00, 0x20, 0xD9, 0x15, 0x2B, 0x0A, 0x52, 0x00}));

  const auto Record = Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid);
  ASSERT_EQ(Record.size(), 1u);
  EXPECT_EQ(Record[0].RequestedLength, 24 + 51);
  const uint8_t *R = Record[0].Data;
  const auto *Held = reinterpret_cast<const uint8_t *>(Bench.Record);
  EXPECT_EQ(std::memcmp(R, Held, 18), 0) << "bus, window and I/O fields as held";
  // From byte 18 on, the HOB is no plain copy of the record: the bytes up to 42 are zero except
  // byte 26, and two 32-bit ones follow, ending at byte 51.
  for (int B = 18; B < 26; ++B) EXPECT_EQ(R[B], 0) << "byte " << B;
  EXPECT_EQ(R[26], 1);
  for (int B = 27; B < 43; ++B) EXPECT_EQ(R[B], 0) << "byte " << B;
  EXPECT_EQ(Le(R + 43, 4), 1u);
  EXPECT_EQ(Le(R + 47, 4), 1u);
  // The record itself keeps its pointers.
  EXPECT_NE(+Bench.Record->ServicesLow, 0u);
  EXPECT_NE(+Bench.Record->PathLow, 0u);
}

TEST(FrameBuffer, IsWhereBarZeroWasPlacedEvenAboveTheWindowStart) {
  // A 64 MiB frame-buffer BAR in a window that starts on a 16 MiB boundary
  // only: BAR 0 lands above MmioBase.
  ControllerBench Bench(BoardWith([](auto &C) {
    C.Platform.Stacks[2].Mem32Base = 0xA1000000;
    C.Display.VideoMemoryMiB = 64;
    C.Display.FrameBufferBarMiB = 64;
  }));
  ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
  // The unary plus hands the macro a copy of the value. The macro takes its arguments by
  // reference, and a reference cannot bind to a field of a packed structure.
  ASSERT_EQ(+Bench.Record->MmioBase, 0xA1000000u);
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
  const uint64_t FrameBuffer = DecodedBar0(Bench.Display());
  // A BAR is aligned to its own size, and the first 64 MiB multiple above 0xA1000000 is
  // 0xA4000000. If the two addresses were equal, the checks below could not tell BAR 0 from
  // MmioBase.
  ASSERT_NE(FrameBuffer, +Bench.Record->MmioBase);

  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
  ASSERT_EQ(GetMode(Bench, LocateGraphicsPpi(Bench), &Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode.FrameBufferBase, FrameBuffer);
  EXPECT_EQ(Mode.FrameBufferBase, Bench.Display().AliasAddress()) << "where the video memory is mapped";
  EXPECT_EQ(Le(Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid).at(0).Data, 8), FrameBuffer);
}

// A BAR 0 that names no memory - an I/O BAR, or one not implemented, which
// reads 0 - leaves the frame buffer at MmioBase, where the window starts:
// never at address 0, where the Blt engine would write. The controller named
// is a function of that BAR 0 on root bus 0.
TEST(FrameBuffer, IsMmioBaseWhenBarZeroNamesNoMemory) {
  using Kind = Emu::PciBarConfig::Kind;
  for (const Kind Bar0 : {Kind::Io, Kind::None}) {
    SCOPED_TRACE(Bar0 == Kind::Io ? "I/O BAR" : "not implemented");
    Emu::PciType0Function Function({0x1234, 0x5678, 0x52, 0x030000}, {Emu::PciBarConfig{Bar0, 256}});
    ControllerBench Bench(QuietBoard());  // goes before the function it is given
    ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
    Bench.Board.Pci().Attach(0, 20, 0, Function);
    Function.ConfigWrite(0x10, 4, 0x0000E001);  // an I/O BAR's base; nothing where none is implemented
    // Sets the I/O and memory decode bits of the PCI command register.
    Function.ConfigWrite(0x04, 2, 0x0003);

    // PathLow carries the address in 32 bits, so the entry has to lie below 4 GiB. Static storage
    // also keeps it valid for whatever reads the path after the publishing call returns.
    static DISPLAY_PATH_ENTRY Path = {0, 20, 0};
    // Works on a copy, so the bench's own record keeps its real path. The copy still holds the
    // window and I/O values that Locate found, MmioBase among them.
    DISPLAY_DEVICE_RECORD Record = *Bench.Record;
    Record.PathLow = uint32_t(reinterpret_cast<uintptr_t>(&Path));
    Record.PathLength = 1;
    // Resolving and publishing are called directly, without Init, and publishing runs only on a
    // resolved mode. The DISPLAY_MODE is gone when the lambda returns, so the later GetMode call
    // has to do without it.
    const auto Status = Bench.Board.RunOnBsp([&] {
      DISPLAY_MODE Mode;
      const EFI_STATUS Resolved = ResolveDisplayMode(&Record, &Mode);
      return uint32_t(EFI_ERROR(Resolved) ? Resolved : PublishGraphicsPpi(&Record, &Mode, 0));
    });
    ASSERT_EQ(Status, EFI_SUCCESS);

    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Mode{};
    ASSERT_EQ(GetMode(Bench, LocateGraphicsPpi(Bench), &Mode), EFI_SUCCESS);
    EXPECT_EQ(Mode.FrameBufferBase, uint64_t(Record.MmioBase));
    EXPECT_NE(Mode.FrameBufferBase, 0u);
    EXPECT_EQ(Le(Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid).at(0).Data, 8), uint64_t(Record.MmioBase));
    // The dword at offset 0 holds the vendor id in its low half and the device id in its high
    // half, so 0x1234 and 0x5678 read as 0x56781234.
    EXPECT_EQ(Le(Bench.Foundation().GuidHobs(gEfiGraphicsDeviceInfoHobGuid).at(0).Data, 4), 0x56781234u)
        << "the function named answers";
  }
}

// Pool and Hob choose what fails; the remaining fields are what must be found afterwards.
struct ExhaustionCase {
  const char *Name;
  bool Pool, Hob;  // the first allocation of this kind fails
  bool PpiInstalled;
  size_t InfoHobs, DeviceHobs;
};
void PrintTo(const ExhaustionCase &C, std::ostream *Os) { *Os << C.Name; }

class ExhaustionTest : public ::testing::TestWithParam<ExhaustionCase> {};

TEST_P(ExhaustionTest, FailsWithOutOfResourcesAndStillRecordsTheDevice) {
  const auto &Case = GetParam();
  ControllerBench Bench(QuietBoard());
  Emu::AllocationFaultConfig Faults;
  Faults.FailNth = 1;
  Faults.Pool = Case.Pool;
  Faults.Hob = Case.Hob;
  Faults.Pages = false;
  // Faults are armed only after the bench is built, so the first allocation counted is one that
  // Init makes and not one from the board's own start.
  Bench.Foundation().SetAllocationFaults(Faults);

  EXPECT_EQ(Bench.Init(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Bench.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid), Case.PpiInstalled);
  EXPECT_EQ(Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid).size(), Case.InfoHobs);
  EXPECT_EQ(Bench.Foundation().GuidHobs(gEfiGraphicsDeviceInfoHobGuid).size(), Case.DeviceHobs);
  // The record HOB appears even where the first HOB allocation failed, so it is made later, and
  // the failure of the graphics information does not stop it.
  EXPECT_EQ(Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid).size(), 1u);
  // Bit 5 of sequencer register 1 blanks the screen on VGA hardware; clear means the picture is
  // shown.
  EXPECT_EQ(Bench.Display().Reg(RegFile::Seq, 0x01) & 0x20, 0x00) << "the mode stays set and visible";
}

// Without the private block there is neither PPI nor graphics HOB. When only the information HOB
// fails, the PPI is already installed and stays, but the device HOB is not made either.
INSTANTIATE_TEST_SUITE_P(Exhaustion, ExhaustionTest,
                         ::testing::Values(ExhaustionCase{"PrivateBlock", true, false, false, 0, 0},
                                           ExhaustionCase{"GraphicsInfoHob", false, true, true, 0, 0}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace ControllerTest
