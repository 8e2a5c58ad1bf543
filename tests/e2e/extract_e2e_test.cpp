// Command X on the real binary: round trips through command C, the name rules,
// wrong old files, damaged QVF files, the question, and stored names that try
// to leave the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot::testing {
namespace {

namespace fs = std::filesystem;

// Without `keys` the run keeps the default stderr target and gets no answer to type; with keys,
// stderr becomes a terminal and the keys are typed there. A test that expects the [Y/N] question
// must therefore pass a key.
RunResult Kivot(const fs::path& cwd, const std::vector<std::string>& args,
                const std::string& keys = "") {
  RunOptions options;
  options.cwd = cwd;
  if (!keys.empty()) {
    options.stderrTarget = StdErrTarget::kTerminal;
    options.keys = keys;
  }
  return RunKivot(args, options);
}

// Bytes from a fixed seed: the same on every run.
std::string Noise(size_t size, uint32_t seed) {
  // The arithmetic wraps at 32 bits by design. The top byte is taken because the low bits of such
  // a generator repeat quickly: with an odd factor and an odd addend the lowest bit just
  // alternates. The same seed gives the same bytes, so a shorter string is a prefix of a longer
  // one.
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525u + 1013904223u;
    out[i] = static_cast<char>(seed >> 24);
  }
  return out;
}

// Numbered lines: long matches, so even large files pack quickly.
std::string Lines(size_t size, int first = 0) {
  // The last line is cut wherever `size` falls. With equal `first`, a short result is a prefix of
  // a longer one, and the size cases below rely on that to get an old file that shares its text
  // with the new one.
  std::string out;
  for (int n = first; out.size() < size; ++n) {
    out += "line " + std::to_string(n) + " of the structured test data\n";
  }
  out.resize(size);
  return out;
}

// `text` with a byte changed every `step` bytes.
std::string Edited(std::string text, size_t step) {
  // The first change comes half a step in, so a text of at most step / 2 bytes stays as it is.
  // With 6000 bytes and step 700 the changes fall at 350, 1050 and so on to 5950, nine in all. XOR
  // with a nonzero value changes the byte whatever it was. `step` must not be 0, or the loop would
  // not advance.
  for (size_t at = step / 2; at < text.size(); at += step)
    text[at] = static_cast<char>(text[at] ^ 0x5A);
  return text;
}

// Looks for names of the form KV*.$$$ directly in `dir`; subfolders are not searched and the
// letter case must match.
bool HasTemporary(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("KV", 0) == 0 && name.ends_with(".$$$")) return true;
  }
  return false;
}

// Every file below `root` with its contents, folders as "/".
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  // The map sorts by path, so two snapshots compare equal whatever order the directory is read in.
  // Dates and permissions are not recorded; a test that cares about them must check them itself.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string key = fs::relative(entry.path(), root).string();
    files[key] = entry.is_directory() ? "/" : ReadFile(entry.path());
  }
  return files;
}

// ---------------------------------------------------------------------------
// Round trips: kivot c in one folder, kivot x in a fresh one that holds only
// the old file and the QVF file.

struct RoundTripCase {
  // Empty for the size cases, which are then named after the length of `now`.
  const char* name;
  std::string old;
  std::string now;
  bool readOnly;
};

