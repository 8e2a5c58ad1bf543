/*
 * Runs the whole x command through KivotMain in a scratch folder and checks the exit code, the
 * files left behind, the two output streams and the log of host calls. The fixture writes OLD.TXT
 * and a DIFF.QVF built from a token list, and expands the same tokens itself to know what the
 * rebuilt file must hold. A logging host stands between the program and the system, so that a test
 * can answer questions with queued keys, make a chosen call fail and compare the order of calls.
 * Keys and faults have to be set before KivotMain is called.
 */
#include "commands/extract_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/messages.h"
#include "dos/forwarding_host.h"
#include "dos/host.h"
#include "files/exit_chain.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

using testing::Call;
using testing::Copy;
using testing::Fault;
using testing::Lit;
using testing::LoggedCall;
using testing::QvfFields;
using testing::ScopedFaultHost;
using testing::ScratchDir;
using testing::Token;

// 56 bytes, 0 to 55: the sentence and its space fill 0 to 44, and the digits start at 45. The
// copies in EditTokens and in the break test count on these positions.
const std::string kOld = "The quick brown fox jumps over the lazy dog. 0123456789\n";
// 15 March 1990, 08:30:10.
constexpr uint32_t kNewTime = (0x146Fu << 16) | 0x43C5u;

// Each Copy gives a position in kOld and a length. Copy(0, 10) brings "The quick ", the literals
// put "red" in place of "brown" at 10 to 14, Copy(15, 30) runs on to the space at 44, and Copy(45,
// 11) adds the digits and the newline after the "!". The result has 10 + 3 + 30 + 1 + 11 = 55
// bytes, one fewer than kOld. MakeDamagedQvf relies on the stream starting with one copy and then
// the literal 'r'.
std::vector<Token> EditTokens() {
  return {Copy(0, 10), Lit('r'), Lit('e'), Lit('d'), Copy(15, 30), Lit('!'), Copy(45, 11)};
}

// The twelve characters are KV, six that may be anything, and the four of ".$$$". The name has to
// come without a folder: "sub/KV..." does not match.
bool IsTemporaryName(const std::string& name) {
  return name.size() == 12 && name.rfind("KV", 0) == 0 && name.ends_with(".$$$");
}

class ExtractCommandTest : public ::testing::Test {
 protected:
  // The commands name their files relative to the current folder, so each test moves into its own
  // scratch folder.
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Leaves the scratch folder before dir_ is destroyed, which happens after TearDown.
  void TearDown() override { std::filesystem::current_path(saved_); }

  // OLD.TXT and a DIFF.QVF that rebuilds NEW.TXT from it.
  void MakeQvf(const std::vector<Token>& tokens, QvfFields fields = {}) {
    // Replaces whatever time the caller put into fields. DOS packs the date in the high word and
    // the time in the low one, with the seconds halved: the last five bits of 0x43C5 are 5, for 10
    // seconds.
    fields.newTime = kNewTime;
    testing::WriteFile(dir_ / "OLD.TXT", kOld);
    testing::WriteFile(dir_ / "DIFF.QVF", testing::QvfFileBytes(fields, tokens, kOld));
    expected_ = testing::ExpandTokens(tokens, kOld);
  }
  // The same with one literal of the stream changed: it still decodes, to
  // a file of the wrong CRC.
  void MakeDamagedQvf() {
    MakeQvf(EditTokens());
    std::string bytes = testing::ReadFile(dir_ / "DIFF.QVF");
    // With two names of seven characters the header takes 45 bytes, so the first literal lies at
    // offset 50. Other names or other first tokens would move it.
    const size_t literalAt = 45 + 1 + 4;  // header, FlagByte, first CopyRef
    // Stops if the layout has shifted, since changing some other byte could break more than one
    // letter of the text. An ASSERT in a helper ends the helper, not the test that called it.
    ASSERT_EQ(bytes[literalAt], 'r');
    bytes[literalAt] = 'R';
    testing::WriteFile(dir_ / "DIFF.QVF", bytes);
  }

  bool TemporaryLeft() const {
    for (const std::string& name : dir_.List()) {
      if (IsTemporaryName(name)) return true;
    }
    return false;
  }
  // The handle the rebuilt file was written through.
  int RebuildHandle() {
    // With several temporaries the last one counts; -1 stands for none made.
    const auto created = host_->Calls(Call::kCreateTemporary);
    return created.empty() ? -1 : created.back().handle;
  }
  std::string Cwd() const { return dir_.path().string(); }

