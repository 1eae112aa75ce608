// Another module's Graphics PPI, as outside input, into EarlyVideo's
// start-up (Blt engine and console) and then drawing on what it set up. The
// input chooses the PPI's answers (Init and GetMode statuses) and the mode:
// MaxMode, sizes, pitch, pixel format, masks and frame-buffer size, each
// consistent or not; then text, clears, attributes and fills.
//
// Checked: start-up gives the first failure of Init or GetMode as it came,
// EFI_UNSUPPORTED for a mode that cannot be drawn (Blt-only or an unknown
// format, a pitch below the width, rows that do not fit in the frame
// buffer, a shadow beyond 32 bits) or that has no text cell, and success
// otherwise (AllocatePages' status for an empty shadow); nothing is ever written outside the frame buffer's visible
// pixels (the frame buffer is a heap block of exactly FrameBufferSize
// bytes, its bytes past each row's width and past the last row keep their
// pattern); after drawing, the frame buffer shows what the shadow holds and
// the console stays in its grid.
#include "EarlyVideoFuzzBench.h"

#include <HostMachine.h>

namespace {

constexpr size_t kMaxFrameBuffer = 4u << 20;
constexpr uint8_t kPattern = 0x5A;

// What the Graphics PPI of "another module" answers.
struct ForeignMode {
  EFI_STATUS InitStatus = EFI_SUCCESS;
  EFI_STATUS GetModeStatus = EFI_SUCCESS;
  uint32_t MaxMode = 1;
  uint32_t Mode = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  uint32_t FrameBufferSize = 0;
  std::vector<uint8_t> FrameBuffer;
};

ForeignMode gMode;

EFI_STATUS EFIAPI ForeignInit(VOID *) { return gMode.InitStatus; }

EFI_STATUS EFIAPI ForeignGetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) {
  const uint64_t Mm7 = HostMachineEnter();
  if (gMode.GetModeStatus == EFI_SUCCESS) {
    Mode->MaxMode = gMode.MaxMode;
    Mode->Mode = gMode.Mode;
    if (Mode->Info != nullptr) *Mode->Info = gMode.Info;
    Mode->SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
    Mode->FrameBufferBase = uint32_t(uintptr_t(gMode.FrameBuffer.data()));
    Mode->FrameBufferSize = gMode.FrameBufferSize;
  }
  HostMachineLeave(Mm7, "fuzz GraphicsPpiGetMode");
  return gMode.GetModeStatus;
}

EFI_PEI_GRAPHICS_PPI gForeignPpi = {ForeignInit, ForeignGetMode};
EFI_PEI_PPI_DESCRIPTOR gForeignDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &gEfiPeiGraphicsPpiGuid, &gForeignPpi};

// One board with the foreign PPI installed, rebuilt when memory runs low.
class ModeBench {
public:
  Emu::Board &Prepare() {
    if (!mBoard || Fuzz::FreeMemory(mBoard->Foundation()) < 3 * kMaxFrameBuffer) {
      mBoard.reset();
      Emu::BoardConfig Config = Fuzz::QuietBoard();
      Config.Memory.PermanentRamSize = 0x08000000;
      mBoard = std::make_unique<Emu::Board>(Config);
      mBoard->DiscoverMemory();
      Fuzz::MustReturn(*mBoard, [&] { return mBoard->Foundation().InstallPpi(&gForeignDescriptor); });
    }
    return *mBoard;
  }

private:
  std::unique_ptr<Emu::Board> mBoard;
};

EFI_STATUS PickStatus(Fuzz::Input &In) {
  const uint8_t Pick = In.U8();
  if (Pick < 0xF0) return EFI_SUCCESS;
  return Pick & 1 ? EFI_DEVICE_ERROR : EFI_NOT_READY;
}

uint32_t PickMask(Fuzz::Input &In) {
  static constexpr uint32_t kMasks[] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, 0x0000F800, 0x000007E0,
                                        0x0000001F, 0,          0xFFFFFFFF, 0x00000001, 0x80000000, 0x00F0F0F0};
  const uint8_t Pick = In.U8();
  return Pick < 0xC0 ? kMasks[Pick % std::size(kMasks)] : In.U32();
}

