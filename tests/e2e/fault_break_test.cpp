// A break at every DOS call of whole X runs and at a sample of a C run's calls, in process: the
// break signal is raised just before the chosen call, which then notices it as the host does. Every
// run must end with 255 and no message, leave no work file and no temporary file, and leave what it
// may not change as it was: the QVF file until it is created, the file under the new name until the
// rebuilt one takes its place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/program.h"
#include "e2e/fault_support.h"
#include "support/fault_host.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::FaultHost;
using testing::Leftovers;
using testing::RandomBytes;
using testing::ReadFile;
using testing::ScopedFaultHost;
using testing::ScratchDir;
using testing::SetLocalTime;
using testing::WriteFile;

// Forwards every call to a FaultHost (which captures the console) and raises
// SIGINT before call number breakAt. It also records whether a given kind of
// call had been made when the break came.
class BreakAtCall final : public DosHost {
 public:
  explicit BreakAtCall(FaultHost& inner) : inner_(inner) {}
  int breakAt = -1;
  int calls = 0;
  bool brokeAfterReplace = false;
  // The break came once the exit chain had begun: it is no longer acted on.
  bool brokeTooLate = false;

  uint16_t Open(DirHandle dir, const std::string& name, DosHandle& handle) override {
    Tick();
    return inner_.Open(dir, name, handle);
  }
  uint16_t Create(DirHandle dir, const std::string& name, DosHandle& handle) override {
    Tick();
    return inner_.Create(dir, name, handle);
  }
  uint16_t CreateLocked(DirHandle dir, const std::string& name, bool wait,
                        DosHandle& handle) override {
    Tick();
    return inner_.CreateLocked(dir, name, wait, handle);
  }
  uint16_t CreateTemporary(DirHandle dir, const std::string& directory, std::string& name,
                           DosHandle& handle) override {
    Tick();
    return inner_.CreateTemporary(dir, directory, name, handle);
  }
  uint16_t TakeAccess(DosHandle handle, DirHandle dir, const std::string& name) override {
    Tick();
    return inner_.TakeAccess(handle, dir, name);
  }
  uint16_t Link(const std::string& oldName, const std::string& newName) override {
    Tick();
    return inner_.Link(oldName, newName);
  }
  uint16_t IdentifyHandle(DosHandle handle, FileIdentity& identity) override {
    Tick();
    return inner_.IdentifyHandle(handle, identity);
  }
  uint16_t IdentifyName(DirHandle dir, const std::string& name, FileIdentity& identity) override {
    Tick();
    return inner_.IdentifyName(dir, name, identity);
  }
  uint16_t Replace(DirHandle dir, DosHandle handle, const std::string& from, const std::string& to,
                   bool overReadOnly) override {
    Tick();
    const uint16_t error = inner_.Replace(dir, handle, from, to, overReadOnly);
    if (error == kDosOk) replaced_ = true;
    return error;
  }
  uint16_t Close(DosHandle handle) override {
    Tick();
    return inner_.Close(handle);
  }
  uint16_t Read(DosHandle handle, void* buffer, uint16_t count, uint16_t& done) override {
    Tick();
    return inner_.Read(handle, buffer, count, done);
  }
  uint16_t Write(DosHandle handle, const void* buffer, uint16_t count, uint16_t& done) override {
    Tick();
    return inner_.Write(handle, buffer, count, done);
  }
  uint16_t Seek(DosHandle handle, int32_t offset, SeekFrom from, int64_t& position) override {
    Tick();
    return inner_.Seek(handle, offset, from, position);
  }
  uint16_t GetFileTime(DosHandle handle, uint32_t& dateTime) override {
    Tick();
    return inner_.GetFileTime(handle, dateTime);
  }
  uint16_t SetFileTime(DosHandle handle, uint32_t dateTime) override {
    Tick();
    return inner_.SetFileTime(handle, dateTime);
  }
  uint16_t Delete(DirHandle dir, const std::string& name) override {
    Tick();
    return inner_.Delete(dir, name);
  }
  uint16_t GetAttributes(DirHandle dir, const std::string& name, uint16_t& attr) override {
    Tick();
    return inner_.GetAttributes(dir, name, attr);
  }
  uint16_t SetAttributes(DosHandle handle, uint16_t attr) override {
    Tick();
    return inner_.SetAttributes(handle, attr);
  }
  uint16_t Rename(const std::string& oldName, const std::string& newName) override {
    Tick();
    return inner_.Rename(oldName, newName);
  }
  std::string DiskName(DirHandle dir, const std::string& name) override {
    Tick();
    return inner_.DiskName(dir, name);
  }
  std::string CurrentDirectory() override {
    Tick();
    return inner_.CurrentDirectory();
  }
  DirHandle OpenCurrentDirectory() override {
    Tick();
    return inner_.OpenCurrentDirectory();
  }
  void CloseDirectory(DirHandle dir) override { inner_.CloseDirectory(dir); }
  bool IsDevice(DosHandle handle) override { return inner_.IsDevice(handle); }
  bool SameTerminal(DosHandle first, DosHandle second) override {
    Tick();
    return inner_.SameTerminal(first, second);
  }
  bool ReadRawKey(uint8_t& key) override {
    Tick();
    return inner_.ReadRawKey(key);
  }
  char SwitchChar() override { return inner_.SwitchChar(); }
  uint8_t DosMajorVersion() override { return inner_.DosMajorVersion(); }
  uint8_t* AllocateImage(size_t bytes) override { return inner_.AllocateImage(bytes); }
  std::pmr::memory_resource& LargeTables() override { return inner_.LargeTables(); }
  uint32_t MemoryBytes() override { return inner_.MemoryBytes(); }
  MemoryLayout Memory() override { return inner_.Memory(); }

