# Build-time step of the freestanding OpenSSL SHA-2 build: configures the
# extracted OpenSSL tree for its UEFI-x86 target (out of tree, once) and
# generates the headers the SHA-2 files include from their templates, the way
# OpenSSL's own build does.
#   -DPERL=... -DSOURCE=<openssl tree> -DCONFIG=<folder> -DSTAMP=<file> -DHEADERS="a.h;b.h"
if(NOT EXISTS ${CONFIG}/configdata.pm)
  file(MAKE_DIRECTORY ${CONFIG})
  execute_process(
    COMMAND ${PERL} ${SOURCE}/Configure UEFI-x86 no-shared no-threads no-dso no-sock
      no-stdio no-ui-console no-afalgeng no-engine no-tests no-module
    WORKING_DIRECTORY ${CONFIG}
    OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE ${CONFIG}/configdata.pm)
    message(FATAL_ERROR "OpenSSL's Configure failed:\n${_out}")
  endif()
endif()

foreach(_header ${HEADERS})
  execute_process(
    COMMAND ${PERL} -I${CONFIG} -Mconfigdata ${SOURCE}/util/dofile.pl -oMakefile ${SOURCE}/include/${_header}.in
    WORKING_DIRECTORY ${CONFIG}
    OUTPUT_FILE ${CONFIG}/include/${_header}.new
    ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "OpenSSL's dofile.pl failed on ${_header}.in:\n${_err}")
  endif()
  file(COPY_FILE ${CONFIG}/include/${_header}.new ${CONFIG}/include/${_header} ONLY_IF_DIFFERENT)
  file(REMOVE ${CONFIG}/include/${_header}.new)
endforeach()
file(TOUCH ${STAMP})
