# The sanitizer build's adjustments, included by the sanitize preset at the
# end of project() (CMAKE_PROJECT_INCLUDE) and run once the whole tree is
# configured:
#  - the emulator's board and device models are compiled with -O1. They stay
#    instrumented by both sanitizers, and the suite's whole boots, which move
#    every byte of video memory through the emulated buses, run several times
#    faster than at -O0. Module code and tests keep the Debug flags.
#  - the benchmarks are left out of the default target: they are timed in the
#    default build, and no test runs them.
#  - test sources (the files under Tests/) are compiled with AddressSanitizer
#    alone: UndefinedBehaviorSanitizer's checks are for the code under test,
#    which keeps both wherever it is compiled, and in GoogleTest's macro-heavy
#    test code they cost a third of the suite's compile time.
include_guard(GLOBAL)

include(${CMAKE_SOURCE_DIR}/cmake/PeiTargetWalk.cmake)

function(_pei_sanitize_build_finish)
  foreach(_target EmuBoard EmuPci EmuDisplay EmuSecurityController)
    if(TARGET ${_target})
      target_compile_options(${_target} PRIVATE -O1)
    endif()
  endforeach()
  if(EXISTS ${CMAKE_SOURCE_DIR}/Tests/CMakeLists.txt)
    pei_targets_below(${CMAKE_SOURCE_DIR}/Tests _tests)
    foreach(_target ${_tests})
      get_target_property(_type ${_target} TYPE)
      if(NOT _type MATCHES "^(EXECUTABLE|OBJECT_LIBRARY|STATIC_LIBRARY)$")
        continue()
      endif()
      # Set on the target, so that a test executable built as one unit stays
      # one; the code under test that it compiles itself takes the check back.
      pei_sources_split(${_target} _sources _others)
      if(_sources)
        target_compile_options(${_target} PRIVATE -fno-sanitize=undefined)
        if(_others)
          set_property(SOURCE ${_others} TARGET_DIRECTORY ${_target} APPEND PROPERTY COMPILE_OPTIONS -fsanitize=undefined)
        endif()
      endif()
    endforeach()
    # The test sources' precompiled headers, compiled as they are.
    if(TARGET TestPrecompiledHeaders)
      target_compile_options(TestPrecompiledHeaders PRIVATE -fno-sanitize=undefined)
    endif()
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/Benchmarks/CMakeLists.txt)
    pei_targets_below(${CMAKE_SOURCE_DIR}/Benchmarks _benchmarks)
    foreach(_target ${_benchmarks})
      set_target_properties(${_target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
    endforeach()
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pei_sanitize_build_finish)
