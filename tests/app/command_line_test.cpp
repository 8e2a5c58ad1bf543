#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/messages.h"
#include "base/text.h"
#include "files/exit_chain.h"
#include "frame/console.h"
#include "support/fault_host.h"
#include "support/process.h"

namespace kivot {
namespace {

using testing::ScopedFaultHost;

constexpr int kReturns = -1;

struct Outcome {
  int code = kReturns;  // the exit code, or kReturns when the line was usable
  std::string status;   // what reached handle 2, FinalMessage included
};

// Reads a command line with the console open, then runs the exit chain.
Outcome ReadLine(testing::FaultHost& host, const std::vector<std::string>& parameters) {
  FinalMessage.clear();
  InitConsole();
  Outcome outcome;
  try {
    ReadCommandLine(parameters);
  } catch (const ProgramEnd& end) {
    outcome.code = end.code;
  }
  RunExitChain();
  outcome.status = host.StdErr();
  return outcome;
}

struct Row {
  std::vector<std::string> parameters;
  char letter;
  std::string qvf, old, neu;
  int code;
};

// Reads the row's command line and checks what it left: the code, the letter,
// the three names and the status text.
void ExpectRowRead(const Row& row) {
  std::string shown;
  for (const std::string& p : row.parameters) shown += " " + p;
  SCOPED_TRACE("parameters:" + shown);
  ScopedFaultHost host;
  const Outcome outcome = ReadLine(*host, row.parameters);
  EXPECT_EQ(outcome.code, row.code);
  EXPECT_EQ(CommandLetter, row.letter);
  EXPECT_FALSE(BadCommandLetter);
  EXPECT_EQ(QvfFName, row.qvf);
  EXPECT_EQ(OldFName, row.old);
  EXPECT_EQ(NewFName, row.neu);
  if (row.code == kReturns) {
    const bool titled = row.letter != 'H' && row.letter != 'V' && row.letter != 'I';
    EXPECT_EQ(outcome.status, titled ? testing::TitleScreenText(row.qvf) : "");
  } else if (row.code == 32) {
    EXPECT_EQ(outcome.status, "\r\nBad Command Line(32)\a\r\n");
  } else {
    EXPECT_EQ(outcome.status, "\r\n" + row.qvf + "    Bad QvfFName(18)\a\r\n");
  }
}

TEST(CommandLine, ShortAndFullForms) {
  const std::string sjisLong =
      "\x95\x5C"
      "abcdefgh";  // a double-byte character, then letters
  const Row kRows[] = {
      {{"c", "old.exe", "new.exe"}, 'C', "NEW.QVF", "OLD.EXE", "NEW.EXE", kReturns},
      // The QVF file is made in the current folder, not in a file's folder.
      {{"C", "A:\\OLD\\PROG.EXE", "B:\\NEW\\PROG.EXE"},
       'C',
       "PROG.QVF",
       "A:\\OLD\\PROG.EXE",
       "B:\\NEW\\PROG.EXE",
       kReturns},
      {{"c", "dir/old.exe", "/tmp/new/prog.exe"},
       'C',
       "PROG.QVF",
       "DIR/OLD.EXE",
       "/TMP/NEW/PROG.EXE",
       kReturns},
      {{"c", "old.exe", "verylongname.exe"},
       'C',
       "VERYLONG.QVF",
       "OLD.EXE",
       "VERYLONGNAME.EXE",
       kReturns},
      {{"C", "OLD", "NEW.EXE"}, 'C', "", "", "", 32},
      {{"C", "D1", "OLD.EXE", "NEW.EXE"}, 'C', "D1.QVF", "OLD.EXE", "NEW.EXE", kReturns},
      {{"x", "diff"}, 'X', "DIFF.QVF", "", "", kReturns},
      {{"X", "diff", "old.exe"}, 'X', "DIFF.QVF", "OLD.EXE", "", kReturns},
      {{"x", "diff", "old.exe", "new.exe"}, 'X', "DIFF.QVF", "OLD.EXE", "NEW.EXE", kReturns},
      {{"diff.qvf"}, 'X', "DIFF.QVF", "", "", kReturns},
      {{"diff.qvf", "old.exe", "new.exe"}, 'X', "DIFF.QVF", "OLD.EXE", "NEW.EXE", kReturns},
      {{"-x", "diff"}, 'X', "-X.QVF", "DIFF", "", kReturns},
      {{"x", "diff.txt"}, 'X', "DIFF.TXT", "", "", 18},
      {{"x", "diff."}, 'X', "DIFF.", "", "", 18},
      {{"x", "diff.qvfz"}, 'X', "DIFF.QVF", "", "", kReturns},
      {{"x", "verylongname"}, 'X', "VERYLONG.QVF", "", "", kReturns},
      {{"x", "dir.d/sub/diff"}, 'X', "DIR.D/SUB/DIFF.QVF", "", "", kReturns},
      {{"x", "C:\\DIR\\diff.QvF"}, 'X', "C:\\DIR\\DIFF.QVF", "", "", kReturns},
      {{"C"}, 'C', "", "", "", 32},
      {{"X"}, 'X', "", "", "", 32},
      {{"C", "ONE"}, 'C', "", "", "", 32},
      {{"C", "A.X", "B", "C", "D"}, 'C', "", "", "", 32},
      {{"X", "A", "B", "C", "D"}, 'X', "", "", "", 32},
      {{"diff", "a", "b", "c"}, 'X', "", "", "", 32},
      // A parameter the user quoted may hold a blank.
      {{"x", "my diff", "old file.exe"}, 'X', "MY DIFF.QVF", "OLD FILE.EXE", "", kReturns},
      {{"h"}, 'H', "", "", "", kReturns},
      {{"H", "a", "b", "c", "d", "e"}, 'H', "", "", "", kReturns},
      {{}, 'H', "", "", "", kReturns},
      // The two long options, as the first parameter and written as here.
      {{"--help"}, 'H', "", "", "", kReturns},
      {{"--help", "x", "diff"}, 'H', "", "", "", kReturns},
      {{"--version"}, 'V', "", "", "", kReturns},
      {{"--version", "c", "a.b", "c"}, 'V', "", "", "", kReturns},
      {{"-h"}, 'H', "", "", "", kReturns},
      {{"-?", "x"}, 'H', "", "", "", kReturns},
      // --info reads a QVF name and perhaps an old file's, as X does, and
      // shows no title.
      {{"--info", "diff"}, 'I', "DIFF.QVF", "", "", kReturns},
      {{"--info", "sub/diff.qvf", "old.txt"}, 'I', "SUB/DIFF.QVF", "OLD.TXT", "", kReturns},
      {{"--info"}, 'I', "", "", "", 32},
      {{"--info", "diff", "old", "new"}, 'I', "", "", "", 32},
      {{"--info", "diff.txt"}, 'I', "DIFF.TXT", "", "", 18},
      // Anywhere else, or spelled otherwise, they are names as before.
      {{"--HELP"}, 'X', "--HELP.QVF", "", "", kReturns},
      {{"--Version"}, 'X', "--VERSIO.QVF", "", "", kReturns},
      {{"--help=1"}, 'X', "--HELP=1.QVF", "", "", kReturns},
      {{"-H"}, 'X', "-H.QVF", "", "", kReturns},
      {{"x", "--help"}, 'X', "--HELP.QVF", "", "", kReturns},
      {{"diff", "--version"}, 'X', "DIFF.QVF", "--VERSION", "", kReturns},
      {{"c", "--help", "new"}, 'C', "", "", "", 32},
      // Letters of a Shift-JIS name are upper-cased, both bytes of a double-
      // byte character kept; its second byte 5Ch is no separator, so the base
      // name is cut after eight bytes that include the character.
      {{"x",
        "a\x83"
        "ab"},
       'X',
       "A\x83"
       "aB.QVF",
       "",
       "",
       kReturns},
      {{"x", sjisLong},
       'X',
       "\x95\x5C"
       "ABCDEF.QVF",
       "",
       "",
       kReturns},
      // A UTF-8 name follows UTF-8 rules: no byte is skipped, and E3 81 82
      // (HIRAGANA A) does not swallow the '/' after it.
      {{"x", "\xE3\x81\x82/abcdefghij"}, 'X', "\xE3\x81\x82/ABCDEFGH.QVF", "", "", kReturns},
      {{"x",
        "\xE3\x81\x82"
        "a"},
       'X',
       "\xE3\x81\x82"
       "A.QVF",
       "",
       "",
       kReturns},
  };
  for (const Row& row : kRows) ExpectRowRead(row);
}

// --smallest is a flag as the whole first parameter, before the C command in
// any of its forms; before anything else the command line is unusable, and
// anywhere else, or spelled otherwise, it is a name.
TEST(CommandLine, SmallestIsAFlagBeforeTheCreateCommand) {
  struct SmallestRow {
    Row row;
    bool smallest;
  };
  const SmallestRow kRows[] = {
      {{{"--smallest", "c", "old.exe", "new.exe"}, 'C', "NEW.QVF", "OLD.EXE", "NEW.EXE", kReturns},
       true},
      {{{"--smallest", "C", "d1", "old", "new"}, 'C', "D1.QVF", "OLD", "NEW", kReturns}, true},
      {{{"--smallest", "C", "OLD", "NEW.EXE"}, 'C', "", "", "", 32}, true},
      {{{"--smallest", "x", "diff"}, 'X', "DIFF", "", "", 32}, true},
      {{{"--smallest", "diff.qvf"}, 'X', "DIFF.QVF", "", "", 32}, true},
      {{{"--smallest", "h"}, 'H', "", "", "", 32}, true},
      {{{"--smallest"}, 'H', "", "", "", 32}, true},
      {{{"--smallest", "--help"}, 'H', "", "", "", 32}, true},
      {{{"c", "old.exe", "new.exe"}, 'C', "NEW.QVF", "OLD.EXE", "NEW.EXE", kReturns}, false},
      {{{"--SMALLEST", "x"}, 'X', "--SMALLE.QVF", "X", "", kReturns}, false},
      {{{"c", "--smallest", "old.exe", "new.exe"},
        'C',
        "--SMALLE.QVF",
        "OLD.EXE",
        "NEW.EXE",
        kReturns},
       false},
  };
  for (const SmallestRow& entry : kRows) {
    ExpectRowRead(entry.row);
    EXPECT_EQ(SmallestParse, entry.smallest);
  }
}

// --yes before the command letter, beside --smallest in either order, has
// every question answered yes; anywhere else it is a name.
TEST(CommandLine, YesIsAFlagBeforeTheCommand) {
  struct YesRow {
    Row row;
    bool yes;
    bool smallest;
  };
  const YesRow kRows[] = {
      {{{"--yes", "c", "old.exe", "new.exe"}, 'C', "NEW.QVF", "OLD.EXE", "NEW.EXE", kReturns},
       true,
       false},
      {{{"--yes", "--smallest", "c", "o.x", "n"}, 'C', "N.QVF", "O.X", "N", kReturns}, true, true},
      {{{"--smallest", "--yes", "c", "o.x", "n"}, 'C', "N.QVF", "O.X", "N", kReturns}, true, true},
      {{{"--yes", "diff"}, 'X', "DIFF.QVF", "", "", kReturns}, true, false},
      {{{"--yes", "x", "diff", "old", "new"}, 'X', "DIFF.QVF", "OLD", "NEW", kReturns},
       true,
       false},
      {{{"--yes"}, 'H', "", "", "", kReturns}, true, false},
      {{{"--yes", "--yes", "x"}, 'X', "--YES.QVF", "X", "", kReturns}, true, false},
      {{{"x", "--yes", "old"}, 'X', "--YES.QVF", "OLD", "", kReturns}, false, false},
  };
  for (const YesRow& entry : kRows) {
    ExpectRowRead(entry.row);
    EXPECT_EQ(YesParse, entry.yes);
    EXPECT_EQ(SmallestParse, entry.smallest);
  }
}

// The title and the underlined QVF name are two requests on handle 2.
TEST(CommandLine, TitleIsTwoStatusLines) {
  ScopedFaultHost host;
  const Outcome outcome = ReadLine(*host, {"x", "diff"});
  ASSERT_EQ(outcome.code, kReturns);
  const std::vector<std::string> expected = {GetMessage(kMsgTitle) + "\r\n",
                                             "DIFF.QVF\r\n--------\r\n"};
  std::vector<std::string> writes;
  for (const std::string& write : host->ConsoleWrites(2)) {
    if (!write.empty()) writes.push_back(write);
  }
  EXPECT_EQ(writes, expected);
  // CR LF, the title text, CR LF, CR LF, the name, CR LF, the dashes, CR LF.
  EXPECT_TRUE(outcome.status.starts_with("\r\nKivot Ver1.00 "));
  EXPECT_TRUE(outcome.status.ends_with("\r\n\r\nDIFF.QVF\r\n--------\r\n"));
  EXPECT_EQ(host->StdOut(), "");
}

// The line is read to its end (the help screen follows, and then the run ends
// with 19), so BadCommandLetter tells the main routine.
TEST(CommandLine, UnknownLetterShowsBadCommandAndGoesOnToHelp) {
  for (const std::vector<std::string>& parameters : std::vector<std::vector<std::string>>{
           {"a", "diff"}, {"z"}, {"1", "a", "b", "c", "d"}, {"v"}, {"-"}}) {
    ScopedFaultHost host;
    const Outcome outcome = ReadLine(*host, parameters);
    EXPECT_EQ(outcome.code, kReturns);
    EXPECT_EQ(CommandLetter, 'H');
    EXPECT_TRUE(BadCommandLetter);
    const std::string letter = UpperCaseSjis(parameters[0]);
    EXPECT_EQ(outcome.status, "\r\n" + letter + " : Bad command\r\n");
    EXPECT_EQ(host->ConsoleWrites(2).front(), outcome.status) << "one request";
  }
}

// On a host a cut name would name another file: a name over 255 characters
// makes the command line unusable, while 255 are taken as they are.
TEST(CommandLine, NamesOverTheCapacityAreRefused) {
  const std::string d250(250, 'd');
  const struct {
    std::vector<std::string> parameters;
    int code;
  } kCases[] = {
      {{"x", std::string(255, 'a')}, kReturns},
      {{"x", std::string(256, 'a')}, 32},
      {{std::string(300, 'a')}, 32},
      {{"x", "diff", std::string(256, 'o')}, 32},
      {{"x", "diff", "old", std::string(256, 'n')}, 32},
      {{"c", d250 + "/o.exe", "new.exe"}, 32},
      {{"c", "old.exe", d250 + "/n.exe"}, 32},
      // The completed QVF name must fit too: 249 + "/Q" + ".QVF" is 255.
      {{"c", std::string(249, 'd') + "/q", "old.exe", "new.exe"}, kReturns},
      {{"c", d250 + "/q", "old.exe", "new.exe"}, 32},
      {{"x", d250 + "/qv"}, 32},
      {{"h", std::string(300, 'a')}, kReturns},
  };
  for (const auto& c : kCases) {
    ScopedFaultHost host;
    const Outcome outcome = ReadLine(*host, c.parameters);
    EXPECT_EQ(outcome.code, c.code) << "parameter sizes " << c.parameters.back().size();
  }
}

TEST(CommandLine, UpperCaseSjisAndRepeatChar) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"abc.xyz", "ABC.XYZ"},
      {"AbZ{}`@[", "ABZ{}`@["},  // only 'a' to 'z' change
      {"\x83"
       "a"
       "b",
       "\x83"
       "aB"},
      {"\xE0"
       "z\xFC"
       "z"
       "z",
       "\xE0"
       "z\xFC"
       "zZ"},
      {"\xA0"
       "a",
       "\xA0"
       "A"},             // A0h is no lead byte
      {"\x9F", "\x9F"},  // a lead byte in the last place ends the walk
      {"z\x81", "Z\x81"},
      // A lead byte joins only a trail byte (40h-7Eh, 80h-FCh), every letter
      // among them; the trail byte of a pair never leads the next one.
      {"\x81 a", "\x81 A"},
      {"\x81\x7F"
       "a",
       "\x81\x7F"
       "A"},
      {"\x81\x5C"
       "a",
       "\x81\x5C"
       "A"},
      {"\x81\x81"
       "a",
       "\x81\x81"
       "A"},
      {"\x81\x81\x81"
       "a",
       "\x81\x81\x81"
       "a"},
      {"caf\xE9/new.txt", "CAF\xE9/NEW.TXT"},  // Latin-1
      {"\xC3\xA9"
       "a",
       "\xC3\xA9"
       "A"},  // UTF-8
      {"", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UpperCaseSjis(c.in), c.out) << c.in;
    EXPECT_EQ(UpperCaseSjis(c.in).size(), c.in.size());
  }
  EXPECT_EQ(RepeatChar(0, '-'), "");
  EXPECT_EQ(RepeatChar(3, '-'), "---");
  EXPECT_EQ(RepeatChar(255, 'x'), std::string(255, 'x'));
}

}  // namespace
}  // namespace kivot
