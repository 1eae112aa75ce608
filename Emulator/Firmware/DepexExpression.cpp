/*
 * Turns PEI dependency expressions, boolean formulas over PPI GUIDs, between text, opcode bytes
 * and a node vector, and evaluates them. The text parser and the byte decoder both fill that
 * vector in postfix order: operands stand before the node that uses them, and the root is last.
 * Encoding therefore writes the nodes out in sequence, and values and texts come from single
 * forward loops that find their operands already done. Parsing and decoding report failure as an
 * empty optional with the reason in Error, and clear Error first.
 */
#include "Emulator/DepexExpression.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace Emu {
namespace {

std::string Hex8(uint8_t Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", Value);
  return Text;
}

// A null result means the opcode is none of these three; Decode uses that as its test before its
// own switch.
const char *DxeOnlyOpcodeName(uint8_t Opcode) {
  switch (Opcode) {
    case DEPEX_OPCODE_BEFORE:
      return "BEFORE";
    case DEPEX_OPCODE_AFTER:
      return "AFTER";
    case DEPEX_OPCODE_SOR:
      return "SOR";
    default:
      return nullptr;
  }
}

}  // namespace

// Builds the tree from the written form by recursive descent. Nesting is
// bounded so that a long chain of parentheses cannot exhaust the stack.
class DepexParser {
public:
  // Keeps a view of the text and a reference to the error string, so both must outlive the parser.
  DepexParser(std::string_view Text, std::string &Error) : mText(Text), mError(Error) {}

  std::optional<DepexExpression> Run() {
    // The grammar rules expect the current token to be loaded already, and each leaves the first
    // token it did not use in mToken.
    NextToken();
    if (!Disjunction(0)) return std::nullopt;
    // A complete expression followed by anything else is refused, such as a second operand without
    // an operator or a surplus closing parenthesis.
    if (!mToken.empty()) {
      Fail("unexpected \"" + std::string(mToken) + "\"");
      return std::nullopt;
    }
    // The extra one is the END opcode that Encode appends. Decode counts END too, so both
    // directions accept the same largest expression.
    if (mExpression.mNodes.size() + 1 > DEPEX_MAX_OPCODES) {
      Fail("more than " + std::to_string(DEPEX_MAX_OPCODES) + " opcodes");
      return std::nullopt;
    }
    return std::move(mExpression);
  }

private:
  static constexpr int kMaxNesting = 64;
  using Kind = DepexExpression::Kind;

  // Keeps the first reason given, and returns false so that a rule can fail in one statement.
  bool Fail(const std::string &Why) {
    if (mError.empty()) mError = Why;
    return false;
  }

  // Loads the next token as a view into mText. An empty token means the end of the text, since a
  // stray character is passed on as a token of its own.
  void NextToken() {
    while (mAt < mText.size() && std::isspace(static_cast<unsigned char>(mText[mAt]))) ++mAt;
    const size_t Start = mAt;
    if (mAt < mText.size() && (mText[mAt] == '(' || mText[mAt] == ')')) {
      ++mAt;
    } else {
      // The dash belongs to words so that a written GUID arrives as one token.
      while (mAt < mText.size() && (std::isalnum(static_cast<unsigned char>(mText[mAt])) || mText[mAt] == '_' ||
                                    mText[mAt] == '-')) {
        ++mAt;
      }
      if (mAt == Start && mAt < mText.size()) ++mAt;  // a stray character, refused as a token
    }
    mToken = mText.substr(Start, mAt - Start);
  }

  // Rules call this after their operands have been added, which is what puts the nodes in postfix
  // order.
  uint32_t Add(Kind Op, uint32_t Left = 0, uint32_t Right = 0, const EFI_GUID &Guid = {}) {
    mExpression.mNodes.push_back({Op, Guid, Left, Right});
    return uint32_t(mExpression.mNodes.size() - 1);
  }

  // When a rule succeeds, the root of what it parsed is the last node; the callers rely on this to
  // find their operands. The loop groups to the left: A OR B OR C becomes A, B, Or(0,1), C,
  // Or(2,3).
  bool Disjunction(int Depth) {
    if (!Conjunction(Depth)) return false;
    while (mToken == "OR") {
      // Taken before the right operand is parsed, because that appends nodes and moves the end of
      // the vector.
      const uint32_t Left = uint32_t(mExpression.mNodes.size() - 1);
      NextToken();
      if (!Conjunction(Depth)) return false;
      Add(Kind::Or, Left, uint32_t(mExpression.mNodes.size() - 1));
    }
    return true;
  }

  // Sits below Disjunction, so AND binds tighter than OR: A OR B AND C becomes A, B, C, And(1,2),
  // Or(0,3).
  bool Conjunction(int Depth) {
    if (!Unary(Depth)) return false;
    while (mToken == "AND") {
      const uint32_t Left = uint32_t(mExpression.mNodes.size() - 1);
      NextToken();
      if (!Unary(Depth)) return false;
      Add(Kind::And, Left, uint32_t(mExpression.mNodes.size() - 1));
    }
    return true;
  }

