// Damaged and hostile QVF files. For a few QVF files made by command C: every
// truncation, a large sample of single-byte changes and random overwrites,
// and header changes with the HeaderSum made to match again, each run through
// a whole X command in process (a sample also through the binary). Every run
// must end with one of the reader's codes, succeed only with a result whose
// CRC-16 is the header's, and change no file but the one under the new name
// (and the move of an existing one to the stored old name). Then headers
// whose names hold directories, "..", absolute paths, control bytes and
// lengths up to 255, on the binary: nothing outside the folder changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/messages.h"
#include "e2e/fault_support.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot {
namespace {

namespace fs = std::filesystem;
using testing::Crc16Arc;
using testing::RandomBytes;
using testing::ReadFile;
using testing::RunKivot;
using testing::RunOptions;
using testing::RunResult;
using testing::ScopedFaultHost;
using testing::ScratchDir;
using testing::Snapshot;
using testing::StdErrTarget;
using testing::Tree;
using testing::TreeDiff;
using testing::WriteFile;

const std::string kPrevious = "what NEW.TXT held before";

// Runs one invocation in `dir`, console captured, a yes ready for a question.
int RunInProcess(const fs::path& dir, const std::vector<std::string>& parameters) {
  const fs::path home = fs::current_path();
  fs::current_path(dir);
  int code;
  {
    ScopedFaultHost host;
    host->QueueKeys("y");
    code = KivotMain(parameters);
  }
  fs::current_path(home);
  return code;
}

uint16_t U16At(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                               (static_cast<uint8_t>(bytes[at + 1]) << 8));
}

uint32_t U32At(const std::string& bytes, size_t at) {
  return U16At(bytes, at) | (static_cast<uint32_t>(U16At(bytes, at + 2)) << 16);
}

// A QVF file to damage, with the files it was made from.
struct Base {
  const char* name;
  std::string oldBytes;
  std::string newBytes;
  std::string qvf;  // made by command C, in process
  size_t headerBytes = 0;
  size_t packedSize = 0;
};

Base MakeBase(const char* name, std::string oldBytes, std::string newBytes) {
  Base base{name, std::move(oldBytes), std::move(newBytes), "", 0, 0};
  ScratchDir dir;
  WriteFile(dir / "OLD.TXT", base.oldBytes);
  WriteFile(dir / "NEW.TXT", base.newBytes);
  testing::SetLocalTime(dir / "NEW.TXT", 1999, 12, 31, 23, 59, 58);
  if (RunInProcess(dir.path(), {"c", "DIFF.QVF", "OLD.TXT", "NEW.TXT"}) != 0) {
    throw std::runtime_error("command C failed");
  }
  base.qvf = ReadFile(dir / "DIFF.QVF");
  base.headerBytes = static_cast<uint8_t>(base.qvf[0]) + 2u;
  base.packedSize = U32At(base.qvf, 7);
  return base;
}

std::string TextLines(int count, const char* word) {
  std::string text;
  for (int line = 0; line < count; ++line) {
    text += "line " + std::to_string(line * 7919 % 1000) + ": the " + word + " brown fox\r\n";
  }
  return text;
}

const Base& BaseNamed(const std::string& name) {
  static const std::map<std::string, Base> bases = [] {
    std::map<std::string, Base> made;
    // Text with a word changed on every line: copies and literals.
    made.emplace("Text", MakeBase("Text", TextLines(100, "quick"), TextLines(100, "slow")));
    // New bytes beside long runs of the old file, across more than one 4 KB
    // block of stream and of output.
    std::string old = RandomBytes(20000, 61);
    std::string fresh = RandomBytes(6000, 62);
    std::string mixed;
    for (size_t at = 0; at < 6000; at += 600) {
      mixed += fresh.substr(at, 600) + old.substr(at * 3, 1500);
    }
    made.emplace("Mixed", MakeBase("Mixed", old, mixed));
    made.emplace("Empty", MakeBase("Empty", "old bytes", ""));
    return made;
  }();
  return bases.at(name);
}

// What a damaged file may and may not do, told from the bytes themselves.
struct Fields {
  size_t n = 0;
  uint16_t newCrc = 0;
  uint16_t oldCrc = 0;
  uint32_t oldSize = 0;
  bool readable = false;  // long enough for the fields the name places
};

