// fvtool insert: PEIM files put into a volume of an existing platform image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace FvTool {

struct InsertOptions {
  std::string Image;
  std::vector<std::string> Files;
  std::string Into;                 // the volume's name (its extended header's GUID)
  bool Pei = false;                 // the volume that holds the PEI core
  std::string Base;                 // where the volume lies when firmware runs
  std::string Output;
};

// How the tool writes its outputs (saying why when it cannot).
using WriteOutputFunction = bool (*)(const std::string &Path, const std::vector<uint8_t> &Bytes);

CLI::App *AddInsertCommand(CLI::App &App, InsertOptions &Options);
// Exit status as the tool's: 0 done, 2 refused input, 1 output not written.
int Insert(const InsertOptions &Options, WriteOutputFunction Write);

}  // namespace FvTool
