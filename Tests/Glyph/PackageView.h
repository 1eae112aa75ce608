// Reads a simple-font package the way a consumer does: from the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct PackageEntry {
  std::uint16_t code;
  std::uint8_t attributes;
  bool wide;
  std::size_t offset;  // of the entry in the package
};

struct PackageView {
  const std::uint8_t* data;
  std::size_t size;

  std::uint32_t Length() const { return data[0] | (data[1] << 8) | (data[2] << 16); }
  std::uint8_t Type() const { return data[3]; }
  unsigned Narrow() const { return data[4] | (data[5] << 8); }
  unsigned Wide() const { return data[6] | (data[7] << 8); }

  std::vector<PackageEntry> Entries() const {
    std::vector<PackageEntry> out;
    std::size_t at = 8;
    for (unsigned i = 0; i < Narrow() + Wide(); ++i) {
      const bool wide = i >= Narrow();
      out.push_back({static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8)), data[at + 2], wide, at});
      at += wide ? 44 : 22;
    }
    return out;
  }

  // Row y (0..18) of the left 8 pixels of an entry.
  std::uint8_t Row(const PackageEntry& e, unsigned y) const { return data[e.offset + 3 + y]; }
  // Row y of the right half of a wide entry.
  std::uint8_t RightRow(const PackageEntry& e, unsigned y) const { return data[e.offset + 22 + y]; }
};