  // NOT takes another unary term, not a whole conjunction, so NOT A AND B negates A alone.
  bool Unary(int Depth) {
    if (mToken == "NOT") {
      // NOT recurses as parentheses do and shares their depth counter: 64 levels in any mix pass,
      // and the next one is refused.
      if (Depth >= kMaxNesting) return Fail("nested more than " + std::to_string(kMaxNesting) + " deep");
      NextToken();
      if (!Unary(Depth + 1)) return false;
      Add(Kind::Not, uint32_t(mExpression.mNodes.size() - 1));
      return true;
    }
    return Operand(Depth);
  }

  bool Operand(int Depth) {
    if (mToken.empty()) return Fail("the expression ends where an operand should be");
    if (mToken == "(") {
      if (Depth >= kMaxNesting) return Fail("nested more than " + std::to_string(kMaxNesting) + " deep");
      NextToken();
      // Parentheses add no node of their own; the grouping lives on only in which nodes the
      // operators point to.
      if (!Disjunction(Depth + 1)) return false;
      if (mToken != ")") return Fail("a \"(\" is not closed");
      NextToken();
      return true;
    }
    if (mToken == "TRUE" || mToken == "FALSE") {
      // The node is added before the next token is read, since that overwrites mToken.
      Add(mToken == "TRUE" ? Kind::True : Kind::False);
      NextToken();
      return true;
    }
    if (mToken == "BEFORE" || mToken == "AFTER" || mToken == "SOR") {
      return Fail(std::string(mToken) + " is not allowed in a PEI dependency expression");
    }
    if (mToken == "AND" || mToken == "OR" || mToken == ")") {
      return Fail("\"" + std::string(mToken) + "\" where an operand should be");
    }
    // The GUID form is tried first and the table of known names second. Keywords were handled
    // above, so a PPI with a keyword for a name could not be reached by it.
    std::optional<EFI_GUID> Guid = ParseGuid(mToken);
    if (!Guid) Guid = KnownGuidByName(mToken);
    if (!Guid) return Fail("unknown PPI \"" + std::string(mToken) + "\" (a known name or a GUID)");
    Add(Kind::Push, 0, 0, *Guid);
    NextToken();
    return true;
  }

  std::string_view mText;
  std::string &mError;
  size_t mAt = 0;
  std::string_view mToken;
  DepexExpression mExpression;
};

std::optional<DepexExpression> DepexExpression::Parse(std::string_view Text, std::string &Error) {
  Error.clear();
  return DepexParser(Text, Error).Run();
}

// Replays the opcodes on a stack of node indices instead of values. PUSH A, PUSH B, AND, END takes
// the stack through [0], [0,1] and [2], and END accepts it because one entry is left.
std::optional<DepexExpression> DepexExpression::Decode(const uint8_t *Bytes, size_t Size, std::string &Error) {
  Error.clear();
  DepexExpression Expression;
  std::vector<uint32_t> Stack;
  auto Fail = [&](const std::string &Why, size_t At) {
    Error = Why + " at byte " + std::to_string(At);
    return std::nullopt;
  };
  if (Size == 0) {
    Error = "empty dependency expression (it needs at least END)";
    return std::nullopt;
  }
  size_t At = 0;
  for (size_t Opcodes = 0; At < Size; ++Opcodes) {
    if (Opcodes == DEPEX_MAX_OPCODES) return Fail("more than " + std::to_string(DEPEX_MAX_OPCODES) + " opcodes", At);
    const uint8_t Opcode = Bytes[At];
    // The index the node made in this round will get, provided it is taken before the push.
    const uint32_t Next = uint32_t(Expression.mNodes.size());
    if (const char *Name = DxeOnlyOpcodeName(Opcode)) {
      return Fail(std::string(Name) + " (" + Hex8(Opcode) + ") is not allowed in a PEI dependency expression", At);
    }
    switch (Opcode) {
      case DEPEX_OPCODE_PUSH: {
        // Compared with what is left rather than by adding to At; At < Size holds here, so the
        // subtraction cannot wrap.
        if (Size - At < 1 + sizeof(EFI_GUID)) return Fail("PUSH without its 16-byte GUID", At);
        Node Push{Kind::Push, {}, 0, 0};
        std::memcpy(&Push.Guid, Bytes + At + 1, sizeof(EFI_GUID));
        Expression.mNodes.push_back(Push);
        Stack.push_back(Next);
        At += 1 + sizeof(EFI_GUID);
        // Goes on to the next opcode past the increment at the foot of the loop, as At has already
        // moved over opcode and GUID.
        continue;
      }
      case DEPEX_OPCODE_AND:
      case DEPEX_OPCODE_OR: {
        if (Stack.size() < 2) return Fail(std::string(Opcode == DEPEX_OPCODE_AND ? "AND" : "OR") + " with fewer than two operands", At);
        // The right operand was pushed last and so comes off first. The result then replaces the
        // left one, leaving the stack one shorter.
        const uint32_t Right = Stack.back();
        Stack.pop_back();
        const uint32_t Left = Stack.back();
        Stack.back() = Next;
        Expression.mNodes.push_back({Opcode == DEPEX_OPCODE_AND ? Kind::And : Kind::Or, {}, Left, Right});
        break;
      }
      case DEPEX_OPCODE_NOT:
        if (Stack.empty()) return Fail("NOT without an operand", At);
        Expression.mNodes.push_back({Kind::Not, {}, Stack.back(), 0});
        Stack.back() = Next;
        break;
      case DEPEX_OPCODE_TRUE:
      case DEPEX_OPCODE_FALSE:
        Expression.mNodes.push_back({Opcode == DEPEX_OPCODE_TRUE ? Kind::True : Kind::False, {}, 0, 0});
        Stack.push_back(Next);
        break;
      case DEPEX_OPCODE_END:
        if (At + 1 != Size) return Fail(std::to_string(Size - At - 1) + " bytes after END", At);
        // A lone END leaves 0 values, and two pushes without an operator leave 2. With exactly one
        // left, the last node is the root, as the other methods assume.
        if (Stack.size() != 1) {
          return Fail("END with " + std::to_string(Stack.size()) + " values on the stack instead of one", At);
        }
        return Expression;
      default:
        return Fail("unknown opcode " + Hex8(Opcode), At);
    }
    ++At;
  }
  Error = "no END opcode";
  return std::nullopt;
}

