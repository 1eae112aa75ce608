/** @file
  Everything a PEIM of this platform includes.
**/
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Pi/PiFirmwareVolume.h>
#include <Pi/PiHob.h>
#include <Pi/PiPeiCis.h>