// A size: small, a little past a limit, or anything.
uint32_t PickSize(Fuzz::Input &In) {
  const uint8_t Pick = In.U8();
  switch (Pick >> 6) {
    case 0: return Pick & 0x3F;
    case 1: return 8 + In.U8();
    case 2: return In.U16() % 2048;
    default: return In.U32();
  }
}

void ReadMode(Fuzz::Input &In) {
  gMode.InitStatus = PickStatus(In);
  gMode.GetModeStatus = PickStatus(In);
  const uint8_t Shape = In.U8();
  gMode.MaxMode = (Shape & 0x03) == 0 ? In.U32() : 1;
  gMode.Mode = (Shape & 0x0C) == 0 ? In.U32() : 0;
  auto &Info = gMode.Info;
  Info = {};
  Info.Version = In.U8();
  Info.HorizontalResolution = PickSize(In);
  Info.VerticalResolution = PickSize(In);
  const uint8_t Pick = In.U8();
  const uint32_t Format = Pick < 0xF0 ? Pick % 4 : In.U32();
  std::memcpy(&Info.PixelFormat, &Format, sizeof(Format));
  Info.PixelInformation = {PickMask(In), PickMask(In), PickMask(In), PickMask(In)};
  // The pitch and the frame buffer: consistent with the width, or not.
  const uint8_t Pitch = In.U8();
  Info.PixelsPerScanLine = (Pitch & 0x80) ? PickSize(In) : Info.HorizontalResolution + (Pitch & 0x0F);
  const uint64_t Rows = uint64_t(Info.PixelsPerScanLine) * Info.VerticalResolution * 4;
  const uint8_t Size = In.U8();
  uint64_t Bytes = (Size & 0x80) ? In.U32() : (Size & 0x40) ? Rows - (Size & 0x3F) : Rows + (Size & 0x3F) * 4;
  gMode.FrameBufferSize = uint32_t(Bytes % (kMaxFrameBuffer + 1));
  gMode.FrameBuffer.assign(gMode.FrameBufferSize, kPattern);
}

// The format as a number: another module may store any 32-bit value.
uint32_t FormatOf(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  uint32_t Format;
  std::memcpy(&Format, &Info.PixelFormat, sizeof(Format));
  return Format;
}

