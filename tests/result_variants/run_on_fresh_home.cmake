# Runs PROGRAM (through EMULATOR, a ;-list, when given) with ARGS (a ;-list) and KIV_HOME set to a fresh directory
# made for this run; fails unless the exit status is EXPECT and, when
# EXPECT_OUTPUT is given, the output contains it (as plain text, not a
# pattern). When PERCH is given, the home starts with an empty perch of that
# name in its owlery. The directory is removed.
string(RANDOM LENGTH 12 suffix)
set(home "$ENV{TMPDIR}")
if(NOT home)
  set(home "/tmp")
endif()
set(home "${home}/kiv-variants-${suffix}")
file(MAKE_DIRECTORY "${home}")
if(DEFINED PERCH)
  file(MAKE_DIRECTORY "${home}/owlery/${PERCH}")
endif()
set(ENV{KIV_HOME} "${home}")
unset(ENV{LOCALAPPDATA})
unset(ENV{USERPROFILE})
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${ARGS} RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE "${home}")
message("${out}${err}")
if(NOT "${status}" STREQUAL "${EXPECT}")
  message(FATAL_ERROR "exit status ${status}, expected ${EXPECT}")
endif()
if(DEFINED EXPECT_OUTPUT)
  string(FIND "${out}" "${EXPECT_OUTPUT}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "output lacks '${EXPECT_OUTPUT}'")
  endif()
endif()