 private:
  void Tick() {
    if (calls++ == breakAt) {
      brokeAfterReplace = replaced_;
      std::raise(SIGINT);
      CheckBreak();
      brokeTooLate = true;
      return;
    }
    CheckBreak();
  }

  FaultHost& inner_;
  bool replaced_ = false;
};

// Runs one invocation in `dir` with the break before call `breakAt` (-1: no
// break); the question, if any, is answered yes.
struct Outcome {
  int code;
  int calls;
  std::string stdErr;
  bool afterReplace, tooLate;
};

Outcome RunBreaking(const fs::path& dir, const std::vector<std::string>& parameters, int breakAt) {
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  ScopedFaultHost fault;
  fault->QueueKeys("y");
  BreakAtCall host(*fault);
  host.breakAt = breakAt;
  SetDosHost(&host);
  const int code = KivotMain(parameters);
  SetDosHost(&*fault);
  fs::current_path(home);
  return {code, host.calls, fault->StdErr(), host.brokeAfterReplace, host.brokeTooLate};
}

// The calls to break at: every one near the start and the end of a run, and
// a sample of the many in between (the packer's progress line is written
// after every token here).
std::vector<int> BreakPoints(int calls) {
  std::vector<int> points;
  for (int at = 0; at < calls; at += (at < 80 || at >= calls - 80) ? 1 : 37) points.push_back(at);
  return points;
}

class BreakSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartHost(); }
  void TearDown() override { ResetBreakState(); }

  const std::string oldBytes = RandomBytes(6000, 51);
  const std::string newBytes = [this] {
    std::string bytes = RandomBytes(9000, 52);
    for (size_t at = 0; at < 6000; at += 1500) bytes.replace(at * 2, 700, oldBytes.substr(at, 700));
    return bytes;
  }();
};

TEST_F(BreakSweep, CreateEndsWith255WhereverTheBreakComesAndLeavesNoPartialQvfFile) {
  const std::string previous = "an earlier QVF file";
  const auto prepare = [&](const ScratchDir& dir) {
    WriteFile(dir / "OLD.BIN", oldBytes);
    WriteFile(dir / "NEW.BIN", newBytes);
    SetLocalTime(dir / "NEW.BIN", 2020, 5, 6, 7, 8, 10);
    WriteFile(dir / "DIFF.QVF", previous);
  };
  const std::vector<std::string> command{"c", "DIFF.QVF", "OLD.BIN", "NEW.BIN"};
  int calls = 0;
  std::string made;
  {
    ScratchDir dir;
    prepare(dir);
    const Outcome whole = RunBreaking(dir.path(), command, -1);
    ASSERT_EQ(whole.code, 0) << whole.stdErr;
    calls = whole.calls;
    made = ReadFile(dir / "DIFF.QVF");
  }
  ASSERT_GT(calls, 20);
  int breaks = 0;
  for (int at : BreakPoints(calls)) {
    ScratchDir dir;
    prepare(dir);
    const Outcome run = RunBreaking(dir.path(), command, at);
    SCOPED_TRACE("break before call " + std::to_string(at) + " of " + std::to_string(calls));
    EXPECT_EQ(Leftovers(dir.path()), "");
    EXPECT_EQ(ReadFile(dir / "OLD.BIN"), oldBytes);
    EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
    if (run.tooLate) {
      EXPECT_EQ(run.code, 0);
      EXPECT_EQ(ReadFile(dir / "DIFF.QVF"), made);
      continue;
    }
    ++breaks;
    ASSERT_EQ(run.code, 255) << run.stdErr;
    EXPECT_EQ(run.stdErr.find('\a'), std::string::npos) << run.stdErr;
    // The QVF name holds the earlier file until the complete one takes it.
    EXPECT_EQ(ReadFile(dir / "DIFF.QVF"), run.afterReplace ? made : previous);
  }
  RecordProperty("breaks", breaks);
  std::printf("%d breaks in %d calls\n", breaks, calls);
}

