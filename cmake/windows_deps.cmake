# Third-party libraries for the Windows cross build, under the same target
# names that the Linux build gets from Debian's packages.

# SQLite: the amalgamation, fetched into the build tree and built here.
set(KIV_SQLITE_DIR ${CMAKE_BINARY_DIR}/sqlite-amalgamation)
if(NOT EXISTS ${KIV_SQLITE_DIR}/sqlite3.c)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-sqlite-amalgamation ${KIV_SQLITE_DIR}
                  RESULT_VARIABLE fetch_status)
  if(NOT fetch_status EQUAL 0)
    message(FATAL_ERROR "could not fetch the SQLite amalgamation")
  endif()
endif()
enable_language(C)
add_library(kiv_sqlite3 STATIC ${KIV_SQLITE_DIR}/sqlite3.c)
target_include_directories(kiv_sqlite3 SYSTEM PUBLIC ${KIV_SQLITE_DIR})
target_compile_definitions(kiv_sqlite3 PUBLIC SQLITE_THREADSAFE=1 SQLITE_USE_URI=1)
add_library(SQLite::SQLite3 ALIAS kiv_sqlite3)

# Header-only libraries. Debian's package configs are out of reach of a cross
# build, and /usr/include as a whole would bring the Linux C library's headers
# in; so each library's own header tree alone is linked into the build tree.
set(KIV_HEADER_TREES ${CMAKE_BINARY_DIR}/header-trees)
function(kiv_header_tree target tree)
  set(dir ${KIV_HEADER_TREES}/${target})
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} is missing: run scripts/install-deps")
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(CREATE_LINK /usr/include/${tree} ${dir}/${tree} SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${dir})
endfunction()
kiv_header_tree(kiv_nlohmann_json nlohmann)
add_library(nlohmann_json::nlohmann_json ALIAS kiv_nlohmann_json)
kiv_header_tree(kiv_cli11 CLI)
add_library(CLI11::CLI11 ALIAS kiv_cli11)
kiv_header_tree(kiv_tl_expected tl)
add_library(tl::expected ALIAS kiv_tl_expected)
# Beast and Asio for owl ui (header-only); Asio wants Winsock's extensions.
kiv_header_tree(kiv_boost boost)
target_link_libraries(kiv_boost INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS kiv_boost)

# GoogleTest from the sources Debian installs, built with this toolchain (the
# verification program needs it even when the tests are not built).
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# It names its targets GTest::gtest, GTest::gmock and so on itself.
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# The Wine prefix is made by the build, not by the first test: making it
# takes longer than a test program's discovery may. A build without tests
# (the release zip) runs nothing under Wine and needs no prefix.
if(KIV_WINE_PREFIX AND KIV_BUILD_TESTS)
  add_custom_command(OUTPUT ${KIV_WINE_PREFIX}/system.reg
                     COMMAND ${KIV_WINE_RUN} --prefix=${KIV_WINE_PREFIX} --init
                     COMMENT "Making the Wine prefix for the tests")
  add_custom_target(kiv_wine_prefix ALL DEPENDS ${KIV_WINE_PREFIX}/system.reg)
endif()
