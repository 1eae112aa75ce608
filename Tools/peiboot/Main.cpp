// peiboot: boots the emulated board with the PEI modules, writes the screen
// as a PNG and reports what the modules did.
//
// Exit status: 0 when the boot ran (whatever the modules returned; a board
// that shows no screen is then a finding, unless --screenshot asked for
// one), 2 for a bad command line or board file (nothing is booted then), 1
// when the board could not be set up or an output could not be written.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BoardFile.h"
#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/KvmEngine.h"
#include "Report.h"
#include "TextOption.h"
#include "TraceFile.h"

namespace {

constexpr int kBadUsage = 2;
constexpr int kFailed = 1;

struct Options {
  std::string Screenshot = "peiboot-screen.png";
  std::string JsonPath;
  std::string BoardPath;
  std::vector<std::string> Settings;
  std::string Text;
  bool HasText = false;
  std::string TextFile;
  std::string Font;
  std::vector<std::string> Peims;
  std::string TracePath;
  std::string Engine;
  bool ScreenshotAsked = false;  // --screenshot given: a screen that cannot be saved is a failure
  std::string Gdb;
  std::optional<uint32_t> GdbWait;
  bool PrintBoard = false;
  bool Quiet = false;
};

Emu::BoardConfig BoardOf(const Options &O) {
  Emu::BoardConfig Config;
  if (!O.BoardPath.empty()) PeiBoot::ApplyBoardFile(Config, O.BoardPath);
  for (const auto &Setting : O.Settings) PeiBoot::ApplySetting(Config, Setting);
  if (O.HasText) Config.Console.Text = PeiBoot::UnescapeText(O.Text);
  if (!O.TextFile.empty()) Config.Console.Text = PeiBoot::TextOfFile(O.TextFile);
  if (!O.Font.empty()) Config.FontFile = O.Font;
  Config.ExtraPeims.insert(Config.ExtraPeims.end(), O.Peims.begin(), O.Peims.end());
  if (!O.Engine.empty()) Config.Engine = O.Engine;
  if (!O.Gdb.empty()) Config.Gdb = O.Gdb;
  if (O.GdbWait) Config.GdbWaitSeconds = *O.GdbWait;
  if (!Config.FontFile.empty()) PeiBoot::CheckFontFile(Config.FontFile);
  PeiBoot::CheckPeimFiles(Config.ExtraPeims);
  PeiBoot::CheckBoard(Config);
  return Config;
}

bool WriteText(const std::string &Path, const std::string &Text) {
  if (Path == "-") {
    std::fwrite(Text.data(), 1, Text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  std::ofstream Out(Path, std::ios::binary);
  Out << Text;
  return bool(Out.flush());
}

// Once every output is written, the board's teardown (its processors
// stopped, its memories unmapped, its images unloaded) shows nothing more,
// and the process's exit does all of it at once. Under the sanitizer the
// board is taken down as usual, so that its checks see the teardown too.
void ExitLeavingTheBoard(int Status) {
#if !defined(__SANITIZE_ADDRESS__)
  std::fflush(nullptr);
  std::_Exit(Status);
#else
  (void)Status;
#endif
}

void PrintProgress(const Emu::ModuleRun &Run) {
  const std::string What = Run.Ran ? PeiBoot::StatusText(Run.EntryStatus)
                           : Run.Dispatched ? std::string("halted")
                                            : Run.Why;
  std::fprintf(stderr, "peiboot: %-18s %s\n", Run.Name.c_str(), What.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  Options O;
  CLI::App App{"Boots the emulated IA32 board: the PEIMs of its boot volume (platform module, BlockAttest,\n"
               "memory init, EarlyVideo, the console client) are dispatched by their dependency\n"
               "expressions, then End of PEI; writes the screen as a PNG and reports what the modules did.",
               "peiboot"};
  App.footer("Exit status: 0 the boot ran, whatever the modules did (see the summary's verdict and the\n"
             "report's findings; a board that shows no screen is a finding unless --screenshot was given);\n"
             "1 the board could not be set up, or an output (--screenshot, --json, --trace) could not be\n"
             "written; 2 a bad command line or board file, nothing booted.");
  App.add_option("--screenshot", O.Screenshot, "PNG of the screen that shows the console")
      ->type_name("PATH")
      ->capture_default_str();
  App.add_option("--json", O.JsonPath, "write the JSON report to PATH ('-' for standard output)")
      ->type_name("PATH");
  App.add_option("--board", O.BoardPath, "board file (JSON, see --print-board) applied over the built-in board")
      ->type_name("FILE");
  App.add_flag("--print-board", O.PrintBoard, "print the board as a JSON board file and exit");
  App.add_option("--set", O.Settings, "set a board field by its dotted JSON path (repeatable)")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  CLI::Option *Text =
      App.add_option("--text", O.Text,
                     "what the console client prints (escapes \\n \\r \\b \\t \\\\ \\uXXXX); UTF-8 without U+0000: "
                     "an overlong form, a surrogate, a code point beyond U+10FFFF or a cut-off sequence is refused")
          ->type_name("STRING");
  App.add_option("--text-file", O.TextFile,
                 "what the console client prints: the file's bytes as they are (no escapes), at most 1 MiB, by the "
                 "rules of --text")
      ->type_name("FILE")
      ->excludes(Text);
  App.add_option("--font", O.Font, "font file (one FFS file as mkfontfile makes it) to put into a firmware volume")
      ->type_name("FILE");
  App.add_option("--peim", O.Peims,
                 "PEIM file (an FFS file of type PEIM, as fvtool peim makes it) to add to the boot volume (repeatable)")
      ->type_name("FILE")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  App.add_option("--trace", O.TracePath,
                 "write every device access and service call of the boot to FILE (Chrome trace-event JSON when it "
                 "ends in .json)")
      ->type_name("FILE");
  App.add_option("--engine", O.Engine,
                 "how firmware runs: host (the modules' shared objects, the default) or kvm (the PE32 images on KVM)")
      ->type_name("ENGINE")
      ->check(CLI::IsMember({"host", "kvm"}));
  App.add_option("--gdb", O.Gdb,
                 "with --engine kvm: serve gdb's remote protocol on [HOST:]PORT (127.0.0.1 unless HOST is given; "
                 "port 0 picks a free one) and wait for gdb before the first PEIM (see --gdb-wait); the boot goes "
                 "on when gdb detaches or goes away")
      ->type_name("[HOST:]PORT");
  App.add_option("--gdb-wait", O.GdbWait,
                 "seconds to wait for gdb to connect before booting without it (default 60; 0 waits for ever)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, 86400u));
  App.add_flag("--quiet", O.Quiet, "no summary");
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? 0 : kBadUsage;
  }
  O.HasText = App.count("--text") > 0;
  O.ScreenshotAsked = App.count("--screenshot") > 0;

  Emu::BoardConfig Config;
  try {
    Config = BoardOf(O);
  } catch (const PeiBoot::BoardFileError &Error) {
    std::fprintf(stderr, "peiboot: %s\n", Error.what());
    return kBadUsage;
  } catch (const std::exception &Error) {
    // Nothing else should get here; whatever does is still a board that
    // cannot be read, and nothing has been booted.
    std::fprintf(stderr, "peiboot: cannot read the board: %s\n", Error.what());
    return kBadUsage;
  }
  if (O.PrintBoard) {
    return WriteText("-", PeiBoot::BoardToJson(Config).dump(2) + "\n") ? 0 : kFailed;
  }

  if (Config.Engine == "kvm") {
    if (const std::string Why = Emu::KvmUnavailableReason(); !Why.empty()) {
      std::fprintf(stderr, "peiboot: the KVM engine cannot run here: %s\n", Why.c_str());
      return kFailed;
    }
  }

  std::unique_ptr<Emu::Board> Board;
  std::unique_ptr<PeiBoot::TraceFile> Trace;
  Emu::BootResult Result;
  try {
    Board = std::make_unique<Emu::Board>(Config);
    if (Emu::KvmEngine *Kvm = Board->Kvm(); Kvm != nullptr && !Kvm->DebuggerAddress().empty()) {
      const std::string Wait = Config.GdbWaitSeconds == 0 ? std::string("for ever")
                                                          : "up to " + std::to_string(Config.GdbWaitSeconds) + " s";
      std::fprintf(stderr, "peiboot: waiting %s for gdb on %s\n", Wait.c_str(), Kvm->DebuggerAddress().c_str());
    }
    if (!O.TracePath.empty()) Trace = std::make_unique<PeiBoot::TraceFile>(*Board, O.TracePath);
    Result = Board->Boot(isatty(STDERR_FILENO) ? PrintProgress : std::function<void(const Emu::ModuleRun &)>());
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "peiboot: cannot boot the board: %s\n", Error.what());
    return kFailed;
  }

  int Exit = 0;
  if (const std::string Error = Trace ? Trace->Finish() : std::string(); !Error.empty()) {
    std::fprintf(stderr, "peiboot: cannot write %s: %s\n", O.TracePath.c_str(), Error.c_str());
    Exit = kFailed;
  }
  std::string Screenshot = O.Screenshot;
  std::string NoScreen;
  if (!Screenshot.empty() && PeiBoot::ConsoleScreen(*Board) == PeiBoot::ScreenSource::None && !O.ScreenshotAsked) {
    // The default screenshot of a board that shows no screen: a finding of
    // the boot, which ran.
    NoScreen = "the board shows no screen (no display controller, no other module's frame buffer)";
    Screenshot.clear();
  }
  if (!Screenshot.empty()) {
    std::string Error;
    if (!PeiBoot::SaveScreenshot(*Board, Screenshot, Error)) {
      std::fprintf(stderr, "peiboot: no screenshot: %s\n", Error.c_str());
      Screenshot.clear();
      Exit = kFailed;
    }
  }
  // The report is built only when something shows it.
  if (!O.JsonPath.empty() || !O.Quiet) {
    const PeiBoot::Json Report = PeiBoot::BuildReport(*Board, Result, Screenshot, NoScreen);
    if (!O.JsonPath.empty() && !WriteText(O.JsonPath, Report.dump(2) + "\n")) {
      std::fprintf(stderr, "peiboot: cannot write %s\n", O.JsonPath.c_str());
      Exit = kFailed;
    }
    if (!O.Quiet) {
      // The summary keeps out of the way of a JSON report on standard output.
      const std::string Text = PeiBoot::Summary(Report);
      std::fputs(Text.c_str(), O.JsonPath == "-" ? stderr : stdout);
    }
  }
  ExitLeavingTheBoard(Exit);
  return Exit;
}
