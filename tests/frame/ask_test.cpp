#include "frame/ask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program.h"
#include "files/exit_chain.h"
#include "frame/console.h"
#include "support/fault_host.h"
#include "support/process.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::ScopedFaultHost;
using testing::ScratchDir;

std::string Wipe(size_t n) {
  return std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b');
}

struct Answer {
  int code = -1;  // set when the question ended the program
  bool yes = false;
};

Answer Ask(testing::FaultHost& host, const std::string& prompt, const std::string& keys) {
  FinalMessage.clear();
  host.QueueKeys(keys);
  InitConsole();
  Answer answer;
  try {
    answer.yes = AskYesNo(prompt);
  } catch (const ProgramEnd& end) {
    answer.code = end.code;
  }
  RunExitChain();
  return answer;
}

TEST(AskYesNo, AcceptedKeysAndTheWipe) {
  const std::string question = "NEW.EXE Over write ? [Y/N]";
  ASSERT_EQ(question.size(), 26u);
  const struct {
    std::string keys;
    bool yes;
    size_t keysRead;
  } kCases[] = {
      {"y", true, 1},
      {"Y", true, 1},
      {"n", false, 1},
      {"N", false, 1},
      {"\x1B", false, 1},
      // Anything else is dropped without a sign, the two bytes of an extended
      // key one after the other.
      {std::string("\r \t1a\x00\x48q\x7F\xFF", 10) + "y", true, 11},
      {std::string("\x00\x15", 2) + "Nyy", false, 3},
      // Nothing to read: no.
      {"", false, 1},
      {"xz", false, 3},
  };
  for (const auto& c : kCases) {
    ScopedFaultHost host;
    const Answer answer = Ask(*host, "NEW.EXE Over write ?", c.keys);
    EXPECT_EQ(answer.code, -1);
    EXPECT_EQ(answer.yes, c.yes) << "keys " << c.keys;
    EXPECT_EQ(host->Calls(Call::kReadRawKey).size(), c.keysRead) << "keys " << c.keys;
    // The question, then the wipe as one request, and nothing else.
    std::vector<std::string> writes;
    for (const std::string& write : host->ConsoleWrites(2)) {
      if (!write.empty()) writes.push_back(write);
    }
    EXPECT_EQ(writes, (std::vector<std::string>{question, Wipe(26)})) << "keys " << c.keys;
    EXPECT_EQ(host->StdOut(), "");
  }
}

TEST(AskYesNo, CtrlCWipesTheQuestionThenAborts) {
  ScopedFaultHost host;
  const Answer answer = Ask(*host, "NEW.EXE Over write ?", "k\x03y");
  EXPECT_EQ(answer.code, 34);
  EXPECT_EQ(host->StdErr(), "NEW.EXE Over write ? [Y/N]" + Wipe(26) + "\r\nAborted(34)\a\r\n");
  EXPECT_EQ(host->StdOut(), "");
}

// A long question is wiped in full: the wipe is one request of three times
// its length, which reaches DOS in pieces of 128.
TEST(AskYesNo, LongQuestionsAreWipedInFull) {
  const struct {
    size_t promptLength;
    size_t questionLength;
  } kCases[] = {{92, 98}, {249, 255}, {300, 255}};
  for (const auto& c : kCases) {
    ScopedFaultHost host;
    const std::string prompt(c.promptLength, 'p');
    Ask(*host, prompt, "n");
    const std::string question = (prompt + " [Y/N]").substr(0, 255);
    ASSERT_EQ(question.size(), c.questionLength);
    EXPECT_EQ(host->StdErr(), question + Wipe(c.questionLength));
  }
}

// Through a whole create run: a kept QVF file stops with 1 before anything
// is read or written; a yes goes on and replaces it.
TEST(AskYesNo, CreateAsksBeforeReplacingTheQvfFile) {
  const fs::path saved = fs::current_path();
  ScratchDir dir;
  fs::current_path(dir.path());
  testing::WriteFile(dir / "OLD.TXT", "old contents of a file\n");
  testing::WriteFile(dir / "NEW.TXT", "new contents of a file\n");
  const struct {
    std::string keys;
    int code;
  } kCases[] = {{"n", 1}, {"N", 1}, {"\x1B", 1}, {"", 1}, {"?y", 0}};
  for (const auto& c : kCases) {
    testing::WriteFile(dir / "NEW.QVF", "");
    ScopedFaultHost host;
    host->QueueKeys(c.keys);
    EXPECT_EQ(KivotMain({"c", "old.txt", "new.txt"}), c.code) << "keys " << c.keys;
    const std::string err = host->StdErr();
    const std::string question = "NEW.QVF Over write ? [Y/N]";
    EXPECT_NE(err.find(question + Wipe(question.size())), std::string::npos);
    if (c.code == 1) {
      EXPECT_TRUE(err.ends_with(Wipe(question.size()))) << "nothing after the no";
      EXPECT_EQ(host->StdOut(), "");
      EXPECT_EQ(testing::ReadFile(dir / "NEW.QVF"), "");
      EXPECT_TRUE(host->Calls(Call::kCreate).empty());
      EXPECT_TRUE(host->Calls(Call::kCreateLocked).empty());
      EXPECT_EQ(host->Calls(Call::kOpen).size(), 1u) << "only the QVF file was opened";
      EXPECT_EQ(host->Calls(Call::kRead).size(), 0u);
    } else {
      EXPECT_GT(fs::file_size(dir / "NEW.QVF"), 0u);
      EXPECT_EQ(host->StdOut(), "NEW.TXT\r\n");
    }
  }
  fs::current_path(saved);
}

}  // namespace
}  // namespace kivot
