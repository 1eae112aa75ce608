# Walks of the configured tree, for settings made on a folder's targets as a
# whole: the test executables' precompiled headers (Tests/CMakeLists.txt) and
# the sanitizer build's adjustments (.ci/sanitize-build.cmake).
include_guard(GLOBAL)

# The targets that a folder and every folder below it define.
function(pei_targets_below Directory Out)
  get_property(_targets DIRECTORY ${Directory} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirectories DIRECTORY ${Directory} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirectories})
    pei_targets_below(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${Out} ${_targets} PARENT_SCOPE)
endfunction()

# A target's sources as absolute paths, split into those under Tests/ (test
# code) and the rest (code under test that a test compiles in itself, or
# generated files); object-file expressions are left out.
function(pei_sources_split Target TestsOut OthersOut)
  get_target_property(_sources ${Target} SOURCES)
  get_target_property(_dir ${Target} SOURCE_DIR)
  set(_tests)
  set(_others)
  foreach(_source ${_sources})
    if(_source MATCHES "^\\$<")
      continue()
    endif()
    get_filename_component(_path ${_source} ABSOLUTE BASE_DIR ${_dir})
    if(_path MATCHES "^${CMAKE_SOURCE_DIR}/Tests/")
      list(APPEND _tests ${_path})
    else()
      list(APPEND _others ${_path})
    endif()
  endforeach()
  set(${TestsOut} ${_tests} PARENT_SCOPE)
  set(${OthersOut} ${_others} PARENT_SCOPE)
endfunction()
