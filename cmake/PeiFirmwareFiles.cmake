# The firmware files a platform takes: each module's PE32 image wrapped by
# fvtool into its FFS file (type PEIM: dependency, PE32, user-interface and
# version sections, as the module catalog gives them), and the volume of the
# three product modules.
#
#   build/Firmware/<Module>.ffs   BlockAttest, EarlyVideo, ConsoleClient, and
#                                 EmulatedPlatform (for a board that boots
#                                 from images)
#   build/Firmware/PeiModules.fv  the three product modules, FFS2, erase
#                                 polarity 1, 4 KiB blocks; the images that
#                                 execute in place rebased to where they lie
#                                 when the volume sits at PEI_FIRMWARE_VOLUME_BASE
set(PEI_FIRMWARE_VOLUME_BASE 0xFFE00000 CACHE STRING "Flash address of build/Firmware/PeiModules.fv")

set(_firmware_dir ${CMAKE_BINARY_DIR}/Firmware)
set(_ffs_files)
foreach(_module EmulatedPlatform BlockAttest EarlyVideo ConsoleClient)
  if(NOT TARGET ${_module}Efi)
    continue()
  endif()
  set(_ffs ${_firmware_dir}/${_module}.ffs)
  add_custom_command(OUTPUT ${_ffs}
    COMMAND $<TARGET_FILE:fvtool> peim ${_firmware_dir}/${_module}.efi --module ${_module} -o ${_ffs}
    DEPENDS fvtool ${_module}Efi ${_firmware_dir}/${_module}.efi
    COMMENT "FFS file Firmware/${_module}.ffs"
    VERBATIM)
  list(APPEND _ffs_files ${_ffs})
endforeach()

set(_volume_files)
foreach(_module BlockAttest EarlyVideo ConsoleClient)
  if(TARGET ${_module}Efi)
    list(APPEND _volume_files ${_firmware_dir}/${_module}.ffs)
  endif()
endforeach()
if(_volume_files)
  add_custom_command(OUTPUT ${_firmware_dir}/PeiModules.fv
    COMMAND $<TARGET_FILE:fvtool> volume ${_volume_files} --base ${PEI_FIRMWARE_VOLUME_BASE} -o ${_firmware_dir}/PeiModules.fv
    DEPENDS fvtool ${_volume_files}
    COMMENT "Firmware volume Firmware/PeiModules.fv"
    VERBATIM)
  add_custom_target(PeiFirmwareFiles ALL DEPENDS ${_ffs_files} ${_firmware_dir}/PeiModules.fv)
endif()