// Start-up's documented answer to the mode.
EFI_STATUS ExpectedStartUp() {
  if (gMode.InitStatus != EFI_SUCCESS) return gMode.InitStatus;
  if (gMode.GetModeStatus != EFI_SUCCESS) return gMode.GetModeStatus;
  const auto &Info = gMode.Info;
  const uint64_t Shadow = uint64_t(Info.PixelsPerScanLine) * Info.VerticalResolution * 4;
  if (FormatOf(Info) >= uint32_t(PixelBltOnly) || Info.PixelsPerScanLine < Info.HorizontalResolution ||
      Shadow > 0xFFFFFFFFull || Shadow > gMode.FrameBufferSize) {
    return EFI_UNSUPPORTED;
  }
  // An empty shadow is zero pages, which the Foundation does not allocate.
  if (Shadow == 0) return EFI_OUT_OF_RESOURCES;
  if (Info.HorizontalResolution < EFI_GLYPH_WIDTH || Info.VerticalResolution < EFI_GLYPH_HEIGHT) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

bool Untouched(const uint8_t *Bytes, size_t Count) {
  static const std::vector<uint8_t> kPatternBytes(kMaxFrameBuffer, kPattern);
  return Count == 0 || std::memcmp(Bytes, kPatternBytes.data(), Count) == 0;
}

// No byte outside the visible pixels changed: the rest of each row up to the
// pitch, and everything after the last row; nothing at all when start-up
// refused the mode.
bool OnlyVisiblePixelsWritten(bool Drawable) {
  const uint8_t *Fb = gMode.FrameBuffer.data();
  const size_t Size = gMode.FrameBuffer.size();
  if (!Drawable) return Untouched(Fb, Size);
  const auto &Info = gMode.Info;
  const size_t Pitch = size_t(Info.PixelsPerScanLine) * 4, Width = size_t(Info.HorizontalResolution) * 4;
  for (size_t Row = 0; Row < Info.VerticalResolution; ++Row) {
    if (!Untouched(Fb + Row * Pitch + Width, Pitch - Width)) return false;
  }
  const size_t Rows = Pitch * Info.VerticalResolution;
  return Untouched(Fb + Rows, Size - Rows);
}

bool ShadowShownOnScreen() {
  const auto &Info = gMode.Info;
  const uint8_t *Shadow = reinterpret_cast<const uint8_t *>(uintptr_t(mShadowBuffer));
  const size_t Pitch = size_t(Info.PixelsPerScanLine) * 4, Width = size_t(Info.HorizontalResolution) * 4;
  for (uint32_t Row = 0; Row < Info.VerticalResolution; ++Row) {
    if (std::memcmp(Shadow + Row * Pitch, gMode.FrameBuffer.data() + Row * Pitch, Width) != 0) return false;
  }
  return true;
}

std::vector<CHAR16> Text(Fuzz::Input &In) {
  std::vector<CHAR16> S;
  const unsigned Length = In.U8() % 40;
  for (unsigned I = 0; I < Length; ++I) {
    const uint8_t Pick = In.U8();
    S.push_back(Pick < 0xD0 ? CHAR16(0x20 + Pick % 0x5F) : Pick < 0xE0 ? CHAR16(0x0A) : Pick < 0xF0 ? CHAR16(0x0D) : CHAR16(0x08));
  }
  S.push_back(0);
  return S;
}

void Draw(Fuzz::Input &In, Emu::Board &Board) {
  EARLY_TEXT_OUT_PPI *Console = mConsole;
  auto Run = [&](const std::function<EFI_STATUS()> &Code) { return Fuzz::MustReturn(Board, Code); };
  for (unsigned Step = 0; Step < 16 && !In.Empty(); ++Step) {
    switch (In.U8() % 4) {
      case 0: {
        auto S = Text(In);
        FUZZ_EXPECT(Run([&] { return Console->OutputString(Console, S.data()); }) == EFI_SUCCESS);
        break;
      }
      case 1:
        FUZZ_EXPECT(Run([&] { return Console->ClearScreen(Console); }) == EFI_SUCCESS);
        break;
      case 2: {
        const UINTN Attribute = In.U8();
        FUZZ_EXPECT(Run([&] { return Console->SetAttribute(Console, Attribute); }) == EFI_SUCCESS);
        break;
      }
      default: {
        // A fill that ends at or just past an edge of the screen.
        const auto &Info = gMode.Info;
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {In.U8(), In.U8(), In.U8(), In.U8()};
        const UINTN X = In.U16() % (Info.HorizontalResolution + 2), Y = In.U16() % (Info.VerticalResolution + 2);
        const UINTN W = 1 + In.U8(), H = 1 + In.U8();
        const bool Inside = X + W <= Info.HorizontalResolution && Y + H <= Info.VerticalResolution;
        FUZZ_EXPECT(Run([&] { return mEarlyGop->Blt(mEarlyGop, &Colour, EfiBltVideoFill, 0, 0, X, Y, W, H, 0); }) ==
                    (Inside ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
        break;
      }
    }
    Fuzz::ExpectConsoleConsistent();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static ModeBench Bench;
  Fuzz::Input In(Data, Size);
  Emu::Board &Board = Bench.Prepare();
  ReadMode(In);
  EvTest::ResetEarlyVideoGlobals();

  const EFI_STATUS Want = ExpectedStartUp();
  const EFI_STATUS Status =
      Fuzz::MustReturn(Board, [&] { return GraphicsStartUp(Board.Foundation().Services(), nullptr, nullptr); });
  if (Status != Want) {
    const auto &I = gMode.Info;
    std::fprintf(stderr, "start-up %#x, expected %#x: init %#x get %#x max %u %ux%u pitch %u format %u fb %u\n", Status,
                 Want, gMode.InitStatus, gMode.GetModeStatus, gMode.MaxMode, I.HorizontalResolution,
                 I.VerticalResolution, I.PixelsPerScanLine, FormatOf(I), gMode.FrameBufferSize);
  }
  FUZZ_EXPECT(Status == Want);
  if (Status == EFI_SUCCESS) {
    Fuzz::ExpectConsoleConsistent();
    Draw(In, Board);
    FUZZ_EXPECT(ShadowShownOnScreen());
  }
  FUZZ_EXPECT(OnlyVisiblePixelsWritten(Status == EFI_SUCCESS));
  return 0;
}
