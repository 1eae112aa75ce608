// Board files and --set: what is accepted, what it changes, and what is
// refused (exit 2, a message naming the key, nothing booted).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/SecurityController.h"
#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;
using PeiBoot::ApplyBoardJson;
using PeiBoot::ApplySetting;
using PeiBoot::BoardFileError;
using PeiBoot::BoardToJson;
using namespace std::string_literals;

// A board far from the built-in one, in every kind of field.
Emu::BoardConfig UnusualBoard() {
  Emu::BoardConfig C;
  C.BootMode = 0x11;
  C.Cpu.Signature = 0x000A06D3;
  // With all 64 bits set, the value is above the largest signed 64-bit integer and has no exact
  // double, so a conversion through either type would show up as a difference.
  C.Cpu.Msr13A = 0xFFFFFFFFFFFFFFFFull;
  C.Security.Refuse = "destroy";
  // A negative value takes the signed path of the conversion, where an unsigned key such as
  // faults.fail_nth refuses -1.
  C.Security.ResponseLengthOverride = -1;
  C.Security.FailState = "complete";
  C.Security.FailStateExchange = 3;
  C.Security.FailStateReads = 4;
  C.Security.StartBusyReads = 5;
  C.Security.NeverReadyState = 7;
  C.Security.EchoValue = 0x80001003;
  C.Security.EchoDelayReads = 9;
  C.Security.CompleteReads = 2;
  C.Security.RefuseStatus = 0x1001;
  C.Security.Response = "43455044";
  C.Display.ReadyDelayUs = 250;
  C.Display.AckDelayUs = 0;
  C.StoredHash.Fvs = {{0x1000, 0x30}};
  C.StoredHash.DigestSizeOverride = 0;
  C.Platform.Stacks[1].Mem64Limit = 0x0000004FFFFFFFFFull;
  C.Platform.SocketBytes = {1, 2, 3, 4};
  // Only socket entry 2 gets a stack, so the list of lists has to keep its position as well as its
  // contents.
  C.Platform.OtherSocketStacks[2] = {{1, 0x80, 0x9F, 0, 0, 0, 0, 0, 0x4000}};
  C.Platform.PrebuiltMapRanges32 = {{0, 2, true, 0xA0000000, 0x01000000}};
  C.Display.Revision = 0x40;
  C.ForeignGraphics.Masks = {1, 2, 4, 8};
  // Bytes outside ASCII and a newline check that text is carried unchanged.
  C.Console.Text = "\xE4\xB8\xAD\n";
  C.FontFile = "font.ffs";
  return C;
}

// Boards are compared through their JSON form, so a field counts as covered only if BoardToJson
// writes it and UnusualBoard gives it a value other than the default. A new field needs both, or
// its loss goes unnoticed here.
TEST(BoardFile, EveryFieldSurvivesTheRoundTrip) {
  const Emu::BoardConfig Unusual = UnusualBoard();
  Emu::BoardConfig Read;
  ApplyBoardJson(Read, BoardToJson(Unusual));
  EXPECT_EQ(BoardToJson(Read), BoardToJson(Unusual));
  // Guards the check above: if the unusual board printed like the default one, an ApplyBoardJson
  // that did nothing would pass too.
  EXPECT_NE(BoardToJson(Read), BoardToJson(Emu::BoardConfig{}));
}

TEST(BoardFile, NumbersAsJsonIntegersOrStrings) {
  // The first four spellings are one number: 0xA02D3 is 10 * 65536 + 723 = 656083. Strings may be
  // decimal or hex, with either case of the prefix and digits. The last case fills all 32 bits,
  // which a signed 32-bit conversion could not hold.
  const std::pair<const char *, uint32_t> Cases[] = {
      {R"({"cpu": {"signature": 656083}})", 0xA02D3},
      {R"({"cpu": {"signature": "0xA02D3"}})", 0xA02D3},
      {R"({"cpu": {"signature": "0XA02d3"}})", 0xA02D3},
      {R"({"cpu": {"signature": "656083"}})", 0xA02D3},
      {R"({"cpu": {"signature": "0xFFFFFFFF"}})", 0xFFFFFFFF},
  };
  for (const auto &[Text, Expected] : Cases) {
    Emu::BoardConfig C;
    ApplyBoardJson(C, PeiBoot::Json::parse(Text));
    EXPECT_EQ(C.Cpu.Signature, Expected) << Text;
  }
  Emu::BoardConfig C;
  // Strings also carry a sign and the full 64-bit range, so "-1" must reach a signed field as -1
  // and the sixteen F digits must arrive without losing a bit.
  ApplyBoardJson(C, PeiBoot::Json::parse(R"({"security": {"response_length_override": "-1"},
                                             "cpu": {"msr_13a": "0xFFFFFFFFFFFFFFFF"}})"));
  EXPECT_EQ(C.Security.ResponseLengthOverride, -1);
  EXPECT_EQ(C.Cpu.Msr13A, 0xFFFFFFFFFFFFFFFFull);
}

