// Image check fixture: a global with a dynamic initializer, which the
// compiler turns into a static constructor (.CRT$XCU) that nothing runs.
typedef unsigned int UINT32;

extern "C" UINT32 ReadCounter(void);
extern "C" UINT32 ReadCounter(void) { return *(volatile UINT32 *)0x1000; }

const UINT32 mStart = ReadCounter();

extern "C" UINT32 _ModuleEntryPoint(void *, void *) { return mStart; }
