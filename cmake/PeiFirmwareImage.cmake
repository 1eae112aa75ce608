# PE32 firmware images of the modules, and the freestanding ELF link.
#
# pei_add_firmware_image(NAME ENTRY_SOURCE <file> SOURCES ... [INCLUDES ...]
#                        [DEFINITIONS ...] [LIBRARIES ...] [TARGET_LIBRARIES ...]
#                        [EXECUTE_IN_PLACE])
#   ${NAME}Efi     ${CMAKE_BINARY_DIR}/Firmware/${NAME}.efi: the module's sources
#                  and the platform layer's target backend with its 64-bit
#                  helpers (Platform/Target), compiled by clang for the MSVC
#                  ABI and linked by lld-link as an IA32 EFI boot-service
#                  driver with base relocations.
#                  ${CMAKE_BINARY_DIR}/Firmware/${NAME}.debug: the same objects
#                  linked again with their DWARF kept, for debuggers (the KVM
#                  engine's gdb stub names it in its library list). The .efi
#                  link drops the DWARF and is what it is without it.
#   ${NAME}Target  ${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.elf: the same sources
#                  compiled by the host compiler, freestanding, statically
#                  linked without any runtime library: the link fails on
#                  anything the module would take from the host.
#   ImageCheck.${NAME}  the test that reads the linked .efi (Tools/peimagecheck).
#
# BoardDebugFile  ${CMAKE_BINARY_DIR}/Firmware/Board.debug: an image with no
#                 sections, what gdb takes as the executable of the board
#                 whose modules' debug files are its libraries.
#
# LIBRARIES that are not imported give their include folders (header-only
# module libraries); TARGET_LIBRARIES are the firmware builds of a module's
# dependencies: INTERFACE libraries whose PEI_COFF_OBJECTS and PEI_ELF_OBJECTS
# properties name the objects each link takes. EXECUTE_IN_PLACE: the module
# runs from flash before permanent memory, so the check also asks for an
# execute-in-place layout and no written data.

find_program(PEI_IMAGE_CLANG NAMES clang-14 REQUIRED)
find_program(PEI_IMAGE_LLD_LINK NAMES lld-link-14 REQUIRED)

# The image target: IA32 in the MSVC ABI, freestanding, general registers
# only, no stack probes (__chkstk) and no security cookies; one section per
# function and datum so that the link keeps only what the entry reaches.
set(PEI_IMAGE_COMMON_FLAGS
  --target=i686-unknown-windows-msvc -ffreestanding -mgeneral-regs-only
  -mno-stack-arg-probe -fno-stack-protector -ffunction-sections -fdata-sections -O2)
set(PEI_IMAGE_CXX_FLAGS
  ${PEI_IMAGE_COMMON_FLAGS} -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -Wall -Wextra -Werror=unknown-pragmas -DPEI_TARGET_BUILD)

# 128-byte sections, in memory as in the file: the largest alignment any part
# of an image asks for is 64 (OpenSSL's round-constant tables), and 128 is the
# smallest FFS data alignment above it, so an image placed in a volume runs in
# place with every part at its own alignment.
set(PEI_IMAGE_ALIGNMENT 128)
# DWARF line and variable information in the objects: it changes no code,
# and the shipped link drops it. Linkage names only where gdb needs them
# (abstract origins of inlined functions), so that gdb names functions as
# the sources do: it cannot demangle the MSVC ABI's names.
set(PEI_IMAGE_DEBUG_FLAGS -g -gdwarf-4 -mllvm -dwarf-linkage-names=Abstract)
set(PEI_IMAGE_LINK_FLAGS
  /nologo /machine:x86 /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
  /nodefaultlib /dynamicbase /fixed:no /safeseh:no /opt:ref /driver
  /align:${PEI_IMAGE_ALIGNMENT} /filealign:${PEI_IMAGE_ALIGNMENT})

# Include flags (-I...) of the firmware builds of a module: its own folders,
# non-imported LIBRARIES and TARGET_LIBRARIES.
function(_pei_image_include_flags Out)
  cmake_parse_arguments(F "" "" "INCLUDES;LIBRARIES;TARGET_LIBRARIES" ${ARGN})
  set(_flags)
  foreach(_dir ${PEI_INCLUDE_DIRS} ${F_INCLUDES})
    list(APPEND _flags -I${_dir})
  endforeach()
  foreach(_lib ${F_TARGET_LIBRARIES} ${F_LIBRARIES})
    if(NOT TARGET ${_lib})
      continue()
    endif()
    get_target_property(_imported ${_lib} IMPORTED)
    if(_imported)
      continue()
    endif()
    list(APPEND _flags "$<$<BOOL:$<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>>")
  endforeach()
  set(${Out} ${_flags} PARENT_SCOPE)
endfunction()

