/* Host backend of CpuLib and IoLib: the emulated machine carries out the
   instruction. */
#include <Library/CpuLib.h>
#include <Library/IoLib.h>

#include <HostMachine.h>

// Carries processor instructions and port and memory accesses of firmware images to the emulated
// machine, one Host* call for each. The wrappers keep no state: they narrow addresses and results
// to the types of the entry points and pass the access width in bytes. The write functions return
// the caller's value, not one read back from the device.
VOID
AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL)
{
  uint32_t  Registers[4];

  // The sub-leaf is fixed at 0, so a leaf that is indexed through ECX yields just its first
  // sub-leaf.
  HostCpuid (Index, 0, Registers);
  if (Eax != NULL) { *Eax = Registers[0]; }
  if (Ebx != NULL) { *Ebx = Registers[1]; }
  if (Ecx != NULL) { *Ecx = Registers[2]; }
  if (Edx != NULL) { *Edx = Registers[3]; }
}

UINT64 AsmReadMsr64 (IN UINT32 Index) { return HostReadMsr (Index); }
UINT64 AsmReadTsc (VOID) { return HostReadTsc (); }
VOID CpuPause (VOID) { HostPause (); }

VOID
AsmReadIdtr (OUT IA32_DESCRIPTOR *Idtr)
{
  uint32_t  Base;
  uint16_t  Limit;

  HostReadIdtr (&Base, &Limit);
  Idtr->Base  = Base;
  Idtr->Limit = Limit;
}

// Under the host engine the firmware runs in this process, whose operating
// system has enabled SSE on every core that has it.
UINTN AsmReadCr4 (VOID) { return CR4_OSFXSR | CR4_OSXMMEXCPT; }

VOID
CpuDeadLoop (VOID)
{
  for ( ; ; ) {
    // Going through HostPause hands control to the emulator on each turn of the loop.
    CpuPause ();
  }
}

// Ports are cut to 16 bits: 0x10CF8 would reach port 0x0CF8.
UINT8 IoRead8 (IN UINTN Port) { return (UINT8)HostIoRead ((uint16_t)Port, 1); }
UINT16 IoRead16 (IN UINTN Port) { return (UINT16)HostIoRead ((uint16_t)Port, 2); }
UINT32 IoRead32 (IN UINTN Port) { return HostIoRead ((uint16_t)Port, 4); }
UINT8 IoWrite8 (IN UINTN Port, IN UINT8 Value) { HostIoWrite ((uint16_t)Port, 1, Value); return Value; }
UINT16 IoWrite16 (IN UINTN Port, IN UINT16 Value) { HostIoWrite ((uint16_t)Port, 2, Value); return Value; }
UINT32 IoWrite32 (IN UINTN Port, IN UINT32 Value) { HostIoWrite ((uint16_t)Port, 4, Value); return Value; }

UINT8 MmioRead8 (IN UINTN Address) { return (UINT8)HostMmioRead (Address, 1); }
UINT16 MmioRead16 (IN UINTN Address) { return (UINT16)HostMmioRead (Address, 2); }
UINT32 MmioRead32 (IN UINTN Address) { return HostMmioRead (Address, 4); }
UINT8 MmioWrite8 (IN UINTN Address, IN UINT8 Value) { HostMmioWrite (Address, 1, Value); return Value; }
UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value) { HostMmioWrite (Address, 2, Value); return Value; }
UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value) { HostMmioWrite (Address, 4, Value); return Value; }