// GoogleTest finds this by argument-dependent lookup when it describes a parameter. It prints
// lengths in place of contents, since the strings run up to 300,000 bytes.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
  if (c.name[0] != '\0') *out << c.name << ": ";
  *out << "old " << c.old.size() << " bytes, new " << c.now.size() << " bytes"
       << (c.readOnly ? ", read-only" : "");
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, GivesBackEveryByteTheDateAndTheAttribute) {
  const RoundTripCase& c = GetParam();
  ScratchDir made;
  WriteFile(made / "OLD.BIN", c.old);
  WriteFile(made / "NEW.BIN", c.now);
  // Set after the write, which would otherwise reset the modification time. A fixed date in the
  // past also tells a restored date from that of a file just created.
  SetLocalTime(made / "NEW.BIN", 2003, 7, 14, 21, 5, 36);
  // The attribute is set before command C runs. The target folder later receives just the old file
  // and the QVF file, so a read-only result can only have got its attribute from the QVF file.
  if (c.readOnly) {
    fs::permissions(made / "NEW.BIN", fs::perms::owner_read | fs::perms::group_read);
  }
  const RunResult create = Kivot(made.path(), {"c", "OLD.BIN", "NEW.BIN"});
  ASSERT_EQ(create.exitCode, 0) << create.stdErr;

  // NEW.BIN does not exist here, so no question is due and no key is passed.
  ScratchDir target;
  fs::copy_file(made / "OLD.BIN", target / "OLD.BIN");
  fs::copy_file(made / "NEW.QVF", target / "NEW.QVF");
  const RunResult extract = Kivot(target.path(), {"x", "new"});
  ASSERT_EQ(extract.exitCode, 0) << extract.stdErr;
  ASSERT_TRUE(fs::exists(target / "NEW.BIN"));
  // Compared inside EXPECT_TRUE so that a failure does not print both files in full.
  EXPECT_TRUE(ReadFile(target / "NEW.BIN") == c.now) << "contents differ";
  EXPECT_EQ(fs::file_size(target / "NEW.BIN"), c.now.size());
  EXPECT_EQ(DosTimeOf(target / "NEW.BIN"), DosTimeOf(made / "NEW.BIN"));
  EXPECT_EQ(IsReadOnly(target / "NEW.BIN"), c.readOnly);
  EXPECT_EQ(ReadFile(target / "OLD.BIN"), c.old);
  // The exact listing also shows that no temporary file stayed behind.
  EXPECT_EQ(target.List(), (std::vector<std::string>{"NEW.BIN", "NEW.QVF", "OLD.BIN"}));
  EXPECT_EQ(extract.stdOut, "NEW.BIN\r\n");
}