TEST(BoardFile, AFileChangesOnlyWhatItNames) {
  Emu::BoardConfig C;
  ApplyBoardJson(C, PeiBoot::Json::parse(
                        R"({"display": {"revision": "0x50"}, "stored_hash": {"fvs": [{"size_bytes": 4096}]}})"));
  Emu::BoardConfig Expected;
  Expected.Display.Revision = 0x50;
  // Lists are replaced; what an entry leaves out is the built-in entry's at its index.
  Expected.StoredHash.Fvs = {Emu::BoardConfig{}.StoredHash.Fvs.at(0)};
  Expected.StoredHash.Fvs[0].SizeBytes = 4096;
  EXPECT_EQ(BoardToJson(C), BoardToJson(Expected));

  // The stack a user moves keeps the built-in stack's other fields.
  Emu::BoardConfig Stacks;
  ApplySetting(Stacks, R"(platform.stacks=[{"bus_base": "0x60"}])");
  ASSERT_EQ(Stacks.Platform.Stacks.size(), 1u);
  EXPECT_EQ(Stacks.Platform.Stacks[0].BusBase, 0x60u);
  EXPECT_EQ(Stacks.Platform.Stacks[0].BusLimit, Emu::BoardConfig{}.Platform.Stacks.at(0).BusLimit);
}

TEST(BoardFile, ARefusedFileChangesNothing) {
  Emu::BoardConfig C;
  // boot_mode is valid and comes before the bad signature. If values were stored in the caller's
  // board as they were read, 17 would remain after the throw and the comparison below would fail.
  EXPECT_THROW(ApplyBoardJson(C, PeiBoot::Json::parse(R"({"boot_mode": 17, "cpu": {"signature": true}})")),
               BoardFileError);
  EXPECT_EQ(BoardToJson(C), BoardToJson(Emu::BoardConfig{}));
}

TEST(BoardFile, SettingsByKind) {
  Emu::BoardConfig C;
  // All settings go to one board in turn, and each value is read by the kind of its key. Only the
  // first equals sign separates key from value, so console.text=a=b stores "a=b". A list entry is
  // reached by a dot or by brackets, and a whole list or object is given as JSON.
  for (const char *Setting :
       {"cpu.signature=0xA06D3", "boot_mode=17", "dpe.refuse=derive", "console.transparent=true",
        "console.text=a=b", "platform.stacks.2.bus_base=0x60", "platform.socket_bytes[3]=7",
        "stored_hash.fvs=[{\"size_bytes\": 4096, \"flags\": 16}]", "display={\"revision\": 81}"}) {
    ApplySetting(C, Setting);
  }
  EXPECT_EQ(C.Cpu.Signature, 0xA06D3u);
  EXPECT_EQ(C.BootMode, 17u);
  // The dpe keys land in the same Security structure as the security keys; the key's prefix is not
  // the name of the member.
  EXPECT_EQ(C.Security.Refuse, "derive");
  EXPECT_TRUE(C.Console.Transparent);
  EXPECT_EQ(C.Console.Text, "a=b");
  EXPECT_EQ(C.Platform.Stacks[2].BusBase, 0x60);
  EXPECT_EQ(C.Platform.SocketBytes[3], 7);
  // Stops the test before the index below if the list did not arrive with its one entry.
  ASSERT_EQ(C.StoredHash.Fvs.size(), 1u);
  EXPECT_EQ(C.StoredHash.Fvs[0].SizeBytes, 4096u);
  EXPECT_EQ(C.Display.Revision, 81);
  EXPECT_TRUE(C.Display.Present) << "an object setting merges into the object";
}

