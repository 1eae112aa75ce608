/* A PEIM of the kind an engineer brings to the board: built as the modules
   are (clang's MSVC-ABI target, lld-link, freestanding), once per MISCHIEF.
   MISCHIEF 0 is sound: it finds a PPI and leaves a GUID HOB. Builds 1 to 6
   hand a service something it cannot use, or rewrite the Foundation's
   hand-off HOB, which the board must name, not crash on; 7 executes UD2,
   where a debugger must stop. */
typedef unsigned int UINT32;
typedef unsigned short UINT16;
typedef unsigned char UINT8;
typedef UINT32 EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2, Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct {
  UINT32 Flags;
  const EFI_GUID *Guid;
  void *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef const EFI_PEI_SERVICES *const *PS;

struct EFI_PEI_SERVICES {
  UINT8 Hdr[24];
  EFI_STATUS (*InstallPpi)(PS, const EFI_PEI_PPI_DESCRIPTOR *);
  void *ReInstallPpi;
  EFI_STATUS (*LocatePpi)(PS, const EFI_GUID *, UINT32, EFI_PEI_PPI_DESCRIPTOR **, void **);
  void *NotifyPpi, *GetBootMode, *SetBootMode;
  EFI_STATUS (*GetHobList)(PS, void **);
  EFI_STATUS (*CreateHob)(PS, UINT16, UINT16, void **);
  void *FfsFindNextVolume, *FfsFindNextFile, *FfsFindSectionData, *InstallPeiMemory, *AllocatePages;
  EFI_STATUS (*AllocatePool)(PS, UINT32, void **);
};

typedef struct {
  void *GetNumberOfProcessors, *GetProcessorInfo, *StartupAllAPs, *StartupThisAP, *SwitchBSP, *EnableDisableAP;
  EFI_STATUS (*WhoAmI)(PS, void *This, UINT32 *ProcessorNumber);
} MP_SERVICES;

static const EFI_GUID mMpServicesGuid = {0xEE16160A, 0xE8BE, 0x47A6, {0x82, 0x0A, 0xC6, 0x90, 0x0D, 0xB0, 0x25, 0x0A}};
static const EFI_GUID mMischiefHobGuid = {0x5E1F0B5A, 0x6D0C, 0x4C29, {0x9B, 0x51, 0x0F, 0x3A, 0x77, 0x2E, 0x41, 0xC8}};

#define BAD(Address) ((void *)(Address))

EFI_STATUS _ModuleEntryPoint(void *FileHandle, PS PeiServices) {
  const EFI_PEI_SERVICES *S = *PeiServices;
  void *Out = 0;
  (void)FileHandle;
#if MISCHIEF == 0
  UINT8 *Hob;
  if (S->LocatePpi(PeiServices, &mMpServicesGuid, 0, 0, &Out) != 0) return 0x8000000E;  /* not found */
  if (S->CreateHob(PeiServices, 4, 24 + 8, (void **)&Hob) != 0) return 0x80000009;
  *(EFI_GUID *)(Hob + 8) = mMischiefHobGuid;
  Hob[24] = 0x5A;
  return 0;
#elif MISCHIEF == 1
  return S->InstallPpi(PeiServices, BAD(0x10));
#elif MISCHIEF == 2
  return S->LocatePpi(PeiServices, BAD(0x20), 0, 0, &Out);
#elif MISCHIEF == 3
  return S->CreateHob(PeiServices, 4, 32, BAD(0x30));
#elif MISCHIEF == 4
  return S->AllocatePool(PeiServices, 16, BAD(0xFFFFFFF0));
#elif MISCHIEF == 5
  MP_SERVICES *Mp;
  if (S->LocatePpi(PeiServices, &mMpServicesGuid, 0, 0, (void **)&Mp) != 0) return 0x8000000E;
  return Mp->WhoAmI(PeiServices, Mp, BAD(0x50));
#elif MISCHIEF == 6
  /* EfiEndOfHobList, at offset 48 of the hand-off HOB, sent far away. */
  UINT32 *Phit;
  S->GetHobList(PeiServices, (void **)&Phit);
  Phit[12] = 0x00001000;
  Phit[13] = 0;
  return 0;
#elif MISCHIEF == 7
  __builtin_trap ();
#else
#error unknown MISCHIEF
#endif
}
