// Names of the standard configuration registers (none for the device-specific ones), for the trace and the
// report: the common header, then the type-0 or type-1 part by header type.
#include <cstdio>

#include "Emulator/Pci.h"

namespace Emu {

namespace {

// Maps a configuration register offset to a readable name by searching small constant tables. The
// common header is searched first, then the table for the function's header type; an offset inside
// a wider register gets the field name plus a byte distance. The overload taking a function picks
// the table from its header type and marks accesses that reach no function.
struct RegisterField {
  uint16_t Offset;
  uint8_t Size;
  const char *Name;
};

constexpr RegisterField kCommonHeader[] = {
    {0x00, 2, "VendorId"},     {0x02, 2, "DeviceId"},      {0x04, 2, "Command"},      {0x06, 2, "Status"},
    {0x08, 1, "RevisionId"},   {0x09, 1, "ProgIf"},        {0x0A, 1, "SubClass"},     {0x0B, 1, "BaseClass"},
    {0x0C, 1, "CacheLineSize"}, {0x0D, 1, "LatencyTimer"}, {0x0E, 1, "HeaderType"},   {0x0F, 1, "Bist"},
};

// Shares offsets with the type-1 table under different meanings: 0x1C is Bar3 here and IoBase
// there, so the header type must be known before the lookup.
constexpr RegisterField kType0Header[] = {
    {0x10, 4, "Bar0"},          {0x14, 4, "Bar1"},          {0x18, 4, "Bar2"},          {0x1C, 4, "Bar3"},
    {0x20, 4, "Bar4"},          {0x24, 4, "Bar5"},          {0x28, 4, "CardbusCis"},    {0x2C, 2, "SubsystemVendorId"},
    {0x2E, 2, "SubsystemId"},   {0x30, 4, "ExpansionRom"},  {0x34, 1, "CapabilitiesPointer"},
    {0x3C, 1, "InterruptLine"}, {0x3D, 1, "InterruptPin"},  {0x3E, 1, "MinGnt"},        {0x3F, 1, "MaxLat"},
};

constexpr RegisterField kType1Header[] = {
    {0x10, 4, "Bar0"},
    {0x14, 4, "Bar1"},
    {0x18, 1, "PrimaryBus"},
    {0x19, 1, "SecondaryBus"},
    {0x1A, 1, "SubordinateBus"},
    {0x1B, 1, "SecondaryLatencyTimer"},
    {0x1C, 1, "IoBase"},
    {0x1D, 1, "IoLimit"},
    {0x1E, 2, "SecondaryStatus"},
    {0x20, 2, "MemoryBase"},
    {0x22, 2, "MemoryLimit"},
    {0x24, 2, "PrefetchableMemoryBase"},
    {0x26, 2, "PrefetchableMemoryLimit"},
    {0x28, 4, "PrefetchableBaseUpper32"},
    {0x2C, 4, "PrefetchableLimitUpper32"},
    {0x30, 2, "IoBaseUpper16"},
    {0x32, 2, "IoLimitUpper16"},
    {0x34, 1, "CapabilitiesPointer"},
    {0x38, 4, "ExpansionRom"},
    {0x3C, 1, "InterruptLine"},
    {0x3D, 1, "InterruptPin"},
    {0x3E, 2, "BridgeControl"},
};

// Matches any byte within a field, not just its first. Offsets in the gaps between fields, such as
// 0x35, give null.
template <size_t N> const RegisterField *FindField(const RegisterField (&Table)[N], uint16_t Register) {
  for (const RegisterField &F : Table) {
    if (Register >= F.Offset && Register < F.Offset + F.Size) return &F;
  }
  return nullptr;
}

}  // namespace

// Register 0x10 gives "Bar0" and 0x12 gives "Bar0+2". An offset in no table, such as 0x40, gives
// an empty string, which callers use to detect that there is no name.
std::string PciRegisterName(bool Bridge, uint16_t Register) {
  const RegisterField *Field = FindField(kCommonHeader, Register);
  if (Field == nullptr) Field = Bridge ? FindField(kType1Header, Register) : FindField(kType0Header, Register);
  char Text[40];
  if (Field == nullptr) {
    return {};
  } else if (Field->Offset == Register) {
    std::snprintf(Text, sizeof Text, "%s", Field->Name);
  } else {
    std::snprintf(Text, sizeof Text, "%s+%u", Field->Name, unsigned(Register - Field->Offset));
  }
  return Text;
}

std::string PciRegisterName(const PciFunction *Function, uint16_t Register) {
  // With no function there is no header type to read, so type-0 names are used: 0x18 becomes "Bar2
  // (master abort)". An unnamed register still yields the marker alone, so this branch never
  // returns an empty string.
  if (Function == nullptr) {
    const std::string Name = PciRegisterName(false, Register);
    return Name.empty() ? "(master abort)" : Name + " (master abort)";
  }
  const auto *Header = dynamic_cast<const PciConfigFunction *>(Function);
  // The mask removes the multi-function flag in bit 7, so 0x81 still counts as a type-1 header. A
  // function that is not a PciConfigFunction falls back to type-0 names.
  return PciRegisterName(Header != nullptr && (Header->HeaderType() & 0x7F) == 1, Register);
}

}  // namespace Emu
