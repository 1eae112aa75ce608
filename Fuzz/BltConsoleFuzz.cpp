// Blt calls with arguments and rectangles from the input, mixed in any order
// with the console's operations, on small screens of the three drawable
// pixel formats. Every Blt gives the status its checks document (computed
// here without wrap-around), reads and writes no byte of the caller's buffer
// outside the rectangle's rows at the given Delta (buffer-side coordinates
// up to the top of UINTN, Deltas below Width x 4, not a multiple of 4 or
// near 2^32, offsets whose products wrap), and returns screen pixels with
// Reserved 0; the console refuses what it documents refusing and stays in
// its grid; at the end the frame buffer agrees with the shadow.
#include "EarlyVideoFuzzBench.h"

#include <algorithm>
#include <memory>

#include <sanitizer/asan_interface.h>

namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

// A coordinate or size: mostly small, sometimes at the edges of UINTN.
UINTN Extent(Fuzz::Input &In) {
  const uint8_t Pick = In.U8();
  switch (Pick >> 6) {
    case 0:
    case 1: return Pick & 0x7F;
    case 2: return In.U16();
    default: return UINTN(0) - 1 - (Pick & 0x3F);
  }
}

bool FitsIn(UINTN Start, UINTN Length, UINTN Limit) { return Start <= Limit && Length <= Limit - Start; }