// The fixed cases cover empty files on either side, single bytes, scattered edits and unrelated
// data. In BinaryWithInsertsAndCuts the new file drops old bytes 900 to 1199 and 2700 to 2799 and
// gains 8 and 40 bytes: 900 + 8 + 1500 + 40 + 200 = 2648.
std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases = {
      {"BothEmpty", "", "", false},
      {"EmptyNew", "some old text", "", true},
      {"EmptyOld", "", "all of it is new", false},
      {"OneByte", "A", "B", false},
      {"OneByteSame", "A", "A", true},
      {"WorkedExample", "HELLO, OLD WORLD", "HELLO, NEW WORLD", false},
      {"TextWithScatteredEdits", Lines(6000), Edited(Lines(6000), 700), true},
      {"BinaryWithInsertsAndCuts", Noise(3000, 1),
       Noise(3000, 1).substr(0, 900) + "inserted" + Noise(3000, 1).substr(1200, 1500) +
           Noise(40, 9) + Noise(3000, 1).substr(2800),
       false},
      {"NothingInCommon", Noise(2048, 2), Noise(2048, 3), false},
  };
  // One below, at and one above 4096, 32768 and 65536, where an error of one in a buffer or window
  // size would show. The old file is 300 bytes longer than the new one and starts with the same
  // text. The even sizes, which are the exact powers of two, are also the read-only ones.
  for (size_t size : {4095u, 4096u, 4097u, 32767u, 32768u, 32769u, 65535u, 65536u, 65537u}) {
    const std::string old = Lines(size + 300);
    cases.push_back({"", old, Edited(Lines(size), 5000), size % 2 == 0});
  }
  // The old file is larger than the image: only its first 262,144 bytes can
  // be copied, the rest of the new file comes as literals.
  const std::string big = Lines(300000);
  // The second slice covers old bytes 250,000 to 269,999 and so straddles the limit: 12,144 bytes
  // lie before 262,144 and 7,856 after it. The third slice goes back to offset 100, so offsets in
  // the old file do not just grow.
  cases.push_back({"OldLargerThanTheImage", big,
                   big.substr(1000, 20000) + big.substr(250000, 20000) + big.substr(100, 500),
                   false});
  // Copies across 64 KB units of the old file.
  const std::string wide = Noise(140000, 4);
  // Each slice crosses a multiple of 65,536: the first after 536 bytes, the second (at 131,072)
  // after 72, the third after 6. The "--" between them is new data that separates the copies.
  cases.push_back(
      {"CopiesAcrossUnits", wide,
       wide.substr(65000, 1200) + "--" + wide.substr(131000, 300) + "--" + wide.substr(65530, 30),
       true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Extract, RoundTrip, ::testing::ValuesIn(RoundTripCases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           // GoogleTest needs a distinct name for each case. The unnamed ones
                           // differ in the size of `now`, giving Size4095 to Size65537; another
                           // unnamed case with one of these sizes would clash.
                           if (info.param.name[0] != '\0') return std::string(info.param.name);
                           return "Size" + std::to_string(info.param.now.size());
                         });

// ---------------------------------------------------------------------------
// The names of the files, from the command line or the header.

const std::string kOld = "HELLO, OLD WORLD";
// As long as kOld, 16 bytes, and different in bytes 7 to 9 alone: a shared head of 7 bytes, three
// new ones, a shared tail of 6.
const std::string kNew = "HELLO, NEW WORLD";

// `made_` is where the QVF file is created and `dir_` is an empty folder where a test sets its own
// scene and runs command X. `qvf_` holds the QVF bytes, so a test can store them under another
// name or damage them first. Each test gets a new fixture, so nothing carries over.
class ExtractNames : public ::testing::Test {
 protected:
  // DIFF.QVF from OLD.TXT and NEW.TXT, dated and read-only as given.
  void SetUp() override {
    WriteFile(made_ / "OLD.TXT", kOld);
    WriteFile(made_ / "NEW.TXT", kNew);
    SetLocalTime(made_ / "NEW.TXT", 1990, 3, 15, 8, 30, 10);
    const RunResult create = Kivot(made_.path(), {"c", "DIFF", "old.txt", "new.txt"});
    // A fatal failure in SetUp keeps the test body from running, so no test works with an empty
    // `qvf_`.
    ASSERT_EQ(create.exitCode, 0) << create.stdErr;
    qvf_ = ReadFile(made_ / "DIFF.QVF");
  }
  fs::path At(const std::string& name) const { return dir_ / name; }
  void Put(const std::string& name, const std::string& bytes) const { WriteFile(At(name), bytes); }
  std::string Cwd() const { return dir_.path().string(); }

  ScratchDir made_;
  ScratchDir dir_;
  std::string qvf_;
};

TEST_F(ExtractNames, NamesFromTheHeaderWithOnlyTheOldFilePresent) {
  Put("DIFF.QVF", qvf_);
  Put("OLD.TXT", kOld);
  const RunResult run = Kivot(dir_.path(), {"x", "diff"});
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  // NEW.TXT does not exist yet, so there is nothing to overwrite and nothing to ask.
  EXPECT_EQ(run.stdErr.find("[Y/N]"), std::string::npos);
  EXPECT_EQ(ReadFile(At("NEW.TXT")), kNew);
  EXPECT_EQ(DosTimeOf(At("NEW.TXT")), DosTimeOf(made_ / "NEW.TXT"));
  EXPECT_FALSE(IsReadOnly(At("NEW.TXT")));
  EXPECT_EQ(run.stdOut, "NEW.TXT\r\n");
  // The last status line: CR, five blanks, the arrow, six blanks, the folder,
  // '/', the name.
  const std::string line = "\r     ->      " + Cwd() + "/NEW.TXT\r\n";
  ASSERT_GE(run.stdErr.size(), line.size());
  EXPECT_EQ(run.stdErr.substr(run.stdErr.size() - line.size()), line);
  // The CR puts the arrow line over the progress text: "UnPacking...." takes 13 columns, as do the
  // blanks and the arrow before the folder name.
  EXPECT_NE(run.stdErr.find("UnPacking...." + line), std::string::npos) << run.stdErr;
}

// There is no OLD.TXT at the start. After the yes, the file under the new name becomes OLD.TXT and
// serves as the source of the rebuild, so both files exist at the end.
TEST_F(ExtractNames, NewNameHoldingTheOldContentsMovesToTheOldName) {
  Put("DIFF.QVF", qvf_);
  Put("NEW.TXT", kOld);
  const RunResult run = Kivot(dir_.path(), {"x", "diff"}, "y");
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_NE(run.stdErr.find("NEW.TXT Over write ? [Y/N]"), std::string::npos);
  EXPECT_EQ(ReadFile(At("OLD.TXT")), kOld);
  EXPECT_EQ(ReadFile(At("NEW.TXT")), kNew);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
}

TEST_F(ExtractNames, FileUpdatedInPlaceIsRebuiltOverItself) {
  ScratchDir made;
  // Two folders are needed because the old and the new file share one name. On extraction both
  // names then mean the same F.TXT.
  fs::create_directory(made / "A");
  fs::create_directory(made / "B");
  WriteFile(made / "A" / "F.TXT", kOld);
  WriteFile(made / "B" / "F.TXT", kNew);
  ASSERT_EQ(Kivot(made.path(), {"c", "DIFF", "a/f.txt", "b/f.txt"}).exitCode, 0);
  fs::copy_file(made / "DIFF.QVF", At("DIFF.QVF"));
  Put("F.TXT", kOld);
  const RunResult run = Kivot(dir_.path(), {"x", "diff"}, "y");
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_EQ(ReadFile(At("F.TXT")), kNew);
  // With equal names there is no second name to move the old contents to, so just the rebuilt file
  // remains.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "F.TXT"}));
}

TEST_F(ExtractNames, NewFileGivenWithAFolder) {
  Put("DIFF.QVF", qvf_);
  Put("OLD.TXT", kOld);
  fs::create_directory(At("SUB"));
  Put("SUB/NEW.TXT", "previous");
  const RunResult run = Kivot(dir_.path(), {"x", "diff", "old.txt", "sub/new.txt"}, "y");
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  // The replaced file moves to the old file's base name inside the new file's folder, not to the
  // OLD.TXT in the current folder, which stays the source. Its contents are kept whatever they
  // are.
  EXPECT_EQ(ReadFile(At("SUB/OLD.TXT")), "previous");
  EXPECT_EQ(ReadFile(At("SUB/NEW.TXT")), kNew);
  EXPECT_EQ(ReadFile(At("OLD.TXT")), kOld);
  EXPECT_NE(run.stdErr.find("\r     ->      " + Cwd() + "/SUB/NEW.TXT"), std::string::npos)
      << run.stdErr;
  // The arguments were in lower case; the output shows the spelling of the folder and file on
  // disk.
  EXPECT_EQ(run.stdOut, "SUB/NEW.TXT\r\n");
  EXPECT_FALSE(HasTemporary(At("SUB")));
}

TEST_F(ExtractNames, AnswerNoChangesNothing) {
  Put("DIFF.QVF", qvf_);
  Put("OLD.TXT", kOld);
  Put("NEW.TXT", "previous");
  const auto before = Snapshot(dir_.path());
  const RunResult run = Kivot(dir_.path(), {"x", "diff"}, "n");
  EXPECT_EQ(run.exitCode, 2) << run.stdErr;
  EXPECT_EQ(Snapshot(dir_.path()), before);
  // No final message, so no bell.
  EXPECT_EQ(run.stdErr.find('\x07'), std::string::npos) << run.stdErr;
}

// The size is checked before the CRC, so the code 42 case must keep the length of 16 bytes. No key
// is passed even where NEW.TXT exists: the refusal has to come before the question.
TEST_F(ExtractNames, WrongOldFileIsRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* what;
    std::string old;
    int code;
    const char* message;
  } cases[] = {
      {"one byte longer", kOld + "!", 41, "OLD.TXT     Bad Old File Size(41)"},
      {"one byte shorter", kOld.substr(1), 41, "OLD.TXT     Bad Old File Size(41)"},
      {"last byte changed", kOld.substr(0, kOld.size() - 1) + "X", 42,
       "OLD.TXT     Bad Old File CRC(42)"},
  };
  for (const auto& c : cases) {
    for (const bool newExists : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (newExists ? ", NEW.TXT there" : ""));
      ScratchDir dir;
      WriteFile(dir / "DIFF.QVF", qvf_);
      WriteFile(dir / "OLD.TXT", c.old);
      if (newExists) WriteFile(dir / "NEW.TXT", "previous");
      const auto before = Snapshot(dir.path());
      const RunResult run = Kivot(dir.path(), {"x", "diff"});
      EXPECT_EQ(run.exitCode, c.code);
      EXPECT_NE(run.stdErr.find(c.message), std::string::npos) << run.stdErr;
      EXPECT_EQ(Snapshot(dir.path()), before);
    }
  }
}