  ScratchDir dir_;
  std::filesystem::path saved_;
  ScopedFaultHost host_;
  std::string expected_;
};

TEST_F(ExtractCommandTest, RebuildsUnderATemporaryNameThenTakesTheNewName) {
  QvfFields fields;
  // 0x21 is the archive bit 0x20 with the read-only bit 0x01, so the attribute step shows in the
  // permissions of the result.
  fields.newAttr = 0x21;
  MakeQvf(EditTokens(), fields);
  ASSERT_EQ(KivotMain({"x", "diff"}), 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), expected_);
  EXPECT_EQ(testing::DosTimeOf(dir_ / "NEW.TXT"), kNewTime);
  EXPECT_TRUE(testing::IsReadOnly(dir_ / "NEW.TXT"));
  // The exact listing also proves that no temporary is left.
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));

  const auto created = host_->Calls(Call::kCreateTemporary);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(IsTemporaryName(created[0].name)) << created[0].name;
  EXPECT_TRUE(host_->Calls(Call::kCreate).empty());

  // Written, then dated, given its access and its attributes on the open
  // file, and only then renamed and closed: nothing is set by name once the
  // file stands under the user's name.
  const int handle = RebuildHandle();
  const auto& log = host_->Log();
  // Zero stands for a call not seen. A missing call leaves its index at 0 and breaks the chain of
  // comparisons below: without the set-time call, lastWrite < 0 would be checked and fail.
  size_t lastWrite = 0, setTime = 0, access = 0, setAttr = 0, replace = 0, close = 0;
  for (size_t i = 0; i < log.size(); ++i) {
    const LoggedCall& entry = log[i];
    if (entry.call == Call::kWrite && entry.handle == handle) lastWrite = i;
    if (entry.call == Call::kSetFileTime && entry.handle == handle) setTime = i;
    if (entry.call == Call::kTakeAccess && entry.handle == handle) access = i;
    if (entry.call == Call::kSetAttributes && entry.handle == handle) setAttr = i;
    if (entry.call == Call::kReplace && entry.name == "NEW.TXT") replace = i;
    // Keeps the first close, as the same handle number may be given to another file afterwards.
    if (entry.call == Call::kClose && entry.handle == handle && close == 0) close = i;
  }
  EXPECT_LT(0u, lastWrite);
  EXPECT_LT(lastWrite, setTime);
  EXPECT_LT(setTime, access);
  EXPECT_LT(access, setAttr);
  EXPECT_LT(setAttr, replace);
  EXPECT_LT(replace, close);
}

TEST_F(ExtractCommandTest, ShowsTheNameAndWhereTheFileWent) {
  MakeQvf(EditTokens());
  ASSERT_EQ(KivotMain({"x", "diff"}), 0);
  // Standard output gets the bare name; progress and the final path go to standard error.
  EXPECT_EQ(host_->StdOut(), "NEW.TXT\r\n");
  const std::string err = host_->StdErr();
  EXPECT_NE(err.find("UnPacking...."), std::string::npos) << err;
  const std::string line = "\r     ->      " + Cwd() + "/NEW.TXT\r\n";
  // If the text were shorter than the line, the unsigned subtraction below would wrap around.
  ASSERT_GE(err.size(), line.size());
  EXPECT_EQ(err.substr(err.size() - line.size()), line) << err;
  EXPECT_EQ(err.find("CRC Error"), std::string::npos);
}

TEST_F(ExtractCommandTest, CrcErrorRemovesTheResultAndEndsWith22) {
  MakeDamagedQvf();
  testing::WriteFile(dir_ / "NEW.TXT", "what was here before");
  // Answers the overwrite question, which comes up because NEW.TXT is there.
  host_->QueueKeys("y");
  // OLD.TXT exists, so the existing file cannot move there and stays.
  EXPECT_EQ(KivotMain({"x", "diff"}), kMsgErrorUnpacking);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "what was here before");
  EXPECT_FALSE(TemporaryLeft());
  EXPECT_EQ(testing::ReadFile(dir_ / "OLD.TXT"), kOld);
  const std::string err = host_->StdErr();
  EXPECT_NE(err.find("\r             CRC Error\r\n\r\nDIFF.QVF    error in unpacking(22)\x07\r\n"),
            std::string::npos)
      << err;
  // The arrow belongs to the line shown on success, so no file was announced.
  EXPECT_EQ(err.find("->"), std::string::npos);
  // The CRC is judged before the result is dated or given its attributes.
  EXPECT_TRUE(host_->Calls(Call::kSetFileTime).empty());
  EXPECT_TRUE(host_->Calls(Call::kSetAttributes).empty());
}

