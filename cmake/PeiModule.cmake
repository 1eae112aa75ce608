# Module images and the target check.
#
# pei_add_module(NAME ENTRY <function> SOURCES ... [LIBRARIES ...] [TARGET_ALLOWED_UNDEFINED regex])
#   NAME${Objects}  OBJECT library of the module code (white-box tests link it)
#   NAME            the image: a shared object that exports only _ModuleEntryPoint
#   NAMETarget      the freestanding relocatable object of the target check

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

function(pei_add_module NAME)
  cmake_parse_arguments(M "" "ENTRY" "SOURCES;LIBRARIES;DEFINITIONS;INCLUDES" ${ARGN})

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

  # Target check: the same sources, freestanding, against the target backend,
  # linked into one relocatable object.
  set(_objs)
  set(_incs)
  foreach(_dir ${PEI_INCLUDE_DIRS} ${M_INCLUDES})
    list(APPEND _incs -I${_dir})
  endforeach()
  foreach(_lib ${M_LIBRARIES})
    if(TARGET ${_lib})
      list(APPEND _incs "$<$<BOOL:$<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>>")
    endif()
  endforeach()
  set(_defs)
  foreach(_def ${M_DEFINITIONS})
    list(APPEND _defs -D${_def})
  endforeach()
  set(_all_sources ${M_SOURCES} ${PEI_PLATFORM_COMMON_SOURCES} ${PEI_PLATFORM_TARGET_SOURCES} ${CMAKE_CURRENT_BINARY_DIR}/${NAME}Entry.cpp)
  set(_index 0)
  foreach(_src ${_all_sources})
    get_filename_component(_abs ${_src} ABSOLUTE)
    get_filename_component(_base ${_src} NAME_WE)
    set(_obj ${CMAKE_CURRENT_BINARY_DIR}/TargetCheck/${NAME}/${_index}_${_base}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/TargetCheck/${NAME}
      COMMAND ${CMAKE_CXX_COMPILER} ${PEI_TARGET_FLAGS} -DPEI_TARGET_BUILD ${_defs} ${_incs} -c ${_abs} -o ${_obj}
      DEPENDS ${_abs}
      IMPLICIT_DEPENDS CXX ${_abs}
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND _objs ${_obj})
    math(EXPR _index "${_index} + 1")
  endforeach()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.o
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/TargetCheck
    COMMAND ${CMAKE_CXX_COMPILER} -m32 -nostdlib -r -o ${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.o ${_objs} -lgcc
    DEPENDS ${_objs} VERBATIM)
  add_custom_target(${NAME}Target ALL DEPENDS ${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.o)
  foreach(_lib ${M_LIBRARIES})
    if(TARGET ${_lib})
      add_dependencies(${NAME}Target ${_lib})
    endif()
  endforeach()
  add_test(NAME TargetCheck.${NAME}
    COMMAND ${CMAKE_COMMAND} -DOBJECT=${CMAKE_BINARY_DIR}/TargetCheck/${NAME}.o -P ${PROJECT_SOURCE_DIR}/cmake/TargetCheck.cmake)
  set_tests_properties(TargetCheck.${NAME} PROPERTIES LABELS target)
endfunction()