Fields FieldsOf(const std::string& qvf) {
  Fields fields;
  if (qvf.size() < 22) return fields;
  fields.n = static_cast<uint8_t>(qvf[21]);
  if (qvf.size() < 30 + fields.n) return fields;
  fields.newCrc = U16At(qvf, 22 + fields.n);
  fields.oldCrc = U16At(qvf, 24 + fields.n);
  fields.oldSize = U32At(qvf, 26 + fields.n);
  fields.readable = true;
  return fields;
}

struct Tally {
  std::map<int, int> codes;
  int runs = 0;
  std::string Text() const {
    std::string text = std::to_string(runs) + " runs:";
    for (const auto& [code, count] : codes) {
      text += " " + std::to_string(code) + "x" + std::to_string(count);
    }
    return text;
  }
};

// One damaged file through a whole X run, in `work` (inside `root`), with or
// without an existing file under the new file's name.
class DamageRunner {
 public:
  explicit DamageRunner(const Base& base) : base_(base) {
    fs::create_directory(root_ / "work");
    WriteFile(root_ / "OUTSIDE.TXT", "outside the folder");
  }

  // Returns the code; every check is made here.
  int Run(const std::string& qvf, bool newFileExists, const std::string& what) {
    const fs::path work = root_ / "work";
    for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
    WriteFile(work / "DIFF.QVF", qvf);
    WriteFile(work / "OLD.TXT", base_.oldBytes);
    if (newFileExists) WriteFile(work / "NEW.TXT", kPrevious);
    const Tree before = Snapshot(root_.path());
    const int code = RunInProcess(work, {"x", "DIFF.QVF", "OLD.TXT"});
    ++tally_.runs;
    ++tally_.codes[code];
    const Tree after = Snapshot(root_.path());
    SCOPED_TRACE(what);

    static const std::set<int> kCodes = {0,
                                         kMsgErrorUnpacking,
                                         kMsgErrorCreate,
                                         kMsgNewType,
                                         kMsgNotQvfFile,
                                         kMsgBadOldSize,
                                         kMsgBadOldCrc};
    EXPECT_TRUE(kCodes.count(code)) << "exit code " << code;
    const Fields fields = FieldsOf(qvf);
    const bool oldMatches = fields.readable && fields.oldSize == base_.oldBytes.size() &&
                            fields.oldCrc == Crc16Arc(base_.oldBytes);
    if (code == kMsgBadOldSize) {
      EXPECT_NE(fields.oldSize, base_.oldBytes.size());
    }
    if (code == kMsgBadOldCrc) {
      EXPECT_FALSE(oldMatches);
    }
    if (code == 0 || code == kMsgErrorUnpacking) {
      EXPECT_TRUE(oldMatches);
    }

    // Everything stays as it was, but for a file under the new name (only
    // on success) and the move of the existing new file (once agreed).
    Tree expected = before;
    for (const auto& [name, value] : after) {
      if (before.count(name) != 0 || name.rfind("work/", 0) != 0) continue;
      if (newFileExists && value.rfind(kPrevious + " mode", 0) == 0) {
        // NEW.TXT moved to the stored old name; what stands under NEW.TXT
        // now can only be the rebuilt file.
        expected[name] = value;
        expected.erase("work/NEW.TXT");
      }
    }
    if (code == 0) {
      int made = 0;
      for (const auto& [name, value] : after) {
        const auto it = expected.find(name);
        if (it != expected.end() && it->second == value) continue;
        ++made;
        EXPECT_EQ(name.rfind("work/", 0), 0u) << name;
        EXPECT_EQ(name.find('/', 5), std::string::npos) << name;
        const std::string bytes = ReadFile(root_ / name);
        EXPECT_EQ(Crc16Arc(bytes), fields.newCrc) << name;
        expected[name] = value;
      }
      EXPECT_LE(made, 1);
    }
    EXPECT_EQ(TreeDiff(expected, after), "") << "exit code " << code;
    return code;
  }

  const Tally& tally() const { return tally_; }

 private:
  const Base& base_;
  ScratchDir root_;
  Tally tally_;
};