TEST_F(ExtractCommandTest, CrcErrorLeavesNoNewFile) {
  MakeDamagedQvf();
  // Nothing stands under the new name here, so no key is queued for a question.
  EXPECT_EQ(KivotMain({"x", "diff"}), kMsgErrorUnpacking);
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
}

// Every failure while the result is being made leaves no temporary file and
// the file under the new name as it was.
TEST_F(ExtractCommandTest, FailuresKeepWhatStoodUnderTheNewName) {
  MakeQvf(EditTokens());
  // A run that succeeds shows which handles the QVF file and the result get;
  // the runs below open the same files in the same order.
  int qvfHandle = -1, rebuildHandle = -1;
  {
    // A host of its own keeps the log of this run apart from those of the cases below.
    ScopedFaultHost host;
    testing::WriteFile(dir_ / "NEW.TXT", "what was here before");
    host->QueueKeys("y");
    ASSERT_EQ(KivotMain({"x", "diff"}), 0);
    for (const LoggedCall& entry : host->Calls(Call::kOpen)) {
      // The name as typed, with the extension the program adds.
      if (entry.name == "diff.QVF") qvfHandle = entry.handle;
    }
    rebuildHandle = host->Calls(Call::kCreateTemporary).back().handle;
  }
  // Naming a handle lets reads and writes on other files pass. For the two stream faults the 2
  // skips the header, which takes two reads: one byte, then the rest. A failed or short read of
  // the stream and a failed or short write of the result end as an unpacking error; a failure to
  // make the temporary or to put it in place ends as a create error.
  const struct {
    const char* what;
    Fault fault;
    int code;
  } cases[] = {
      {"write refused", Fault{Call::kWrite, 0, kDosAccessDenied, 0, rebuildHandle},
       kMsgErrorUnpacking},
      {"disk full", Fault{Call::kWrite, 0, 0, 10, rebuildHandle}, kMsgErrorUnpacking},
      {"stream read fails", Fault{Call::kRead, 2, kDosGeneralFailure, 0, qvfHandle},
       kMsgErrorUnpacking},
      {"stream comes up short", Fault{Call::kRead, 2, 0, 3, qvfHandle}, kMsgErrorUnpacking},
      {"temporary refused", Fault{Call::kCreateTemporary, 0, kDosAccessDenied, 0, -1, -1},
       kMsgErrorCreate},
      {"rename into place refused", Fault{Call::kReplace, 0, kDosAccessDenied}, kMsgErrorCreate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFaultHost host;
    // Written anew for each case, because the trial run above left the rebuilt file under this
    // name.
    testing::WriteFile(dir_ / "NEW.TXT", "what was here before");
    host->QueueKeys("y");
    host->Arm(c.fault);
    EXPECT_EQ(KivotMain({"x", "diff"}), c.code);
    EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "what was here before");
    EXPECT_EQ(testing::ReadFile(dir_ / "OLD.TXT"), kOld);
    EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
    EXPECT_EQ(host->StdErr().find("->"), std::string::npos);
    if (c.code == kMsgErrorUnpacking) {
      EXPECT_NE(host->StdErr().find("DIFF.QVF    error in unpacking(22)"), std::string::npos);
    }
  }
}

// OLD.TXT is there, so the read-only file cannot move aside and would have to be replaced. The
// refusal comes before a temporary is made and before the unpacking message is shown.
TEST_F(ExtractCommandTest, ReadOnlyFileUnderTheNewNameIsRefusedBeforeDecoding) {
  MakeQvf(EditTokens());
  testing::WriteFile(dir_ / "NEW.TXT", "kept");
  std::filesystem::permissions(dir_ / "NEW.TXT", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  host_->QueueKeys("y");
  EXPECT_EQ(KivotMain({"x", "diff"}), kMsgErrorCreate);
  EXPECT_TRUE(host_->Calls(Call::kCreateTemporary).empty());
  EXPECT_EQ(host_->StdErr().find("UnPacking"), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "kept");
  EXPECT_NE(host_->StdErr().find("NEW.TXT    error in create(25)"), std::string::npos);
}

// A read-only file that could move to the old name is no obstacle.
TEST_F(ExtractCommandTest, ReadOnlyFileThatMovesAsideIsNoObstacle) {
  MakeQvf(EditTokens());
  // Frees the old name, which MakeQvf has just taken.
  std::filesystem::remove(dir_ / "OLD.TXT");
  // The file holds the old text, so once it has moved to OLD.TXT it is also the source from which
  // the new file is rebuilt.
  testing::WriteFile(dir_ / "NEW.TXT", kOld);
  std::filesystem::permissions(dir_ / "NEW.TXT", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  host_->QueueKeys("y");
  EXPECT_EQ(KivotMain({"x", "diff"}), 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "OLD.TXT"), kOld);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), expected_);
}

