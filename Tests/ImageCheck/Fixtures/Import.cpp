// Image check fixture: a call into another image, which needs an import
// directory (no PEI loader resolves one).
typedef unsigned int UINT32;

extern "C" __declspec(dllimport) UINT32 HostService(void);

extern "C" UINT32 _ModuleEntryPoint(void *, void *) { return HostService(); }