// ---------------------------------------------------------------------------
// Damaged QVF files.

TEST_F(ExtractNames, StreamThatDecodesToAWrongFile) {
  std::string damaged = qvf_;
  // Guards the hard-coded offset: if the header or the stream layout moves, the test stops here
  // instead of damaging some other byte.
  ASSERT_EQ(damaged[50], 'N');  // the first literal of the stream
  // The stream still decodes to 16 bytes, "HELLO, MEW WORLD", so neither its length nor its
  // structure gives the damage away; the CRC of the result does.
  damaged[50] = 'M';
  for (const bool newExists : {false, true}) {
    SCOPED_TRACE(newExists ? "NEW.TXT there" : "NEW.TXT absent");
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", damaged);
    WriteFile(dir / "OLD.TXT", kOld);
    // OLD.TXT exists, so NEW.TXT cannot move there and stays.
    if (newExists) WriteFile(dir / "NEW.TXT", "previous");
    // The question comes just when NEW.TXT exists, so the key is passed in that case alone.
    const RunResult run = Kivot(dir.path(), {"x", "diff"}, newExists ? "y" : "");
    EXPECT_EQ(run.exitCode, 22);
    EXPECT_NE(run.stdErr.find("\r             CRC Error"), std::string::npos) << run.stdErr;
    EXPECT_NE(run.stdErr.find("DIFF.QVF    error in unpacking(22)"), std::string::npos);
    if (!newExists) {
      const std::string tail =
          "\r             CRC Error\r\n\r\nDIFF.QVF    error in unpacking(22)\x07\r\n";
      ASSERT_GE(run.stdErr.size(), tail.size());
      EXPECT_EQ(run.stdErr.substr(run.stdErr.size() - tail.size()), tail);
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
    } else {
      // The damage shows only after unpacking, so the previous file must still be there, or be put
      // back, at that point.
      EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "previous");
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
    }
    // The arrow line reports success and must not appear after an error.
    EXPECT_EQ(run.stdErr.find("->"), std::string::npos);
  }
}

