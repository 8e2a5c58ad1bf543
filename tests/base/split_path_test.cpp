#include "base/split_path.h"

#include <gtest/gtest.h>

#include <string>

#include "files/exit_chain.h"
#include "frame/console.h"
#include "support/fault_host.h"

namespace kivot {
namespace {

using testing::ScopedFaultHost;

struct Row {
  std::string path, directory, baseName, extension;
};

// Splits every row with the console started on the given switch character.
void ExpectRows(char switchChar, std::initializer_list<Row> rows) {
  ScopedFaultHost host;
  host->switchChar = switchChar;
  InitConsole();
  for (const Row& row : rows) {
    const PathParts parts = SplitPath(row.path, PathDelimiter);
    EXPECT_EQ(parts.directory, row.directory) << row.path << " (switch " << switchChar << ")";
    EXPECT_EQ(parts.baseName, row.baseName) << row.path << " (switch " << switchChar << ")";
    EXPECT_EQ(parts.extension, row.extension) << row.path << " (switch " << switchChar << ")";
  }
  RunExitChain();
}

// Rows that split alike whichever of '/' and '\' is the delimiter.
const std::initializer_list<Row> kCommonRows = {
    {"C:\\DIR\\FILE.TXT", "C:\\DIR\\", "FILE", ".TXT"},
    {"FILE", "", "FILE", ""},
    {"A:FILE.C", "A:", "FILE", ".C"},
    {"DIR.X\\FILE", "DIR.X\\", "FILE", ""},
    {"ARCHIVE.TAR.QVF", "", "ARCHIVE.", ".QVF"},
    {"LONGFILENAME.TEXT", "", "LONGFILE", ".TEX"},
    {"FILE.", "", "FILE", "."},
    {".PROFILE", "", "", ".PRO"},
    {".", "", ".", ""},
    {"..", "", "..", ""},
    {"..\\FILE.TXT", "..\\", "FILE", ".TXT"},
    {"C:\\", "C:\\", "", ""},
    {"", "", "", ""},
    {"C:\\DIR\\..", "C:\\DIR\\", "..", ""},
    {"A:.", "A:", ".", ""},
    {"...", "", "..", "."},
    {"X.Y.", "", "X.Y", "."},
};

TEST(SplitPath, HostDelimiterSlash) {
  ExpectRows('-', kCommonRows);
  ExpectRows('-', {
                      {"DIR/FILE.TXT", "DIR/", "FILE", ".TXT"},
                      {"/usr/local/lib/file.tar.gz", "/usr/local/lib/", "file.tar", ".gz"},
                      {"dir.d/file", "dir.d/", "file", ""},
                      {"/", "/", "", ""},
                      {"a/./..", "a/./", "..", ""},
                  });
}

// With the DOS switch character '/', the delimiter is '\' and '/' is an
// ordinary character.
TEST(SplitPath, DosDelimiterBackslash) {
  ExpectRows('/', kCommonRows);
  ExpectRows('/', {
                      {"DIR/FILE.TXT", "", "DIR/FILE", ".TXT"},
                      {"A:B/C.D", "A:", "B/C", ".D"},
                  });
}

TEST(SplitPath, ShiftJisTrailBytesAreNoSeparators) {
  ExpectRows('-', {
                      // 95h 5Ch is one character; its 5Ch is no '\'.
                      {"\x95\x5C"
                       "FILE.TXT",
                       "",
                       "\x95\x5C"
                       "FILE",
                       ".TXT"},
                      {"DIR\\\x95\x5C.TXT", "DIR\\", "\x95\x5C", ".TXT"},
                      {"\x95\x5C"
                       "ABCDEFGH",
                       "",
                       "\x95\x5C"
                       "ABCDEF",
                       ""},
                      // A lead byte joins only a trail byte (40h-7Eh, 80h-FCh): '.',
                      // '/', ':' and the blank after one are characters of their own.
                      {"A.B\x81.", "", "A.B\x81", "."},
                      {"\x81/A", "\x81/", "A", ""},
                      {"\x81:A", "\x81:", "A", ""},
                      {"\x81 A.B", "", "\x81 A", ".B"},
                      {"\x9F.\xE0/X", "\x9F.\xE0/", "X", ""},
                      // A Latin-1 name: E9h (e with acute) before '/' is no pair.
                      {"CAF\xE9/NEW.TXT", "CAF\xE9/", "NEW", ".TXT"},
                      {"caf\xE9.txt", "", "caf\xE9", ".txt"},
                      // A lead byte before a trail byte takes it along, whatever it is.
                      {"\x81\x40.A", "", "\x81\x40", ".A"},
                      {"\x81\x7E/A", "\x81\x7E/", "A", ""},
                      {"\xFC\xFC/A", "\xFC\xFC/", "A", ""},
                      // The trail byte of one character is never the lead of the next:
                      // the 5Ch after 81h 81h is a '\'.
                      {"\x81\x81\x5C.A", "\x81\x81\x5C", "", ".A"},
                      // A lead byte in the last place is a character of its own.
                      {"FILE\x81", "", "FILE\x81", ""},
                      {"DIR\\\xFC", "DIR\\", "\xFC", ""},
                      {"A.\xE0", "", "A", ".\xE0"},
                      // A0h to DFh are single-byte.
                      {"\xA0\\B", "\xA0\\", "B", ""},
                  });
}

// A name that is valid UTF-8 is scanned by UTF-8 rules: no byte is skipped.
// Anything else is Shift-JIS, overlong forms and surrogates included.
TEST(SplitPath, Utf8NamesAreScannedByteForByte) {
  ExpectRows('-', {
                      {"\xE3\x81\x82/A.TXT", "\xE3\x81\x82/", "A", ".TXT"},
                      {"\xE3\x81\x82.TXT", "", "\xE3\x81\x82", ".TXT"},
                      {"d\xC3\xA9j\xC3\xA0/vu.txt", "d\xC3\xA9j\xC3\xA0/", "vu", ".txt"},
                      {"\xF0\x9F\x98\x80/b", "\xF0\x9F\x98\x80/", "b", ""},
                      // E0 81 82 is an overlong form, so Shift-JIS: E0 81 is one
                      // character, and 82h, with no trail byte after it, another.
                      {"\xE0\x81\x82/b", "\xE0\x81\x82/", "b", ""},
                      {"\xE0\x81\x82\x5C"
                       "b",
                       "",
                       "\xE0\x81\x82\x5C"
                       "b",
                       ""},
                      // ED A0 81 is a surrogate.
                      {"\xED\xA0\x81/b", "\xED\xA0\x81/", "b", ""},
                      // Cut short, E3 81 is no longer UTF-8.
                      {"\xE3\x81", "", "\xE3\x81", ""},
                  });
}

TEST(SplitPath, OnlyTheFirst255CharactersCount) {
  const std::string d246(246, 'd');
  const std::string d250(250, 'd');
  ExpectRows('-', {
                      // 246 + "/" + "FILE.TXT" is exactly 255.
                      {d246 + "/FILE.TXT", d246 + "/", "FILE", ".TXT"},
                      // 250 + "/" + "FILE.TXT" is 259: split as 250 + "/FILE".
                      {d250 + "/FILE.TXT", d250 + "/", "FILE", ""},
                      {std::string(254, 'x') + "/", std::string(254, 'x') + "/", "", ""},
                      {std::string(255, 'x') + "/", "", "xxxxxxxx", ""},
                  });
}

}  // namespace
}  // namespace kivot