// GUIDs are copied out in their memory layout, the reverse of the copy in Decode. An empty
// expression encodes as END alone, which Decode refuses.
std::vector<uint8_t> DepexExpression::Encode() const {
  std::vector<uint8_t> Bytes;
  for (const Node &N : mNodes) {
    switch (N.Op) {
      case Kind::Push: {
        Bytes.push_back(DEPEX_OPCODE_PUSH);
        const auto *Raw = reinterpret_cast<const uint8_t *>(&N.Guid);
        Bytes.insert(Bytes.end(), Raw, Raw + sizeof(EFI_GUID));
        break;
      }
      case Kind::And:
        Bytes.push_back(DEPEX_OPCODE_AND);
        break;
      case Kind::Or:
        Bytes.push_back(DEPEX_OPCODE_OR);
        break;
      case Kind::Not:
        Bytes.push_back(DEPEX_OPCODE_NOT);
        break;
      case Kind::True:
        Bytes.push_back(DEPEX_OPCODE_TRUE);
        break;
      case Kind::False:
        Bytes.push_back(DEPEX_OPCODE_FALSE);
        break;
    }
  }
  Bytes.push_back(DEPEX_OPCODE_END);
  return Bytes;
}

// Each node's value from its operands', in postfix order: no recursion.
std::vector<bool> DepexExpression::Values(const IsInstalled &Installed) const {
  std::vector<bool> Value(mNodes.size());
  for (size_t I = 0; I < mNodes.size(); ++I) {
    const Node &N = mNodes[I];
    switch (N.Op) {
      case Kind::Push:
        // Asked for every PUSH, even where the other operand already settles the result, and again
        // for a GUID that occurs twice.
        Value[I] = Installed(N.Guid);
        break;
      case Kind::And:
        Value[I] = Value[N.Left] && Value[N.Right];
        break;
      case Kind::Or:
        Value[I] = Value[N.Left] || Value[N.Right];
        break;
      case Kind::Not:
        Value[I] = !Value[N.Left];
        break;
      case Kind::True:
        Value[I] = true;
        break;
      case Kind::False:
        Value[I] = false;
        break;
    }
  }
  return Value;
}

bool DepexExpression::Evaluate(const IsInstalled &Installed) const {
  // An expression without nodes counts as false, and the first test keeps back() off an empty
  // vector.
  return !mNodes.empty() && Values(Installed).back();
}