// Every fault key reaches the model it names.
TEST(BoardFile, FaultKeysReachTheModels) {
  using Wait = Emu::SecurityController::Wait;
  using Faults = Emu::SecurityController::Faults;
  // Holds judges the faults of the controller in a built board, not the configuration, so a key
  // that is parsed but never handed on to the model fails.
  struct Case {
    std::vector<const char *> Settings;
    std::function<bool(const Faults &)> Holds;
  };
  // Several keys are translated on the way: fail_state=ready becomes Wait::Ready, refuse=derive
  // becomes command 6, and the response's hex digits become bytes, two digits each, so 43455044
  // gives 0x43, 0x45, 0x50, 0x44. For echo_never_matches the test asks only that some echo value
  // is set, not which one.
  const Case Cases[] = {
      {{"security.fail_state=ready", "security.fail_state_value=1", "security.fail_state_exchange=2",
        "security.fail_state_reads=3"},
       [](const Faults &F) { return F.ErrorState == 1 && F.ErrorAt == Wait::Ready && F.ErrorExchange == 2 && F.ErrorReads == 3; }},
      {{"security.start_busy_reads=600000"}, [](const Faults &F) { return F.StartBusyReads == 600000; }},
      {{"security.never_ready=true", "security.never_ready_state=4"}, [](const Faults &F) { return F.IdleState == 4; }},
      {{"security.echo_never_matches=true"}, [](const Faults &F) { return F.EchoValue.has_value(); }},
      {{"security.echo_value=0x80001003"}, [](const Faults &F) { return F.EchoValue == 0x80001003u; }},
      {{"security.echo_delay_reads=12"}, [](const Faults &F) { return F.EchoDelayReads == 12; }},
      {{"security.complete_reads=3"}, [](const Faults &F) { return F.CompleteReads == 3; }},
      {{"dpe.refuse=derive", "dpe.refuse_status=0x1001"},
       [](const Faults &F) { return F.RefuseCommand == 6u && F.RefuseStatus == 0x1001; }},
      {{"dpe.response=4345504401000000"},
       [](const Faults &F) { return F.Response == std::vector<uint8_t>{0x43, 0x45, 0x50, 0x44, 1, 0, 0, 0}; }},
  };
  for (const Case &K : Cases) {
    // Names the failing case by its first setting, so Settings must not be empty.
    SCOPED_TRACE(K.Settings.front());
    Emu::BoardConfig C;
    for (const char *Setting : K.Settings) ApplySetting(C, Setting);
    // The board is built after the last setting because it takes its configuration at
    // construction. The faults can be read without booting it.
    Emu::Board Board(C);
    EXPECT_TRUE(K.Holds(Board.Security().Fault()));
  }

  // The display keys are checked apart from the table, whose predicates see only the security
  // controller's faults. Giving a ready delay must also switch the readiness mode to AfterDelay,
  // and ack_delay_us arrives as HandshakeDelayUs.
  Emu::BoardConfig C;
  ApplySetting(C, "display.ready_delay_us=250");
  ApplySetting(C, "display.ack_delay_us=7");
  Emu::Board Board(C);
  // Display() returns a pointer, so the test has to stop here if it is null; the lines below
  // dereference it.
  ASSERT_NE(Board.Display(), nullptr);
  EXPECT_EQ(Board.Display()->Config().Ready, Emu::DisplayBoardConfig::Readiness::AfterDelay);
  EXPECT_EQ(Board.Display()->Config().ReadyDelayUs, 250u);
  EXPECT_EQ(Board.Display()->Config().HandshakeDelayUs, 7u);
}

// Bad input to the command: each is refused before anything boots, with
// exit status 2 and a message that names the key (or the problem).
struct Refusal {
  // Also the suffix of the generated test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *Name;
  std::vector<std::string> Args;  // "@FILE" stands for the board file below
  std::string BoardFile;          // written to FILE
  const char *Message;            // part of the message on stderr
};

// GoogleTest finds this overload by argument type and prints the case by name instead of dumping
// its bytes.
void PrintTo(const Refusal &R, std::ostream *Out) { *Out << R.Name; }

// Nested(2) is "[[]]". The brackets balance, so the text is valid JSON and depth is what the
// reader has to object to.
std::string Nested(size_t Levels) { return std::string(Levels, '[') + std::string(Levels, ']'); }

// Count copies of a JSON value, as the entries of a list.
std::string Repeated(const std::string &Value, size_t Count) {
  std::string List;
  for (size_t I = 0; I < Count; ++I) List += (I ? ", " : "") + Value;
  return List;
}

