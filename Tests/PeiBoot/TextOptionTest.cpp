// --text: the escapes it understands, and what the console makes of them.
#include <gtest/gtest.h>

#include <string>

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
      {R"(\uD800)", "\xEF\xBF\xBD"},  // a lone surrogate half
      {R"(\u12)", R"(\u12)"},         // fewer than four digits
      {R"(\u12G4)", R"(\u12G4)"},
      {R"(\q)", R"(\q)"},             // no such escape
      {R"(end\)", R"(end\)"},
  };
  for (const auto &[Given, Expected] : Cases) EXPECT_EQ(PeiBoot::UnescapeText(Given), Expected) << Given;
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

}  // namespace
