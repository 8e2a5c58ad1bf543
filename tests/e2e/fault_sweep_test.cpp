// The real binary under real faults: a disk that fills up at many points of
// commands C and X (a file size limit for the child), and a break (SIGINT,
// SIGTERM) at varied points of long runs. Each run must end with its
// documented code and message, leave no work file, no temporary file and no
// partial file, and leave the files it was not allowed to change as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/messages.h"
#include "e2e/fault_support.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Leftovers;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScratchDir;
using testing::Snapshot;
using testing::StdErrTarget;
using testing::Tree;
using testing::TreeDiff;
using testing::WriteFile;

std::string Message(uint8_t number, const std::string& subject) {
  return (subject.empty() ? "" : subject + "    ") + GetMessage(number) + "(" +
         std::to_string(number) + ")";
}

RunOptions In(const fs::path& cwd) {
  RunOptions options;
  options.cwd = cwd;
  return options;
}

// Questions are answered on a terminal.
RunOptions AnsweringYes(const fs::path& cwd) {
  RunOptions options = In(cwd);
  options.stderrTarget = StdErrTarget::kTerminal;
  options.keys = "y";
  return options;
}

testing::QvfFields Named(const std::string& newName, const std::string& oldName) {
  testing::QvfFields fields;
  fields.newName = newName;
  fields.oldName = oldName;
  return fields;
}