enum class Damage { kTruncate, kFlip, kOverwrite, kHeaderFields };
struct DamageCase {
  const char* base;
  Damage damage;
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  const char* damages[] = {"cut short", "a byte changed", "bytes overwritten",
                           "header fields changed"};
  *out << c.base << " QVF file, " << damages[static_cast<int>(c.damage)];
}

class DamagedQvf : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedQvf, EndsWithAReaderCodeAndChangesOnlyTheNewFile) {
  const Base& base = BaseNamed(GetParam().base);
  const std::string& qvf = base.qvf;
  DamageRunner runner(base);
  std::mt19937 random(static_cast<uint32_t>(qvf.size()) * 4 +
                      static_cast<uint32_t>(GetParam().damage));
  switch (GetParam().damage) {
    case Damage::kTruncate:
      // Inside the header: not a QVF file; inside the stream: the stream is
      // short; only the EndByte missing: nothing is lost.
      for (size_t length = 0; length < qvf.size(); ++length) {
        // Every cut in the header, near the end and near each 4 KB block of
        // stream; a sample elsewhere.
        const size_t inStream = length - std::min(length, base.headerBytes);
        const bool near = length < base.headerBytes + 16 || length + 16 > qvf.size() ||
                          inStream % 4096 < 4 || inStream % 4096 > 4092;
        if (!near && length % 11 != 0) continue;
        const int code =
            runner.Run(qvf.substr(0, length), false, "cut to " + std::to_string(length));
        const int expected = length < base.headerBytes                     ? kMsgNotQvfFile
                             : length < base.headerBytes + base.packedSize ? kMsgErrorUnpacking
                                                                           : 0;
        EXPECT_EQ(code, expected) << "cut to " << length;
      }
      break;
    case Damage::kFlip: {
      // Every byte of the header and a sample of the stream, each changed
      // in three ways; half the runs find a file under the new name.
      for (size_t at = 0; at < qvf.size(); ++at) {
        // About 400 places in the stream, the last byte (the EndByte) always.
        const size_t stride = std::max<size_t>(1, (qvf.size() - base.headerBytes) / 400);
        if (at >= base.headerBytes && at + 1 != qvf.size() && random() % stride != 0) continue;
        for (uint8_t change : {0x01, 0x80, 0xFF}) {
          std::string damaged = qvf;
          damaged[at] = static_cast<char>(damaged[at] ^ change);
          const int code =
              runner.Run(damaged, (at + change) % 2 == 0,
                         "byte " + std::to_string(at) + " xor " + std::to_string(change));
          // Without the sum made to match, a changed header is not a header.
          if (at < base.headerBytes && at != 0) {
            EXPECT_EQ(code, kMsgNotQvfFile) << at;
          }
          if (at == qvf.size() - 1) {
            EXPECT_EQ(code, 0) << "the EndByte is never read";
          }
        }
      }
      break;
    }
    case Damage::kOverwrite:
      for (int round = 0; round < 600; ++round) {
        std::string damaged = qvf;
        const size_t at = random() % qvf.size();
        const size_t length = 1 + random() % 8;
        for (size_t i = at; i < std::min(qvf.size(), at + length); ++i) {
          damaged[i] = static_cast<char>(random());
        }
        runner.Run(damaged, round % 2 == 0,
                   "bytes " + std::to_string(at) + " to " + std::to_string(at + length));
      }
      break;
    case Damage::kHeaderFields:
      // Changes the HeaderSum no longer catches: method, sizes, date,
      // attributes, name lengths and characters, CRCs.
      for (size_t at = 0; at < base.headerBytes; ++at) {
        if (at == 1) continue;
        for (int value : {0x00, 0x01, 0x2E, 0x2F, 0x5C, 0x7F, 0xFE, 0xFF, -1, -2}) {
          std::string damaged = qvf;
          const auto old = static_cast<uint8_t>(qvf[at]);
          damaged[at] = static_cast<char>(value >= 0 ? value : old + (value == -1 ? 1 : -1));
          if (damaged == qvf) continue;
          testing::FixHeaderSum(damaged);
          runner.Run(damaged, value % 2 == 0,
                     "header byte " + std::to_string(at) + " set to " + std::to_string(value));
        }
      }
      break;
  }
  RecordProperty("runs", runner.tally().runs);
  std::printf("%s\n", runner.tally().Text().c_str());
}

