// Image check fixture: a module the check accepts, also in place: constant
// tables, a function pointer and 64-bit arithmetic, nothing written.
typedef unsigned int UINT32;
typedef unsigned long long UINT64;

namespace {
constexpr UINT32 mTable[] = {3, 5, 7, 11};

UINT32 Pick(UINT32 Index) { return mTable[Index & 3]; }
UINT32 (*const mPick)(UINT32) = Pick;
}

extern "C" UINT64 Divide(UINT64 Dividend, UINT64 Divisor);
extern "C" UINT64 Divide(UINT64 Dividend, UINT64 Divisor) { return Dividend / Divisor; }

extern "C" UINT32 _ModuleEntryPoint(void *FileHandle, void *PeiServices) {
  return mPick((UINT32)(UINT64)(unsigned long)FileHandle) + (UINT32)Divide((UINT64)(unsigned long)PeiServices << 33, 7);
}
