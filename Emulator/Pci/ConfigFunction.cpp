// Configuration space register file shared by type-0 and type-1 headers.
#include "Emulator/Pci.h"

namespace Emu {

// Stores configuration space as bytes and builds wider values from them in little-endian order.
// Accesses through ConfigWrite honour the per-byte write masks and end in the OnConfigWritten
// hook, while the Set methods store values directly, ignoring the masks and skipping the hook.
// Both paths advance the decode generation, so routes remembered under the old number are no
// longer used.
uint32_t PciConfigFunction::ConfigRead(uint16_t Offset, unsigned Width) {
  uint32_t Value = 0;
  for (unsigned Byte = 0; Byte < Width && Byte < 4; ++Byte) {
    Value |= uint32_t{ConfigByte(static_cast<uint16_t>(Offset + Byte))} << (8 * Byte);
  }
  return Value;
}

void PciConfigFunction::ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) {
  for (unsigned Byte = 0; Byte < Width && Byte < 4; ++Byte) {
    const unsigned At = Offset + Byte;
    if (At >= kConfigSize) {
      break;
    }
    const uint8_t New = static_cast<uint8_t>(Value >> (8 * Byte));
    // Merges bit by bit: with 0x01 stored and mask 0xF0, writing 0x25 leaves 0x21.
    mConfig[At] = static_cast<uint8_t>((mConfig[At] & ~mWritable[At]) | (New & mWritable[At]));
  }
  // The bytes are stored and the generation advanced before the hook runs, so the hook sees the
  // new register contents.
  PciDecodeGeneration::Advance();
  OnConfigWritten(Offset, Width);
}

void PciConfigFunction::SetConfigByte(uint16_t Offset, uint8_t Value) {
  if (Offset < kConfigSize) {
    mConfig[Offset] = Value;
    PciDecodeGeneration::Advance();
  }
}

void PciConfigFunction::SetConfigWord(uint16_t Offset, uint16_t Value) {
  SetConfigByte(Offset, static_cast<uint8_t>(Value));
  SetConfigByte(static_cast<uint16_t>(Offset + 1), static_cast<uint8_t>(Value >> 8));
}

void PciConfigFunction::SetConfigDword(uint16_t Offset, uint32_t Value) {
  SetConfigWord(Offset, static_cast<uint16_t>(Value));
  SetConfigWord(static_cast<uint16_t>(Offset + 2), static_cast<uint16_t>(Value >> 16));
}

void PciConfigFunction::SetConfigWritable(uint16_t Offset, uint8_t Mask) {
  if (Offset < kConfigSize) {
    mWritable[Offset] = Mask;
  }
}

uint16_t PciConfigFunction::ConfigWord(uint16_t Offset) const {
  return static_cast<uint16_t>(ConfigByte(Offset) | (ConfigByte(static_cast<uint16_t>(Offset + 1)) << 8));
}

uint32_t PciConfigFunction::ConfigDword(uint16_t Offset) const {
  return uint32_t{ConfigWord(Offset)} | (uint32_t{ConfigWord(static_cast<uint16_t>(Offset + 2))} << 16);
}

}  // namespace Emu
