# Packs the Windows release zip, run with cmake -P by the kiv_windows_zip
# target. Inputs: SOURCE_DIR, OWL and RESULT_VARIANTS (the built programs),
# STRIP (the cross build's strip), NOTICES (the third-party notices the build
# gathered), WORK_DIR (scratch space of the build) and ZIP (the archive to
# write). The archive holds one folder, named as the zip without its
# extension, with the two programs stripped, the README, both manual pages
# rendered as text, the copyright file and the third-party notices; the text
# files get CRLF line ends, which every Windows editor shows right.
foreach(input SOURCE_DIR OWL RESULT_VARIANTS STRIP NOTICES WORK_DIR ZIP)
  if(NOT ${input})
    message(FATAL_ERROR "pack_windows_zip: ${input} is not set")
  endif()
endforeach()

# The manual pages are rendered on the build machine as man(1) shows them,
# at 80 columns, neither hyphenated nor justified; col -bx takes out what is
# left of bold and underlining, and tabs, which Windows editors may set to
# other widths.
find_program(MAN man)
find_program(COL col)
if(NOT MAN OR NOT COL)
  message(FATAL_ERROR
    "pack_windows_zip: rendering the manual needs man (man-db) and col (bsdextrautils): "
    "run scripts/install-deps")
endif()

get_filename_component(name "${ZIP}" NAME_WLE)
set(folder "${WORK_DIR}/${name}")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${folder}")

foreach(program "${OWL}" "${RESULT_VARIANTS}")
  get_filename_component(program_name "${program}" NAME)
  execute_process(COMMAND "${STRIP}" --strip-all -o "${folder}/${program_name}" "${program}"
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pack_windows_zip: stripping ${program} failed: ${err}")
  endif()
endforeach()

function(write_crlf text destination)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${destination}" "${text}")
endfunction()

function(render_manual page destination)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8
                          "${MAN}" --nh --nj --warnings -l "${page}"
                  COMMAND "${COL}" -bx
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR err OR NOT text)
    message(FATAL_ERROR "pack_windows_zip: rendering ${page} failed: ${err}")
  endif()
  write_crlf("${text}" "${destination}")
endfunction()

file(READ "${SOURCE_DIR}/README.md" readme)
write_crlf("${readme}" "${folder}/README.txt")
file(READ "${SOURCE_DIR}/dist/copyright" copyright)
write_crlf("${copyright}" "${folder}/LICENSE.txt")
file(READ "${NOTICES}" notices)
write_crlf("${notices}" "${folder}/THIRD-PARTY-NOTICES.txt")
render_manual("${SOURCE_DIR}/dist/owl.1" "${folder}/owl-manual.txt")
render_manual("${SOURCE_DIR}/dist/result_variants.1" "${folder}/result_variants-manual.txt")

# Written beside the target and moved into place whole, so that an
# interrupted run never leaves a zip that looks finished.
set(members "${name}/owl.exe" "${name}/result_variants.exe" "${name}/README.txt"
            "${name}/owl-manual.txt" "${name}/result_variants-manual.txt" "${name}/LICENSE.txt"
            "${name}/THIRD-PARTY-NOTICES.txt")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${ZIP}.part" --format=zip ${members}
                WORKING_DIRECTORY "${WORK_DIR}" RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  file(REMOVE "${ZIP}.part")
  message(FATAL_ERROR "pack_windows_zip: writing ${ZIP} failed: ${err}")
endif()
file(RENAME "${ZIP}.part" "${ZIP}")
message(STATUS "Windows release zip: ${ZIP}")
