// fontgen as the build runs it: it must refuse malformed art (failing the
// build with a message naming the place), and its package output must match
// what readers expect.
using UINT8 = unsigned char;
#include <Glyph/BuiltInFonts.h>

#include "PackageView.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// No blank line follows the last row, so the caller decides whether the glyph ends there or goes
// on with more rows, an attr line or a stray header.
std::string Rows(unsigned count, const std::string& row) {
  std::string out;
  for (unsigned i = 0; i < count; ++i) out += row + "\n";
  return out;
}

std::string Narrow(const std::string& header, unsigned rows = 19, const std::string& row = "..##....") {
  return header + "\n" + Rows(rows, row) + "\n";
}

// A file that cannot be opened reads as an empty string, not as an error, so callers check the
// exit status or the size as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RunResult {
  int status;
  std::string errors;
};

class FontGen : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's files.
    // Whatever an earlier run left under the same name is removed first.
    dir_ = fs::path(::testing::TempDir()) /
           ("fontgen-" + std::to_string(getpid()) + "-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // fontgen is started.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // The shell splits args, so paths in it must hold no spaces or shell characters. Each run
  // truncates stderr.txt, so errors holds the messages of this run alone. A command that did not
  // exit normally gives status -1, which matches no status the tests expect.
  RunResult FontGenWith(const std::string& args) {
    const fs::path err = dir_ / "stderr.txt";
    const std::string command = std::string(FONTGEN_PATH) + " " + args + " 2>" + err.string();
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(err)};
  }

  fs::path dir_;
};

struct BadArt {
  const char* what;
  bool vga;  // the art is a VGA font (header mode), else a package
  std::string art;
  const char* message;
};

TEST_F(FontGen, RejectsMalformedArt) {
  const std::string A = Narrow("U+0041 A");
  const std::string wide19 = Rows(19, "........########");
  const BadArt kCases[] = {
      {"too few rows", false, Narrow("U+0041 A", 18), ":1: U+0041 has 18 rows, expected 19"},
      {"too many rows", false, Narrow("U+0041 A", 20), ":21: U+0041 has more than 19 rows"},
      {"narrow row too short", false, Narrow("U+0041 A", 19, "..##..."), "7 columns wide, expected 8 or 16"},
      {"rows of mixed width", false, "U+0041 A\n" + Rows(3, "........") + Rows(16, ".........") + "\n",
       ":5: U+0041 row is 9 columns wide, the glyph's first row 8"},
      {"bad character", false, "U+0041 A\n" + Rows(5, "........") + "..x.....\n" + Rows(13, "........"),
       ":7: bad character 'x'"},
      {"duplicate", false, A + "U+0042 B\n" + Rows(19, "........") + "\n" + A,
       ":43: U+0041 is defined twice (first on line 1)"},
      {"narrow and wide", false, A + "U+0041 A\n" + wide19, "U+0041 is both a narrow and a wide glyph"},
      {"bad header", false, Narrow("U+12G4 X"), ":1: expected a glyph header"},
      {"code point too large", false, Narrow("U+10000 X"), ":1: expected a glyph header"},
      {"wide attribute on narrow", false, "U+0041 A\nattr 0x02\n" + Rows(19, "........"),
       "U+0041 has the wide attribute but 8 columns"},
      {"attribute after rows", false, "U+0041 A\n" + Rows(2, "........") + "attr 0x01\n" + Rows(17, "........"),
       ":4: \"attr\" must come once"},
      {"missing blank line", false, "U+0041 A\n" + Rows(19, "........") + Narrow("U+0042 B"),
       ":21: glyph header inside U+0041 (missing blank line?)"},
      {"no glyphs", false, "// only a comment\n", "no glyphs"},
      {"VGA glyphs missing", true, Narrow("0x00 NULL", 16), "missing glyphs: 0x01 0x02"},
      {"VGA too many rows", true, Narrow("0x00 NULL", 17), ":18: 0x00 has more than 16 rows"},
      {"VGA wide row", true, "0x00 NULL\n" + Rows(16, "................"), "16 columns wide, expected 8\n"},
      {"VGA attribute", true, "0x41 A\nattr 0x00\n" + Rows(16, "........"), "VGA glyphs have no attributes"},
      {"VGA header", true, Narrow("U+0041 A", 16), "expected a glyph header \"0xNN name\""},
  };
  for (const BadArt& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path art = Write("bad.txt", c.art);
    const fs::path out = dir_ / (c.vga ? "out.h" : "out.bin");
    // Without this, output wrongly written in one case would also fail the cases after it that use
    // the same name.
    fs::remove(out);
    const RunResult run = c.vga ? FontGenWith(std::string("--simple ") + FONT_ART_DIR "/SimpleFont8x19.txt --vga " +
                                        art.string() + " --header " + out.string())
                          : FontGenWith("--package " + art.string() + " -o " + out.string());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find(art.string() + ":"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(FontGen, RejectsBadCommandLines) {
  const fs::path art = Write("a.txt", Narrow("U+0041 A"));
  // Status 2 is for the command line itself: nothing given, no -o, an unknown option, no --header.
  // The absent input below is a well-formed command that fails on its file, hence status 1.
  for (const std::string& args : {std::string(""), "--package " + art.string(),
                                 "--package " + art.string() + " -o x --bogus",
                                 "--simple " + art.string() + " --vga " + art.string()}) {
    EXPECT_EQ(FontGenWith(args).status, 2) << args;
  }
  EXPECT_EQ(FontGenWith("--package " + (dir_ / "absent.txt").string() + " -o " +
                        (dir_ / "x.bin").string()).status, 1);
}

// The package mode writes the very bytes the header carries.
TEST_F(FontGen, PackageOfTheBuiltInArtMatchesTheHeader) {
  const fs::path out = dir_ / "builtin.bin";
  const RunResult run = FontGenWith(std::string("--package ") + FONT_ART_DIR "/SimpleFont8x19.txt -o " + out.string());
  ASSERT_EQ(run.status, 0) << run.errors;
  const std::string bytes = ReadFile(out);
  // This must stop the test on a mismatch, because std::equal below takes its length from bytes
  // alone and would read past a shorter array.
  ASSERT_EQ(bytes.size(), sizeof mBuiltInSimpleFont);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), std::begin(mBuiltInSimpleFont),
                         [](char a, UINT8 b) { return static_cast<UINT8>(a) == b; }));
}