std::string DamageName(const ::testing::TestParamInfo<DamageCase>& info) {
  const char* names[] = {"Truncated", "ByteChanged", "Overwritten", "HeaderFields"};
  return std::string(info.param.base) + "_" + names[static_cast<int>(info.param.damage)];
}

std::vector<DamageCase> DamageCases() {
  std::vector<DamageCase> cases;
  for (const char* base : {"Text", "Mixed", "Empty"}) {
    for (Damage damage :
         {Damage::kTruncate, Damage::kFlip, Damage::kOverwrite, Damage::kHeaderFields}) {
      cases.push_back({base, damage});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Sweep, DamagedQvf, ::testing::ValuesIn(DamageCases()), DamageName);

// A sample of damaged files through the real binary: the same code as in
// process, never a signal, and no file left behind on failure.
TEST(DamagedQvfBinary, EndsAsInProcessWithoutASignal) {
  const Base& base = BaseNamed("Mixed");
  std::mt19937 random(71);
  for (int round = 0; round < 40; ++round) {
    std::string damaged = base.qvf;
    if (round % 4 == 0) {
      damaged.resize(random() % base.qvf.size());
    } else {
      const size_t at = random() % base.qvf.size();
      damaged[at] = static_cast<char>(random());
      if (round % 4 == 1) testing::FixHeaderSum(damaged);
    }
    ScratchDir inProcess;
    WriteFile(inProcess / "DIFF.QVF", damaged);
    WriteFile(inProcess / "OLD.TXT", base.oldBytes);
    const int expected = RunInProcess(inProcess.path(), {"x", "DIFF.QVF", "OLD.TXT"});

    ScratchDir dir;
    WriteFile(dir / "DIFF.QVF", damaged);
    WriteFile(dir / "OLD.TXT", base.oldBytes);
    RunOptions options;
    options.cwd = dir.path();
    const RunResult run = RunKivot({"x", "DIFF.QVF", "OLD.TXT"}, options);
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(run.termSignal, 0) << run.stdErr;
    EXPECT_EQ(run.exitCode, expected) << run.stdErr;
    EXPECT_EQ(testing::Leftovers(dir.path()), "");
    if (run.exitCode != 0) {
      EXPECT_EQ(dir.List(), (std::vector<std::string>{"DIFF.QVF", "OLD.TXT"}));
    }
  }
}

// --- Hostile names ---------------------------------------------------------

struct HostileName {
  std::string newName;
  std::string oldName;
};

std::vector<HostileName> HostileNames(const fs::path& outer) {
  const std::string absolute = (outer / "EVIL.TXT").string();
  std::vector<HostileName> names;
  for (const std::string& name : {std::string("../EVIL.TXT"),
                                  std::string("../../EVIL.TXT"),
                                  std::string("SUB/EVIL.TXT"),
                                  std::string("../SUB/EVIL.TXT"),
                                  std::string("..\\EVIL.TXT"),
                                  std::string("C:EVIL.TXT"),
                                  std::string("C:\\EVIL.TXT"),
                                  absolute,
                                  std::string(".."),
                                  std::string("."),
                                  std::string(""),
                                  std::string("/"),
                                  std::string("EVIL.TXT/"),
                                  std::string("../"),
                                  std::string("\x01\x02\x1b[2J.TXT"),
                                  std::string("A\r\nB.TXT"),
                                  std::string("\xff\xfe.TXT"),
                                  std::string("WITH BLANK.TXT"),
                                  std::string(200, 'A') + ".TXT",
                                  std::string(226, 'B'),
                                  std::string(255, 'C'),
                                  std::string("LZSS_WRK.)1("),
                                  std::string("KV000001.$$$"),
                                  std::string("DIFF.QVF"),
                                  std::string("OLD.TXT")}) {
    names.push_back({name, "../MOVED.TXT"});
  }
  for (const std::string& name :
       {std::string("../EVIL.TXT"), absolute, std::string("SUB/EVIL.TXT"), std::string(".."),
        std::string(""), std::string("/"), std::string(14, 'O'), std::string(13, 'O'),
        std::string("\x01.TXT"), std::string(255, 'D'), std::string("NEW.TXT")}) {
    names.push_back({"NEW.TXT", name});
  }
  return names;
}

std::string Printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + std::to_string(c);
    }
  }
  return out.size() > 40 ? out.substr(0, 20) + "...(" + std::to_string(name.size()) + ")" : out;
}