TEST(ExtractDamaged, QvfCutInsideItsStream) {
  // Enough output that a part has been written when the stream runs out.
  const std::string old = Noise(20000, 5);
  std::vector<Token> tokens;
  // Gives 400 times 101 bytes, 40,400 in all. Offsets stay below 19,000, so each copy of 100 ends
  // inside the 20,000 old bytes. The literal is the low byte of k and starts again at 0 when k is
  // 256.
  for (uint32_t k = 0; k < 400; ++k) {
    tokens.push_back(Copy((k * 379) % 19000, 100));
    tokens.push_back(Lit(static_cast<uint8_t>(k)));
  }
  const std::string qvf = QvfFileBytes(QvfFields{}, tokens, old);
  // The cuts drop the last two bytes, drop the last 1000, and keep just the first 46. The cast
  // gives the braced list a single element type, which the loop needs to deduce it.
  for (const size_t cut : {qvf.size() - 2, qvf.size() - 1000, static_cast<size_t>(46)}) {
    SCOPED_TRACE(cut);
    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", qvf.substr(0, cut));
    WriteFile(dir / "OLD.TXT", old);
    const RunResult run = Kivot(dir.path(), {"x", "diff"});
    EXPECT_EQ(run.exitCode, 22) << run.stdErr;
    EXPECT_NE(run.stdErr.find("DIFF.QVF    error in unpacking(22)"), std::string::npos);
    // Output written before the stream ran out must be removed again.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
  }
  // The whole file, EndByte included, rebuilds.
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", qvf);
  WriteFile(dir / "OLD.TXT", old);
  ASSERT_EQ(Kivot(dir.path(), {"x", "diff"}).exitCode, 0);
  // ExpandTokens builds the expected bytes from the same tokens, without the binary. This run also
  // shows that the errors above come from the cuts and not from the file itself.
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), ExpandTokens(tokens, old));
}