// Compares file contents without printing them.
::testing::AssertionResult Holds(const fs::path& path, const std::string& expected) {
  if (!fs::exists(path)) return ::testing::AssertionFailure() << path << " is missing";
  const std::string bytes = ReadFile(path);
  if (bytes == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << path << " holds " << bytes.size() << " bytes that differ from the " << expected.size()
         << " expected";
}

// The new file's date, so that every QVF file made from it is the same.
void WriteNewFile(const fs::path& path, const std::string& bytes) {
  WriteFile(path, bytes);
  testing::SetLocalTime(path, 2001, 2, 3, 4, 5, 6);
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// An old file of 8 KB and a new file of 24 KB made of runs of it and of new
// bytes, so that the stream holds copies and literals and fills several 4 KB
// buffers.
struct DiskFiles {
  std::string oldBytes = RandomBytes(8192, 11);
  std::string newBytes;
  std::string qvf;  // made by the binary without a limit
  size_t headerBytes = 0;
  size_t packedSize = 0;

  DiskFiles() {
    const std::string fresh = RandomBytes(24576, 12);
    for (size_t at = 0; newBytes.size() < 24576; at += 1024) {
      newBytes += oldBytes.substr((at * 5) % 7168, 512);
      newBytes += fresh.substr(at / 2, 512);
    }
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", oldBytes);
    WriteNewFile(dir / "NEW.BIN", newBytes);
    const RunResult made = RunKivot({"c", "DIFF.QVF", "OLD.BIN", "NEW.BIN"}, In(dir.path()));
    if (made.exitCode != 0) throw std::runtime_error("reference run failed: " + made.stdErr);
    qvf = ReadFile(dir / "DIFF.QVF");
    headerBytes = static_cast<uint8_t>(qvf[0]) + 2u;
    packedSize = U32At(qvf, 7);
  }
};

const DiskFiles& Files() {
  static const DiskFiles files;
  return files;
}

// A limit at a fixed size, or next to the size of the token stream (the work
// file's size), the QVF file or the rebuilt new file.
enum class Anchor { kZero, kPacked, kQvf, kNew };
struct LimitPoint {
  Anchor anchor;
  int64_t delta;
};

uint64_t LimitOf(const LimitPoint& point) {
  const DiskFiles& files = Files();
  int64_t base = 0;
  if (point.anchor == Anchor::kPacked) base = static_cast<int64_t>(files.packedSize);
  if (point.anchor == Anchor::kQvf) base = static_cast<int64_t>(files.qvf.size());
  if (point.anchor == Anchor::kNew) base = static_cast<int64_t>(files.newBytes.size());
  return static_cast<uint64_t>(base + point.delta);
}

// The limit as the case list states it, for the test log (the sizes it is
// next to are known only once the reference files are made).
void PrintTo(const LimitPoint& point, std::ostream* out) {
  const char* bases[] = {"", "the packed size", "the QVF file's size", "the new file's size"};
  *out << "file size limit ";
  if (point.anchor == Anchor::kZero) {
    *out << point.delta;
  } else {
    *out << bases[static_cast<int>(point.anchor)];
    if (point.delta != 0) *out << (point.delta < 0 ? " - " : " + ") << std::abs(point.delta);
  }
}

std::string PointName(const LimitPoint& point) {
  const char* names[] = {"At", "Packed", "Qvf", "New"};
  const std::string delta =
      point.delta < 0 ? "Minus" + std::to_string(-point.delta) : std::to_string(point.delta);
  return names[static_cast<int>(point.anchor)] + delta;
}

const LimitPoint kFixedPoints[] = {
    {Anchor::kZero, 0},    {Anchor::kZero, 1},    {Anchor::kZero, 100},  {Anchor::kZero, 4095},
    {Anchor::kZero, 4096}, {Anchor::kZero, 4097}, {Anchor::kZero, 8191}, {Anchor::kZero, 8192},
    {Anchor::kZero, 8193}, {Anchor::kZero, 12289}};

// --- Command C with a full disk -------------------------------------------

struct CreateCase {
  LimitPoint point;
  bool qvfExists;  // a QVF file of other contents is there; the user says yes
};

void PrintTo(const CreateCase& c, std::ostream* out) {
  PrintTo(c.point, out);
  *out << (c.qvfExists ? ", an existing QVF file replaced" : ", no QVF file before");
}

class CreateDiskFull : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateDiskFull, EndsWithItsMessageAndLeavesNoPartialFile) {
  const DiskFiles& files = Files();
  const uint64_t limit = LimitOf(GetParam().point);
  const bool exists = GetParam().qvfExists;
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", files.oldBytes);
  WriteNewFile(dir / "NEW.BIN", files.newBytes);
  const std::string previous = "an earlier QVF file";
  if (exists) WriteFile(dir / "DIFF.QVF", previous);

  RunOptions options = exists ? AnsweringYes(dir.path()) : In(dir.path());
  options.fileSizeLimit = limit;
  const RunResult run = RunKivot({"c", "DIFF.QVF", "OLD.BIN", "NEW.BIN"}, options);
  ASSERT_EQ(run.termSignal, 0) << run.stdErr;
  EXPECT_EQ(Leftovers(dir.path()), "");
  EXPECT_TRUE(Holds(dir / "OLD.BIN", files.oldBytes));
  EXPECT_TRUE(Holds(dir / "NEW.BIN", files.newBytes));

  if (limit < files.qvf.size()) {
    // The work file filled up during packing (no name in the message), or the
    // QVF file under its temporary name (the message names the QVF file):
    // either way the QVF name holds what it held before.
    EXPECT_EQ(run.exitCode, kMsgDiskFull) << run.stdErr;
    const std::string subject = limit < files.packedSize ? "" : "DIFF.QVF";
    EXPECT_NE(run.stdErr.find("\n" + Message(kMsgDiskFull, subject)), std::string::npos)
        << run.stdErr;
    if (exists) {
      EXPECT_TRUE(Holds(dir / "DIFF.QVF", previous));
    } else {
      EXPECT_FALSE(fs::exists(dir / "DIFF.QVF"));
    }
  } else {
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_TRUE(Holds(dir / "DIFF.QVF", files.qvf));
  }
  std::vector<std::string> expected{"NEW.BIN", "OLD.BIN"};
  if (fs::exists(dir / "DIFF.QVF")) expected.insert(expected.begin(), "DIFF.QVF");
  EXPECT_EQ(dir.List(), expected);
}

std::vector<CreateCase> CreateCases() {
  std::vector<LimitPoint> points(std::begin(kFixedPoints), std::end(kFixedPoints));
  for (int64_t delta : {-1, 0, 1}) points.push_back({Anchor::kPacked, delta});
  for (int64_t delta : {-2, -1, 0, 1}) points.push_back({Anchor::kQvf, delta});
  std::vector<CreateCase> cases;
  for (const LimitPoint& point : points) {
    cases.push_back({point, false});
    cases.push_back({point, true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Limits, CreateDiskFull, ::testing::ValuesIn(CreateCases()),
                         [](const auto& info) {
                           return PointName(info.param.point) +
                                  (info.param.qvfExists ? "_QvfExists" : "_NoQvf");
                         });

// --- Command X with a full disk -------------------------------------------

enum class NewFileState {
  kAbsent,  // no file under the new name
  kKept,    // one is there, and its move is refused: the old file has the name
  kMoved,   // one is there, and it moves to the stored old name
};

struct ExtractCase {
  LimitPoint point;
  NewFileState state;
};

void PrintTo(const ExtractCase& c, std::ostream* out) {
  const char* states[] = {"no file under the new name", "the file under the new name kept",
                          "the file under the new name moved to the stored old name"};
  PrintTo(c.point, out);
  *out << ", " << states[static_cast<int>(c.state)];
}

class ExtractDiskFull : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractDiskFull, EndsWithMessage22AndKeepsWhatStoodUnderTheNewName) {
  const DiskFiles& files = Files();
  const uint64_t limit = LimitOf(GetParam().point);
  const NewFileState state = GetParam().state;
  ScratchDir dir;
  WriteFile(dir / "DIFF.QVF", files.qvf);
  const std::string oldName = state == NewFileState::kMoved ? "BASE.BIN" : "OLD.BIN";
  WriteFile(dir / oldName, files.oldBytes);
  const std::string previous = "what NEW.BIN held before";
  if (state != NewFileState::kAbsent) WriteFile(dir / "NEW.BIN", previous);
  RunOptions options = state != NewFileState::kAbsent ? AnsweringYes(dir.path()) : In(dir.path());
  options.fileSizeLimit = limit;
  const RunResult run = RunKivot({"x", "DIFF.QVF", oldName}, options);
  ASSERT_EQ(run.termSignal, 0) << run.stdErr;
  EXPECT_EQ(Leftovers(dir.path()), "");
  EXPECT_TRUE(Holds(dir / "DIFF.QVF", files.qvf));
  EXPECT_TRUE(Holds(dir / oldName, files.oldBytes));

  if (limit < files.newBytes.size()) {
    // The rebuild failed: every name holds what it held before.
    EXPECT_EQ(run.exitCode, kMsgErrorUnpacking) << run.stdErr;
    EXPECT_NE(run.stdErr.find(Message(kMsgErrorUnpacking, "DIFF.QVF")), std::string::npos)
        << run.stdErr;
    if (state == NewFileState::kAbsent) {
      EXPECT_FALSE(fs::exists(dir / "NEW.BIN"));
    } else {
      EXPECT_TRUE(Holds(dir / "NEW.BIN", previous));
    }
    if (state == NewFileState::kMoved) {
      EXPECT_FALSE(fs::exists(dir / "OLD.BIN"));
    }
  } else {
    EXPECT_EQ(run.exitCode, 0) << run.stdErr;
    EXPECT_TRUE(Holds(dir / "NEW.BIN", files.newBytes));
    // Only now has the existing file moved to the stored old name.
    if (state == NewFileState::kMoved) {
      EXPECT_TRUE(Holds(dir / "OLD.BIN", previous));
    }
  }
  std::vector<std::string> expected{"DIFF.QVF", oldName};
  if (fs::exists(dir / "OLD.BIN") && oldName != "OLD.BIN") expected.push_back("OLD.BIN");
  if (fs::exists(dir / "NEW.BIN")) expected.push_back("NEW.BIN");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.List(), expected);
}

std::vector<ExtractCase> ExtractCases() {
  std::vector<LimitPoint> points(std::begin(kFixedPoints), std::end(kFixedPoints));
  for (int64_t delta : {-4097, -1, 0, 1}) points.push_back({Anchor::kNew, delta});
  std::vector<ExtractCase> cases;
  for (const LimitPoint& point : points) {
    for (NewFileState state : {NewFileState::kAbsent, NewFileState::kKept, NewFileState::kMoved}) {
      cases.push_back({point, state});
    }
  }
  return cases;
}

std::string ExtractCaseName(const ::testing::TestParamInfo<ExtractCase>& info) {
  const char* states[] = {"Absent", "Kept", "Moved"};
  return PointName(info.param.point) + "_NewFile" + states[static_cast<int>(info.param.state)];
}

INSTANTIATE_TEST_SUITE_P(Limits, ExtractDiskFull, ::testing::ValuesIn(ExtractCases()),
                         ExtractCaseName);

// --- Breaks ----------------------------------------------------------------

// After a break nothing is reported: no final message (it would ring the
// bell) and no text of the message table's failures.
void ExpectQuietBreak(const RunResult& run) {
  EXPECT_EQ(run.termSignal, 0) << run.stdErr;
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 255) << run.stdErr;
  EXPECT_EQ(run.stdErr.find('\a'), std::string::npos) << run.stdErr;
  EXPECT_EQ(run.stdErr.find(GetMessage(kMsgAborted)), std::string::npos) << run.stdErr;
}

struct BreakCase {
  int signal;
  size_t afterBytes;
};

void PrintTo(const BreakCase& c, std::ostream* out) {
  *out << (c.signal == SIGINT ? "SIGINT" : "SIGTERM") << " at " << c.afterBytes << " bytes";
}

std::string BreakName(const ::testing::TestParamInfo<BreakCase>& info) {
  return std::string(info.param.signal == SIGINT ? "Int" : "Term") + "After" +
         std::to_string(info.param.afterBytes);
}

std::vector<BreakCase> BreakCases(std::initializer_list<size_t> points) {
  std::vector<BreakCase> cases;
  for (int signal : {SIGINT, SIGTERM}) {
    for (size_t bytes : points) cases.push_back({signal, bytes});
  }
  return cases;
}

// Command C packs several MB of new bytes against a 256 KB old file that
// shares nothing with them: a run long enough for a break anywhere in
// packing, at a point chosen by how much status output has come. A break
// during packing leaves the QVF file as it was; one that comes while the new
// QVF file is written leaves none at all, since the user agreed to replace
// it; a run that finished first leaves a whole one.
class CreateBreak : public ::testing::TestWithParam<BreakCase> {};

TEST_P(CreateBreak, EndsWith255AndLeavesNoPartialQvfFile) {
  ScratchDir dir;
  WriteFile(dir / "OLD.BIN", RandomBytes(262144, 21));
  WriteFile(dir / "NEW.BIN", RandomBytes(4 << 20, 22));
  WriteFile(dir / "DIFF.QVF", "an earlier QVF file");
  const Tree before = Snapshot(dir.path());
  RunOptions options = AnsweringYes(dir.path());
  options.signal = GetParam().signal;
  options.signalAfterBytes = GetParam().afterBytes;
  const RunResult run = RunKivot({"c", "DIFF.QVF", "OLD.BIN", "NEW.BIN"}, options);
  ASSERT_EQ(run.termSignal, 0);
  EXPECT_EQ(Leftovers(dir.path()), "");
  const bool packed = run.stdErr.find(GetMessage(kMsgDone)) != std::string::npos;
  // Header, stream and EndByte: as long as the header says.
  const auto whole = [&] {
    const std::string qvf = ReadFile(dir / "DIFF.QVF");
    return qvf.size() > 45u && qvf.size() == static_cast<uint8_t>(qvf[0]) + 2u + U32At(qvf, 7) + 1u;
  };
  if (run.exitCode == 0) {
    EXPECT_TRUE(whole());
    return;
  }
  ExpectQuietBreak(run);
  Tree expected = before;
  Tree left = Snapshot(dir.path());
  // "Done." shows just before the QVF file is created: a break right then
  // still finds it as it was, or gone, or (once the new one has taken its
  // name and been given its date) whole.
  if (packed && (!fs::exists(dir / "DIFF.QVF") || whole())) {
    expected.erase("DIFF.QVF");
    left.erase("DIFF.QVF");
  }
  EXPECT_EQ(TreeDiff(expected, left), "") << (packed ? "after packing" : "");
}

// 1 byte: the title has just come; about 120: the question has been answered
// and packing begins; beyond: the progress line has been rewritten a few
// times (it is written 20 times a second), and at the last points packing
// may be over.
INSTANTIATE_TEST_SUITE_P(Points, CreateBreak,
                         ::testing::ValuesIn(BreakCases({1, 60, 150, 200, 260, 330, 400})),
                         BreakName);

// Command X reading its QVF file from a pipe (a slow medium): the header and
// part of the stream are there, the decoder has written several blocks to the
// temporary file and waits for more when the break comes.
class ExtractBreakWhileReading : public ::testing::TestWithParam<BreakCase> {};

TEST_P(ExtractBreakWhileReading, EndsWith255AndLeavesTheNewFileAsItWas) {
  using testing::Lit;
  using testing::QvfFileBytes;
  using testing::Token;
  ScratchDir dir;
  const std::string oldBytes = RandomBytes(1000, 31);
  const std::string newBytes = RandomBytes(100000, 32);
  std::vector<Token> tokens;
  for (char c : newBytes) tokens.push_back(Lit(static_cast<uint8_t>(c)));
  const std::string qvf = QvfFileBytes(Named("NEW.BIN", "OLD.BIN"), tokens, oldBytes);
  WriteFile(dir / "OLD.BIN", oldBytes);
  WriteFile(dir / "NEW.BIN", "what NEW.BIN held before");
  ASSERT_EQ(mkfifo((dir / "DIFF.QVF").c_str(), 0600), 0);
  // Held open for reading and writing, the pipe never reports an end; what is
  // written waits in it for the program. The parameter says how much.
  const int pipe = open((dir / "DIFF.QVF").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(pipe, 0);
  const size_t part = std::min<size_t>(GetParam().afterBytes, 60000);
  ASSERT_EQ(write(pipe, qvf.data(), part), static_cast<ssize_t>(part));
  const Tree before = Snapshot(dir.path());

  RunOptions options = AnsweringYes(dir.path());
  options.signal = GetParam().signal;
  // Long enough for the program to reach the pipe's end on a busy machine.
  options.signalAfterTime = std::chrono::milliseconds(1500);
  const RunResult run = RunKivot({"x", "DIFF.QVF"}, options);
  close(pipe);
  ExpectQuietBreak(run);
  // Past the header the decoder had begun.
  if (part > 100) {
    EXPECT_NE(run.stdErr.find(GetMessage(kMsgUnpacking)), std::string::npos) << run.stdErr;
  }
  EXPECT_EQ(Leftovers(dir.path()), "");
  EXPECT_EQ(TreeDiff(before, Snapshot(dir.path())), "");
}

// How many QVF bytes are in the pipe: inside the header, just past it, and
// enough for one, three and many 4 KB blocks of output.
INSTANTIATE_TEST_SUITE_P(Points, ExtractBreakWhileReading,
                         ::testing::ValuesIn(BreakCases({10, 60, 5000, 15000, 60000})), BreakName);

// Command X rebuilding 8 MB from copies, with the break sent while the header
// and the old file are read (after 1 byte of status output) or when the
// unpacking line shows (0 below: its place is taken from a run without a
// break). A run may still win the race and finish: then its result must be
// whole. Either way nothing is left half done.
class ExtractBreakLongRun : public ::testing::TestWithParam<BreakCase> {};

TEST_P(ExtractBreakLongRun, EndsWith255OrFinishesWhole) {
  using testing::Copy;
  using testing::ExpandTokens;
  using testing::QvfFileBytes;
  using testing::Token;
  const std::string oldBytes = RandomBytes(262144, 41);
  std::vector<Token> tokens;
  for (uint32_t i = 0; i < 512; ++i) tokens.push_back(Copy((i * 7919) % (262144 - 16387), 16387));
  const std::string qvf = QvfFileBytes(Named("NEW.BIN", "OLD.BIN"), tokens, oldBytes);
  const auto prepare = [&](const ScratchDir& dir) {
    WriteFile(dir / "DIFF.QVF", qvf);
    WriteFile(dir / "OLD.BIN", oldBytes);
    WriteFile(dir / "NEW.BIN", "what NEW.BIN held before");
  };
  RunOptions options = AnsweringYes({});
  size_t after = GetParam().afterBytes;
  if (after == 0) {
    ScratchDir trial;
    prepare(trial);
    options.cwd = trial.path();
    const RunResult whole = RunKivot({"x", "DIFF.QVF"}, options);
    ASSERT_EQ(whole.exitCode, 0) << whole.stdErr;
    const std::string line = GetMessage(kMsgUnpacking);
    after = whole.stdErr.find(line) + line.size();
    ASSERT_NE(after, std::string::npos + line.size());
  }
  ScratchDir dir;
  prepare(dir);
  const Tree before = Snapshot(dir.path());
  options.cwd = dir.path();
  options.signal = GetParam().signal;
  options.signalAfterBytes = after;
  const RunResult run = RunKivot({"x", "DIFF.QVF"}, options);
  ASSERT_EQ(run.termSignal, 0);
  EXPECT_EQ(Leftovers(dir.path()), "");
  const bool whole = Holds(dir / "NEW.BIN", ExpandTokens(tokens, oldBytes));
  if (run.exitCode == 0) {
    EXPECT_TRUE(whole);
    return;
  }
  ExpectQuietBreak(run);
  // A break that comes once the rebuilt file has taken its name (the decoder
  // is fast) ends the run only after its date and attributes are set: then
  // the file is whole, and nothing else has changed.
  Tree expected = before;
  Tree left = Snapshot(dir.path());
  if (whole) {
    expected.erase("NEW.BIN");
    left.erase("NEW.BIN");
  }
  EXPECT_EQ(TreeDiff(expected, left), "");
}

INSTANTIATE_TEST_SUITE_P(Points, ExtractBreakLongRun, ::testing::ValuesIn(BreakCases({1, 0})),
                         BreakName);

}  // namespace
}  // namespace kivot
