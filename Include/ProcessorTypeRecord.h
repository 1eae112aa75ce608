/** @file
  PROCESSOR_TYPE_RECORD: the processor classified by its CPUID signature,
  published in interface slot 10 and as a PPI so that other modules need not
  classify it again.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gProcessorTypeRecordGuid, 0xD0EE5959, 0xBAE6, 0x4709, 0xAA, 0x2B, 0x55, 0xBE, 0x90, 0x57, 0x65, 0x6D);
EFI_GUID_DEFINE (gProcessorTypeRecordPpiGuid, 0xC0E7A6D2, 0xCF42, 0x4B6F, 0xB5, 0xF7, 0xDA, 0xE2, 0x1D, 0x29, 0xED, 0x90);

#define PROCESSOR_TYPE_RECORD_SIGNATURE  0xFA9A3825u
#define PROCESSOR_TYPE_RECORD_SIZE       31
#define PROCESSOR_TYPE_UNCLASSIFIED      0   // type code of a record that was never filled

#pragma pack(push, 1)
typedef struct {
  EFI_GUID    RecordGuid;          // gProcessorTypeRecordGuid
  UINT16      RecordSize;          // PROCESSOR_TYPE_RECORD_SIZE
  UINT16      Reserved18;          // never written
  UINT8       ProcessorTypeCode;
  UINT16      Reserved21;          // 0
  UINT8       Reserved23;          // 0
  UINT8       Stepping;            // CPUID leaf 1 EAX bits 3:0
  UINT16      Reserved25;          // 0
  UINT32      Signature;           // PROCESSOR_TYPE_RECORD_SIGNATURE when valid
} PROCESSOR_TYPE_RECORD;
#pragma pack(pop)

static_assert (sizeof (PROCESSOR_TYPE_RECORD) == PROCESSOR_TYPE_RECORD_SIZE, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, RecordSize) == 16, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Reserved18) == 18, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, ProcessorTypeCode) == 20, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Reserved21) == 21, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Reserved23) == 23, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Stepping) == 24, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Reserved25) == 25, "PROCESSOR_TYPE_RECORD");
static_assert (OFFSET_OF (PROCESSOR_TYPE_RECORD, Signature) == 27, "PROCESSOR_TYPE_RECORD");
