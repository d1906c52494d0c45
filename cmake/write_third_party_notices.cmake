# Writes the notices of the third-party code inside the programs, run with
# cmake -P at every build (so a missing copyright file stops the build that
# would ship without it). Nothing of the notices is kept in this repository:
# each component's text is the copyright file of the Debian package that the
# build takes it from, copied verbatim from /usr/share/doc.
# Inputs: OUTPUT (the file to write, with LF line ends; left untouched when
# its text is the same, so what is packed from it is not redone), SYSTEM
# (Linux or Windows: which components are inside), PRODUCT (the title's name
# and version), PROGRAM_SUFFIX (".exe" or empty), STATIC (true when the Linux
# owl is a static PIE) and GCC_MAJOR (the compiler's major version).
cmake_minimum_required(VERSION 3.25)
foreach(input OUTPUT SYSTEM PRODUCT)
  if(NOT ${input})
    message(FATAL_ERROR "write_third_party_notices: ${input} is not set")
  endif()
endforeach()

# What the programs contain: name | license | programs | Linux packages |
# Windows packages | how it gets in; no field holds a semicolon, since the
# table is a CMake list. Packages are separated by commas; a component with
# no package for a system is not inside that system's programs. On Linux,
# SQLite and the C and C++ runtimes are shared libraries of their own Debian
# packages, which carry their notices themselves, unless STATIC links them
# in.
set(components
  "CLI11|BSD-3-Clause|owl result_variants|libcli11-dev|libcli11-dev|compiled in from its headers"
  "JSON for Modern C++ (nlohmann/json)|MIT|owl result_variants|nlohmann-json3-dev|nlohmann-json3-dev|compiled in from its headers"
  "tl::expected|CC0-1.0|owl result_variants|libexpected-dev|libexpected-dev|compiled in from its headers"
  "Boost (Beast, Asio)|BSL-1.0|owl|libboost1.74-dev|libboost1.74-dev|compiled in from its headers"
  "GoogleTest|BSD-3-Clause|result_variants|libgtest-dev|googletest|linked statically"
  "SQLite|public domain|owl result_variants||libsqlite3-dev|compiled in from its amalgamation (fetched through npm), public domain as the text below records"
  "GCC runtime libraries (libstdc++, libgcc)|GPL-3.0-or-later WITH GCC-exception-3.1|owl result_variants||g++-mingw-w64-x86-64-posix,gcc-mingw-w64-x86-64-posix|linked statically by MinGW-w64's GCC"
  "MinGW-w64 runtime (winpthreads, C runtime startup)|ZPL-2.1 and others, winpthreads MIT|owl result_variants||mingw-w64-x86-64-dev|linked statically by MinGW-w64's GCC")

if(SYSTEM STREQUAL "Linux" AND STATIC)
  list(APPEND components
    "SQLite|public domain|owl result_variants|libsqlite3-dev||linked statically from its Debian static library, public domain as the text below records"
    "GNU C Library (glibc)|LGPL-2.1-or-later|owl|libc6-dev||linked statically (a static PIE)"
    "GCC runtime libraries (libstdc++, libgcc)|GPL-3.0-or-later WITH GCC-exception-3.1|owl|libstdc++-${GCC_MAJOR}-dev,libgcc-${GCC_MAJOR}-dev||linked statically (a static PIE)")
endif()
if(SYSTEM STREQUAL "Linux")
  set(package_field 3)
elseif(SYSTEM STREQUAL "Windows")
  set(package_field 4)
else()
  message(FATAL_ERROR "write_third_party_notices: SYSTEM is ${SYSTEM}, not Linux or Windows")
endif()

string(REPEAT "=" 78 rule)
string(REPEAT "-" 78 thin_rule)
set(summary "")
set(sections "")
foreach(component IN LISTS components)
  string(REPLACE "|" ";" fields "${component}")
  list(GET fields 0 name)
  list(GET fields 1 license)
  list(GET fields 2 programs)
  list(GET fields ${package_field} packages)
  list(GET fields 5 how)
  if(NOT packages)
    continue()
  endif()
  string(REPLACE " " "${PROGRAM_SUFFIX};" programs "${programs}${PROGRAM_SUFFIX}")
  list(JOIN programs ", " programs)
  string(REPLACE "," ";" packages "${packages}")

  # Packages of one source share their copyright file: its text is given
  # once, naming every package it stands for. Files are told apart by their
  # hash, as a CMake list cannot hold text with semicolons.
  set(hashes "")
  foreach(package IN LISTS packages)
    set(copyright "/usr/share/doc/${package}/copyright")
    if(NOT EXISTS "${copyright}")
      message(FATAL_ERROR
        "third-party notices: ${copyright} is missing, so the notice of ${name} cannot be "
        "shipped: install the Debian package ${package} (scripts/install-deps installs it)")
    endif()
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                    OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0 AND version)
      set(package "${package} ${version}")
    endif()
    file(SHA256 "${copyright}" hash)
    if(hash IN_LIST hashes)
      string(APPEND packages_of_${hash} ", ${package}")
    else()
      list(APPEND hashes ${hash})
      set(packages_of_${hash} "${package}")
      set(copyright_of_${hash} "${copyright}")
    endif()
  endforeach()

  string(APPEND summary "  ${name}: ${license}\n")
  string(APPEND sections "${rule}\n${name}\nLicense: ${license}\nContained in: ${programs}\n"
                         "How: ${how}\n")
  foreach(hash IN LISTS hashes)
    file(READ "${copyright_of_${hash}}" text)
    if(NOT text MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    string(APPEND sections "Debian package: ${packages_of_${hash}}\n"
                           "Text of: ${copyright_of_${hash}}\n${thin_rule}\n${text}\n")
  endforeach()
endforeach()

set(notices "Third-party notices: ${PRODUCT}

The programs contain code of the components below, compiled in from their
headers or linked statically. Each one's section names its license and the
programs it is in, then gives, verbatim, the copyright file of the Debian
package it comes from: the copyright notices and the license terms.

${summary}
${sections}")
file(WRITE "${OUTPUT}.part" "${notices}")
file(COPY_FILE "${OUTPUT}.part" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.part")
