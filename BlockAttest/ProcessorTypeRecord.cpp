/** @file
  The processor-type record: classifies the processor by its CPUID signature
  and publishes the result in interface slot 10, reusing a valid record that
  an earlier module published.
**/
#include "BlockAttest.h"

#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>

namespace {

struct PROCESSOR_CLASSIFICATION {
  UINT16    ClassifyingBits;   // CPUID leaf 1 EAX bits 19:4
  UINT8     ProcessorTypeCode;
};

// The codes do not follow the order of the signatures.
constexpr PROCESSOR_CLASSIFICATION  mProcessorClassifications[] = {
  { 0xA06D, 1 },
  { 0xA06E, 5 },
  { 0xA06F, 2 },
  { 0xB066, 3 },
  { 0xD06D, 9 },
};

PROCESSOR_TYPE_RECORD *
ProcessorTypeRecordInSlot (VOID)
{
  return (PROCESSOR_TYPE_RECORD *)GetInterfaceSlot (INTERFACE_SLOT_PROCESSOR_TYPE);
}

BOOLEAN
ClassifyProcessor (IN UINT32 VersionEax, OUT UINT8 *ProcessorTypeCode)
{
  UINT16  Bits = CPUID_CLASSIFYING_BITS (VersionEax);

  for (CONST PROCESSOR_CLASSIFICATION &Entry : mProcessorClassifications) {
    if (Entry.ClassifyingBits == Bits) {
      *ProcessorTypeCode = Entry.ProcessorTypeCode;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

PROCESSOR_TYPE_RECORD *
GetProcessorTypeRecord (VOID)
{
  PROCESSOR_TYPE_RECORD  *Record;

  Record = ProcessorTypeRecordInSlot ();
  if ((Record != NULL) && (Record->Signature == PROCESSOR_TYPE_RECORD_SIGNATURE)) {
    return Record;
  }

  //
  // Without a new record there is nothing to fill: filling now would write
  // into the invalid record still in slot 10 (repairing it) or through an
  // empty slot. The caller then finds no record (NULL) and attests nothing.
  //
  if (EFI_ERROR (CreateProcessorTypeRecord ())) {
    return NULL;
  }
  FillProcessorTypeRecord ();
  return ProcessorTypeRecordInSlot ();
}

EFI_STATUS
CreateProcessorTypeRecord (VOID)
{
  PROCESSOR_TYPE_RECORD  *Record;
  INTERFACE_SLOT_DATA    *Data;

  Record = (PROCESSOR_TYPE_RECORD *)AllocateZeroPool (sizeof (PROCESSOR_TYPE_RECORD));
  if (Record == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  InterfaceSlotHobConstructor ();
  Data = GetInterfaceSlotData ();
  //
  // No slot data at all means the slot HOB could not be created (MM7 was
  // never loaded): a lack of memory, not a corrupted HOB list, so report it
  // instead of stopping the processor in the validation.
  //
  if (Data == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ValidateInterfaceSlotData (Data);
  PublishInterfaceSlot (Data, INTERFACE_SLOT_PROCESSOR_TYPE, Record);
  return EFI_SUCCESS;
}

EFI_STATUS
FillProcessorTypeRecord (VOID)
{
  PROCESSOR_TYPE_RECORD  *Record;
  UINT32                 VersionEax;
  UINT8                  ProcessorTypeCode;

  AsmCpuid (CPUID_VERSION_INFO, &VersionEax, NULL, NULL, NULL);
  if (!ClassifyProcessor (VersionEax, &ProcessorTypeCode)) {
    return EFI_DEVICE_ERROR;
  }

  Record = ProcessorTypeRecordInSlot ();
  if (Record == NULL) {
    return EFI_NOT_FOUND;
  }

  //
  // The signature goes last: a reader that sees it sees a complete record.
  //
  CopyMem (Record, &gProcessorTypeRecordGuid, sizeof (EFI_GUID));   // RecordGuid, offset 0
  Record->RecordSize        = PROCESSOR_TYPE_RECORD_SIZE;
  Record->ProcessorTypeCode = ProcessorTypeCode;
  Record->Stepping          = CPUID_STEPPING (VersionEax);
  Record->Reserved21        = 0;
  Record->Reserved23        = 0;
  Record->Reserved25        = 0;
  Record->Signature         = PROCESSOR_TYPE_RECORD_SIGNATURE;
  return EFI_SUCCESS;
}
