// The module's globals as they are when the image is loaded. White-box
// tests and benchmarks link one copy of the module code and run many boards
// in one process, so each board starts from this state.
#pragma once

#include <PiPei.h>
#include <Glyph/BuiltInFonts.h>

#include "Blt/BltEngine.h"
#include "Blt/BltRowCopy.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "Glyph/Glyph.h"

namespace EvTest {

// Makes Package the active font with the counts it holds now, as a checked
// font file would be made active.
inline void UseTestFont(const UINT8 *Package) {
  UseFontPackage(Package, UINT16(Package[4] | Package[5] << 8), UINT16(Package[6] | Package[7] << 8));
}

inline void ResetEarlyVideoGlobals() {
  mEarlyGop = nullptr;
  mShadowBuffer = 0;
  for (int C = 0; C < PIXEL_CHANNEL_COUNT; ++C) mChannelShift[C] = mChannelMask[C] = mChannelWidth[C] = 0;
  mBltPpiInstalled = FALSE;
  mBltRowCopyInVectors = FALSE;
  mConsole = nullptr;
  mLineBuffer = nullptr;
  mPendingCount = mPendingCells = 0;
  mScreenWidth = mScreenHeight = 0;
  mTextPpiInstalled = FALSE;
  mConsoleRunning = FALSE;
  mLineImage = nullptr;
  mUnderLine = nullptr;
  UseTestFont(mBuiltInSimpleFont);
  ForgetGlyphEntries();
  mBltPpiDescriptor.Ppi = nullptr;
  mTextPpiDescriptor.Ppi = nullptr;
}

}  // namespace EvTest