// 46 ranges in the prebuilt map: 15 for stack 1, 15 for stack 2, then 16
// for stack 0, one more than a stack holds.
std::string SixteenRangesForOneStack() {
  std::string Ranges;
  for (int I = 0; I < 46; ++I) {
    Ranges += std::string(I ? "," : "") + R"({"socket": 0, "stack": )" + std::to_string(I < 15 ? 1 : I < 30 ? 2 : 0) +
              R"(, "allocated": false, "base": 0, "length": 0})";
  }
  return R"({"platform": {"prebuilt_stack_resource_map": true, "prebuilt_map_ranges_32": [)" + Ranges + "]}}";
}

const Refusal kRefusals[] = {
    {"UnknownOption", {"--bogus"}, "", "--bogus"},
    {"StrayArgument", {"extra"}, "", "extra"},
    {"SetWithoutValue", {"--set", "cpu.signature"}, "", "expected KEY=VALUE"},
    {"SetUnknownKey", {"--set", "cpu.foo=1"}, "", "cpu.foo: unknown key"},
    {"SetBelowAScalar", {"--set", "cpu.signature.low=1"}, "", "cpu.signature.low: unknown key"},
    {"SetNotAFlag", {"--set", "console.transparent=maybe"}, "", "console.transparent: expected true or false"},
    {"SetNotANumber", {"--set", "cpu.signature=zz"}, "", "cpu.signature: expected a number"},
    {"SetOutOfRange", {"--set", "display.video_memory_mib=12"}, "", "display.video_memory_mib: out of range"},
    {"SetTooWide", {"--set", "display.revision=0x100"}, "", "display.revision: out of range"},
    {"SetNegativeUnsigned", {"--set", "faults.fail_nth=-1"}, "", "faults.fail_nth: out of range"},
    {"SetBadChoice", {"--set", "dpe.refuse=everything"}, "", "dpe.refuse: expected one of"},
    {"SetNoSuchEntry", {"--set", "platform.stacks.7.type=1"}, "", "platform.stacks.7: no such entry"},
    {"SetListNotJson", {"--set", "stored_hash.fvs=[oops"}, "", "stored_hash.fvs: expected JSON"},
    {"SetEntryBeyondTheBuiltInOnes", {"--set", R"(stored_hash.fvs=[{},{},{},{"size_bytes":4096}])"}, "",
     "stored_hash.fvs.3.flags: required"},
    {"FileUnknownKey", {"--board", "@FILE"}, R"({"cpus": {}})", "cpus: unknown key"},
    {"FileNestedUnknownKey", {"--board", "@FILE"}, R"({"display": {"revison": 80}})", "display.revison: unknown key"},
    {"FileWrongType", {"--board", "@FILE"}, R"({"cpu": {"signature": true}})", "cpu.signature: expected a number"},
    {"FileFraction", {"--board", "@FILE"}, R"({"cpu": {"ap_count": 1.5}})", "cpu.ap_count: expected an integer"},
    {"FileObjectExpected", {"--board", "@FILE"}, R"({"cpu": [1]})", "cpu: expected an object"},
    {"FileStringExpected", {"--board", "@FILE"}, R"({"console": {"text": 5}})", "console.text: expected a string"},
    {"FileHexOutOfRange", {"--board", "@FILE"}, R"({"cpu": {"ap_count": "0x10"}})", "cpu.ap_count: out of range"},
    {"FileListEntryKey", {"--board", "@FILE"}, R"({"stored_hash": {"fvs": [{"size_bytes": 4096, "flag": 16}]}})",
     "stored_hash.fvs.0.flag: unknown key"},
    {"FileListTooLong", {"--board", "@FILE"}, R"({"platform": {"prebuilt_map_ranges_32": [)"
     R"({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},)"
     R"({},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}]}})",
     "platform.prebuilt_map_ranges_32: at most 64 entries"},
    {"FileFixedListLength", {"--board", "@FILE"}, R"({"platform": {"socket_bytes": [1, 2]}})",
     "platform.socket_bytes: expected a list of 4 numbers"},
    {"FileScanLineShorterThanWidth", {"--board", "@FILE"}, R"({"foreign_graphics": {"pixels_per_scan_line": 640}})",
     "foreign_graphics.pixels_per_scan_line: out of range"},
    {"FileNotJson", {"--board", "@FILE"}, R"({"cpu": )", "is not JSON"},
    {"FileMissing", {"--board", "/nonexistent/board.json"}, "", "cannot read board file"},
    {"FontMissing", {"--font", "/nonexistent/font.ffs"}, "", "font_file: cannot read"},
    {"ResponseNotHex", {"--set", "dpe.response=4G"}, "", "dpe.response: expected hex bytes"},
    {"ResponseOddDigits", {"--set", "dpe.response=434"}, "", "dpe.response: expected hex bytes"},
    {"SetAfterAGoodFile", {"--board", "@FILE", "--set", "memory.permanent_ram_size=0x1000"}, R"({"boot_mode": 0})",
     "memory.permanent_ram_size: out of range"},
    // Input that crashed or aborted the reader, or reached the board.
    {"FileNestedTooDeeply", {"--board", "@FILE"}, R"({"cpu": )" + Nested(300000) + "}", "cpu: nested deeper than"},
    {"SetNestedTooDeeply", {"--set", "display=" + Nested(50000)}, "", "display: nested deeper than"},
    {"SetEntryNestedTooDeeply", {"--set", R"(platform.stacks.0={"type": )" + Nested(40) + "}"}, "",
     "platform.stacks.0.type: nested deeper than"},
    {"FileBeyondADouble", {"--board", "@FILE"}, R"({"cpu": {"signature": 1e400}})", "cpu.signature: out of range: 1e400"},
    {"SetBeyondADouble", {"--set", R"(stored_hash.fvs=[{}, {"size_bytes": -1e400}])"}, "",
     "stored_hash.fvs.1.size_bytes: out of range: -1e400"},
    {"FileBeyond64Bits", {"--board", "@FILE"}, R"({"cpu": {"msr_13a": 18446744073709551616}})",
     "cpu.msr_13a: out of range"},
    {"FontIsAFolder", {"--font", "/"}, "", "font_file: / is a folder, not a font file"},
    {"FontIsADevice", {"--font", "/dev/zero"}, "", "font_file: /dev/zero is not a regular file"},
    {"FontOfTheFileIsAFolder", {"--board", "@FILE"}, R"({"font_file": "/"})", "font_file: / is a folder"},
    {"BoardIsAFolder", {"--board", "/"}, "", "/ is a folder, not a board file"},
    {"BoardIsADevice", {"--board", "/dev/zero"}, "", "/dev/zero is not a regular file"},
    {"FileTooManyRangesForAStack", {"--board", "@FILE"}, SixteenRangesForOneStack(),
     "platform.prebuilt_map_ranges_32.45: at most 15 ranges for socket 0 stack 0"},
    {"CrossFieldCheckAfterEverySetting", {"--set", "foreign_graphics.width=1024", "--set",
     "foreign_graphics.pixels_per_scan_line=1000"}, "", "foreign_graphics.pixels_per_scan_line: out of range: 1000"},
    // A key given twice, and a NUL byte, which the parser took for the end of the file.
    {"FileKeyGivenTwice", {"--board", "@FILE"}, R"({"cpu": {"signature": 1, "ap_count": 2, "signature": 3}})",
     "cpu.signature: key given twice"},
    {"FileKeyGivenTwiceInAListEntry", {"--board", "@FILE"}, R"({"stored_hash": {"fvs": [{}, {"flags": 1, "flags": 2}]}})",
     "stored_hash.fvs.1.flags: key given twice"},
    {"SetKeyGivenTwice", {"--set", R"(display={"revision": 1, "revision": 2})"}, "", "display.revision: key given twice"},
    {"FileTextAfterANul", {"--board", "@FILE"}, "{\"boot_mode\": 1}\0{\"cpus\": 5}"s,
     "board.json holds a NUL byte at byte 16 (line 1, column 17)"},
    {"FileNulOnALaterLine", {"--board", "@FILE"}, "{\n  \"boot_mode\": 1\n}\n\0"s,
     "board.json holds a NUL byte at byte 21 (line 4, column 1)"},
    {"FileStringHoldsNul", {"--board", "@FILE"}, R"({"font_file": "/\u0000x"})", "font_file: byte 1: U+0000"},
    {"FileListStringHoldsNul", {"--board", "@FILE"}, R"({"extra_peims": ["a", "b\u0000"]})",
     "extra_peims.1: byte 1: U+0000"},
    // Console text: UTF-8 without U+0000, wherever it comes from.
    {"FileTextHoldsNul", {"--board", "@FILE"}, R"({"console": {"text": "a\u0000b"}})",
     "console.text: byte 1: U+0000, which would end the text"},
    {"FileTextTooLong", {"--board", "@FILE"}, R"({"console": {"text": ")" + std::string(1024 * 1024 + 1, 'a') + R"("}})",
     "console.text: longer than 1048576 bytes (1048577)"},
    {"SetTextOverlong", {"--set", "console.text=\xE0\x81\x81"}, "", "console.text: byte 0: overlong form E0 81 81 of U+0041"},
    {"TextOverlong", {"--text", "ok\xE0\x81\x81"}, "", "--text: byte 2: overlong form E0 81 81 of U+0041"},
    {"TextNulEscape", {"--text", R"(a\u0000)"}, "", "--text: byte 1: \\u0000 is U+0000"},
    {"TextFileNotUtf8", {"--text-file", "@FILE"}, "hi\xF4\x90\x80\x80",
     "board.json: byte 2: F4 90 80 80 is beyond U+10FFFF"},
    {"TextFileHoldsNul", {"--text-file", "@FILE"}, "a\0b"s, "board.json: byte 1: U+0000"},
    {"TextFileTooLong", {"--text-file", "@FILE"}, std::string(1024 * 1024 + 1, 'a'), "is longer than 1048576 bytes"},
    {"TextFileMissing", {"--text-file", "/nonexistent/text.txt"}, "", "--text-file: cannot read text file"},
    {"TextFileIsAFolder", {"--text-file", "/"}, "", "--text-file: / is a folder, not a text file"},
    {"TextAndTextFile", {"--text", "a", "--text-file", "@FILE"}, "b", "excludes"},
    // Boards in range field by field that the board cannot build, or that
    // would crash it.
    {"HashedVolumesBeyondTheFirmwareMemory",
     {"--set", "stored_hash.fvs=[" + Repeated(R"({"size_bytes": 16777216, "flags": 16})", 4) + "]"},
     "", "stored_hash.fvs: the board's firmware memory cannot hold stored_hash.fvs 64 MiB (4 volumes)"},
    {"ForeignScreenBeyondTheFirmwareMemory",
     {"--set", R"(foreign_graphics={"enabled": true, "width": 4096, "height": 4096, "pixels_per_scan_line": 4096})"}, "",
     "foreign_graphics: the board's firmware memory cannot hold stored_hash.fvs 640 KiB (3 volumes), "
     "foreign_graphics 64 MiB (frame buffer of 4096 x 4096 pixels of 32 bits)"},
    {"VolumesAndForeignScreenTogether", {"--board", "@FILE"},
     R"({"stored_hash": {"fvs": [)" + Repeated(R"({"size_bytes": 16777216})", 3) + R"(]},
         "foreign_graphics": {"enabled": true, "width": 4096, "height": 1024, "pixels_per_scan_line": 4096}})",
     "stored_hash.fvs: the board's firmware memory cannot hold stored_hash.fvs 48 MiB (3 volumes), foreign_graphics 16 MiB"},
    {"FrameBufferBarBelowTheMode", {"--set", "display.frame_buffer_bar_mib=1"}, "",
     "display.frame_buffer_bar_mib: out of range: 1 (the 800 x 600 x 32 bpp mode the firmware sets takes 1920000 bytes "
     "of BAR 0: at least 2)"},
};

class PeiBootRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PeiBootRefusal, ExitTwoNamingTheKey) {
  const Refusal &R = GetParam();
  Scratch Dir;
  std::vector<std::string> Args;
  // The board file is written only for a case whose arguments contain @FILE. A case without it,
  // such as FileMissing, runs with its arguments unchanged.
  for (const auto &Arg : R.Args) {
    Args.push_back(Arg == "@FILE" ? Dir.Write("board.json", R.BoardFile).string() : Arg);
  }
  const Boot B = RunPeiboot(Args, Dir);
  EXPECT_EQ(B.Run.Exit, 2) << B.Run.Err;
  // Only part of the message is compared, so the wording around the key can change without
  // touching the table.
  EXPECT_NE(B.Run.Err.find(R.Message), std::string::npos) << "stderr: " << B.Run.Err;
  // Errors belong on stderr alone; a caller that reads stdout must not receive half a result.
  EXPECT_EQ(B.Run.Out, "");
  EXPECT_FALSE(std::filesystem::exists(B.Screenshot)) << "nothing may boot";
  EXPECT_TRUE(B.Report.is_null()) << "no report";
}

INSTANTIATE_TEST_SUITE_P(CommandLine, PeiBootRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A value too long for a message is cut: the message stays one short line.
TEST(PeiBootMessages, ShowAtMostTheStartOfAValue) {
  Scratch Dir;
  const std::string Long(5000, 'x');
  // Each value fails at a different point: text that is no number, digits followed by text, broken
  // JSON, a list where a number belongs, and nested lists as stack entries. The last value is only
  // 42 characters long and must be cut as well. The first list spells out its type because the
  // loop deduces the element type from it.
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"--set", "cpu.signature=" + Long}, {"--set", "cpu.signature=1" + Long},
        {"--set", "stored_hash.fvs=[" + Long}, {"--set", R"(cpu={"signature": [")" + Long + R"("]})"},
        {"--set", "platform.stacks=[" + Nested(20) + "]"}}) {
    const ToolRun Run = RunTool(PEIBOOT_PATH, Args, Dir);
    EXPECT_EQ(Run.Exit, 2) << Run.Err;
    // The bound covers all of stderr, so a long value repeated in a second line would fail too.
    EXPECT_LT(Run.Err.size(), 200u) << Run.Err;
    EXPECT_NE(Run.Err.find("..."), std::string::npos) << Run.Err;
  }
}

