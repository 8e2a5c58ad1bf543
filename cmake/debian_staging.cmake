# Run by CPack after the staging install, before the package is made:
#  - takes out of the executables the sections Debian's strip takes out;
#  - gzips every manual page the way Debian wants it (gzip -9n: best
#    compression, no name or time stamp inside);
#  - adds usr/share/doc/kivot/copyright (packaging/copyright, in Debian's
#    machine-readable format) and changelog.gz (CHANGELOG.md turned into
#    Debian's changelog format);
#  - gives every folder and program the mode 0755 and every other file 0644,
#    whatever the umask of the build;
#  - gives every staged file and folder the time SOURCE_DATE_EPOCH (the last
#    commit's, set by tools/package), so that two builds of one commit make
#    the same package byte for byte.
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${staging}${CPACK_PACKAGING_INSTALL_PREFIX}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}")
  endif()
endfunction()

file(GLOB programs "${usr}/bin/*")
foreach(program IN LISTS programs)
  run(strip --remove-section=.comment --remove-section=.note "${program}")
endforeach()
file(GLOB_RECURSE pages "${staging}/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  run(gzip -9nf "${page}")
endforeach()

# CHANGELOG.md to Debian's format: "## 1.0.0 - 2026-12-22" opens the entry
# "kivot (1.0.0) unstable; urgency=medium", a "- " item becomes "  * " and
# its continuation lines and the paragraphs are indented, and the entry
# closes with the maintainer and the heading's date.
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_KIVOT_SOURCE_DIR}/packaging/copyright" "${doc}/copyright")
# Read whole and split by hand: file(STRINGS) would drop the empty lines and
# split at semicolons.
file(READ "${CPACK_KIVOT_SOURCE_DIR}/CHANGELOG.md" text)
string(REPLACE ";" "\\;" text "${text}")
string(REPLACE "\n" ";" lines "${text}")
set(changelog "")
set(trailer "")
set(blank FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) - ([0-9]+-[0-9]+-[0-9]+)$")
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2} 00:00:00"
                    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "CHANGELOG.md: no date in ${line}")
    endif()
    string(APPEND changelog "${trailer}${CPACK_PACKAGE_NAME} (${CMAKE_MATCH_1}) unstable; "
           "urgency=medium\n\n")
    set(trailer "\n -- ${CPACK_PACKAGE_CONTACT}  ${date}\n\n")
    set(blank FALSE)
    set(started FALSE)
  elseif(trailer STREQUAL "")
    # The file's own heading and preamble.
  elseif(line STREQUAL "")
    set(blank TRUE)
  else()
    if(blank AND started)
      string(APPEND changelog "\n")
    endif()
    set(blank FALSE)
    set(started TRUE)
    if(line MATCHES "^- (.*)")
      string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^  (.*)")
      string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
    else()
      string(APPEND changelog "  ${line}\n")
    endif()
  endif()
endforeach()
if(trailer STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no entry")
endif()
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}${trailer}")
file(WRITE "${doc}/changelog" "${changelog}")
run(gzip -9nf "${doc}/changelog")
# The modes are the package's own, not the umask's: every folder and program
# 0755, every other file 0644.
file(CHMOD_RECURSE "${staging}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                           WORLD_EXECUTE)
if(programs)
  file(CHMOD ${programs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${staging}/*")
  list(APPEND entries "${staging}")
  run(touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${entries})
endif()
