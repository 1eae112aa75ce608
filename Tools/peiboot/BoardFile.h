// Board files: Emu::BoardConfig as JSON, and KEY=VALUE overrides.
//
// A board file is a JSON object mirroring BoardConfig with snake_case keys
// (`peiboot --print-board` prints the built-in board in full). Every key is
// optional: what a file leaves out keeps its value from the board the file
// is applied to. Lists (stored_hash.fvs, platform.stacks, ...) are replaced
// as a whole; their entries start from the entry type's defaults. Numbers
// are JSON integers or strings holding a decimal or 0x-prefixed hexadecimal
// integer. Security.Refuse is written dpe.refuse; the other SecurityConfig
// fields are under security.
//
// Anything else is refused with a BoardFileError that names the key by its
// dotted path: an unknown key, a key given twice in one object, a value of
// the wrong type, a number out of its field's range (a double's range
// included), a string outside its field's choices or holding U+0000, a
// value nested deeper than any field is; a NUL byte anywhere in the file is
// refused naming where it stands. Checks that involve more than one field
// run once, on the finished board (CheckBoard), so that a file and the
// --set overrides after it may pass through a combination that only the
// last of them makes whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Emulator/BoardConfig.h"

namespace PeiBoot {

using Json = nlohmann::ordered_json;

class BoardFileError : public std::runtime_error {
public:
  BoardFileError(const std::string &Key, const std::string &Why)
      : std::runtime_error(Key.empty() ? Why : Key + ": " + Why), mKey(Key) {}
  // Dotted path of the offending key ("cpu.signature", "platform.stacks.1.type").
  const std::string &Key() const { return mKey; }

private:
  std::string mKey;
};

// The whole board, every field, in BoardConfig's order.
Json BoardToJson(const Emu::BoardConfig &Config);

// Applies a board file's object over Config. On error Config is unchanged.
void ApplyBoardJson(Emu::BoardConfig &Config, const Json &File);

// Parses a board file's text (Name says which file, for messages) and
// applies it. Text that is not JSON is a BoardFileError with an empty key.
void ApplyBoardText(Emu::BoardConfig &Config, const std::string &Text, const std::string &Name);

// Reads and applies a board file; a file that cannot be read (a folder, a
// device, a missing file) or parsed is a BoardFileError with an empty key.
void ApplyBoardFile(Emu::BoardConfig &Config, const std::string &Path);

// One KEY=VALUE override. KEY is a dotted path ("cpu.signature",
// "platform.stacks.0.bus_base"; list entries by index). VALUE is taken by
// the field's kind: true/false (or 1/0) for a flag, an integer for a
// number, the text as it is for a string, JSON for a list or an object.
void ApplySetting(Emu::BoardConfig &Config, const std::string &Assignment);

// The checks of the finished board: fields that must agree with each other,
// console.text (see TextOption.h), and limits of the board beyond one
// field's range (BoardLimits.h).
void CheckBoard(const Emu::BoardConfig &Config);

// A font file must be a readable regular file (key font_file).
void CheckFontFile(const std::string &Path);
// Each PEIM file (extra_peims) is one well-formed PEIM file; exit 2 otherwise.
void CheckPeimFiles(const std::vector<std::string> &Paths);

// The bytes of a regular file (Kind names it in messages, "board file"). A
// folder, a device (which may never end), a file that cannot be read or one
// longer than MaxBytes is a BoardFileError with Key (a board key, an option
// or empty).
std::string ReadRegularFile(const std::string &Key, const std::string &Path, const std::string &Kind,
                            size_t MaxBytes = SIZE_MAX);

}  // namespace PeiBoot