function(pei_add_firmware_image NAME)
  cmake_parse_arguments(M "EXECUTE_IN_PLACE" "ENTRY_SOURCE" "SOURCES;INCLUDES;DEFINITIONS;LIBRARIES;TARGET_LIBRARIES" ${ARGN})

  _pei_image_include_flags(_incs INCLUDES ${M_INCLUDES} LIBRARIES ${M_LIBRARIES} TARGET_LIBRARIES ${M_TARGET_LIBRARIES})
  set(_defs)
  foreach(_def ${M_DEFINITIONS})
    list(APPEND _defs -D${_def})
  endforeach()

  set(_sources ${M_SOURCES} ${PEI_PLATFORM_COMMON_SOURCES} ${PEI_PLATFORM_TARGET_SOURCES} ${M_ENTRY_SOURCE})
  set(_image_dir ${CMAKE_CURRENT_BINARY_DIR}/FirmwareImage/${NAME})
  set(_elf_dir ${CMAKE_CURRENT_BINARY_DIR}/TargetCheck/${NAME})
  set(_coff_objects)
  set(_elf_objects)
  set(_index 0)
  foreach(_src ${_sources})
    get_filename_component(_abs ${_src} ABSOLUTE)
    get_filename_component(_base ${_src} NAME_WE)
    set(_coff ${_image_dir}/${_index}_${_base}.obj)
    set(_elf ${_elf_dir}/${_index}_${_base}.o)
    add_custom_command(OUTPUT ${_coff}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_image_dir}
      COMMAND ${PEI_IMAGE_CLANG} ${PEI_IMAGE_CXX_FLAGS} ${PEI_IMAGE_DEBUG_FLAGS} ${_defs} ${_incs} -MD -MF ${_coff}.d -c ${_abs} -o ${_coff}
      DEPENDS ${_abs}
      DEPFILE ${_coff}.d
      COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_command(OUTPUT ${_elf}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_elf_dir}
      COMMAND ${CMAKE_CXX_COMPILER} ${PEI_TARGET_FLAGS} -DPEI_TARGET_BUILD ${_defs} ${_incs} -MD -MF ${_elf}.d -c ${_abs} -o ${_elf}
      DEPENDS ${_abs}
      DEPFILE ${_elf}.d
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND _coff_objects ${_coff})
    list(APPEND _elf_objects ${_elf})
    math(EXPR _index "${_index} + 1")
  endforeach()

  set(_library_coff)
  set(_library_elf)
  foreach(_lib ${M_TARGET_LIBRARIES})
    list(APPEND _library_coff "$<TARGET_PROPERTY:${_lib},PEI_COFF_OBJECTS>")
    list(APPEND _library_elf "$<TARGET_PROPERTY:${_lib},PEI_ELF_OBJECTS>")
  endforeach()

  set(_efi ${CMAKE_BINARY_DIR}/Firmware/${NAME}.efi)
  add_custom_command(OUTPUT ${_efi}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/Firmware
    COMMAND ${PEI_IMAGE_LLD_LINK} ${PEI_IMAGE_LINK_FLAGS} /out:${_efi} /map:${_image_dir}/${NAME}.map
      ${_coff_objects} ${_library_coff}
    DEPENDS ${_coff_objects} ${_library_coff}
    COMMENT "Linking firmware image Firmware/${NAME}.efi"
    COMMAND_EXPAND_LISTS VERBATIM)
  # The debug link's headers and debug directory take more room, so its
  # sections stand at other offsets than the .efi's: whoever maps it onto
  # the loaded image does so section by section.
  set(_debug ${CMAKE_BINARY_DIR}/Firmware/${NAME}.debug)
  add_custom_command(OUTPUT ${_debug}
    COMMAND ${PEI_IMAGE_LLD_LINK} ${PEI_IMAGE_LINK_FLAGS} /debug:dwarf /out:${_debug}
      ${_coff_objects} ${_library_coff}
    DEPENDS ${_coff_objects} ${_library_coff} ${_efi}
    COMMENT "Linking the debug file Firmware/${NAME}.debug"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(${NAME}Efi ALL DEPENDS ${_efi} ${_debug})

  set(_elf_image ${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.elf)
  add_custom_command(OUTPUT ${_elf_image}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/TargetCheck
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -static -no-pie -Wl,-e,_ModuleEntryPoint
      -o ${_elf_image} ${_elf_objects} ${_library_elf}
    DEPENDS ${_elf_objects} ${_library_elf}
    COMMENT "Linking the freestanding ELF build of ${NAME} (no runtime library)"
    COMMAND_EXPAND_LISTS VERBATIM)
  # The freestanding link checks the sources, whatever the build: the
  # sanitizer build, which compiles everything again, leaves it to the default
  # build (it is there to be asked for, ${NAME}Target).
  if(PEI_SANITIZE)
    add_custom_target(${NAME}Target DEPENDS ${_elf_image})
  else()
    add_custom_target(${NAME}Target ALL DEPENDS ${_elf_image})
  endif()

  foreach(_lib ${M_LIBRARIES} ${M_TARGET_LIBRARIES})
    if(TARGET ${_lib})
      get_target_property(_imported ${_lib} IMPORTED)
      if(NOT _imported)
        add_dependencies(${NAME}Efi ${_lib})
        add_dependencies(${NAME}Target ${_lib})
      endif()
    endif()
  endforeach()

  set(_check_options)
  if(M_EXECUTE_IN_PLACE)
    set(_check_options --execute-in-place)
  endif()
  add_test(NAME ImageCheck.${NAME} COMMAND $<TARGET_FILE:peimagecheck> ${_check_options} ${_efi})
  set_tests_properties(ImageCheck.${NAME} PROPERTIES LABELS target)
endfunction()

set(_board_source ${CMAKE_BINARY_DIR}/FirmwareImage/Board.c)
set(_board_debug ${CMAKE_BINARY_DIR}/Firmware/Board.debug)
file(WRITE ${_board_source} "/* The board as gdb's executable: no code of its own. */\n")
add_custom_command(OUTPUT ${_board_debug}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/Firmware
  COMMAND ${PEI_IMAGE_CLANG} --target=i686-unknown-windows-msvc -c ${_board_source} -o ${_board_source}.obj
  COMMAND ${PEI_IMAGE_LLD_LINK} /nologo /machine:x86 /dll /noentry /nodefaultlib /implib:${_board_source}.lib /out:${_board_debug} ${_board_source}.obj
  DEPENDS ${_board_source}
  COMMENT "Linking Firmware/Board.debug"
  VERBATIM)
add_custom_target(BoardDebugFile ALL DEPENDS ${_board_debug})