TEST(HostileNames, ChangeNothingOutsideTheNewFilesFolder) {
  using testing::Lit;
  using testing::QvfFileBytes;
  ScratchDir root;
  const fs::path outer = root / "outer";
  const fs::path work = outer / "work";
  fs::create_directories(work);
  fs::create_directories(outer / "SUB");
  WriteFile(outer / "EVIL.TXT", "must stay");
  WriteFile(outer / "SUB" / "EVIL.TXT", "must stay too");
  WriteFile(outer / "MOVED.TXT", "must stay as well");
  WriteFile(root / "EVIL.TXT", "and this");
  const std::string oldBytes = "the old bytes";
  const std::vector<testing::Token> tokens{Lit('h'), Lit('i'), testing::Copy(0, 8)};
  const std::string rebuilt = testing::ExpandTokens(tokens, oldBytes);

  int runs = 0;
  for (const HostileName& hostile : HostileNames(outer)) {
    testing::QvfFields fields;
    fields.newName = hostile.newName;
    fields.oldName = hostile.oldName;
    const std::string qvf = QvfFileBytes(fields, tokens, oldBytes);
    for (bool existing : {false, true}) {
      SCOPED_TRACE("new " + Printable(hostile.newName) + ", old " + Printable(hostile.oldName) +
                   (existing ? ", a file under the new name" : ""));
      for (const auto& entry : fs::directory_iterator(work)) fs::remove_all(entry.path());
      WriteFile(work / "DIFF.QVF", qvf);
      WriteFile(work / "BASE.BIN", oldBytes);
      // The file the program would take for the new one, where that is a
      // plain name of this folder.
      const std::string plain = hostile.newName.substr(hostile.newName.find_last_of("/\\:") + 1);
      const bool plainIsFile = !plain.empty() && plain != "." && plain != ".." &&
                               plain.size() <= 12 && plain != "DIFF.QVF" && plain != "BASE.BIN";
      if (existing && !plainIsFile) continue;
      if (existing) WriteFile(work / plain, kPrevious);
      Tree outside = Snapshot(root.path());
      for (auto it = outside.begin(); it != outside.end();) {
        it = it->first.rfind("outer/work/", 0) == 0 ? outside.erase(it) : std::next(it);
      }

      RunOptions options;
      options.cwd = work;
      options.stderrTarget = StdErrTarget::kTerminal;
      options.keys = "y";
      const RunResult run = RunKivot({"x", "DIFF.QVF", "BASE.BIN"}, options);
      ++runs;
      EXPECT_EQ(run.termSignal, 0) << run.stdErr;
      static const std::set<int> kCodes = {0, 2, kMsgBadFileName, kMsgErrorCreate, kMsgNotQvfFile};
      EXPECT_TRUE(kCodes.count(run.exitCode)) << run.exitCode << run.stdErr;
      Tree after = Snapshot(root.path());
      size_t inWork = 0;
      for (auto it = after.begin(); it != after.end();) {
        if (it->first.rfind("outer/work/", 0) == 0) {
          // Nothing below the folder itself: no new folders, no paths.
          EXPECT_EQ(it->first.find('/', 11), std::string::npos) << it->first;
          ++inWork;
          it = after.erase(it);
        } else {
          ++it;
        }
      }
      EXPECT_EQ(TreeDiff(outside, after), "");
      // A rebuilt file may have the name of a work or temporary file.
      if (!testing::IsLeftover(plain)) {
        EXPECT_EQ(testing::Leftovers(work), "");
      }
      // DIFF.QVF, BASE.BIN, and at most the rebuilt file and a moved one.
      EXPECT_LE(inWork, 4u);
      EXPECT_EQ(ReadFile(work / "BASE.BIN"), oldBytes);
      if (run.exitCode == 0) {
        size_t found = 0;
        for (const auto& entry : fs::directory_iterator(work)) {
          if (fs::is_regular_file(entry) && ReadFile(entry.path()) == rebuilt) ++found;
        }
        EXPECT_EQ(found, 1u);
      }
    }
  }
  RecordProperty("runs", runs);
}

}  // namespace
}  // namespace kivot