// A real full disk while the result is written: the file size limit cuts a
// write short.
TEST(ExtractDamaged, FullDiskKeepsTheFileUnderTheNewName) {
  const std::string old = Noise(20000, 6);
  std::vector<Token> tokens;
  // The result is 40,000 bytes, four times the limit set below, so the writing fails partway.
  for (uint32_t k = 0; k < 400; ++k) tokens.push_back(Copy((k * 613) % 19000, 100));
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", QvfFileBytes(QvfFields{}, tokens, old));
  WriteFile(dir / "OLD.TXT", old);
  WriteFile(dir / "NEW.TXT", "previous");
  // Filled in by hand because Kivot() has no parameter for the size limit.
  RunOptions options;
  options.cwd = dir.path();
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  options.fileSizeLimit = 10000;
  const RunResult run = RunKivot({"x", "diff"}, options);
  EXPECT_EQ(run.exitCode, 22) << run.stdErr;
  EXPECT_NE(run.stdErr.find("DIFF.QVF    error in unpacking(22)"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "NEW.TXT"), "previous");
  EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
}

TEST_F(ExtractNames, ReadOnlyFileStillUnderTheNewNameIsRefused) {
  Put("DIFF.QVF", qvf_);
  Put("OLD.TXT", kOld);
  Put("NEW.TXT", "previous");
  // Done after the write, which a read-only file would refuse. OLD.TXT exists, so NEW.TXT cannot
  // be moved out of the way, and the yes does not lift its protection.
  fs::permissions(At("NEW.TXT"), fs::perms::owner_read);
  const RunResult run = Kivot(dir_.path(), {"x", "diff"}, "y");
  EXPECT_EQ(run.exitCode, 25) << run.stdErr;
  EXPECT_NE(run.stdErr.find("NEW.TXT    error in create(25)"), std::string::npos);
  // The refusal comes before unpacking starts, unlike code 22 in the damaged-file tests.
  EXPECT_EQ(run.stdErr.find("UnPacking"), std::string::npos);
  EXPECT_EQ(ReadFile(At("NEW.TXT")), "previous");
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
}

// Names match existing files in any letter case, and keep their spelling.
TEST_F(ExtractNames, LowerCaseFilesAreFoundAndReplaced) {
  Put("diff.qvf", qvf_);
  Put("old.txt", kOld);
  Put("new.txt", "previous");
  const RunResult run = Kivot(dir_.path(), {"x", "diff"}, "y");
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  // The header holds OLD.TXT and NEW.TXT, yet the result goes into the existing new.txt; the
  // listing below shows that no second file in upper case appears.
  EXPECT_EQ(ReadFile(At("new.txt")), kNew);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"diff.qvf", "new.txt", "old.txt"}));
}

// ---------------------------------------------------------------------------
// Stored names written by hand: whatever they say, nothing outside the new
// file's folder is read, created, moved or changed.

