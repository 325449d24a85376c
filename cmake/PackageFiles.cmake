# Run at build time (cmake -P, from Packaging.cmake) once the payload tables are built. Writes the
# installed files that are made from another source or depend on which payloads the build
# carries, under OUT/share:
#
#   doc/<package>/copyright            machine-readable copyright file (DEP-5): the licence from
#                                      LICENSE, and what the built-in payloads are
#   doc/<package>/changelog.gz         CHANGELOG.md in the Debian changelog format
#   metainfo/<APP_ID>.metainfo.xml     from app/install/<APP_ID>.metainfo.xml.in, with the releases
#                                      of CHANGELOG.md; the device's modaliases only with the
#                                      vendor's payloads (a software centre offers the program
#                                      when the device is plugged in: not a build that cannot
#                                      update it)
#   man/man1/varnel-update.1.gz        docs/varnel-update.1, with the version and release date
#
# <package> is the package's own name (PackageVariant.cmake): dpkg and lintian look for a
# package's copyright and changelog under /usr/share/doc/<its name>.
#
# Variables: SOURCE_DIR, SUMMARY (images/payloads.cmake), OUT, VERSION, MAINTAINER, HOMEPAGE,
# APP_ID, STAMP (touched when done).
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR SUMMARY OUT VERSION MAINTAINER HOMEPAGE APP_ID STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PackageFiles.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT MAINTAINER MATCHES "^[^<>]+ <[^<> @]+@[^<> @]+>$")
  message(FATAL_ERROR "VARNEL_PACKAGE_MAINTAINER is '${MAINTAINER}': it must read 'Name <address>'")
endif()

include("${SUMMARY}")
include("${CMAKE_CURRENT_LIST_DIR}/PackageVariant.cmake")
varnel_package_variant(${VARNEL_PAYLOADS_SYNTHETIC})
find_program(VARNEL_GZIP gzip REQUIRED)

file(REMOVE_RECURSE "${OUT}")
set(doc "${OUT}/share/doc/${VARNEL_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}" "${OUT}/share/metainfo" "${OUT}/share/man/man1")

# gzip -9n: the highest compression, and no name or time stamp in the header, so the same input
# always gives the same bytes.
function(varnel_gzip text out)
  file(WRITE "${out}.tmp" "${text}")
  execute_process(COMMAND "${VARNEL_GZIP}" -9 -n -c INPUT_FILE "${out}.tmp" OUTPUT_FILE "${out}"
    RESULT_VARIABLE status)
  file(REMOVE "${out}.tmp")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${out}: ${status}")
  endif()
endfunction()

function(varnel_xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- CHANGELOG.md: "## VERSION (YYYY-MM-DD)" headings, "- " items, two-space continuations ----
set(changelog_md "${SOURCE_DIR}/CHANGELOG.md")
file(STRINGS "${changelog_md}" md_lines)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(weekdays Sun Mon Tue Wed Thu Fri Sat)
set(debian "")
set(releases "")
set(newest "")
set(newest_date "")
set(in_release OFF)
set(item "")
set(line_number 0)

# Ends the release being read: its sign-off line in the changelog, its <release> in the metainfo.
macro(varnel_end_item)
  if(NOT item STREQUAL "")
    varnel_xml_escape("${item}" escaped)
    string(APPEND release_items "            <li>${escaped}</li>\n")
    set(item "")
  endif()
endmacro()
macro(varnel_end_release)
  if(in_release)
    varnel_end_item()
    string(APPEND debian "\n -- ${MAINTAINER}  ${release_stamp}\n")
    string(APPEND releases "    <release version=\"${release_version}\" date=\"${release_date}\">\n"
      "      <description>\n        <ul>\n${release_items}        </ul>\n      </description>\n"
      "    </release>\n")
  endif()
endmacro()

foreach(line IN LISTS md_lines)
  math(EXPR line_number "${line_number} + 1")
  string(LENGTH "${line}" length)
  if(length GREATER 78 AND (in_release OR line MATCHES "^## "))
    # Two columns more in the Debian format, whose lines are at most 80 long.
    message(FATAL_ERROR "${changelog_md}:${line_number}: longer than 78 characters")
  endif()
  if(line MATCHES "^## ")
    if(NOT line MATCHES "^## ([0-9][0-9A-Za-z.+~]*) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
      message(FATAL_ERROR "${changelog_md}:${line_number}: expected '## VERSION (YYYY-MM-DD)'")
    endif()
    set(version "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_2}")
    math(EXPR month "${CMAKE_MATCH_3}")
    math(EXPR day "${CMAKE_MATCH_4}")
    varnel_end_release()
    if(NOT debian STREQUAL "")
      string(APPEND debian "\n")
    endif()
    # Day of the week (Sakamoto's method; 0 is Sunday), which the changelog format names.
    set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
    math(EXPR month_index "${month} - 1")
    list(GET offsets ${month_index} offset)
    set(y ${year})
    if(month LESS 3)
      math(EXPR y "${y} - 1")
    endif()
    math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
    list(GET weekdays ${weekday} weekday_name)
    list(GET months ${month_index} month_name)
    if(day LESS 10)
      set(day "0${day}")
    endif()
    set(release_stamp "${weekday_name}, ${day} ${month_name} ${year} 00:00:00 +0000")
    set(release_version "${version}")
    set(release_date "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
    set(release_items "")
    if(newest STREQUAL "")
      set(newest "${version}")
      set(newest_date "${release_date}")
    endif()
    string(APPEND debian "${VARNEL_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n")
    set(in_release ON)
  elseif(NOT in_release)
    # The introduction before the first release.
  elseif(line MATCHES "^- (.+)$")
    varnel_end_item()
    set(item "${CMAKE_MATCH_1}")
    string(APPEND debian "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  ([^ ].*)$" AND NOT item STREQUAL "")
    string(APPEND item " ${CMAKE_MATCH_1}")
    string(APPEND debian "    ${CMAKE_MATCH_1}\n")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "${changelog_md}:${line_number}: expected an item ('- ') or its "
      "continuation (two spaces)")
  endif()
endforeach()
varnel_end_release()
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "${changelog_md}: the newest release is '${newest}', the project's version "
    "is ${VERSION}: add the release to the change log")
endif()
varnel_gzip("${debian}" "${doc}/changelog.gz")

# ---- copyright (https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/) ----
file(STRINGS "${SOURCE_DIR}/LICENSE" licence_lines)
set(holder "")
set(licence_text "")
set(in_text OFF)
foreach(line IN LISTS licence_lines)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^Permission is hereby granted")
    set(in_text ON)
  endif()
  if(in_text)
    if(line STREQUAL "")
      string(APPEND licence_text " .\n")
    else()
      string(APPEND licence_text " ${line}\n")
    endif()
  endif()
endforeach()
if(holder STREQUAL "" OR licence_text STREQUAL "")
  message(FATAL_ERROR "${SOURCE_DIR}/LICENSE: no 'Copyright (c)' line or no licence text")
endif()

set(copyright "\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: varnel-update
Upstream-Contact: ${MAINTAINER}
Source: ${HOMEPAGE}
")
if(VARNEL_PAYLOADS_SYNTHETIC)
  string(APPEND copyright "\
Comment: The MCU firmware and the DSP program built into /usr/bin/varnel-update
 are the project's synthetic test payloads (images/data in the source, written
 by scripts/gen-payloads): deterministic pseudo-random filler in the layout the
 device expects, carrying a marker text. They hold none of the vendor's
 firmware, are part of this project and are covered by its licence below. The
 program refuses to program a real device with them.
")
else()
  string(APPEND copyright "\
Comment: The MCU firmware and the DSP program built into /usr/bin/varnel-update
 are the vendor's files for the Varnel USB audio signal processor, given to the
 build (SHA-256 of the MCU bytes sent to the device:
 ${VARNEL_MCU_SHA256};
 of the DSP program, words most significant byte first:
 ${VARNEL_DSP_SHA256}).
 They belong to the vendor, are distributed under the vendor's terms and are
 NOT covered by the licence of this package below, which covers varnel-update's
 own code only.
")
endif()
string(APPEND copyright "
Files: *
Copyright: ${holder}
License: Expat
")
if(VARNEL_PAYLOADS_SYNTHETIC)
  string(APPEND copyright "
Files: images/data/*
Copyright: ${holder}
License: Expat
Comment: Synthetic test payloads, built into this package's program.
")
endif()
string(APPEND copyright "
License: Expat
${licence_text}Comment: The MIT licence (SPDX-License-Identifier: MIT).
")
file(WRITE "${doc}/copyright" "${copyright}")

# ---- AppStream metainfo ----
set(metainfo_in "${SOURCE_DIR}/app/install/${APP_ID}.metainfo.xml.in")
file(READ "${metainfo_in}" metainfo)
if(NOT metainfo MATCHES "<id>${APP_ID}</id>")
  message(FATAL_ERROR "${metainfo_in}: the component id is not ${APP_ID}")
endif()
if(VARNEL_PAYLOADS_SYNTHETIC)
  string(REGEX REPLACE "[ ]*<modalias>[^\n]*</modalias>\n" "" metainfo "${metainfo}")
endif()
set(RELEASES "${releases}")
string(CONFIGURE "${metainfo}" metainfo @ONLY)
file(WRITE "${OUT}/share/metainfo/${APP_ID}.metainfo.xml" "${metainfo}")

# ---- manual page ----
file(READ "${SOURCE_DIR}/docs/varnel-update.1" manual)
set(RELEASE_DATE "${newest_date}")
string(CONFIGURE "${manual}" manual @ONLY)
varnel_gzip("${manual}" "${OUT}/share/man/man1/varnel-update.1.gz")

file(TOUCH "${STAMP}")
