// PEI dependency expressions: the opcodes of a PEI dependency section checked
// and decoded, the written form parsed, evaluation against the installed
// PPIs, and the expression (or the term that keeps it false) in words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <Uefi/UefiBaseType.h>

namespace Emu {

// Opcodes of a dependency expression. BEFORE, AFTER and SOR exist for DXE
// drivers only; a PEI expression that holds one is invalid.
enum DEPEX_OPCODE : uint8_t {
  DEPEX_OPCODE_BEFORE = 0x00,
  DEPEX_OPCODE_AFTER = 0x01,
  DEPEX_OPCODE_PUSH = 0x02,
  DEPEX_OPCODE_AND = 0x03,
  DEPEX_OPCODE_OR = 0x04,
  DEPEX_OPCODE_NOT = 0x05,
  DEPEX_OPCODE_TRUE = 0x06,
  DEPEX_OPCODE_FALSE = 0x07,
  DEPEX_OPCODE_END = 0x08,
  DEPEX_OPCODE_SOR = 0x09,
};

// A PEIM's expression has a handful of terms; anything longer than this is
// refused rather than evaluated.
constexpr size_t DEPEX_MAX_OPCODES = 1024;

class DepexExpression {
public:
  using IsInstalled = std::function<bool(const EFI_GUID &)>;

  // The bytes of a PEI dependency section (after its section header). Empty
  // and Error set when they are not a valid PEI expression: an opcode that
  // PEI does not have, a PUSH cut short, an operator without its operands,
  // no END, bytes after END, or other than one value left at END.
  static std::optional<DepexExpression> Decode(const uint8_t *Bytes, size_t Size, std::string &Error);
  // The written form: PPI names (known ones, see KnownGuidByName) or GUIDs in
  // registry form, TRUE, FALSE, NOT, AND, OR (that precedence, AND and OR
  // left to right) and parentheses. BEFORE, AFTER and SOR are refused.
  static std::optional<DepexExpression> Parse(std::string_view Text, std::string &Error);

  // The section's bytes, END included.
  std::vector<uint8_t> Encode() const;
  bool Evaluate(const IsInstalled &Installed) const;
  // The smallest part of the expression that keeps it false: a PPI that is
  // not installed, "NOT X" where X holds, "FALSE", or a disjunction none of
  // whose terms holds. Empty when the expression holds.
  std::string UnsatisfiedTerm(const IsInstalled &Installed) const;
  // In the written form, PPIs by name where known.
  std::string ToString() const;
  // The opcodes one by one ("PUSH gA PUSH gB AND END").
  std::string Opcodes() const;
  // The PPIs the expression names, in order of appearance.
  std::vector<EFI_GUID> Ppis() const;

private:
  enum class Kind : uint8_t { Push, And, Or, Not, True, False };
  struct Node {
    Kind Op;
    EFI_GUID Guid;
    uint32_t Left;   // operands (index of a node before this one)
    uint32_t Right;
  };
  friend class DepexParser;

  std::vector<bool> Values(const IsInstalled &Installed) const;
  std::vector<std::string> Texts(size_t Through) const;

  std::vector<Node> mNodes;  // postfix order: operands before their operator, the root last
};

// Names of the PPIs that dependency expressions and listings of this system
// name, as C identifiers (gEfiPeiMemoryDiscoveredPpiGuid).
const char *KnownGuidName(const EFI_GUID &Guid);
std::optional<EFI_GUID> KnownGuidByName(std::string_view Name);
// Registry form, 8-4-4-4-12 upper-case hexadecimal digits.
std::string FormatGuid(const EFI_GUID &Guid);
std::optional<EFI_GUID> ParseGuid(std::string_view Text);
// The name when known, otherwise the registry form.
std::string GuidLabel(const EFI_GUID &Guid);

}  // namespace Emu
