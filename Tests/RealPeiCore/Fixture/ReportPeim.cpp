/** @file
  A PEIM for the real-PEI-core test only: once permanent memory is there it
  waits for End of PEI (every PEIM that will run has run) and then reports
  through the QEMU debug port (0x402), one line each, what the modules left
  behind: the interface-slot HOB and every slot in use with its PPI, MM7 on
  every processor (the APs through the MP services PPI), the processor-type
  record of slot 10, and the modules' PPIs and HOBs as any PEIM sees them.
**/
#include <PiPei.h>
#include <Ppi/Graphics.h>
#include <Ppi/MpServices.h>
#include <Ppi/Signals.h>

#include <DisplayDeviceRecord.h>
#include <EarlyConsoleStateHob.h>
#include <EarlyGop.h>
#include <EarlyTextOut.h>
#include <InterfaceSlotHob.h>
#include <ProcessorTypeRecord.h>

namespace {

constexpr UINT16 kDebugPort = 0x402;
constexpr UINTN kMaxProcessors = 16;

void PortWrite (UINT8 Value) { __asm__ __volatile__ ("outb %0, %1" : : "a"(Value), "Nd"(kDebugPort)); }

void Put (const char *Text)
{
  while (*Text != 0) {
    PortWrite ((UINT8)*Text++);
  }
}

void PutHex (UINT32 Value)
{
  Put ("0x");
  for (int Shift = 28; Shift >= 0; Shift -= 4) {
    PortWrite ((UINT8)"0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  }
}

void PutDecimal (UINT32 Value)
{
  char Digits[12];
  int  Count = 0;
  do {
    Digits[Count++] = (char)('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) {
    PortWrite ((UINT8)Digits[--Count]);
  }
}

bool SameGuid (const EFI_GUID &A, const EFI_GUID &B)
{
  const UINT8 *X = (const UINT8 *)&A, *Y = (const UINT8 *)&B;
  for (UINTN I = 0; I < sizeof (EFI_GUID); ++I) {
    if (X[I] != Y[I]) {
      return false;
    }
  }
  return true;
}

UINT64 ReadMm7 ()
{
  UINT64 Value;
  __asm__ __volatile__ ("movq %%mm7, %0\n\temms" : "=m"(Value));
  return Value;
}

// The GUID HOBs of one name, and the first one's data.
UINTN CountGuidHobs (const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Name, UINT8 **FirstData)
{
  VOID *List = nullptr;
  (*PeiServices)->GetHobList (PeiServices, &List);
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = (UINT8 *)List;
  UINTN Count = 0;
  *FirstData = nullptr;
  while (Hob.Header->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob.Header->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER)) {
    if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid (Hob.Guid->Name, Name)) {
      if (Count++ == 0) {
        *FirstData = Hob.Raw + sizeof (EFI_HOB_GUID_TYPE);
      }
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return Count;
}

bool PpiInstalled (const EFI_PEI_SERVICES **PeiServices, const EFI_GUID &Guid, VOID **Ppi = nullptr)
{
  VOID *Found = nullptr;
  const bool Installed = (*PeiServices)->LocatePpi (PeiServices, &Guid, 0, nullptr, &Found) == EFI_SUCCESS;
  if (Ppi != nullptr) {
    *Ppi = Found;
  }
  return Installed;
}

struct MM7_SAMPLES {
  const EFI_PEI_SERVICES     **PeiServices;
  EFI_PEI_MP_SERVICES_PPI    *Mp;
  UINT64                     Value[kMaxProcessors];
  BOOLEAN                    Seen[kMaxProcessors];
};

VOID EFIAPI SampleMm7 (VOID *Buffer)
{
  MM7_SAMPLES *Samples = (MM7_SAMPLES *)Buffer;
  UINTN       Number   = 0;
  if (Samples->Mp->WhoAmI (Samples->PeiServices, Samples->Mp, &Number) == EFI_SUCCESS && Number < kMaxProcessors) {
    Samples->Value[Number] = ReadMm7 ();
    Samples->Seen[Number]  = TRUE;
  }
}

void ReportSlots (const EFI_PEI_SERVICES **PeiServices, const INTERFACE_SLOT_DATA *Data)
{
  for (UINTN I = 0; I < INTERFACE_SLOT_COUNT; ++I) {
    const INTERFACE_SLOT &Slot = Data->Slot[I];
    if (Slot.SlotLow == 0 && Slot.SlotHigh == 0) {
      continue;
    }
    const EFI_PEI_PPI_DESCRIPTOR &Descriptor = Data->Descriptor[I];
    VOID *Ppi = nullptr;
    const bool Installed = Descriptor.Guid != nullptr && PpiInstalled (PeiServices, *Descriptor.Guid, &Ppi);
    Put ("RealPeiCore: slot "); PutDecimal (I);
    Put (" low="); PutHex (Slot.SlotLow);
    Put (" high="); PutHex (Slot.SlotHigh);
    Put (" descriptor-ppi="); PutHex ((UINT32)(UINTN)Descriptor.Ppi);
    Put (" ppi-installed="); PutDecimal (Installed);
    Put (" ppi-is-slot="); PutDecimal (Installed && (UINT32)(UINTN)Ppi == Slot.SlotLow);
    Put ("\n");
  }
}

void ReportProcessorType (const INTERFACE_SLOT_DATA *Data)
{
  const UINT32 Address = Data->Slot[INTERFACE_SLOT_PROCESSOR_TYPE].SlotLow;
  if (Address == 0) {
    Put ("RealPeiCore: processor-type none\n");
    return;
  }
  const PROCESSOR_TYPE_RECORD *Record = (const PROCESSOR_TYPE_RECORD *)(UINTN)Address;
  Put ("RealPeiCore: processor-type guid-ok="); PutDecimal (SameGuid (Record->RecordGuid, gProcessorTypeRecordGuid));
  Put (" size="); PutDecimal (Record->RecordSize);
  Put (" type="); PutDecimal (Record->ProcessorTypeCode);
  Put (" stepping="); PutDecimal (Record->Stepping);
  Put (" signature="); PutHex (Record->Signature);
  Put ("\n");
}

void ReportMm7 (const EFI_PEI_SERVICES **PeiServices, UINT32 SlotData)
{
  static MM7_SAMPLES Samples;
  Samples.PeiServices = PeiServices;
  UINTN Total = 1, Enabled = 1;
  VOID *Mp = nullptr;
  if (PpiInstalled (PeiServices, gEfiPeiMpServicesPpiGuid, &Mp)) {
    Samples.Mp = (EFI_PEI_MP_SERVICES_PPI *)Mp;
    Samples.Mp->GetNumberOfProcessors (PeiServices, Samples.Mp, &Total, &Enabled);
    SampleMm7 (&Samples);
    if (Enabled > 1) {
      Samples.Mp->StartupAllAPs (PeiServices, Samples.Mp, SampleMm7, TRUE, 2000000, &Samples);
    }
  } else {
    Samples.Value[0] = ReadMm7 ();
    Samples.Seen[0]  = TRUE;
  }
  Put ("RealPeiCore: processors total="); PutDecimal (Total);
  Put (" enabled="); PutDecimal (Enabled);
  Put ("\n");
  for (UINTN I = 0; I < Total && I < kMaxProcessors; ++I) {
    Put ("RealPeiCore: mm7 cpu="); PutDecimal (I);
    if (!Samples.Seen[I]) {
      Put (" not-sampled\n");
      continue;
    }
    Put (" high="); PutHex ((UINT32)(Samples.Value[I] >> 32));
    Put (" low="); PutHex ((UINT32)Samples.Value[I]);
    Put (" is-slot-data="); PutDecimal (SlotData != 0 && Samples.Value[I] == SlotData);
    Put ("\n");
  }
}

struct NAMED_GUID {
  const char       *Name;
  const EFI_GUID   *Guid;
};

constexpr NAMED_GUID kPpis[] = {
  { "graphics",       &gEfiPeiGraphicsPpiGuid      },
  { "early-gop",      &gEarlyGopPpiGuid            },
  { "early-text-out", &gEarlyTextOutPpiGuid        },
  { "processor-type", &gProcessorTypeRecordPpiGuid },
};

constexpr NAMED_GUID kHobs[] = {
  { "interface-slot",  &gInterfaceSlotHobGuid         },
  { "graphics-info",   &gEfiGraphicsInfoHobGuid       },
  { "graphics-device", &gEfiGraphicsDeviceInfoHobGuid },
  { "display-device",  &gDisplayDeviceRecordHobGuid   },
  { "console-state",   &gEarlyConsoleStateHobGuid     },
};

EFI_STATUS EFIAPI Report (EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *)
{
  const EFI_PEI_SERVICES **PeiServices = (const EFI_PEI_SERVICES **)Services;
  Put ("RealPeiCore: end of PEI\n");
  for (const NAMED_GUID &Ppi : kPpis) {
    Put ("RealPeiCore: ppi "); Put (Ppi.Name);
    Put (PpiInstalled (PeiServices, *Ppi.Guid) ? " installed\n" : " absent\n");
  }
  for (const NAMED_GUID &Hob : kHobs) {
    UINT8 *Data = nullptr;
    Put ("RealPeiCore: hob "); Put (Hob.Name);
    Put (" count="); PutDecimal (CountGuidHobs (PeiServices, *Hob.Guid, &Data));
    Put ("\n");
  }
  UINT8 *SlotHobData = nullptr;
  CountGuidHobs (PeiServices, gInterfaceSlotHobGuid, &SlotHobData);
  const INTERFACE_SLOT_DATA *Data = (const INTERFACE_SLOT_DATA *)SlotHobData;
  if (Data != nullptr) {
    ReportSlots (PeiServices, Data);
    ReportProcessorType (Data);
  }
  ReportMm7 (PeiServices, (UINT32)(UINTN)Data);
  Put ("RealPeiCore: report done\n");
  return EFI_SUCCESS;
}

EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  Report
};

}  // namespace

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint (EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices)
{
  Put ("RealPeiCore: test PEIM dispatched\n");
  return (*PeiServices)->NotifyPpi (PeiServices, &mEndOfPeiNotify);
}
