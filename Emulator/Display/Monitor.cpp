// The monitor model: its advertised timings and the lock (see Monitor.h).
#include "Emulator/Monitor.h"

#include <cinttypes>
#include <cstdio>

namespace Emu {
namespace {

// VESA standard timings of 640 x 480 to 1600 x 1200 at 60 Hz, and the VGA
// text mode at 70 Hz (28.322 MHz, 900 x 449 with syncs of 108 pixels and 2
// lines) as the standard VGA text register set produces it on this
// controller: its blanking leaves a border of one character and 7 lines.
constexpr MonitorMode kModes[] = {
    {"640 x 480 at 60 Hz", 25'175'000, 640, 8, 8, 96, 40, 480, 8, 2, 2, 25, true, true},
    {"720 x 400 at 70 Hz", 28'322'000, 720, 9, 18, 108, 36, 400, 7, 8, 2, 25, true, false},
    {"800 x 600 at 60 Hz", 40'000'000, 800, 0, 40, 128, 88, 600, 0, 1, 4, 23, false, false},
    {"1024 x 768 at 60 Hz", 65'000'000, 1024, 0, 24, 136, 160, 768, 0, 3, 6, 29, true, true},
    {"1280 x 1024 at 60 Hz", 108'000'000, 1280, 0, 48, 112, 248, 1024, 0, 1, 3, 38, false, false},
    {"1600 x 1200 at 60 Hz", 162'000'000, 1600, 0, 64, 192, 304, 1200, 0, 1, 3, 46, false, false},
};

// Limits in millihertz, both ends included: 30.0 to 81.0 kHz for lines and 56.0 to 76.0 Hz for
// frames. Each entry of kModes falls inside them.
constexpr uint64_t kHMinMilliHz = 30'000'000, kHMaxMilliHz = 81'000'000;
constexpr uint64_t kVMinMilliHz = 56'000, kVMaxMilliHz = 76'000;

// Widened before the multiplication, since a clock of 162'000'000 times 1000 overflows 32 bits.
// For 640 x 480, 25'175'000'000 / 800 gives 31'468'750 mHz.
uint64_t ModeHMilliHz(const MonitorMode &M) { return uint64_t(M.PixelClockHz) * 1000 / M.HTotal(); }
uint64_t ModeVMilliHz(const MonitorMode &M) { return uint64_t(M.PixelClockHz) * 1000 / (uint64_t(M.HTotal()) * M.VTotal()); }

// Within Percent of Want, in tenths of a percent.
bool Within(uint64_t Got, uint64_t Want, uint64_t PerMille) {
  const uint64_t Off = Got > Want ? Got - Want : Want - Got;
  // Multiplying both sides avoids the rounding of a division. With PerMille 10, a Want of
  // 31'468'750 accepts a difference of up to 314'687.
  return Off * 1000 <= Want * PerMille;
}

std::string Polarity(bool HNegative, bool VNegative) {
  return std::string(HNegative ? "-h " : "+h ") + (VNegative ? "-v" : "+v");
}

// A distance along a line or frame that wraps at Total.
uint32_t Span(uint32_t From, uint32_t To, uint32_t Total) { return To >= From ? To - From : To + Total - From; }

// The first field of the signal's geometry that differs from the mode's.
std::string GeometryMismatch(const CrtcTiming &T, const MonitorMode &M) {
  struct Field {
    const char *What;
    uint64_t Got, Want;
    const char *Unit;
  };
  const Field Fields[] = {
      {"active width", T.HDisplay, M.HActive, "px"},
      {"active height", T.VDisplay, M.VActive, "lines"},
      {"right border", Span(T.HDisplay, T.HBlankStart, T.HTotal), M.HBorder, "px"},
      {"left border", Span(T.HBlankEnd, T.HTotal, T.HTotal), M.HBorder, "px"},
      {"bottom border", Span(T.VDisplay, T.VBlankStart, T.VTotal), M.VBorder, "lines"},
      {"top border", Span(T.VBlankEnd, T.VTotal, T.VTotal), M.VBorder, "lines"},
      {"h front porch", Span(T.HDisplay, T.HSyncStart, T.HTotal), M.HBorder + M.HFrontPorch, "px"},
      {"h sync", Span(T.HSyncStart, T.HSyncEnd, T.HTotal), M.HSync, "px"},
      {"h back porch", Span(T.HSyncEnd, T.HTotal, T.HTotal), M.HBackPorch + M.HBorder, "px"},
      {"v front porch", Span(T.VDisplay, T.VSyncStart, T.VTotal), M.VBorder + M.VFrontPorch, "lines"},
      {"v sync", Span(T.VSyncStart, T.VSyncEnd, T.VTotal), M.VSync, "lines"},
      {"v back porch", Span(T.VSyncEnd, T.VTotal, T.VTotal), M.VBackPorch + M.VBorder, "lines"},
  };
  char Text[160];
  for (const Field &F : Fields) {
    if (F.Got == F.Want) continue;
    std::snprintf(Text, sizeof Text, "%s %" PRIu64 " %s, %s has %" PRIu64, F.What, F.Got, F.Unit, M.Name, F.Want);
    return Text;
  }
  return {};
}

}  // namespace

// The table is static, so the pointer stays valid for the whole run, as does the Mode that
// LockMonitor hands out.
const MonitorMode *MonitorModes(size_t &Count) {
  Count = sizeof kModes / sizeof kModes[0];
  return kModes;
}

// Rounds to tenths before splitting, so a carry reaches the whole part: 59'960 becomes 600 tenths
// and prints as "60.0 Hz".
std::string FrequencyText(uint64_t MilliHz) {
  char Text[32];
  if (MilliHz >= 1'000'000) {
    const uint64_t Tenths = (MilliHz + 50'000) / 100'000;  // tenths of a kHz
    std::snprintf(Text, sizeof Text, "%" PRIu64 ".%" PRIu64 " kHz", Tenths / 10, Tenths % 10);
  } else {
    const uint64_t Tenths = (MilliHz + 50) / 100;
    std::snprintf(Text, sizeof Text, "%" PRIu64 ".%" PRIu64 " Hz", Tenths / 10, Tenths % 10);
  }
  return Text;
}

// Tests run from coarse to fine and the first failure gives the Reason. Mode stays set when a
// later test fails, so a mode alone does not mean a lock: Locked does.
MonitorLock LockMonitor(const CrtcTiming &T) {
  MonitorLock L;
  L.Timing = T;
  char Text[200];
  if (T.PixelClockHz == 0) {
    std::snprintf(Text, sizeof Text,
                  "no pixel clock: the synthesizer has no setting CRC0 0x%02X, CRC1 0x%02X, CRBB bits 7:4 0x%X",
                  T.Crc0, T.Crc1, T.Crbb >> 4);
    L.Reason = Text;
    return L;
  }
  // HTotal and VTotal are divisors here and must not be zero once there is a pixel clock.
  L.HFrequencyMilliHz = uint64_t(T.PixelClockHz) * 1000 / T.HTotal;
  L.VFrequencyMilliHz = uint64_t(T.PixelClockHz) * 1000 / (uint64_t(T.HTotal) * T.VTotal);
  const std::string H = "h-sync " + FrequencyText(L.HFrequencyMilliHz);
  const std::string V = "v-sync " + FrequencyText(L.VFrequencyMilliHz);
  if (L.HFrequencyMilliHz < kHMinMilliHz || L.HFrequencyMilliHz > kHMaxMilliHz) {
    L.Reason = H + " out of range (" + FrequencyText(kHMinMilliHz) + " to " + FrequencyText(kHMaxMilliHz) + ")";
    return L;
  }
  if (L.VFrequencyMilliHz < kVMinMilliHz || L.VFrequencyMilliHz > kVMaxMilliHz) {
    L.Reason = V + " out of range (" + FrequencyText(kVMinMilliHz) + " to " + FrequencyText(kVMaxMilliHz) + ")";
    return L;
  }
  for (const MonitorMode &M : kModes) {
    // Both rates must agree within 1%. The line rates of 640 x 480 and 720 x 400 are nearly equal
    // (31'468'750 and 31'468'888 mHz), so the frame rate, 59.9 or 70.1 Hz, tells them apart.
    if (Within(L.HFrequencyMilliHz, ModeHMilliHz(M), 10) && Within(L.VFrequencyMilliHz, ModeVMilliHz(M), 10)) {
      L.Mode = &M;
      break;
    }
  }
  if (L.Mode == nullptr) {
    L.Reason = H + ", " + V + ": no timing of this monitor";
    return L;
  }
  const MonitorMode &M = *L.Mode;
  // Tested before the geometry, so a signal with both faults reports its polarity.
  if (T.HSyncNegative != M.HSyncNegative || T.VSyncNegative != M.VSyncNegative) {
    L.Reason = std::string(M.Name) + " has sync " + Polarity(M.HSyncNegative, M.VSyncNegative) + ", the signal " +
               Polarity(T.HSyncNegative, T.VSyncNegative);
    return L;
  }
  if (const std::string Mismatch = GeometryMismatch(T, M); !Mismatch.empty()) {
    L.Reason = Mismatch;
    return L;
  }
  // Tighter than the rate test, at 0.5%: a 25'000'000 Hz clock with the 640 x 480 geometry passes
  // the 1% above, but is 175'000 Hz off where 125'875 is allowed.
  if (!Within(T.PixelClockHz, M.PixelClockHz, 5)) {
    std::snprintf(Text, sizeof Text, "pixel clock %" PRIu32 " Hz, %s has %" PRIu32 " Hz", T.PixelClockHz, M.Name,
                  M.PixelClockHz);
    L.Reason = Text;
    return L;
  }
  L.Locked = true;
  return L;
}

}  // namespace Emu