// The written form of every node up to Through, operators parenthesised only
// where precedence needs it.
std::vector<std::string> DepexExpression::Texts(size_t Through) const {
  auto Strength = [](Kind Op) {
    return Op == Kind::Or ? 1 : Op == Kind::And ? 2 : Op == Kind::Not ? 3 : 4;
  };
  // Through must be a valid node index; with no nodes there is none, so callers check for that
  // first.
  std::vector<std::string> Text(Through + 1);
  for (size_t I = 0; I <= Through; ++I) {
    const Node &N = mNodes[I];
    auto Operand = [&](uint32_t Index, int Needed) {
      // Equal strength gets no parentheses: A AND (B AND C) prints as A AND B AND C, which has the
      // same value but parses back grouped to the left.
      return Strength(mNodes[Index].Op) < Needed ? "(" + Text[Index] + ")" : Text[Index];
    };
    switch (N.Op) {
      case Kind::Push:
        Text[I] = GuidLabel(N.Guid);
        break;
      case Kind::And:
        Text[I] = Operand(N.Left, 2) + " AND " + Operand(N.Right, 2);
        break;
      case Kind::Or:
        Text[I] = Operand(N.Left, 1) + " OR " + Operand(N.Right, 1);
        break;
      case Kind::Not:
        Text[I] = "NOT " + Operand(N.Left, 3);
        break;
      case Kind::True:
        Text[I] = "TRUE";
        break;
      case Kind::False:
        Text[I] = "FALSE";
        break;
    }
  }
  return Text;
}

std::string DepexExpression::ToString() const { return mNodes.empty() ? std::string() : Texts(mNodes.size() - 1).back(); }

// Names the part to blame for a false result, or returns an empty string if the expression holds.
// For A AND (B OR C) with only A installed the answer is B OR C: the descent stops at anything but
// an AND. If both sides are false, the left one is named.
std::string DepexExpression::UnsatisfiedTerm(const IsInstalled &Installed) const {
  if (mNodes.empty()) return "no expression";
  const std::vector<bool> Value = Values(Installed);
  uint32_t At = uint32_t(mNodes.size() - 1);
  if (Value[At]) return std::string();
  // Down through the conjunctions to the first operand that is false.
  while (mNodes[At].Op == Kind::And) At = Value[mNodes[At].Left] ? mNodes[At].Right : mNodes[At].Left;
  // Texts are built only as far as the node wanted, since its operands all stand before it.
  return Texts(At)[At];
}

std::string DepexExpression::Opcodes() const {
  // Indexed by the value of Kind, so the names must stay in the order of its enumerators.
  static constexpr const char *kNames[] = {"PUSH", "AND", "OR", "NOT", "TRUE", "FALSE"};
  std::string Text;
  for (const Node &N : mNodes) {
    Text += kNames[size_t(N.Op)];
    if (N.Op == Kind::Push) Text += " " + GuidLabel(N.Guid);
    Text += " ";
  }
  return Text + "END";
}

// Keeps the order of the expression and any duplicates.
std::vector<EFI_GUID> DepexExpression::Ppis() const {
  std::vector<EFI_GUID> Guids;
  for (const Node &N : mNodes) {
    if (N.Op == Kind::Push) Guids.push_back(N.Guid);
  }
  return Guids;
}

std::string FormatGuid(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::optional<EFI_GUID> ParseGuid(std::string_view Text) {
  // 8-4-4-4-12 hexadecimal digits.
  static constexpr size_t kDashes[] = {8, 13, 18, 23};
  if (Text.size() != 36) return std::nullopt;
  uint8_t Digits[16];
  // Counts hexadecimal digits, not characters. The length of 36 less four dashes leaves 32, enough
  // to fill all 16 bytes.
  size_t Count = 0;
  for (size_t I = 0; I < Text.size(); ++I) {
    const bool DashHere = I == kDashes[0] || I == kDashes[1] || I == kDashes[2] || I == kDashes[3];
    if (DashHere) {
      if (Text[I] != '-') return std::nullopt;
      continue;
    }
    const char C = Text[I];
    int Nibble = C >= '0' && C <= '9' ? C - '0' : C >= 'a' && C <= 'f' ? C - 'a' + 10 : C >= 'A' && C <= 'F' ? C - 'A' + 10 : -1;
    if (Nibble < 0) return std::nullopt;
    // The high digit assigns and so initialises the byte; the low digit is then merged in. The
    // digits A and F give 0xA0 and then 0xAF.
    if (Count % 2 == 0) Digits[Count / 2] = uint8_t(Nibble << 4);
    else Digits[Count / 2] |= uint8_t(Nibble);
    ++Count;
  }
  EFI_GUID Guid;
  // The first three fields are numbers written with their highest digits first, while Data4 is a
  // plain run of bytes in written order.
  Guid.Data1 = uint32_t(Digits[0]) << 24 | uint32_t(Digits[1]) << 16 | uint32_t(Digits[2]) << 8 | Digits[3];
  Guid.Data2 = uint16_t(Digits[4] << 8 | Digits[5]);
  Guid.Data3 = uint16_t(Digits[6] << 8 | Digits[7]);
  std::memcpy(Guid.Data4, Digits + 8, 8);
  return Guid;
}

std::string GuidLabel(const EFI_GUID &Guid) {
  const char *Name = KnownGuidName(Guid);
  return Name != nullptr ? std::string(Name) : FormatGuid(Guid);
}

}  // namespace Emu
