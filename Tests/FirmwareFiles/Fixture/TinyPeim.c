/* A tiny PEIM image for the firmware-file tests: a table of absolute
   addresses (HIGHLOW relocations) in initialised data, read by the entry. */
typedef unsigned int UINT32;

static UINT32 mCounter = 5;
static const char mName[] = "TinyPeim";
UINT32 *mTable[3] = {&mCounter, (UINT32 *)mName, 0};

__declspec(noinline) UINT32 ReadFirst(UINT32 **Table) { return *Table[0]; }

UINT32 __cdecl _ModuleEntryPoint(void *FileHandle, void *PeiServices) {
  (void)PeiServices;
  mTable[2] = (UINT32 *)FileHandle;
  return ReadFirst(mTable) - 5;
}
