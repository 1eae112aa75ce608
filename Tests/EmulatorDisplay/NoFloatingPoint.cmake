# Fails if the display library contains any x87, MMX or SSE instruction: its
# code runs under the firmware, and x87 use would overwrite MM7.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE Disassembly RESULT_VARIABLE Rc)
if(NOT Rc EQUAL 0 OR NOT Disassembly MATCHES "DisplayController")
  message(FATAL_ERROR "cannot disassemble ${LIBRARY}")
endif()
string(REGEX MATCHALL ":\t(f[a-z0-9]*[ \n]|[^\n]*%(st|mm[0-7]|xmm))" Hits "${Disassembly}")
list(LENGTH Hits Count)
if(Count GREATER 0)
  list(SUBLIST Hits 0 10 First)
  message(FATAL_ERROR "${Count} floating-point instructions in ${LIBRARY}, e.g.: ${First}")
endif()
message(STATUS "no floating-point instructions in ${LIBRARY}")
