// PEI dependency expressions: the written form to opcodes and back, the
// opcodes a PEI expression may not hold, evaluation against installed PPIs
// and the term that keeps an expression false.
#include <gtest/gtest.h>

#include <EarlyTextOut.h>
#include <Ppi/Signals.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Emulator/DepexExpression.h"

namespace {

using Emu::DepexExpression;

// Builds the bytes of one PUSH: the opcode, then the 16 bytes of the GUID as they lie in memory,
// 17 in all. The GUID is copied rather than written field by field, so its first three fields keep
// the byte order of the machine.
std::vector<uint8_t> Push(const EFI_GUID &Guid) {
  std::vector<uint8_t> Bytes(1 + sizeof(Guid));
  Bytes[0] = Emu::DEPEX_OPCODE_PUSH;
  std::memcpy(&Bytes[1], &Guid, sizeof(Guid));
  return Bytes;
}

// Joins byte strings in the order given, so a case can be read as a list of opcodes. Nothing is
// put between the parts and no END is added; a case that wants one names kEnd.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> Parts) {
  std::vector<uint8_t> All;
  for (const auto &P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

const EFI_GUID &kMemory = gEfiPeiMemoryDiscoveredPpiGuid;
const EFI_GUID &kText = gEarlyTextOutPpiGuid;
// A GUID without a known name, so the written form has to show its digits. The last eight bytes
// are split two and six: 1 to 8 become 0102-030405060708.
constexpr EFI_GUID kOther = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
const std::vector<uint8_t> kAnd{Emu::DEPEX_OPCODE_AND}, kOr{Emu::DEPEX_OPCODE_OR}, kNot{Emu::DEPEX_OPCODE_NOT},
    kTrue{Emu::DEPEX_OPCODE_TRUE}, kFalse{Emu::DEPEX_OPCODE_FALSE}, kEnd{Emu::DEPEX_OPCODE_END};

// The written form, the opcodes it encodes to (postfix, END last) and how it
// is written back.
TEST(Depex, WrittenFormEncodesToPostfixOpcodes) {
  // Written repeats Text because these texts use only the parentheses they need. In the precedence
  // case, kNot follows its own PUSH at once, kAnd joins the last two GUIDs and kOr comes last,
  // which is the grouping (NOT a) OR (b AND c).
  const struct {
    const char *Text;
    std::vector<uint8_t> Bytes;
    const char *Written;
  } Cases[] = {
      {"TRUE", Cat({kTrue, kEnd}), "TRUE"},
      {"gEfiPeiMemoryDiscoveredPpiGuid", Cat({Push(kMemory), kEnd}), "gEfiPeiMemoryDiscoveredPpiGuid"},
      {"gEfiPeiMemoryDiscoveredPpiGuid AND gEarlyTextOutPpiGuid", Cat({Push(kMemory), Push(kText), kAnd, kEnd}),
       "gEfiPeiMemoryDiscoveredPpiGuid AND gEarlyTextOutPpiGuid"},
      // NOT binds tighter than AND, AND tighter than OR.
      {"NOT gEarlyTextOutPpiGuid OR gEfiPeiMemoryDiscoveredPpiGuid AND 12345678-9ABC-DEF0-0102-030405060708",
       Cat({Push(kText), kNot, Push(kMemory), Push(kOther), kAnd, kOr, kEnd}),
       "NOT gEarlyTextOutPpiGuid OR gEfiPeiMemoryDiscoveredPpiGuid AND 12345678-9ABC-DEF0-0102-030405060708"},
      {"(TRUE OR FALSE) AND NOT (gEarlyTextOutPpiGuid AND FALSE)",
       Cat({kTrue, kFalse, kOr, Push(kText), kFalse, kAnd, kNot, kAnd, kEnd}),
       "(TRUE OR FALSE) AND NOT (gEarlyTextOutPpiGuid AND FALSE)"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string Error;
    const auto Parsed = DepexExpression::Parse(C.Text, Error);
    // An ASSERT and not an EXPECT, since the next line reads through the result. A failure here
    // ends the whole test, not just this case.
    ASSERT_TRUE(Parsed) << Error;
    EXPECT_EQ(Parsed->Encode(), C.Bytes);
    // Decodes the expected bytes from the table, not what Encode returned, so an error in the
    // encoder can't cancel out the same error in the decoder.
    const auto Decoded = DepexExpression::Decode(C.Bytes.data(), C.Bytes.size(), Error);
    ASSERT_TRUE(Decoded) << Error;
    EXPECT_EQ(Decoded->ToString(), C.Written);
    EXPECT_EQ(Decoded->Encode(), C.Bytes);
  }
}

// What a PEI dependency section may not hold, and where the decoder says so.
TEST(Depex, InvalidPeiExpressionsAreRefused) {
  // Why is a part of the message, looked up with find, so a case fixes the reason and, where it is
  // given, the byte offset. In "unknown opcode", TRUE takes byte 0, which puts 0x0A at byte 1.
  const struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Why;
  } Cases[] = {
      {"BEFORE", Cat({{Emu::DEPEX_OPCODE_BEFORE}, Push(kText), kEnd}), "BEFORE (0x00) is not allowed in a PEI"},
      {"AFTER", Cat({{Emu::DEPEX_OPCODE_AFTER}, Push(kText), kEnd}), "AFTER (0x01) is not allowed in a PEI"},
      {"SOR", Cat({{Emu::DEPEX_OPCODE_SOR}, Push(kText), kEnd}), "SOR (0x09) is not allowed in a PEI"},
      {"unknown opcode", Cat({kTrue, {0x0A}, kEnd}), "unknown opcode 0x0A at byte 1"},
      {"PUSH cut short", Cat({{Emu::DEPEX_OPCODE_PUSH, 1, 2, 3}}), "PUSH without its 16-byte GUID at byte 0"},
      {"AND of one", Cat({kTrue, kAnd, kEnd}), "AND with fewer than two operands"},
      {"OR of none", Cat({kOr, kEnd}), "OR with fewer than two operands"},
      {"NOT of none", Cat({kNot, kEnd}), "NOT without an operand"},
      {"no END", Cat({kTrue}), "no END opcode"},
      {"bytes after END", Cat({kTrue, kEnd, kTrue}), "1 bytes after END"},
      {"two values", Cat({kTrue, kFalse, kEnd}), "END with 2 values on the stack"},
      {"END alone", Cat({kEnd}), "END with 0 values"},
      {"empty", {}, "empty dependency expression"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Error;
    // In the "empty" case the size is 0 and data() may be null, so the decoder has to look at the
    // size before it reads a byte.
    EXPECT_FALSE(DepexExpression::Decode(C.Bytes.data(), C.Bytes.size(), Error));
    EXPECT_NE(Error.find(C.Why), std::string::npos) << Error;
  }
  // A long expression is refused before it is evaluated.
  std::vector<uint8_t> Long;
  // These 2000 opcodes also lack an END and would leave 2000 values on the stack. The message
  // expected below shows that the limit of 1024 is reported ahead of either.
  for (int I = 0; I < 2000; ++I) Long.push_back(Emu::DEPEX_OPCODE_TRUE);
  std::string Error;
  EXPECT_FALSE(DepexExpression::Decode(Long.data(), Long.size(), Error));
  EXPECT_NE(Error.find("more than 1024 opcodes"), std::string::npos) << Error;
}

// The parser has to use up the whole text: "TRUE TRUE" and "TRUE; FALSE" both start with a
// complete expression and are refused for what follows it. Empty text gets the same message as an
// operand missing after AND.
TEST(Depex, WrittenFormErrorsAreRefused) {
  const struct {
    const char *Text;
    const char *Why;
  } Cases[] = {
      {"BEFORE gEarlyTextOutPpiGuid", "BEFORE is not allowed in a PEI dependency expression"},
      {"gEarlyTextOutPpiGuid AND AFTER", "AFTER is not allowed"},
      {"SOR", "SOR is not allowed"},
      {"gNoSuchPpiGuid", "unknown PPI \"gNoSuchPpiGuid\""},
      {"(TRUE", "a \"(\" is not closed"},
      {"TRUE AND", "the expression ends where an operand should be"},
      {"TRUE TRUE", "unexpected \"TRUE\""},
      {"AND TRUE", "\"AND\" where an operand should be"},
      {"", "the expression ends where an operand should be"},
      {"TRUE; FALSE", "unexpected \";\""},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string Error;
    EXPECT_FALSE(DepexExpression::Parse(C.Text, Error));
    EXPECT_NE(Error.find(C.Why), std::string::npos) << Error;
  }
  // The 100 parentheses are balanced, so the nesting limit of 64 is the only ground for refusing
  // this text.
  std::string Deep(100, '(');
  std::string Error;
  EXPECT_FALSE(DepexExpression::Parse(Deep + "TRUE" + std::string(100, ')'), Error));
  EXPECT_NE(Error.find("nested more than 64 deep"), std::string::npos) << Error;
}

// Evaluation against a set of installed PPIs, and the part of the expression
// that keeps it false.
TEST(Depex, EvaluationAndTheUnsatisfiedTerm) {
  const struct {
    const char *Text;
    std::set<std::string> Installed;  // names among gEfiPeiMemoryDiscoveredPpiGuid, gEarlyTextOutPpiGuid
    bool Holds;
    // Empty when the expression holds. For a false AND it is the operand that fails, for a false
    // OR or NOT the whole of it. With only gEarlyTextOutPpiGuid installed, TRUE AND (memory OR
    // FALSE) AND text comes down to the middle operand, written without its parentheses.
    const char *Unsatisfied;
  } Cases[] = {
      {"gEarlyTextOutPpiGuid", {}, false, "gEarlyTextOutPpiGuid"},
      {"gEarlyTextOutPpiGuid", {"gEarlyTextOutPpiGuid"}, true, ""},
      {"gEfiPeiMemoryDiscoveredPpiGuid AND gEarlyTextOutPpiGuid", {"gEfiPeiMemoryDiscoveredPpiGuid"}, false,
       "gEarlyTextOutPpiGuid"},
      {"gEfiPeiMemoryDiscoveredPpiGuid AND gEarlyTextOutPpiGuid", {"gEarlyTextOutPpiGuid"}, false,
       "gEfiPeiMemoryDiscoveredPpiGuid"},
      {"gEfiPeiMemoryDiscoveredPpiGuid OR gEarlyTextOutPpiGuid", {}, false,
       "gEfiPeiMemoryDiscoveredPpiGuid OR gEarlyTextOutPpiGuid"},
      {"gEfiPeiMemoryDiscoveredPpiGuid OR gEarlyTextOutPpiGuid", {"gEarlyTextOutPpiGuid"}, true, ""},
      {"NOT gEarlyTextOutPpiGuid", {"gEarlyTextOutPpiGuid"}, false, "NOT gEarlyTextOutPpiGuid"},
      {"NOT gEarlyTextOutPpiGuid", {}, true, ""},
      {"TRUE AND (gEfiPeiMemoryDiscoveredPpiGuid OR FALSE) AND gEarlyTextOutPpiGuid", {"gEarlyTextOutPpiGuid"}, false,
       "gEfiPeiMemoryDiscoveredPpiGuid OR FALSE"},
      {"FALSE", {}, false, "FALSE"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Text);
    std::string Error;
    const auto Expression = DepexExpression::Parse(C.Text, Error);
    ASSERT_TRUE(Expression) << Error;
    // Stands in for the PPI database: a GUID counts as installed when its known name is in the
    // case's set. KnownGuidName gives null for a GUID it has no name for, and that must be tested
    // before count makes a string of it.
    const auto Installed = [&](const EFI_GUID &Guid) {
      const char *Name = Emu::KnownGuidName(Guid);
      return Name != nullptr && C.Installed.count(Name) != 0;
    };
    EXPECT_EQ(Expression->Evaluate(Installed), C.Holds);
    EXPECT_EQ(Expression->UnsatisfiedTerm(Installed), C.Unsatisfied);
  }
}

TEST(Depex, GuidsInRegistryForm) {
  EXPECT_EQ(Emu::FormatGuid(kMemory), "F894643D-C449-42D1-8EA8-85BDD8C65BDE");
  // Lower-case digits are read although FormatGuid writes upper case.
  const auto Parsed = Emu::ParseGuid("f894643d-c449-42d1-8ea8-85bdd8c65bde");
  ASSERT_TRUE(Parsed);
  EXPECT_EQ(std::memcmp(&*Parsed, &kMemory, sizeof(EFI_GUID)), 0);
  // In turn: a digit short, a "+" in place of the last dash, a letter that is no hex digit, and
  // digits without dashes. The last is padded to 36 characters, the length of a proper GUID, so a
  // check of the length alone would let it through.
  for (const char *Bad : {"F894643D-C449-42D1-8EA8-85BDD8C65BD", "F894643D-C449-42D1-8EA8+85BDD8C65BDE",
                          "G894643D-C449-42D1-8EA8-85BDD8C65BDE", "F894643DC44942D18EA885BDD8C65BDE0000"}) {
    EXPECT_FALSE(Emu::ParseGuid(Bad)) << Bad;
  }
}

}  // namespace