struct ExtractSetUp {
  const char* name;
  bool oldUnderStoredName;  // false: the existing new file can move to it
};

void PrintTo(const ExtractSetUp& c, std::ostream* out) {
  *out << c.name
       << (c.oldUnderStoredName ? ": the old file has the stored old name"
                                : ": the stored old name is free");
}

class ExtractBreakSweep : public BreakSweep, public ::testing::WithParamInterface<ExtractSetUp> {};

TEST_P(ExtractBreakSweep, EndsWith255AtEveryCallAndKeepsWhatStoodUnderTheNewName) {
  std::string qvf;
  {
    ScratchDir dir;
    WriteFile(dir / "OLD.BIN", oldBytes);
    WriteFile(dir / "NEW.BIN", newBytes);
    ASSERT_EQ(RunBreaking(dir.path(), {"c", "DIFF.QVF", "OLD.BIN", "NEW.BIN"}, -1).code, 0);
    qvf = ReadFile(dir / "DIFF.QVF");
  }
  const bool stored = GetParam().oldUnderStoredName;
  const std::string oldName = stored ? "OLD.BIN" : "BASE.BIN";
  const std::string previous = "what NEW.BIN held before";
  const auto prepare = [&](const ScratchDir& dir) {
    WriteFile(dir / "DIFF.QVF", qvf);
    WriteFile(dir / oldName, oldBytes);
    WriteFile(dir / "NEW.BIN", previous);
  };
  const std::vector<std::string> command{"x", "DIFF.QVF", oldName};
  int calls = 0;
  {
    ScratchDir dir;
    prepare(dir);
    const Outcome whole = RunBreaking(dir.path(), command, -1);
    ASSERT_EQ(whole.code, 0) << whole.stdErr;
    ASSERT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
    calls = whole.calls;
  }
  ASSERT_GT(calls, 20);
  int breaks = 0;
  for (int at : BreakPoints(calls)) {
    ScratchDir dir;
    prepare(dir);
    const Outcome run = RunBreaking(dir.path(), command, at);
    SCOPED_TRACE("break before call " + std::to_string(at) + " of " + std::to_string(calls));
    EXPECT_EQ(Leftovers(dir.path()), "");
    EXPECT_EQ(ReadFile(dir / "DIFF.QVF"), qvf);
    EXPECT_EQ(ReadFile(dir / oldName), oldBytes);
    if (run.tooLate) {
      // Not acted on at once: the exit chain had begun, or the rebuilt file
      // had its name and the break waited until it was complete.
      EXPECT_TRUE(run.code == 0 || run.code == 255) << run.code;
      EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
      if (!stored) {
        EXPECT_EQ(ReadFile(dir / "OLD.BIN"), previous);
      }
      continue;
    }
    ++breaks;
    ASSERT_EQ(run.code, 255) << run.stdErr;
    EXPECT_EQ(run.stdErr.find('\a'), std::string::npos) << run.stdErr;
    if (run.afterReplace) {
      // The break came once the rebuilt file was complete under its name.
      EXPECT_EQ(ReadFile(dir / "NEW.BIN"), newBytes);
      if (!stored) {
        EXPECT_EQ(ReadFile(dir / "OLD.BIN"), previous);
      }
    } else {
      // Every name as it was.
      EXPECT_EQ(ReadFile(dir / "NEW.BIN"), previous);
      if (!stored) {
        EXPECT_FALSE(fs::exists(dir / "OLD.BIN"));
      }
    }
  }
  std::printf("%d breaks in %d calls\n", breaks, calls);
}

INSTANTIATE_TEST_SUITE_P(NewFile, ExtractBreakSweep,
                         ::testing::Values(ExtractSetUp{"MoveRefused", true},
                                           ExtractSetUp{"Moved", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivot
