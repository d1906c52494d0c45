# Builds the Debian package of the build tree BINARY_DIR into a directory of
# its own, checks that it carries the third-party notices and has lintian
# check it: fails on any error or warning. Exits with status 77 (a skip) only
# where lintian is not installed. STATIC: the build links owl statically.
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message("lintian is not installed here (scripts/install-deps installs it): skipped")
  # A script cannot choose its exit status; the failure text is what ctest's
  # SKIP_REGULAR_EXPRESSION looks for.
  message(FATAL_ERROR "SKIPPED: no lintian")
endif()
string(RANDOM LENGTH 10 suffix)
set(out "${BINARY_DIR}/package-check-${suffix}")
file(MAKE_DIRECTORY "${out}")
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} -G DEB -B "${out}"
                WORKING_DIRECTORY "${BINARY_DIR}" RESULT_VARIABLE status
                OUTPUT_VARIABLE cpack_out ERROR_VARIABLE cpack_err)
if(NOT status EQUAL 0)
  file(REMOVE_RECURSE "${out}")
  message(FATAL_ERROR "cpack failed:\n${cpack_out}${cpack_err}")
endif()
file(GLOB debs "${out}/*.deb")

# The notices of the third-party code in the programs travel in the package:
# each component named, with its Debian copyright file verbatim.
include(${CMAKE_CURRENT_LIST_DIR}/check_notices.cmake)
set(packed_notices "${out}/root/usr/share/doc/kiv-owl/THIRD-PARTY-NOTICES.gz")
execute_process(COMMAND dpkg-deb -x ${debs} "${out}/root" RESULT_VARIABLE status
                ERROR_VARIABLE notices_error)
if(status EQUAL 0)
  execute_process(COMMAND gzip -dc "${packed_notices}" OUTPUT_FILE "${out}/notices"
                  RESULT_VARIABLE status ERROR_VARIABLE notices_error)
endif()
if(status EQUAL 0)
  set(components "CLI11;nlohmann/json;tl::expected;GoogleTest")
  # A static owl carries SQLite and the C and C++ runtimes too.
  if(STATIC)
    list(APPEND components "SQLite;glibc;libstdc++")
  endif()
  kiv_check_notices("${out}/notices" "${components}" notices_error)
else()
  set(notices_error "unpacking them failed: ${notices_error}")
endif()
if(notices_error)
  file(REMOVE_RECURSE "${out}")
  message(FATAL_ERROR "the third-party notices of ${debs}: ${notices_error}")
endif()

execute_process(COMMAND ${LINTIAN} --fail-on error,warning --tag-display-limit 0 ${debs}
                RESULT_VARIABLE status OUTPUT_VARIABLE lint_out ERROR_VARIABLE lint_err)
file(REMOVE_RECURSE "${out}")
message("${lint_out}${lint_err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "lintian found errors or warnings in ${debs}")
endif()