// Checks across fields judge the finished board: a file and settings may
// pass through a combination that only the last of them makes whole.
TEST(PeiBootSettings, CrossFieldChecksJudgeTheFinishedBoard) {
  Scratch Dir;
  const auto File = Dir.Write("board.json", R"({"foreign_graphics": {"width": 1024}})");
  // Both runs end with width and scan line at 1024, once through two settings and once through a
  // file completed by a setting. A check made after the first step would judge the new width
  // against the old scan line.
  for (const std::vector<std::string> &Args :
       {std::vector<std::string>{"--set", "foreign_graphics.width=1024", "--set",
                                 "foreign_graphics.pixels_per_scan_line=1024"},
        {"--board", File.string(), "--set", "foreign_graphics.pixels_per_scan_line=1024"}}) {
    // Printing the board shows the merged result on stdout without a boot.
    std::vector<std::string> All = {"--print-board"};
    All.insert(All.end(), Args.begin(), Args.end());
    const ToolRun Run = RunTool(PEIBOOT_PATH, All, Dir);
    // The output is parsed next, and parsing the empty output of a refused run would throw instead
    // of reporting stderr.
    ASSERT_EQ(Run.Exit, 0) << Run.Err;
    const auto Printed = PeiBoot::Json::parse(Run.Out)["foreign_graphics"];
    EXPECT_EQ(Printed["width"], 1024);
    EXPECT_EQ(Printed["pixels_per_scan_line"], 1024);
  }
  // Without the prebuilt map the ranges are not used, and not limited.
  const auto Ranges = Dir.Write("ranges.json", SixteenRangesForOneStack());
  // This is the file that kRefusals expects to be refused. The setting overrides the file's true
  // with false, and exit 0 shows that the limit is judged after both have been applied.
  const ToolRun Unused = RunTool(
      PEIBOOT_PATH, {"--print-board", "--board", Ranges.string(), "--set", "platform.prebuilt_stack_resource_map=false"},
      Dir);
  EXPECT_EQ(Unused.Exit, 0) << Unused.Err;
}

