# The Windows release zip (make package-windows, the windows-release preset):
# build/<preset>/kiv-owl-<version>-windows-x86_64.zip. The programs in it are
# linked statically (the toolchain's -static: libstdc++, libgcc, winpthread
# and SQLite are inside), so the unpacked folder runs as it is; the notices
# of all that third-party code go with them.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "no strip program for the Windows zip (binutils-mingw-w64-x86-64)")
endif()
add_custom_command(OUTPUT ${KIV_WINDOWS_ZIP}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOWL=$<TARGET_FILE:owl>
          -DRESULT_VARIANTS=$<TARGET_FILE:result_variants> -DSTRIP=${CMAKE_STRIP}
          -DNOTICES=${KIV_NOTICES} -DWORK_DIR=${CMAKE_BINARY_DIR}/windows-zip
          -DZIP=${KIV_WINDOWS_ZIP} -P ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
  DEPENDS owl result_variants ${KIV_NOTICES} kiv_notices
          ${PROJECT_SOURCE_DIR}/cmake/pack_windows_zip.cmake
          ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/dist/copyright
          ${PROJECT_SOURCE_DIR}/dist/owl.1 ${PROJECT_SOURCE_DIR}/dist/result_variants.1
  COMMENT "Packing the Windows release zip"
  VERBATIM)
# A tree with tests packs it at every build, for the test that checks it.
if(KIV_BUILD_TESTS)
  add_custom_target(kiv_windows_zip ALL DEPENDS ${KIV_WINDOWS_ZIP})
else()
  add_custom_target(kiv_windows_zip DEPENDS ${KIV_WINDOWS_ZIP})
endif()