TEST_F(FontGen, TestFontPackage) {
  const std::string file = ReadFile(TEST_FONT_PACKAGE);
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  // 8 header bytes, 30 narrow entries of 22 and 3 wide ones of 44 make 800. PackageView checks no
  // bounds, so the size and both counts are asserted before entries are read or indexed.
  ASSERT_EQ(bytes.size(), 800u);
  const PackageView pkg{bytes.data(), bytes.size()};
  EXPECT_EQ(pkg.Length(), 800u);
  EXPECT_EQ(pkg.Type(), 0x07);
  ASSERT_EQ(pkg.Narrow(), 30u);
  ASSERT_EQ(pkg.Wide(), 3u);

  const auto entries = pkg.Entries();
  // File order within each list: space, A..Z, combining acute, U+FFFD, the
  // second A; then the wide glyphs.
  std::vector<unsigned> codes;
  for (const PackageEntry& e : entries) codes.push_back(e.code);
  std::vector<unsigned> want = {0x20};
  for (unsigned c = 'A'; c <= 'Z'; ++c) want.push_back(c);
  // A comes twice and W is both narrow and wide, pairs that RejectsMalformedArt expects to be
  // refused in art. Readers are given them here on purpose.
  want.insert(want.end(), {0x0301, 0xFFFD, 'A', 0x4E00, 0x4E2D, 'W'});
  EXPECT_EQ(codes, want);

  for (const PackageEntry& e : entries) {
    const std::uint8_t attr = e.wide ? 0x02 : e.code == 0x0301 ? 0x01 : 0x00;
    EXPECT_EQ(e.attributes, attr) << std::hex << e.code;
  }
  // The first A is the real letter, the second a block a reader must not pick.
  EXPECT_EQ(pkg.Row(entries[1], 3), 0x10);
  EXPECT_EQ(pkg.Row(entries[29], 3), 0xFE);
  // Wide entries: both halves drawn, padding zero.
  const PackageEntry& zhong = entries[31];
  EXPECT_EQ(pkg.Row(zhong, 4), 0x7F);
  EXPECT_EQ(pkg.RightRow(zhong, 4), 0xFE);
  for (const PackageEntry* e : {&entries[30], &entries[31], &entries[32]}) {
    // A wide entry has 3 leading bytes and two halves of 19 rows, 41 bytes in all, which leaves
    // bytes 41 to 43 of its 44 as padding.
    for (unsigned i = 41; i < 44; ++i) EXPECT_EQ(bytes[e->offset + i], 0) << std::hex << e->code;
  }
}

}  // namespace
