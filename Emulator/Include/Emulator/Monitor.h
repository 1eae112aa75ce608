// The monitor on the display controller's output: it locks only to the
// timings it advertises (the VESA standard timings of the modes the
// firmware's tables define, and the VGA text mode), within the tolerance a
// real monitor has, and shows nothing otherwise.
//
// Lock rules, checked in this order (the first failure is the reason):
//   - a pixel clock runs;
//   - horizontal and vertical frequency lie within the monitor's range
//     (30.0-81.0 kHz, 56.0-76.0 Hz);
//   - a mode of the monitor has both within 1 %;
//   - that mode's sync polarities;
//   - its active picture, borders, front porches, sync widths and back
//     porches: exact to the character and the line, since the monitor
//     places the picture by the sync edges;
//   - its pixel clock within 0.5 % (the VESA standard timings' tolerance).
// Worked out after the boot, from the registers alone.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Emulator/CrtcTiming.h"
#include "Emulator/ScanOut.h"

namespace Emu {

struct MonitorMode {
  const char *Name;  // "800 x 600 at 60 Hz"
  uint32_t PixelClockHz;
  uint32_t HActive, HBorder, HFrontPorch, HSync, HBackPorch;  // pixels; porches outside the borders
  uint32_t VActive, VBorder, VFrontPorch, VSync, VBackPorch;  // lines
  bool HSyncNegative, VSyncNegative;
  uint32_t HTotal() const { return HActive + 2 * HBorder + HFrontPorch + HSync + HBackPorch; }
  uint32_t VTotal() const { return VActive + 2 * VBorder + VFrontPorch + VSync + VBackPorch; }
};

struct MonitorLock {
  bool Locked = false;
  const MonitorMode *Mode = nullptr;  // the mode locked to, or the one the signal came nearest
  std::string Reason;                 // why it did not lock ("h-sync 61.6 kHz, v-sync 98.0 Hz: ...")
  CrtcTiming Timing;
  uint64_t HFrequencyMilliHz = 0;     // of the signal
  uint64_t VFrequencyMilliHz = 0;
};

// The timings the monitor advertises.
const MonitorMode *MonitorModes(size_t &Count);

MonitorLock LockMonitor(const CrtcTiming &Timing);

// "37.9 kHz", "60.3 Hz": a frequency in millihertz with one decimal.
std::string FrequencyText(uint64_t MilliHz);

// What the monitor shows: the controller's scan-out while it locks, else a
// black 640 x 480 screen with a box saying "No signal" and the reason (the
// box's fill is NoSignalBoxColour()). Lock, when given, receives the lock.
ScanOutFrame MonitorPicture(const DisplayController &Display, MonitorLock *Lock = nullptr);
// The same picture as a PNG, written as WritePng writes MonitorPicture's,
// without keeping the whole picture (WriteScanOutPng).
bool WriteMonitorPng(const DisplayController &Display, const std::string &Path, std::string *Error = nullptr);
ScanOutFrame NoSignalFrame(const MonitorLock &Lock);
std::array<uint8_t, 3> NoSignalBoxColour();

}  // namespace Emu
