// Image check fixture: a module that counts its calls in a global, data it
// writes (refused for a module that runs in place from flash).
typedef unsigned int UINT32;

UINT32 mCalls;

extern "C" UINT32 _ModuleEntryPoint(void *, void *) { return ++mCalls; }
