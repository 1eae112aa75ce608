/** @file
  PEI services table, PPI and notification descriptors, PEIM entry point
  (PI volume 1).
**/
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiHob.h>

// Sets the binary contract between PEI modules and the PEI core. A module receives the service
// table at its entry point, publishes interfaces as PPI descriptors, finds those of others by GUID
// and can register a callback for ones that appear later. The table also gives access to boot
// mode, HOBs, memory and firmware files. Field order and sizes are the contract itself, and the
// assertions tie them to 4-byte pointers.
typedef VOID *EFI_PEI_FV_HANDLE;
typedef VOID *EFI_PEI_FILE_HANDLE;

// Boot modes are codes and not flags, so compare them for equality: 0x11 shares a bit with 0x10
// but is another mode.
#define BOOT_WITH_FULL_CONFIGURATION                  0x00
#define BOOT_WITH_MINIMAL_CONFIGURATION               0x01
#define BOOT_ASSUMING_NO_CONFIGURATION_CHANGES        0x02
#define BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS 0x03
#define BOOT_WITH_DEFAULT_SETTINGS                    0x04
#define BOOT_ON_S4_RESUME                             0x05
#define BOOT_ON_S5_RESUME                             0x06
#define BOOT_WITH_MFG_MODE_SETTINGS                   0x07
#define BOOT_ON_S2_RESUME                             0x10
#define BOOT_ON_S3_RESUME                             0x11
#define BOOT_ON_FLASH_UPDATE                          0x12
#define BOOT_IN_RECOVERY_MODE                         0x20

#define EFI_PEI_PPI_DESCRIPTOR_PIC                    0x00000001u
#define EFI_PEI_PPI_DESCRIPTOR_PPI                    0x00000010u
// A callback runs at once, within the call that installs the PPI; a dispatch notification waits
// until the dispatcher has control again.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK        0x00000020u
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH        0x00000040u
// Mask of both notification kinds, 0x20 | 0x40; a nonzero result tells a notify descriptor from a
// PPI descriptor.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES           0x00000060u
// Set on the last real entry of a descriptor array, not on an extra one after it. Without it, the
// core reads on past the array.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST         0x80000000u

// Declared ahead of its members because the function types below take pointers to the table that
// holds them.
struct _EFI_PEI_SERVICES;
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
struct _EFI_PEI_NOTIFY_DESCRIPTOR;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

