# The sanitizer build's adjustments, included by the sanitize preset at the
# end of project() (CMAKE_PROJECT_INCLUDE) and run once the whole tree is
# configured:
#  - the emulator's board and device models are compiled with -O1. They stay
#    instrumented by both sanitizers, and the suite's whole boots, which move
#    every byte of video memory through the emulated buses, run several times
#    faster than at -O0. Module code and tests keep the Debug flags.
#  - the benchmarks are left out of the default target: they are timed in the
#    default build, and no test runs them.
include_guard(GLOBAL)

function(_pei_targets_below Directory Out)
  get_property(_targets DIRECTORY ${Directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirectories DIRECTORY ${Directory} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirectories})
    _pei_targets_below(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${Out} ${_targets} PARENT_SCOPE)
endfunction()

function(_pei_sanitize_build_finish)
  foreach(_target EmuBoard EmuPci EmuDisplay EmuSecurityController)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE -O1)
    endif()
  endforeach()
  if(EXISTS ${CMAKE_SOURCE_DIR}/Benchmarks/CMakeLists.txt)
    _pei_targets_below(${CMAKE_SOURCE_DIR}/Benchmarks _benchmarks)
    foreach(_target ${_benchmarks})
      set_target_properties(${_target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pei_sanitize_build_finish)
