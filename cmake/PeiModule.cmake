# Module images and the target check.
#
# pei_add_module(NAME ENTRY <function> SOURCES ... [LIBRARIES ...] [TARGET_LIBRARIES ...]
#                [DEFINITIONS ...] [INCLUDES ...] [EXECUTE_IN_PLACE])
#   NAME${Objects}  OBJECT library of the module code (white-box tests link it)
#   NAME            the image: a shared object that exports only _ModuleEntryPoint
#   NAMEEfi         the PE32 firmware image, NAMETarget the freestanding ELF link
#                   (cmake/PeiFirmwareImage.cmake; TARGET_LIBRARIES and
#                   EXECUTE_IN_PLACE are described there)

set(PEI_MODULE_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -mgeneral-regs-only -fno-stack-protector -fvisibility=hidden
  -fno-asynchronous-unwind-tables)
set(PEI_TARGET_FLAGS
  -m32 -ffreestanding -nostdlib -fno-exceptions -fno-rtti -fno-pic
  -mgeneral-regs-only -fno-stack-protector -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -O2 -std=gnu++20 -Wall -Wextra)
set(PEI_INCLUDE_DIRS
  ${PROJECT_SOURCE_DIR}/Platform/Include
  ${PROJECT_SOURCE_DIR}/Include
  ${PROJECT_SOURCE_DIR}/Library/InterfaceSlotHobLib/Include)

include(${CMAKE_CURRENT_LIST_DIR}/PeiFirmwareImage.cmake)

function(pei_add_module NAME)
  cmake_parse_arguments(M "EXECUTE_IN_PLACE" "ENTRY" "SOURCES;LIBRARIES;TARGET_LIBRARIES;DEFINITIONS;INCLUDES" ${ARGN})
  set(_xip)
  if(M_EXECUTE_IN_PLACE)
    set(_xip EXECUTE_IN_PLACE)
  endif()

  add_library(${NAME}Objects OBJECT ${M_SOURCES})
  target_compile_options(${NAME}Objects PRIVATE ${PEI_MODULE_FLAGS})
  target_compile_definitions(${NAME}Objects PUBLIC ${M_DEFINITIONS})
  target_include_directories(${NAME}Objects PUBLIC ${PEI_INCLUDE_DIRS} ${M_INCLUDES})
  target_link_libraries(${NAME}Objects PUBLIC PeiPlatformHeaders ${M_LIBRARIES})

  set(PEI_ENTRY ${M_ENTRY})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ImageEntry.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${NAME}Entry.cpp @ONLY)
  add_library(${NAME} MODULE $<TARGET_OBJECTS:${NAME}Objects> ${CMAKE_CURRENT_BINARY_DIR}/${NAME}Entry.cpp)
  set_target_properties(${NAME} PROPERTIES PREFIX "" OUTPUT_NAME ${NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/Images
    BUILD_RPATH "$<TARGET_FILE_DIR:PeiHostMachine>")
  target_compile_options(${NAME} PRIVATE ${PEI_MODULE_FLAGS})
  target_link_libraries(${NAME} PRIVATE ${NAME}Objects PeiPlatformHost PeiHostMachine ${M_LIBRARIES})
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined -Wl,--exclude-libs,ALL)

  # The firmware builds: the PE32 image, the freestanding ELF link and the
  # image check (cmake/PeiFirmwareImage.cmake).
  pei_add_firmware_image(${NAME} ENTRY_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${NAME}Entry.cpp
    SOURCES ${M_SOURCES} INCLUDES ${M_INCLUDES} DEFINITIONS ${M_DEFINITIONS}
    LIBRARIES ${M_LIBRARIES} TARGET_LIBRARIES ${M_TARGET_LIBRARIES} ${_xip})
endfunction()
