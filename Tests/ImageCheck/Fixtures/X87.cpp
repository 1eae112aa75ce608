// Image check fixture: code the entry reaches executes an x87 instruction
// (it would overwrite MM7).
typedef unsigned int UINT32;

extern "C" void ResetFpu(void);
extern "C" void ResetFpu(void) { __asm__ __volatile__("fninit"); }

extern "C" UINT32 _ModuleEntryPoint(void *, void *) {
  ResetFpu();
  return 0;
}
