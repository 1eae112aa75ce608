// --text and --text-file: the escapes --text understands, what console text
// may hold, and what the console makes of it.
#include <gtest/gtest.h>

#include <string>

#include "BoardFile.h"
#include "PeiBootTestSupport.h"
#include "TextOption.h"

namespace {

using namespace PeiBootTest;

TEST(PeiBootTextOption, Escapes) {
  const std::pair<std::string, std::string> Cases[] = {
      {R"(a\nb)", "a\nb"},
      {R"(a\rb)", "a\rb"},
      {R"(a\bb)", "a\bb"},
      {R"(a\tb)", "a\tb"},
      {R"(a\\nb)", "a\\nb"},
      {R"(\u0041)", "A"},
      {R"(\u00e9)", "\xC3\xA9"},
      {R"(\u4E2D!)", "\xE4\xB8\xAD!"},
      {R"(\uFFFD)", "\xEF\xBF\xBD"},
      {R"(\u12)", R"(\u12)"},         // fewer than four digits
      {R"(\u12G4)", R"(\u12G4)"},
      {R"(\q)", R"(\q)"},             // no such escape
      {"\\\xC3\xA9", "\\\xC3\xA9"},   // nor before a character of two bytes
      {R"(end\)", R"(end\)"},
      // UTF-8 of every length, up to the last code point, as it is.
      {"\x7F\xDF\xBF\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\x7F\xDF\xBF\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto &[Given, Expected] : Cases) EXPECT_EQ(PeiBoot::UnescapeText(Given), Expected) << Given;
}

// --text's refusal of Text, or "accepted".
std::string RefusalOf(const std::string &Text) {
  try {
    PeiBoot::UnescapeText(Text);
  } catch (const PeiBoot::BoardFileError &Error) {
    return Error.what();
  }
  return "accepted";
}

// What is no console text, and where it stands: the byte of --text's
// argument (before the escapes are replaced) or of the text.
TEST(PeiBootTextOption, RefusesWhatIsNoCharacterSayingWhere) {
  struct Case {
    std::string Text;
    std::string Why;        // "byte N: ..."
    bool Escape = false;    // a fault of --text's escapes only
  };
  const Case Cases[] = {
      {"\xE0\x81\x81", "byte 0: overlong form E0 81 81 of U+0041"},
      {"ab\xC1\x81", "byte 2: overlong form C1 81 of U+0041"},
      {"\xC0\x80", "byte 0: overlong form C0 80 of U+0000"},
      {"\xF0\x8F\xBF\xBF", "byte 0: overlong form F0 8F BF BF of U+FFFF"},
      {"x\xED\xA0\x80", "byte 1: ED A0 80 encodes the surrogate U+D800, no character"},
      {"\xED\xBF\xBF", "byte 0: ED BF BF encodes the surrogate U+DFFF, no character"},
      {"\xF4\x90\x80\x80", "byte 0: F4 90 80 80 is beyond U+10FFFF"},
      {"ab\xE4\xB8", "byte 2: sequence E4 B8 cut off"},
      {"\xE4\xB8x", "byte 0: sequence E4 B8 cut off"},
      {"\xF0", "byte 0: sequence F0 cut off"},
      {"a\x80", "byte 1: continuation byte 80 without a lead byte"},
      {"\xFF", "byte 0: byte FF is never in UTF-8"},
      {std::string("a\0b", 3), "byte 1: U+0000, which would end the text"},
      {R"(ab\u0000c)", "byte 2: \\u0000 is U+0000, which would end the text", true},
      {R"(\n\uD800)", "byte 2: \\uD800 is the surrogate U+D800, no character", true},
      {R"(\uDFFF)", "byte 0: \\uDFFF is the surrogate U+DFFF, no character", true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Why);
    if (!C.Escape) {
      EXPECT_EQ(PeiBoot::ConsoleTextFault(C.Text), C.Why);
    }
    EXPECT_EQ(RefusalOf(C.Text), "--text: " + C.Why);
  }
  // Where an escape stands before the fault, the byte is the argument's.
  EXPECT_EQ(RefusalOf("\\n\\u0041\xE0\x81\x81"), "--text: byte 8: overlong form E0 81 81 of U+0041");
  EXPECT_EQ(PeiBoot::ConsoleTextFault(std::string(PeiBoot::kMaxConsoleTextBytes, 'a')), "");
  EXPECT_EQ(PeiBoot::ConsoleTextFault(std::string(PeiBoot::kMaxConsoleTextBytes + 1, 'a')),
            "longer than 1048576 bytes (1048577)");
}

// Backspace steps back over "b", carriage return goes to column 0: "ab\bc\rd"
// leaves "dc" on row 0 with the cursor after the "d".
TEST(PeiBootTextOption, BackspaceAndCarriageReturnReachTheConsole) {
  Scratch Dir;
  const Boot B = RunPeiboot({"--set", "console.banner=false", "--text", R"(ab\bc\rd\u0041)"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(B.Report["console"]["cursor_row"], 0);
  EXPECT_EQ(B.Report["console"]["cursor_column"], 2);
  const Picture P = ReadPng(B.Screenshot);
  size_t Stray = 0;
  const auto Row0 = InkPerCell(P, 0, kWhite, kBlack, Stray);
  EXPECT_EQ(Stray, 0u);
  for (uint32_t C = 0; C < 4; ++C) EXPECT_EQ(Row0[C] > 0, C < 2) << "cell " << C;
}

// --text-file takes the file's bytes as they are, a backslash too, and more
// text than a command line can carry: 4000 lines of 60 characters scroll
// the console until the last line stands on its last row.
TEST(PeiBootTextOption, TextFileAsItIsBeyondWhatACommandLineCarries) {
  Scratch Dir;
  const auto Short = Dir.Write("short.txt", "a\\nb\ncd");
  const Boot Plain = RunPeiboot({"--set", "console.banner=false", "--text-file", Short.string()}, Dir);
  ASSERT_EQ(Plain.Run.Exit, 0) << Plain.Run.Err;
  EXPECT_EQ(Plain.Report["console"]["cursor_row"], 1) << "the file's \\n is no line feed";
  EXPECT_EQ(Plain.Report["console"]["cursor_column"], 2);

  std::string Lines;
  for (int Line = 0; Line < 4000; ++Line) Lines += std::string(59, 'x') + "\n";
  Lines += "end";
  ASSERT_GT(Lines.size(), 128u * 1024);
  const auto Long = Dir.Write("long.txt", Lines);
  const Boot B = RunPeiboot({"--text-file", Long.string()}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(B.Report["console"]["cursor_row"], 30);
  EXPECT_EQ(B.Report["console"]["cursor_column"], 3);
}

}  // namespace