TEST_F(ExtractCommandTest, AnswerNoChangesNothing) {
  MakeQvf(EditTokens());
  testing::WriteFile(dir_ / "NEW.TXT", "kept");
  host_->QueueKeys("n");
  // Declining ends the run with code 2 and without a final message.
  EXPECT_EQ(KivotMain({"x", "diff"}), 2);
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "kept");
  EXPECT_TRUE(host_->Calls(Call::kRename).empty());
  EXPECT_TRUE(host_->Calls(Call::kCreateTemporary).empty());
  EXPECT_TRUE(FinalMessage.empty());
  EXPECT_NE(host_->StdErr().find("NEW.TXT Over write ? [Y/N]"), std::string::npos);
}

TEST_F(ExtractCommandTest, ExistingFileMovesToTheOldNameBesideIt) {
  MakeQvf(EditTokens());
  std::filesystem::create_directory(dir_ / "SUB");
  // SUB has no OLD.TXT, so this file can move to that name. The OLD.TXT in the folder above is a
  // different file and serves as the source.
  testing::WriteFile(dir_ / "SUB" / "NEW.TXT", "previous");
  host_->QueueKeys("y");
  ASSERT_EQ(KivotMain({"x", "diff", "old.txt", "sub/new.txt"}), 0);
  // A second name first, then the rebuilt file takes the new name.
  const auto links = host_->Calls(Call::kLink);
  ASSERT_EQ(links.size(), 1u);
  // The folder as typed, the stored old name as stored.
  EXPECT_EQ(links[0].name, "sub/OLD.TXT");
  EXPECT_EQ(testing::ReadFile(dir_ / "SUB" / "OLD.TXT"), "previous");
  EXPECT_EQ(testing::ReadFile(dir_ / "SUB" / "NEW.TXT"), expected_);
  // The temporary lies beside the new file.
  const auto created = host_->Calls(Call::kCreateTemporary);
  ASSERT_EQ(created.size(), 1u);
  // A rename cannot cross file systems, so a temporary made elsewhere could fail to take the new
  // name.
  EXPECT_EQ(created[0].name.rfind("sub/KV", 0), 0u) << created[0].name;
  const std::string err = host_->StdErr();
  // Typed as sub/new.txt, the path is shown in the spelling found on disk.
  EXPECT_NE(err.find("\r     ->      " + Cwd() + "/SUB/NEW.TXT\r\n"), std::string::npos) << err;
}

// A host that raises a break after a number of writes to one handle.
class BreakingHost final : public ForwardingHost {
 public:
  explicit BreakingHost(DosHost& inner) : ForwardingHost(inner) {}
  // The number of writes to let through before the break. It counts down, so a start at -1 moves
  // away from 0 and raises none.
  int breakAfterWrites = -1;
  // Stays -1 until a temporary has been made, so earlier writes do not count.
  int handle = -1;

  uint16_t Write(DosHandle h, const void* buffer, uint16_t count, uint16_t& done) override {
    // The && makes the countdown run only for writes to the watched handle. Starting from 3, the
    // first three writes see 3, 2 and 1 and pass; the fourth sees 0 and raises the break before
    // its bytes are passed on.
    if (static_cast<int>(h) == handle && breakAfterWrites-- == 0) testing::RaiseBreak();
    return inner_.Write(h, buffer, count, done);
  }
  uint16_t CreateTemporary(DirHandle d, const std::string& prefix, std::string& n,
                           DosHandle& h) override {
    const uint16_t error = inner_.CreateTemporary(d, prefix, n, h);
    if (error == kDosOk) handle = h;
    return error;
  }
};