// The firmware memory's room is the parts': the largest foreign screen and
// the largest set of hashed volumes that the checks accept fill nearly all
// of its 64 MiB, and the board builds and boots them.
TEST(BoardLimits, WhatTheChecksAcceptTheBoardBuilds) {
  // N rows of 8192 pixels (32 KiB each); three volumes of 16 MiB and one of N blocks of 4 KiB.
  const std::function<void(Emu::BoardConfig &, uint32_t)> Parts[] = {
      [](Emu::BoardConfig &C, uint32_t N) {
        C.ForeignGraphics = {.Enabled = true, .When = "after", .Width = 4096, .Height = N, .PixelsPerScanLine = 8192};
      },
      [](Emu::BoardConfig &C, uint32_t N) {
        C.StoredHash.Fvs = {{16 * 1024 * 1024, 0x10}, {16 * 1024 * 1024, 0x10}, {16 * 1024 * 1024, 0x10}, {N * 4096, 0x10}};
      },
  };
  for (const auto &Part : Parts) {
    auto With = [&](uint32_t N) {
      Emu::BoardConfig C;
      Part(C, N);
      return C;
    };
    auto Accepted = [&](uint32_t N) {
      try {
        PeiBoot::CheckBoard(With(N));
        return true;
      } catch (const BoardFileError &) {
        return false;
      }
    };
    uint32_t Most = 4096;
    while (Most > 0 && !Accepted(Most)) --Most;
    const Emu::BoardConfig Largest = With(Most);
    SCOPED_TRACE(BoardToJson(Largest).dump());
    const uint64_t Bytes = Largest.ForeignGraphics.Enabled ? uint64_t(Most) * 32768 : (48ull << 20) + Most * 4096ull;
    EXPECT_GE(Bytes, 62ull << 20) << "the checks keep too much of the firmware memory back";
    Emu::Board Board(Largest);
    const Emu::BootResult Result = Board.Boot();
    EXPECT_FALSE(Result.Halted);
    for (const Emu::ModuleRun &Run : Result.Modules) EXPECT_TRUE(Run.Ran) << Run.Name << ": " << Run.Why;
  }
}

// An object of 100,000 keys, each with an object for its value, is refused
// with the message of a small file, in about the time the same entries take
// in a list (the parser's own objects looked each key up among all the
// ones before it, and each nested object's end scanned its parent: 50 times
// as long and more).
TEST(BoardLimits, AnObjectOfManyKeysTakesTheTimeOfAList) {
  std::string Keys, Entries;
  for (int K = 0; K < 100000; ++K) {
    const std::string Key = "\"k" + std::to_string(K) + "\": {}";
    Keys += (K ? "," : "") + Key;
    Entries += (K ? ",{" : "{") + Key + "}";
  }
  auto Refusal = [](const std::string &Text, std::chrono::steady_clock::duration &Took) {
    Emu::BoardConfig C;
    const auto Start = std::chrono::steady_clock::now();
    std::string Message = "accepted";
    try {
      PeiBoot::ApplyBoardText(C, Text, "board.json");
    } catch (const BoardFileError &Error) {
      Message = Error.what();
    }
    Took = std::chrono::steady_clock::now() - Start;
    return Message;
  };
  std::chrono::steady_clock::duration Object{}, List{};
  EXPECT_EQ(Refusal(R"({"cpu": {)" + Keys + "}}", Object), "cpu.k0: unknown key");
  EXPECT_EQ(Refusal(R"({"cpu": [)" + Entries + "]}", List).substr(0, 27), "cpu: expected an object, go");
  EXPECT_LT(Object, 10 * List + std::chrono::milliseconds(100));
}

// --print-board is a template: it parses back as a board file, and booting
// from it is booting the built-in board.
TEST(PeiBootPrintBoard, PrintsTheBuiltInBoardAsABoardFile) {
  Scratch Dir;
  const ToolRun Printed = RunTool(PEIBOOT_PATH, {"--print-board"}, Dir);
  ASSERT_EQ(Printed.Exit, 0) << Printed.Err;
  // Compared as parsed JSON, so indentation and spacing of the printed text do not matter.
  EXPECT_EQ(PeiBoot::Json::parse(Printed.Out), BoardToJson(Emu::BoardConfig{}));

  const auto File = Dir.Write("printed.json", Printed.Out);
  const Boot FromFile = RunPeiboot({"--board", File.string()}, Dir);
  // The picture is read before the second boot, which is given the same directory and could write
  // its own screenshot over this one.
  const auto FromFilePng = Slurp(FromFile.Screenshot);
  const Boot BuiltIn = RunPeiboot({}, Dir);
  ASSERT_EQ(FromFile.Run.Exit, 0);
  EXPECT_EQ(FromFile.Report["attestation"], BuiltIn.Report["attestation"]);
  EXPECT_EQ(FromFile.Report["console"], BuiltIn.Report["console"]);
  EXPECT_EQ(FromFilePng, Slurp(BuiltIn.Screenshot));

  // With overrides it prints the board they make.
  const ToolRun Changed = RunTool(PEIBOOT_PATH, {"--print-board", "--set", "cpu.signature=0xA06D3"}, Dir);
  ASSERT_EQ(Changed.Exit, 0);
  // Numbers are printed in one fixed form: the setting's five hex digits come back as a string
  // padded to eight.
  EXPECT_EQ(PeiBoot::Json::parse(Changed.Out)["cpu"]["signature"], "0x000A06D3");
}

}  // namespace
