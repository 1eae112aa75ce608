// The check of a linked module image: what an IA32 PEI module must be to go
// into a firmware volume. Each finding names its rule and says what is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PeImage.h"

namespace PeCheck {

struct CheckOptions {
  // The module runs from flash before permanent memory: the file's layout is
  // its layout in memory, and nothing in it is written.
  bool ExecuteInPlace = false;
};

struct Finding {
  std::string Rule;      // headers, import, export, tls, static-constructor, relocations,
                         // write-execute, execute-in-place, written-data, x87, code
  std::string Message;
};

struct CheckResult {
  std::vector<Finding> Findings;
  std::vector<uint32_t> Instructions;   // RVAs of the instructions reached from the entry point
};

CheckResult CheckImage(const PeImage &Image, const CheckOptions &Options);

} // namespace PeCheck