// The operation is an enumeration: a value of 4 or more is refused, a
// negative one passes the checks and is not carried out.
EFI_STATUS ExpectedBltStatus(uint32_t Operation, UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H, bool NullBuffer,
                             UINTN Width, UINTN Height) {
  const int32_t Op = int32_t(Operation);
  if (Op >= int32_t(EfiGraphicsOutputBltOperationMax) || W == 0 || H == 0) return EFI_INVALID_PARAMETER;
  if (NullBuffer && Op != EfiBltVideoToVideo) return EFI_INVALID_PARAMETER;
  const bool Source = Op == EfiBltVideoToBltBuffer || Op == EfiBltVideoToVideo;
  const bool Destination = Op != EfiBltVideoToBltBuffer;
  if (Source && !(FitsIn(Sy, H, Height) && FitsIn(Sx, W, Width))) return EFI_INVALID_PARAMETER;
  if (Destination && !(FitsIn(Dy, H, Height) && FitsIn(Dx, W, Width))) return EFI_INVALID_PARAMETER;
  return Op < 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Delta as callers pass it: 0 (Width x 4), Width x 4 and more in steps of
// 4, below Width x 4 or not a multiple of 4 (rows that overlap or sit
// unaligned), or near 2^32, where the row offsets wrap and run backwards.
UINTN PickDelta(uint8_t Pick, UINTN Width) {
  const UINTN Row = Width < 0x1000 ? Width * 4 : 0;
  switch (Pick >> 6) {
    case 0: return 0;
    case 1: return Row + (Pick & 0x3F) * 4;
    case 2: return Row == 0 ? 1 : 1 + (Pick & 0x3F) % Row;
    default: return UINTN(0) - Row - (Pick & 0x3F);
  }
}

// A buffer-side coordinate: small, or anywhere up to the top of UINTN.
UINTN BufferCoordinate(Fuzz::Input &In) {
  const uint8_t Pick = In.U8();
  return (Pick & 0x80) ? UINTN(0) - 1 - In.U16() * UINTN(Pick & 0x7F) : Pick % 16;
}

// The caller's buffer of a BufferToVideo or VideoToBltBuffer: exactly the
// rectangle's rows at Delta, wherever the 32-bit offsets y x Delta + x x 4
// put them (they wrap as the caller's pointer arithmetic does); the bytes
// between rows are poisoned, so an access outside the rows is caught.
class CallerBuffer {
public:
  CallerBuffer(UINTN Bx, UINTN By, UINTN Width, UINTN Height, UINTN Pitch, uint8_t Seed) : mRowBytes(Width * 4) {
    int64_t Low = 0, High = 0;
    for (UINTN Row = 0; Row < Height; ++Row) {
      const int64_t Offset = int32_t(uint32_t(Row * Pitch));
      mRows.push_back(Offset);
      Low = std::min(Low, Offset);
      High = std::max(High, Offset);
    }
    mBytes = size_t(High - Low) + mRowBytes;
    if (mBytes > kMaxBytes) return;
    mStorage.reset(new uint8_t[mBytes]);
    for (size_t I = 0; I < mBytes; ++I) mStorage[I] = uint8_t(Seed + 37 * I);
    for (auto &Offset : mRows) Offset -= Low;
    ASAN_POISON_MEMORY_REGION(mStorage.get(), mBytes);
    for (const int64_t Offset : mRows) ASAN_UNPOISON_MEMORY_REGION(mStorage.get() + Offset, mRowBytes);
    // What the caller passes: where row 0 lies, less the rectangle's offset.
    const uint32_t FirstRow = uint32_t(uintptr_t(mStorage.get()) + mRows[0]);
    mPassed = uintptr_t(uint32_t(FirstRow - uint32_t(By * Pitch + Bx * 4)));
  }
  ~CallerBuffer() {
    if (mStorage) ASAN_UNPOISON_MEMORY_REGION(mStorage.get(), mBytes);
  }
  bool Usable() const { return mStorage != nullptr; }
  // Whether no two rows share a byte (a Delta below Width x 4 makes them
  // overlap, and a row written later then changes an earlier one).
  bool RowsApart() const {
    std::vector<int64_t> Sorted = mRows;
    std::sort(Sorted.begin(), Sorted.end());
    for (size_t I = 1; I < Sorted.size(); ++I) {
      if (Sorted[I] - Sorted[I - 1] < int64_t(mRowBytes)) return false;
    }
    return true;
  }
  Pixel *Passed() const { return reinterpret_cast<Pixel *>(mPassed); }
  const Pixel *Row(UINTN Row) const { return reinterpret_cast<const Pixel *>(mStorage.get() + mRows[Row]); }

private:
  static constexpr size_t kMaxBytes = 1u << 20;
  size_t mRowBytes;
  std::vector<int64_t> mRows;
  size_t mBytes = 0;
  std::unique_ptr<uint8_t[]> mStorage;
  uintptr_t mPassed = 0;
};

void Blt(Fuzz::Input &In, Emu::Board &Board, const Fuzz::Screen &Screen) {
  const uint8_t OpPick = In.U8();
  const uint32_t Operation = OpPick < 0xF0 ? OpPick % 4 : In.U32();
  UINTN Sx = Extent(In), Sy = Extent(In), Dx = Extent(In), Dy = Extent(In), W = Extent(In), H = Extent(In);
  const uint8_t BufferPick = In.U8();
  const bool NullBuffer = BufferPick == 0xFF;
  const EFI_STATUS Want = ExpectedBltStatus(Operation, Sx, Sy, Dx, Dy, W, H, NullBuffer, Screen.Width, Screen.Height);

  // The buffer side of BufferToVideo (source) and VideoToBltBuffer
  // (destination) is the caller's: its coordinates are not checked.
  const bool BufferSide = Operation == EfiBltBufferToVideo || Operation == EfiBltVideoToBltBuffer;
  UINTN &Bx = Operation == EfiBltBufferToVideo ? Sx : Dx;
  UINTN &By = Operation == EfiBltBufferToVideo ? Sy : Dy;
  if (BufferSide) {
    Bx = BufferCoordinate(In);
    By = BufferCoordinate(In);
  }
  UINTN Delta = PickDelta(In.U8(), W);
  std::unique_ptr<CallerBuffer> Rows;
  if (Want == EFI_SUCCESS && BufferSide) {
    Rows = std::make_unique<CallerBuffer>(Bx, By, W, H, Delta == 0 ? W * 4 : Delta, In.U8());
    if (!Rows->Usable()) {
      Delta = 0;
      Rows = std::make_unique<CallerBuffer>(Bx, By, W, H, W * 4, In.U8());
    }
  }
  // Otherwise one pixel: the colour of a fill, or a buffer the call refuses.
  Pixel One = {In.U8(), In.U8(), In.U8(), In.U8()};
  Pixel *Buffer = NullBuffer ? nullptr : Rows ? Rows->Passed() : &One;

  const EFI_STATUS Status = Fuzz::MustReturn(Board, [&] {
    return mEarlyGop->Blt(mEarlyGop, Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION(Operation), Sx, Sy, Dx, Dy, W, H, Delta);
  });
  FUZZ_EXPECT(Status == Want);
  if (Status == EFI_SUCCESS && Operation == EfiBltVideoToBltBuffer) {
    // Rows are written first to last: the last one is whole in any case.
    for (UINTN Y = Rows->RowsApart() ? 0 : H - 1; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X) FUZZ_EXPECT(Rows->Row(Y)[X].Reserved == 0);
  }
}

std::vector<CHAR16> Text(Fuzz::Input &In) {
  std::vector<CHAR16> S;
  const unsigned Length = In.U8() % 24;
  for (unsigned I = 0; I < Length; ++I) {
    const uint8_t Pick = In.U8();
    // Mostly printable ASCII and the three control characters.
    S.push_back(Pick < 0xC0 ? CHAR16(0x20 + Pick % 0x5F) : Pick < 0xD0 ? CHAR16(0x0A) : Pick < 0xD8 ? CHAR16(0x0D) : Pick < 0xE0 ? CHAR16(0x08) : In.U16());
    if (S.back() == 0) S.back() = 0x20;
  }
  S.push_back(0);
  return S;
}

void ConsoleOperation(uint8_t Which, Fuzz::Input &In, Emu::Board &Board) {
  EARLY_TEXT_OUT_PPI *Console = mConsole;
  SIMPLE_TEXT_OUTPUT_MODE *Mode = Console->Mode;
  auto Run = [&](const std::function<EFI_STATUS()> &Code) { return Fuzz::MustReturn(Board, Code); };
  switch (Which) {
    case 0: {
      auto S = Text(In);
      const bool Visible = Mode->CursorVisible;
      const EFI_STATUS Status = Run([&] { return Console->OutputString(Console, S.data()); });
      FUZZ_EXPECT(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND);
      FUZZ_EXPECT(Mode->CursorVisible == Visible);
      break;
    }
    case 1: {
      auto S = Text(In);
      const EFI_STATUS Status = Run([&] { return Console->TestString(Console, S.data()); });
      FUZZ_EXPECT(Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED);
      break;
    }
    case 2: {
      const uint8_t Pick = In.U8();
      const UINTN Attribute = (Pick & 0x80) ? In.U16() : Pick;
      const INT32 Before = Mode->Attribute;
      const EFI_STATUS Status = Run([&] { return Console->SetAttribute(Console, Attribute); });
      FUZZ_EXPECT(Status == (Attribute > 0xFF ? EFI_UNSUPPORTED : EFI_SUCCESS));
      FUZZ_EXPECT(Mode->Attribute == (Attribute > 0xFF ? Before : INT32(Attribute)));
      break;
    }
    case 3: {
      const UINTN Column = Extent(In), Row = Extent(In);
      const bool Inside = Column < Console->Columns && Row < Console->Rows;
      const INT32 C = Mode->CursorColumn, R = Mode->CursorRow;
      const EFI_STATUS Status = Run([&] { return Console->SetCursorPosition(Console, Column, Row); });
      FUZZ_EXPECT(Status == (Inside ? EFI_SUCCESS : EFI_UNSUPPORTED));
      FUZZ_EXPECT(Mode->CursorColumn == (Inside ? INT32(Column) : C) && Mode->CursorRow == (Inside ? INT32(Row) : R));
      break;
    }
    case 4: {
      const BOOLEAN Visible = In.Bit();
      FUZZ_EXPECT(Run([&] { return Console->EnableCursor(Console, Visible); }) == EFI_SUCCESS);
      FUZZ_EXPECT(Mode->CursorVisible == Visible);
      break;
    }
    case 5:
      FUZZ_EXPECT(Run([&] { return Console->ClearScreen(Console); }) == EFI_SUCCESS);
      FUZZ_EXPECT(Mode->CursorColumn == 0 && Mode->CursorRow == 0);
      break;
    case 6:
      FUZZ_EXPECT(Run([&] { return Console->Reset(Console, In.Bit()); }) == EFI_SUCCESS);
      FUZZ_EXPECT(Mode->Attribute == 0x0F && Mode->CursorColumn == 0 && Mode->CursorRow == 0 && !Mode->CursorVisible);
      break;
    case 7: {
      const UINTN Number = In.U8() % 3;
      UINTN Columns = 0, Rows = 0;
      const EFI_STATUS Status = Run([&] { return Console->QueryMode(Console, Number, &Columns, &Rows); });
      const bool Known = Number < UINTN(Mode->MaxMode);
      FUZZ_EXPECT(Status == (Known ? EFI_SUCCESS : EFI_UNSUPPORTED));
      if (Known) FUZZ_EXPECT(Columns == Console->Columns && Rows == Console->Rows);
      break;
    }
    case 8: {
      const UINTN Number = In.U8() % 3;
      const EFI_STATUS Status = Run([&] { return Console->SetMode(Console, Number); });
      FUZZ_EXPECT(Status == (Number < UINTN(Mode->MaxMode) ? EFI_SUCCESS : EFI_UNSUPPORTED));
      break;
    }
    default: {
      // The drawing PPI's own mode operations.
      const UINT32 Number = In.U8() % 3;
      UINTN SizeOfInfo = 0;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
      const bool Known = Number < mEarlyGop->Mode->MaxMode;
      FUZZ_EXPECT(Run([&] { return mEarlyGop->QueryMode(mEarlyGop, Number, &SizeOfInfo, &Info); }) ==
                  (Known ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
      if (Known) FUZZ_EXPECT(SizeOfInfo == 36 && Info != nullptr && std::memcmp(Info, mEarlyGop->Mode->Info, 36) == 0);
      FUZZ_EXPECT(Run([&] { return mEarlyGop->SetMode(mEarlyGop, Number); }) == (Known ? EFI_SUCCESS : EFI_INVALID_PARAMETER));
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::ScreenBench Bench;
  Fuzz::Input In(Data, Size);
  const Fuzz::Screen Screen = Fuzz::PickScreen(In.U8());
  Emu::Board &Board = Bench.Prepare(Screen);
  FUZZ_EXPECT(Bench.StartUp() == EFI_SUCCESS);

  for (unsigned Step = 0; Step < 64 && !In.Empty(); ++Step) {
    const uint8_t Which = In.U8();
    if (Which < 0x60) {
      Blt(In, Board, Screen);
    } else {
      ConsoleOperation(uint8_t((Which - 0x60) % 10), In, Board);
    }
    Fuzz::ExpectConsoleConsistent();
  }
  FUZZ_EXPECT(Bench.ShadowMatchesFrameBuffer());
  return 0;
}