// LocatePpi can return a pointer to the descriptor itself, so descriptor, GUID and interface must
// outlive the function that installs them; a stack variable will not do.
typedef struct {
  UINTN             Flags;
  CONST EFI_GUID    *Guid;
  VOID              *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// Ppi is the interface pointer of the PPI that set off the notification, so the callback need not
// locate it.
typedef EFI_STATUS (EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

// Matches the PPI descriptor in size and in its first two fields, so Flags can be read before it
// is known whether the third is an interface or a function.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN                          Flags;
  CONST EFI_GUID                 *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT    Notify;
};

static_assert (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 12, "PPI descriptor");
static_assert (sizeof (EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "notify descriptor");

// FileHandle stands for the module's own file, which lets the module look up further sections of
// that file.
typedef EFI_STATUS (EFIAPI *EFI_PEIM_ENTRY_POINT2)(
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

typedef struct {
  EFI_GUID                   FileName;
  EFI_FV_FILETYPE            FileType;
  EFI_FFS_FILE_ATTRIBUTES    FileAttributes;
  // Points at the contents after the file header, and BufferSize leaves that header out as well.
  VOID                       *Buffer;
  UINT32                     BufferSize;
} EFI_FV_FILE_INFO;

// 16 + 1 + 1 bytes, 2 bytes of padding to align Buffer, then 4 + 4 make 28.
static_assert (sizeof (EFI_FV_FILE_INFO) == 28, "EFI_FV_FILE_INFO");

typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi, CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from 0 among PPIs with the same GUID, so a caller can step through duplicates
// until the call fails.
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS (EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices, EFI_BOOT_MODE BootMode);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Instance, EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both input and output: NULL starts at the first file, and the handle returned goes
// into the next call to continue after it.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices, EFI_FV_FILETYPE SearchType, CONST EFI_PEI_FV_HANDLE FvHandle, EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType, EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData);
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices, EFI_PHYSICAL_ADDRESS MemoryBegin, UINT64 MemoryLength);
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS (EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size, VOID **Buffer);
// Source is not CONST here, so constant data needs a cast. There is no status to check either.
typedef VOID (EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID (EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// Takes no parameters, so calling such a slot with the arguments PI gives the service does not
// compile without a cast.
typedef EFI_STATUS (EFIAPI *EFI_PEI_UNSUPPORTED_SERVICE)(VOID);
// Unlike the FFS services above, this one and the next take no PeiServices argument.
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName, CONST EFI_PEI_FV_HANDLE VolumeHandle, EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS (EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(CONST EFI_PEI_FILE_HANDLE FileHandle, EFI_FV_FILE_INFO *FileInfo);

// Stored little-endian, so the lowest byte, 0x50, is the "P" that comes first in memory.
#define PEI_SERVICES_SIGNATURE  0x5652455320494550ULL  // "PEI SERV"
// Major version in the upper 16 bits, minor in the lower: 1.70 becomes 0x00010046.
#define PEI_SERVICES_REVISION   ((1u << 16) | 70u)

// Member order as PI defines it. Services this platform does not provide are
// still present as slots of the table, so every later member keeps its place.
struct _EFI_PEI_SERVICES {
  // Takes 24 bytes, so the first service pointer lies at offset 24.
  EFI_TABLE_HEADER                  Hdr;
  EFI_PEI_INSTALL_PPI               InstallPpi;
  EFI_PEI_REINSTALL_PPI             ReInstallPpi;
  EFI_PEI_LOCATE_PPI                LocatePpi;
  EFI_PEI_NOTIFY_PPI                NotifyPpi;
  EFI_PEI_GET_BOOT_MODE             GetBootMode;
  EFI_PEI_SET_BOOT_MODE             SetBootMode;
  EFI_PEI_GET_HOB_LIST              GetHobList;
  EFI_PEI_CREATE_HOB                CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2     FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2       FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2    FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY        InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES            AllocatePages;
  EFI_PEI_ALLOCATE_POOL             AllocatePool;
  EFI_PEI_COPY_MEM                  CopyMem;
  EFI_PEI_SET_MEM                   SetMem;
  EFI_PEI_UNSUPPORTED_SERVICE       ReportStatusCode;
  EFI_PEI_UNSUPPORTED_SERVICE       ResetSystem;
  // This slot and PciCfg hold pointers to interfaces and not functions, yet fill one pointer each
  // like the rest.
  VOID                              *CpuIo;
  VOID                              *PciCfg;
  EFI_PEI_FFS_FIND_BY_NAME          FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO         FfsGetFileInfo;
  EFI_PEI_UNSUPPORTED_SERVICE       FfsGetVolumeInfo;
  EFI_PEI_UNSUPPORTED_SERVICE       RegisterForShadow;
  EFI_PEI_UNSUPPORTED_SERVICE       FindSectionData3;
  EFI_PEI_UNSUPPORTED_SERVICE       FfsGetFileInfo2;
  EFI_PEI_UNSUPPORTED_SERVICE       ResetSystem2;
  EFI_PEI_UNSUPPORTED_SERVICE       FreePages;
};

static_assert (OFFSET_OF (EFI_PEI_SERVICES, InstallPpi) == 24, "PEI services");
// Seven pointers come before it: 24 + 7 * 4 = 52. A slot lost or added earlier in the table shifts
// this offset.
static_assert (OFFSET_OF (EFI_PEI_SERVICES, CreateHob) == 52, "PEI services");
static_assert (OFFSET_OF (EFI_PEI_SERVICES, AllocatePool) == 76, "PEI services");
static_assert (OFFSET_OF (EFI_PEI_SERVICES, SetMem) == 84, "PEI services");
// Checks the slots in the middle, among them the two interface pointers: 24 + 20 * 4 = 104.
static_assert (OFFSET_OF (EFI_PEI_SERVICES, FfsFindFileByName) == 104, "PEI services");
// 28 slots after the header make 136 bytes; a new member at the end changes this sum too.
static_assert (sizeof (EFI_PEI_SERVICES) == 24 + 28 * 4, "PEI services");