TEST_F(ExtractCommandTest, BreakWhileDecodingRemovesTheTemporary) {
  // A result of 400,000 bytes: thirteen blocks of 32 KB.
  std::vector<Token> tokens;
  // The highest position is 15, and 15 + 40 = 55 stays within the 56 bytes of kOld.
  for (int k = 0; k < 10000; ++k) tokens.push_back(Copy(static_cast<uint32_t>(k % 16), 40));
  MakeQvf(tokens);
  testing::WriteFile(dir_ / "NEW.TXT", "what was here before");
  host_->QueueKeys("y");
  StartHost();
  BreakingHost breaking(*host_);
  breaking.breakAfterWrites = 3;
  SetDosHost(&breaking);
  const int code = KivotMain({"x", "diff"});
  // Goes back to the fixture's host before breaking goes out of scope, since SetDosHost was given
  // a pointer to it.
  SetDosHost(&*host_);
  // Leaves SIGINT at its default action for the tests that follow in this process.
  std::signal(SIGINT, SIG_DFL);
  EXPECT_EQ(code, 255);
  EXPECT_TRUE(FinalMessage.empty());
  EXPECT_EQ(testing::ReadFile(dir_ / "NEW.TXT"), "what was here before");
  EXPECT_FALSE(TemporaryLeft());
  EXPECT_EQ(dir_.List(), (std::vector<std::string>{"DIFF.QVF", "NEW.TXT", "OLD.TXT"}));
}

// Stored names are used only as a base name and an extension: whatever they
// say, the program reads, creates and moves files in the new file's folder
// only.
TEST_F(ExtractCommandTest, StoredNamesNeverReachOutsideTheFolder) {
  const std::string outside = (dir_.path().parent_path() / "X").string();
  // Parent folders, absolute paths, a drive letter, control characters, an empty name, and the
  // byte 0x81, which begins a two-byte Shift-JIS character and could hide the '/' behind it. Each
  // of the 14 serves as new and as old name, which makes 196 pairs.
  const std::vector<std::string> names = {
      "../X", "../../X", "/tmp/x",         "SUB/X", "SUB\\X", "C:X",         "..",
      ".",    "",        "A\x01\x1B.\x7F", outside, "\x81/X", "\x81/\x81/X", "X\x81/..\x81/X",
  };
  // The folders have to exist, or a name such as SUB/X would fail for want of its folder and prove
  // nothing.
  std::filesystem::create_directory(dir_ / "SUB");
  std::filesystem::create_directory(dir_ / "\x81");
  for (const std::string& newName : names) {
    for (const std::string& oldName : names) {
      SCOPED_TRACE("new " + newName + ", old " + oldName);
      ScopedFaultHost host;
      QvfFields fields;
      fields.newName = newName;
      // The header reader refuses an old name of more than 13 bytes, which would end the run
      // before the name is used.
      fields.oldName = oldName.substr(0, 13);
      MakeQvf(EditTokens(), fields);
      // A file under the new name, so that the move to the old name is tried.
      testing::WriteFile(dir_ / "NEW.TXT", kOld);
      host->QueueKeys("yyyy");
      // The exit codes are ignored, as what counts is the log and the folder afterwards. The three
      // runs give both names, neither, and one.
      KivotMain({"x", "diff", "old.txt", "new.txt"});
      KivotMain({"x", "diff"});
      KivotMain({"x", "diff", "new.txt"});
      // One log covers all three runs. The names typed have no folder, so a '/' in a logged name
      // could only come from a stored name or a path built around it.
      for (const LoggedCall& entry : host->Log()) {
        EXPECT_EQ(entry.name.find('/'), std::string::npos)
            << static_cast<int>(entry.call) << " " << entry.name;
      }
      for (const std::string& name : dir_.List()) {
        EXPECT_FALSE(IsTemporaryName(name)) << name;
      }
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / "SUB"));
      EXPECT_TRUE(std::filesystem::is_empty(dir_ / "\x81"));
      // The next pair starts with the two empty folders alone.
      for (const std::string& name : dir_.List()) {
        if (name != "SUB" && name != "\x81") std::filesystem::remove_all(dir_ / name);
      }
      std::filesystem::remove_all(dir_ / "\x81");
      std::filesystem::create_directory(dir_ / "\x81");
    }
  }
  // "../X" and the absolute path would land here, "../../X" one folder further up.
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists(dir_.path().parent_path().parent_path() / "X"));
}

}  // namespace
}  // namespace kivot
