# What the POSIX host may use beyond POSIX itself. Each check's result is a
# cache variable, so a build can turn one off by setting it to 0 before the
# first configure (-DKIVOT_HAVE_RENAMEAT2=0); KIVOT_PORTABLE_POSIX turns them
# all off, which builds on Linux the host that macOS and the BSDs get where
# they lack a call. The results land in posix_features.h, in the build folder.
include(CheckCXXSourceCompiles)
include(CheckIncludeFileCXX)
include(CheckSymbolExists)

option(KIVOT_PORTABLE_POSIX
       "Build the POSIX host from portable calls only, leaving out those of Linux and macOS" OFF)

set(kivot_posix_features
    KIVOT_HAVE_RENAMEAT2 KIVOT_HAVE_RENAMEATX_NP KIVOT_HAVE_O_PATH KIVOT_HAVE_SYS_RANDOM_H
    KIVOT_HAVE_GETENTROPY KIVOT_HAVE_ARC4RANDOM_BUF KIVOT_HAVE_LINKER_SEGMENT_SYMBOLS
    KIVOT_HAVE_COPY_FILE_RANGE KIVOT_HAVE_LINUX_XATTR)

if(KIVOT_PORTABLE_POSIX)
  foreach(feature IN LISTS kivot_posix_features)
    set(${feature} 0)
  endforeach()
else()
  # A rename that fails when the target exists: Linux and macOS.
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameat2(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_NOREPLACE); }
  ]] KIVOT_HAVE_RENAMEAT2)
  check_cxx_source_compiles([[
    #include <fcntl.h>
    #include <stdio.h>
    int main() { return renameatx_np(AT_FDCWD, "a", AT_FDCWD, "b", RENAME_EXCL); }
  ]] KIVOT_HAVE_RENAMEATX_NP)
  # A directory handle that needs no read permission (Linux).
  check_symbol_exists(O_PATH "fcntl.h" KIVOT_HAVE_O_PATH)
  # getentropy lives in <unistd.h> on Linux and the BSDs, in <sys/random.h>
  # on macOS; arc4random_buf in <stdlib.h> on macOS, the BSDs and newer glibc.
  check_include_file_cxx(sys/random.h KIVOT_HAVE_SYS_RANDOM_H)
  set(random_headers sys/types.h unistd.h)
  if(KIVOT_HAVE_SYS_RANDOM_H)
    list(APPEND random_headers sys/random.h)
  endif()
  check_symbol_exists(getentropy "${random_headers}" KIVOT_HAVE_GETENTROPY)
  check_symbol_exists(arc4random_buf "stdlib.h" KIVOT_HAVE_ARC4RANDOM_BUF)
  # A copy from file to file inside the kernel: Linux and FreeBSD.
  check_cxx_source_compiles([[
    #include <unistd.h>
    int main() { return copy_file_range(0, nullptr, 1, nullptr, 1, 0) < 0 ? 1 : 0; }
  ]] KIVOT_HAVE_COPY_FILE_RANGE)
  # Extended attributes, access lists among them, by name and on a
  # descriptor, in Linux's form (macOS's calls take one more argument).
  check_cxx_source_compiles([[
    #include <sys/xattr.h>
    int main() { return llistxattr("a", nullptr, 0) + fsetxattr(0, "a", nullptr, 0, 0) > 0; }
  ]] KIVOT_HAVE_LINUX_XATTR)
  # The bounds of code and data that the ELF linkers of GNU define.
  check_cxx_source_compiles([[
    extern "C" char __executable_start, etext, end;
    int main() { return &end - &etext > 0 && &etext - &__executable_start > 0 ? 0 : 1; }
  ]] KIVOT_HAVE_LINKER_SEGMENT_SYMBOLS)
endif()

foreach(feature IN LISTS kivot_posix_features)
  if(${feature})
    set(${feature} 1)
  else()
    set(${feature} 0)
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/posix_features.h.in
               ${PROJECT_BINARY_DIR}/config/posix_features.h @ONLY)