TEST(ExtractStoredNames, StayInsideTheFolder) {
  // Parent folders, an absolute path, both kinds of slash, a drive prefix, control characters, an
  // empty name, bare dots and a byte above 0x7F, alone before a slash as a folder name.
  const std::vector<std::string> hostile = {
      "../X", "../../X", "/tmp/x", "SUB/X",  "SUB\\X",  "C:..", "\x01\x02.\x1B\x7F",
      "",     "..",      ".",      "\x81/X", "\x81/..",
  };
  // Expands to kNew from kOld: "HELLO, " from offset 0, the letters NEW, then " WORLD" from offset
  // 10.
  const std::vector<Token> tokens = {Copy(0, 7), Lit('N'), Lit('E'), Lit('W'), Copy(10, 6)};
  // The machine may already have a /tmp/x, so the test compares its state before and after and
  // does not demand that it be absent.
  const bool tmpXExisted = fs::exists("/tmp/x");
  const std::string tmpXBefore = tmpXExisted ? ReadFile("/tmp/x") : "";
  for (const std::string& name : hostile) {
    for (const bool asNewName : {false, true}) {
      SCOPED_TRACE((asNewName ? "new name " : "old name ") + name);
      // outer/ holds work/, the folder the command runs in, and decoys beside
      // and below it that hold the old file's contents.
      ScratchDir outer;
      // One level below `outer`, so that "../X" leads to the decoy outer/X. The decoys match the
      // old file byte for byte: a run that followed such a name would not be stopped by the size
      // or CRC check.
      const fs::path work = outer / "work";
      fs::create_directories(work / "SUB");
      fs::create_directories(work / "\x81");
      WriteFile(outer / "X", kOld);
      WriteFile(work / "SUB" / "X", kOld);
      WriteFile(work / "\x81" / "X", kOld);
      // Just one of the two names is replaced; the other keeps its default, OLD.TXT or NEW.TXT.
      QvfFields fields;
      (asNewName ? fields.newName : fields.oldName) = name;
      WriteFile(work / "DIFF.QVF", QvfFileBytes(fields, tokens, kOld));
      // The old file lies under the new name: the question comes and the
      // move to the stored old name is tried.
      WriteFile(work / (asNewName ? "OLD.TXT" : "NEW.TXT"), kOld);
      // Drops the entries directly in work/, which the command may change, and keeps the rest.
      // "work/DIFF.QVF" has no slash from position 5 on and goes; "work/SUB/X" has one and stays,
      // as do "X" and "work" itself. erase() returns the next entry, so the loop must not step
      // again after it.
      const auto outside = [&] {
        auto files = Snapshot(outer.path());
        for (auto it = files.begin(); it != files.end();) {
          const bool inside =
              it->first.rfind("work/", 0) == 0 && it->first.find('/', 5) == std::string::npos;
          it = inside ? files.erase(it) : std::next(it);
        }
        return files;
      };
      const auto before = outside();
      // The exit code is not fixed, since a name may be refused or reduced to a usable one. What
      // counts is that nothing outside changed and that the run ended by itself.
      const RunResult run = Kivot(work, {"x", "diff"}, "y");
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(outside(), before) << run.stdErr;
      // Checked separately because `outside` leaves out the files directly in work/.
      EXPECT_FALSE(HasTemporary(work));
      if (run.exitCode == 0) {
        EXPECT_NE(run.stdErr.find("\r     ->      " + work.string() + "/"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(fs::exists("/tmp/x"), tmpXExisted);
  if (tmpXExisted) {
    EXPECT_EQ(ReadFile("/tmp/x"), tmpXBefore);
  }
}

// Names that reach another folder in the header are cut to their base name and
// extension: the file is made and moved beside the QVF file.
TEST(ExtractStoredNames, AreUsedAsBaseNameAndExtension) {
  const std::vector<Token> tokens = {Copy(0, 7), Lit('N'), Lit('E'), Lit('W'), Copy(10, 6)};
  ScratchDir outer;
  const fs::path work = outer / "work";
  fs::create_directories(work / "SUB");
  QvfFields fields;
  // Taken literally this would mean a folder SUB beside work/, which does not exist, while the old
  // name would lead into work/SUB, which does.
  fields.newName = "../SUB/NEW.TXT";
  fields.oldName = "SUB/OLD.TXT";
  WriteFile(work / "DIFF.QVF", QvfFileBytes(fields, tokens, kOld));
  // The old contents lie under the new base name, so the run has to use both shortened names: it
  // moves this file to OLD.TXT and then rebuilds NEW.TXT.
  WriteFile(work / "NEW.TXT", kOld);
  const RunResult run = Kivot(work, {"x", "diff"}, "y");
  ASSERT_EQ(run.exitCode, 0) << run.stdErr;
  EXPECT_EQ(ReadFile(work / "OLD.TXT"), kOld);
  EXPECT_EQ(ReadFile(work / "NEW.TXT"), kNew);
  EXPECT_TRUE(fs::is_empty(work / "SUB"));
  // The name reported to the user is the shortened one as well.
  EXPECT_EQ(run.stdOut.find("SUB"), std::string::npos);
}

}  // namespace
}  // namespace kivot::testing
