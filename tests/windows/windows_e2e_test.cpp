// kivot.exe, the Windows build, run under Wine beside the kivot of this build:
// every case runs on both, each in a folder of its own holding the same files
// with the same dates, and both must end alike: the same exit code, the same
// screens (the folder spelled as each host spells it, and a name the program
// has in Shift-JIS in Shift-JIS on kivot.exe's pipes), and the same files
// left, byte for byte, with the same dates and read-only attributes. So a QVF
// file made on Windows is the one made here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pairs.h"
#include "support/name_table.h"
#include "support/process.h"
#include "support/qvf_bytes.h"

namespace kivot::testing {
namespace {

namespace fs = std::filesystem;

// A file as a user sees it: its bytes, its DOS date and time, read-only or not.
struct FileState {
  std::string bytes;
  uint32_t dosTime = 0;
  bool readOnly = false;
  bool operator==(const FileState&) const = default;
};

std::map<std::string, FileState> Snapshot(const fs::path& dir) {
  std::map<std::string, FileState> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& path = entry.path();
    files[path.filename().string()] = {ReadFile(path), DosTimeOf(path), IsReadOnly(path)};
  }
  return files;
}

void PrintTo(const FileState& file, std::ostream* out) {
  *out << file.bytes.size() << " bytes, time " << std::hex << file.dosTime << std::dec
       << (file.readOnly ? ", read-only" : "");
}

// Wine shows the host's root as drive Z:.
std::string WindowsSpelling(const fs::path& dir) {
  std::string spelled = "Z:" + dir.string();
  for (char& c : spelled) {
    if (c == '/') c = '\\';
  }
  return spelled;
}

// `text` with `folder` and the separator after it put as "<folder>/".
std::string WithFolderMarked(std::string text, const std::string& folder, char separator) {
  for (size_t at; (at = text.find(folder)) != std::string::npos;) {
    size_t length = folder.size();
    if (at + length < text.size() && text[at + length] == separator) ++length;
    text.replace(at, length, "<folder>/");
  }
  return text;
}

// `text` with each run of progress lines cut to its first and last: how
// many lie between depends on the clock.
std::string WithProgressCut(const std::string& text) {
  const std::string line = R"(\r\([ 0-9]{4}\)-\([ 0-9]{4}\))";
  static const std::regex kRun("(" + line + ")(?:" + line + ")*(" + line + ")");
  return std::regex_replace(text, kRun, "$1$2");
}

// Bytes that are UTF-8 by its rules: no overlong form, no surrogate,
// nothing past U+10FFFF.
bool IsUtf8(std::string_view bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const auto lead = static_cast<uint8_t>(bytes[at]);
    const size_t length = lead < 0x80                    ? 1
                          : lead >= 0xC2 && lead <= 0xDF ? 2
                          : lead >= 0xE0 && lead <= 0xEF ? 3
                          : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                         : 0;
    if (length == 0 || at + length > bytes.size()) return false;
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<uint8_t>(bytes[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Shift-JIS (code page 932) in UTF-8, by the C library's converter, apart
// from either host's.
std::string FromShiftJis(std::string_view bytes) {
  const iconv_t converter = iconv_open("UTF-8", "CP932");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "no CP932 converter here";
    return std::string(bytes);
  }
  std::string in(bytes);
  std::string out(bytes.size() * 3, '\0');
  char* from = in.data();
  char* to = out.data();
  size_t fromLeft = in.size();
  size_t toLeft = out.size();
  const size_t done = iconv(converter, &from, &fromLeft, &to, &toLeft);
  iconv_close(converter);
  EXPECT_NE(done, static_cast<size_t>(-1)) << "no Shift-JIS: " << ::testing::PrintToString(in);
  out.resize(out.size() - toLeft);
  return out;
}

// A screen that kivot.exe wrote to a pipe, in the program's bytes, as kivot
// writes it on Linux: each line (and each step of a progress line) that is
// not UTF-8 read as Shift-JIS.
std::string InUtf8(const std::string& screen) {
  std::string out;
  for (size_t at = 0; at < screen.size();) {
    const size_t end = std::min(screen.find_first_of("\r\n", at), screen.size());
    const std::string_view line = std::string_view(screen).substr(at, end - at);
    out += IsUtf8(line) ? std::string(line) : FromShiftJis(line);
    if (end < screen.size()) out += screen[end];
    at = end + 1;
  }
  return out;
}

RunResult RunOnWindows(const fs::path& cwd, const std::vector<std::string>& args,
                       RunOptions options = {}) {
  if (options.fileSizeLimit) {
    // A wineserver that a run under the limit starts itself inherits the
    // limit and crashes once it writes past it: one is started, or kept
    // running, by a run without it just before.
    RunOptions unlimited;
    unlimited.cwd = cwd;
    unlimited.program = KIVOT_WINDOWS_KIVOT;
    unlimited.launcher = {KIVOT_WINE};
    unlimited.timeout = std::chrono::seconds(300);
    (void)RunKivot({"--version"}, unlimited);
  }
  options.cwd = cwd;
  options.program = KIVOT_WINDOWS_KIVOT;
  options.launcher = {KIVOT_WINE};
  options.ignoreFileSizeSignal = true;
  options.timeout = std::chrono::seconds(300);
  RunResult result = RunKivot(args, options);
  EXPECT_FALSE(result.timedOut);
  result.stdErr = WithProgressCut(WithFolderMarked(result.stdErr, WindowsSpelling(cwd), '\\'));
  result.stdOut = WithFolderMarked(result.stdOut, WindowsSpelling(cwd), '\\');
  return result;
}

RunResult RunOnLinux(const fs::path& cwd, const std::vector<std::string>& args,
                     RunOptions options = {}) {
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(300);
  RunResult result = RunKivot(args, options);
  EXPECT_FALSE(result.timedOut);
  result.stdErr = WithProgressCut(WithFolderMarked(result.stdErr, cwd.string(), '/'));
  result.stdOut = WithFolderMarked(result.stdOut, cwd.string(), '/');
  return result;
}

// One prefix for every test, in the build folder, made by whichever test
// program comes first while the others wait; Wine's own messages silenced.
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("WINEPREFIX", KIVOT_WINE_PREFIX, 0);
    setenv("WINEDEBUG", "-all", 0);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 0);
    // Wine turns the command line and the host's file names into UTF-16 by
    // the locale's character set.
    setenv("LC_ALL", "C.UTF-8", 1);
    const std::string lockName = std::string(KIVOT_WINE_PREFIX) + ".lock";
    const int lock = open(lockName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    ASSERT_GE(lock, 0) << lockName;
    flock(lock, LOCK_EX);
    ScratchDir dir;
    const RunResult version = RunOnWindows(dir.path(), {"--version"});
    close(lock);
    ASSERT_EQ(version.exitCode, 0) << version.stdErr;
    ASSERT_EQ(version.stdOut, "kivot " KIVOT_VERSION "\n") << version.stdErr;
  }
};

const ::testing::Environment* const kWinePrefix =
    ::testing::AddGlobalTestEnvironment(new WinePrefix);

// Two folders, one for each host, that are set up alike.
class BothHosts : public ::testing::Test {
 protected:
  using Setup = std::function<void(const fs::path&)>;

  // Runs `setup` in both folders, then kivot with `args` on each.
  void RunBoth(const Setup& setup, const std::vector<std::string>& args, RunOptions options = {}) {
    setup(linux_.path());
    setup(windows_.path());
    onLinux_ = RunOnLinux(linux_.path(), args, options);
    onWindows_ = RunOnWindows(windows_.path(), args, options);
  }

  // Both runs ended alike and left the same files.
  void ExpectSameOutcome(int exitCode) {
    EXPECT_EQ(onLinux_.exitCode, exitCode) << onLinux_.stdErr;
    EXPECT_EQ(onWindows_.exitCode, exitCode) << onWindows_.stdErr;
    EXPECT_EQ(InUtf8(onWindows_.stdErr), onLinux_.stdErr);
    EXPECT_EQ(InUtf8(onWindows_.stdOut), onLinux_.stdOut);
    EXPECT_EQ(Snapshot(windows_.path()), Snapshot(linux_.path()));
  }

  // X, with `args`, on each host's QVF file in a fresh folder that holds only
  // it and the old file; both must end alike, with code 0. The files that
  // the Windows run left.
  std::map<std::string, FileState> ApplyBoth(const std::string& qvfName, const std::string& oldName,
                                             const std::vector<std::string>& args) {
    ScratchDir linuxApply, windowsApply;
    for (const auto& [made, apply] :
         {std::pair{&linux_, &linuxApply}, std::pair{&windows_, &windowsApply}}) {
      fs::copy_file(*made / qvfName, *apply / qvfName);
      fs::copy_file(*made / oldName, *apply / oldName);
    }
    const RunResult onLinux = RunOnLinux(linuxApply.path(), args);
    const RunResult onWindows = RunOnWindows(windowsApply.path(), args);
    EXPECT_EQ(onLinux.exitCode, 0) << onLinux.stdErr;
    EXPECT_EQ(onWindows.exitCode, 0) << onWindows.stdErr;
    EXPECT_EQ(InUtf8(onWindows.stdErr), onLinux.stdErr);
    EXPECT_EQ(InUtf8(onWindows.stdOut), onLinux.stdOut);
    const std::map<std::string, FileState> left = Snapshot(windowsApply.path());
    EXPECT_EQ(left, Snapshot(linuxApply.path()));
    return left;
  }

  ScratchDir linux_;
  ScratchDir windows_;
  RunResult onLinux_;
  RunResult onWindows_;
};

// A test name made of a case's description.
std::string NameOf(const char* what) {
  std::string name;
  for (const char* c = what; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) {
      name += *c;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return NameOf(info.param.what);
}

// A file of the given local date and time; read-only when asked.
void PutAt(const fs::path& path, const std::string& bytes, int month, int day, int hour,
           bool readOnly = false) {
  WriteFile(path, bytes);
  SetLocalTime(path, 2003, month, day, hour, 5, 36);
  if (readOnly) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
}

// A file with a date that both hosts read alike; read-only when asked.
void Put(const fs::path& path, const std::string& bytes, bool readOnly = false) {
  PutAt(path, bytes, 7, 14, 21, readOnly);
}

void PutBytes(const fs::path& path, const kivot::bench::Bytes& bytes, bool readOnly) {
  Put(path, std::string(bytes.begin(), bytes.end()), readOnly);
}

// ---------------------------------------------------------------------------
// The benchmark pairs: C on each host, then X of each host's QVF file in a
// folder that holds only the old file and the QVF file.

class PairRoundTrip : public BothHosts, public ::testing::WithParamInterface<int> {};

TEST_P(PairRoundTrip, SameQvfFileAndTheNewFileBackWithItsDateAndAttribute) {
  const int index = GetParam();
  const kivot::bench::Pair pair =
      index < 0 ? kivot::bench::MakeLiteralHeavyPair() : kivot::bench::MakePairs().at(index);
  SCOPED_TRACE(pair.name);
  const bool readOnly = index % 2 != 0;
  RunBoth(
      [&](const fs::path& dir) {
        PutBytes(dir / "old.bin", pair.old, false);
        PutBytes(dir / "new.bin", pair.fresh, readOnly);
      },
      {"c", "old.bin", "new.bin"});
  ExpectSameOutcome(0);
  // The QVF file under the new file's base name as typed, the extension as
  // the program spells it.
  ASSERT_TRUE(fs::exists(windows_ / "new.QVF"));

  const auto rebuilt = ApplyBoth("new.QVF", "old.bin", {"x", "new"});
  ASSERT_EQ(rebuilt.count("NEW.BIN"), 1u);
  const FileState& file = rebuilt.at("NEW.BIN");
  EXPECT_TRUE(file.bytes == std::string(pair.fresh.begin(), pair.fresh.end()));
  EXPECT_EQ(file.dosTime, DosTimeOf(windows_ / "new.bin"));
  EXPECT_EQ(file.readOnly, readOnly);
}

std::string PairName(const ::testing::TestParamInfo<int>& info) {
  static const std::vector<kivot::bench::Pair> kPairs = kivot::bench::MakePairs();
  return NameOf(info.param < 0 ? "literal-heavy" : kPairs.at(info.param).name.c_str());
}

// The 256 KB pairs, then the 30 MB pair (-1).
INSTANTIATE_TEST_SUITE_P(BenchmarkPairs, PairRoundTrip, ::testing::Values(0, 1, 2, 3, 4, 5, -1),
                         PairName);

// The smallest QVF file the format can hold: the same tokens on both hosts.
TEST_F(BothHosts, TheSmallestQvfFileToo) {
  const kivot::bench::Pair pair = kivot::bench::MakePairs().at(0);
  RunBoth(
      [&](const fs::path& dir) {
        PutBytes(dir / "OLD.BIN", pair.old, false);
        PutBytes(dir / "NEW.BIN", pair.fresh, false);
      },
      {"--smallest", "c", "OLD.BIN", "NEW.BIN"});
  ExpectSameOutcome(0);
  EXPECT_EQ(ApplyBoth("NEW.QVF", "OLD.BIN", {"x", "NEW"}).count("NEW.BIN"), 1u);
}

// Two runs of C at once in one folder take turns on the work file: each QVF
// file is the one a run alone makes here.
TEST_F(BothHosts, TwoRunsInOneFolderAtOnce) {
  const std::string old = RandomBytes(200000, 6);
  const std::string new1 = old.substr(1000, 150000) + RandomBytes(3 << 20, 7) + old.substr(0, 1000);
  const std::string new2 = RandomBytes(3 << 20, 8) + old.substr(50000) + old.substr(7, 20000);
  const std::vector<std::string> first{"c", "A.QVF", "OLD.BIN", "NEW1.BIN"};
  const std::vector<std::string> second{"c", "B.QVF", "OLD.BIN", "NEW2.BIN"};
  for (const ScratchDir* dir : {&linux_, &windows_}) {
    Put(*dir / "OLD.BIN", old);
    Put(*dir / "NEW1.BIN", new1);
    Put(*dir / "NEW2.BIN", new2);
  }
  RunOptions quiet;
  quiet.captureStdOut = false;
  EXPECT_EQ(RunOnLinux(linux_.path(), first, quiet).exitCode, 0);
  EXPECT_EQ(RunOnLinux(linux_.path(), second, quiet).exitCode, 0);

  RunResult one, two;
  std::thread thread([&] { one = RunOnWindows(windows_.path(), first, quiet); });
  two = RunOnWindows(windows_.path(), second, quiet);
  thread.join();
  EXPECT_EQ(one.exitCode, 0) << one.stdErr;
  EXPECT_EQ(two.exitCode, 0) << two.stdErr;
  EXPECT_EQ(Snapshot(windows_.path()), Snapshot(linux_.path()));
}

// ---------------------------------------------------------------------------
// Local time in zones with summer time, and one without: a file's date is
// the DOS date and time of its local time, packed into the QVF file and
// given back alike by both hosts, on a summer day and on a winter day
// (whichever half of the year the run falls in). POSIX zone strings, so
// that no time zone data need be installed.

struct ZoneCase {
  const char* what;
  const char* zone;
  int month, day, hour;
};

void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.what; }

// TZ set for this process and the programs it starts, put back afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* now = std::getenv("TZ")) saved_ = now;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

class LocalTime : public BothHosts, public ::testing::WithParamInterface<ZoneCase> {};

TEST_P(LocalTime, TheSameDosDateOnBothHostsAndBack) {
  const ZoneCase& c = GetParam();
  ScopedZone zone(c.zone);
  RunBoth(
      [&](const fs::path& dir) {
        Put(dir / "OLD.TXT", "The old text, as it was on the first day.\n");
        PutAt(dir / "NEW.TXT", "The new text, and more of it.\n", c.month, c.day, c.hour);
      },
      {"c", "OLD.TXT", "NEW.TXT"});
  ExpectSameOutcome(0);
  const auto rebuilt = ApplyBoth("NEW.QVF", "OLD.TXT", {"x", "NEW"});
  ASSERT_EQ(rebuilt.count("NEW.TXT"), 1u);
  EXPECT_EQ(rebuilt.at("NEW.TXT").dosTime, DosTimeOf(linux_ / "NEW.TXT"));
  const uint32_t packed = DosTimeOf(linux_ / "NEW.TXT");
  EXPECT_EQ(packed >> 25, 2003u - 1980u);
  EXPECT_EQ((packed >> 16) & 31, static_cast<uint32_t>(c.day));
  EXPECT_EQ((packed >> 21) & 15, static_cast<uint32_t>(c.month));
  EXPECT_EQ((packed >> 11) & 31, static_cast<uint32_t>(c.hour));
}

INSTANTIATE_TEST_SUITE_P(
    Zones, LocalTime,
    ::testing::Values(ZoneCase{"Central Europe in summer", "CET-1CEST,M3.5.0,M10.5.0/3", 7, 14, 21},
                      ZoneCase{"Central Europe in winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1, 14, 8},
                      ZoneCase{"US East in summer", "EST5EDT,M3.2.0,M11.1.0", 8, 2, 23},
                      ZoneCase{"US East in winter", "EST5EDT,M3.2.0,M11.1.0", 12, 24, 0},
                      ZoneCase{"Japan", "JST-9", 7, 1, 3}),
    CaseName<ZoneCase>);

// ---------------------------------------------------------------------------
// Failures, and the question answered without a console: the exit code of
// each, the same on both hosts.

// A QVF file of OLD.TXT and NEW.TXT, made here.
std::string SmallQvfFile() {
  ScratchDir dir;
  Put(dir / "OLD.TXT", "The old text, as it was on the first day.\n");
  Put(dir / "NEW.TXT", "The new text, as it was on the second day, and more of it.\n");
  const RunResult made = RunOnLinux(dir.path(), {"c", "DIFF", "OLD.TXT", "NEW.TXT"});
  EXPECT_EQ(made.exitCode, 0) << made.stdErr;
  return ReadFile(dir / "DIFF.QVF");
}

struct FailureCase {
  const char* what;
  std::vector<std::string> files;  // of the names in `contents` below
  std::vector<std::string> args;
  int exitCode;
  std::function<std::string(std::string)> damage = nullptr;  // to DIFF.QVF
  std::optional<uint64_t> fileSizeLimit = std::nullopt;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.what; }

class Failure : public BothHosts, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsAlikeOnBothHosts) {
  const FailureCase& c = GetParam();
  const std::string qvf = SmallQvfFile();
  const std::map<std::string, std::string> contents = {
      {"OLD.TXT", "The old text, as it was on the first day.\n"},
      {"SAME.TXT", "The old text, as it was on the first day!\n"},
      {"NEW.TXT", "The new text, as it was on the second day, and more of it.\n"},
      {"DIFF.QVF", c.damage ? c.damage(qvf) : qvf},
      {"OTHER.QVF", "not made by kivot"},
      // All literals: a stream of 36,864 bytes, a QVF file of some more.
      {"ZEROS.BIN", std::string(20000, '\0')},
      {"NOISE.BIN", RandomBytes(32768, 3)},
  };
  RunOptions options;
  options.fileSizeLimit = c.fileSizeLimit;
  RunBoth(
      [&](const fs::path& dir) {
        for (const std::string& name : c.files) Put(dir / name, contents.at(name));
      },
      c.args, options);
  ExpectSameOutcome(c.exitCode);
}

std::string Flipped(std::string qvf) {
  qvf[qvf.size() - 3] = static_cast<char>(qvf[qvf.size() - 3] ^ 0x10);
  return qvf;
}

std::string CutShort(std::string qvf) { return qvf.substr(0, qvf.size() - 5); }

std::string OfANewerType(std::string qvf) {
  qvf[6] = '7';  // -lz7-
  uint8_t sum = 0;
  for (size_t i = 2; i < static_cast<uint8_t>(qvf[0]) + 2u; ++i) {
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(qvf[i]));
  }
  qvf[1] = static_cast<char>(sum);
  return qvf;
}

const std::vector<std::string> kAll = {"OLD.TXT", "NEW.TXT"};
const std::vector<std::string> kForX = {"OLD.TXT", "DIFF.QVF"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{"C, no new file", {"OLD.TXT"}, {"c", "DIFF", "OLD.TXT", "NEW.TXT"}, 21},
        FailureCase{"C, no old file", {"NEW.TXT"}, {"c", "DIFF", "OLD.TXT", "NEW.TXT"}, 24},
        FailureCase{"X, no QVF file", {"OLD.TXT"}, {"x", "DIFF"}, 21},
        FailureCase{"X, no old file", {"DIFF.QVF"}, {"x", "DIFF"}, 24},
        FailureCase{"X, another old file of another size",
                    {"NEW.TXT", "DIFF.QVF"},
                    {"x", "DIFF", "NEW.TXT"},
                    41},
        FailureCase{"X, another old file of the same size",
                    {"SAME.TXT", "DIFF.QVF"},
                    {"x", "DIFF", "SAME.TXT"},
                    42},
        FailureCase{"X, a damaged stream", kForX, {"x", "DIFF"}, 22, Flipped},
        FailureCase{"X, a QVF file cut short", kForX, {"x", "DIFF"}, 22, CutShort},
        FailureCase{"X, a QVF file of a newer type", kForX, {"x", "DIFF"}, 36, OfANewerType},
        FailureCase{"X, not a QVF file", {"OLD.TXT", "OTHER.QVF"}, {"x", "OTHER"}, 40},
        FailureCase{"C, a QVF name with another extension",
                    kAll,
                    {"c", "DIFF.TXT", "OLD.TXT", "NEW.TXT"},
                    18},
        FailureCase{"a bad command line", {}, {"c"}, 32},
        FailureCase{"C, the QVF file as the old file",
                    {"NEW.TXT", "DIFF.QVF"},
                    {"c", "DIFF", "DIFF.QVF", "NEW.TXT"},
                    20},
        FailureCase{"C, an existing QVF file and no console to say yes",
                    {"OLD.TXT", "NEW.TXT", "DIFF.QVF"},
                    {"c", "DIFF", "OLD.TXT", "NEW.TXT"},
                    1},
        FailureCase{"X, an existing new file and no console to say yes",
                    {"OLD.TXT", "NEW.TXT", "DIFF.QVF"},
                    {"x", "DIFF"},
                    2},
        FailureCase{"C, a full disk", kAll, {"c", "DIFF", "OLD.TXT", "NEW.TXT"}, 37, nullptr, 40},
        FailureCase{"C, a full disk once the work file is written",
                    {"ZEROS.BIN", "NOISE.BIN"},
                    {"c", "DIFF", "ZEROS.BIN", "NOISE.BIN"},
                    37,
                    nullptr,
                    36880},
        FailureCase{"X, a full disk", kForX, {"x", "DIFF"}, 22, nullptr, 20}),
    CaseName<FailureCase>);

// ---------------------------------------------------------------------------
// Names in other letter cases than the program's upper case: found, and
// files made under the program's spelling.

struct CaseOfNames {
  const char* what;
  std::vector<std::string> files;  // old, new, QVF file, as spelled on disk
  std::vector<std::string> args;
  int exitCode = 0;
};

void PrintTo(const CaseOfNames& c, std::ostream* out) { *out << c.what; }

class LetterCase : public BothHosts, public ::testing::WithParamInterface<CaseOfNames> {};

TEST_P(LetterCase, FoundAsDosFindsThem) {
  const CaseOfNames& c = GetParam();
  const std::string qvf = SmallQvfFile();
  RunBoth(
      [&](const fs::path& dir) {
        Put(dir / c.files[0], "The old text, as it was on the first day.\n");
        if (!c.files[1].empty()) {
          Put(dir / c.files[1], "The new text, as it was on the second day, and more of it.\n");
        }
        if (!c.files[2].empty()) Put(dir / c.files[2], qvf);
      },
      c.args);
  ExpectSameOutcome(c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    Names, LetterCase,
    ::testing::Values(CaseOfNames{"C, lower case on disk and upper case given",
                                  {"old.txt", "new.txt", ""},
                                  {"c", "DIFF", "OLD.TXT", "NEW.TXT"}},
                      CaseOfNames{"C, mixed case on disk and given",
                                  {"Old.Txt", "nEW.tXT", ""},
                                  {"c", "Diff", "oLD.txt", "New.Txt"}},
                      CaseOfNames{"X, the stored old name in lower case on disk",
                                  {"old.txt", "", "diff.qvf"},
                                  {"x", "DIFF"}},
                      CaseOfNames{"X, all names given in mixed case",
                                  {"Old.Txt", "", "Diff.Qvf"},
                                  {"x", "dIFF", "oLD.tXT", "Rebuilt.Txt"}},
                      CaseOfNames{"X, the new file there in lower case, and no console to say yes",
                                  {"old.txt", "new.txt", "diff.qvf"},
                                  {"x", "DIFF"},
                                  2}),
    CaseName<CaseOfNames>);

// ---------------------------------------------------------------------------
// Names beyond ASCII. Kivot handles names as bytes; the Windows host reads
// valid UTF-8 as UTF-8 and other bytes as Shift-JIS, and Wine keeps names on
// the host's disk in UTF-8.

TEST_F(BothHosts, AUtf8NameGoesThereAndBack) {
  const std::string oldName = "\xC3\xA4lter.txt";  // "älter.txt"
  const std::string newName = "\xE6\x96\xB0.txt";  // "新.txt"
  RunBoth(
      [&](const fs::path& dir) {
        Put(dir / oldName, "The old text, as it was on the first day.\n");
        Put(dir / newName, "The new text, as it was on the second day, and more of it.\n");
      },
      {"c", oldName, newName});
  ExpectSameOutcome(0);
  const std::string qvfName = "\xE6\x96\xB0.QVF";
  ASSERT_TRUE(fs::exists(windows_ / qvfName));

  EXPECT_EQ(ApplyBoth(qvfName, oldName, {"x", qvfName}).count("\xE6\x96\xB0.TXT"), 1u);
}

// Names stored in Shift-JIS, as DOS wrote them: a QVF file made here from
// files of Shift-JIS names, applied on Windows with the names from its
// header, where the old file has the Unicode name Wine shows for them. The
// trail bytes of "ソ" (83 5C) and "テ" (83 65) are a backslash and a lower-case
// letter, which must stay as they are.
TEST_F(BothHosts, ShiftJisNamesFromTheHeader) {
  const std::string oldSjis = "\x83\x5C\x81\x5B\x83\x58.TXT";  // ソース.TXT
  const std::string newSjis = "\x83\x65\x83\x58\x83\x67.TXT";  // テスト.TXT
  const std::string oldUtf8 = "\xE3\x82\xBD\xE3\x83\xBC\xE3\x82\xB9.TXT";
  const std::string newUtf8 = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.TXT";
  const std::string oldText = "The old text, as it was on the first day.\n";
  const std::string newText = "The new text, as it was on the second day, and more of it.\n";
  Put(linux_ / oldSjis, oldText);
  Put(linux_ / newSjis, newText);
  const RunResult made = RunOnLinux(linux_.path(), {"c", "DIFF", oldSjis, newSjis});
  ASSERT_EQ(made.exitCode, 0) << made.stdErr;
  const std::string qvf = ReadFile(linux_ / "DIFF.QVF");
  ASSERT_NE(qvf.find(newSjis), std::string::npos);
  fs::remove(linux_ / newSjis);

  Put(windows_ / "DIFF.QVF", qvf);
  Put(windows_ / oldUtf8, oldText);
  const RunResult onLinux = RunOnLinux(linux_.path(), {"x", "DIFF"});
  const RunResult onWindows = RunOnWindows(windows_.path(), {"x", "DIFF"});
  EXPECT_EQ(onLinux.exitCode, 0) << onLinux.stdErr;
  EXPECT_EQ(onWindows.exitCode, 0) << onWindows.stdErr;
  ASSERT_TRUE(fs::exists(windows_ / newUtf8)) << onWindows.stdErr;
  EXPECT_EQ(ReadFile(windows_ / newUtf8), newText);
  // Both hosts make it under the stored name's UTF-8 spelling.
  ASSERT_TRUE(fs::exists(linux_ / newUtf8)) << onLinux.stdErr;
  EXPECT_EQ(ReadFile(linux_ / newUtf8), newText);
  EXPECT_EQ(DosTimeOf(windows_ / newUtf8), DosTimeOf(linux_ / newUtf8));
  EXPECT_EQ(ReadFile(windows_ / oldUtf8), oldText);
}

// ---------------------------------------------------------------------------
// Typed names from the table both hosts share: C takes each as the program
// takes it (Shift-JIS where every character converts, else UTF-8), stores it
// upper-cased and cut, and makes the QVF file under the typed spelling; X
// makes the new file under the stored one. kivot.exe gets the names as Wine
// gives them, UTF-16 from the UTF-8 argv, and its files reach the Linux disk
// in UTF-8 again. On a pipe kivot.exe writes the program's bytes as they
// are, so a name taken in Shift-JIS shows there in Shift-JIS where kivot
// writes UTF-8.

// The stored new and old names of a QVF header (doc/format.md): the length
// byte at offset 21, the new name after it; the old name's length byte
// after the new name, NewCrc, OldCrc and OldSize.
std::string StoredNewName(const std::string& qvf) {
  if (qvf.size() < 22) return std::string();
  return qvf.substr(22, static_cast<uint8_t>(qvf[21]));
}

std::string StoredOldName(const std::string& qvf) {
  const size_t at = 22 + StoredNewName(qvf).size() + 8;
  if (qvf.size() <= at) return std::string();
  return qvf.substr(at + 1, static_cast<uint8_t>(qvf[at]));
}

class TypedName : public BothHosts, public ::testing::WithParamInterface<size_t> {};

TEST_P(TypedName, QvfFileAndNewFileUnderTheTypedAndStoredSpellings) {
  const NameCase& c = NameCases().at(GetParam());
  SCOPED_TRACE(c.what);
  const std::string oldText = "The old text, as it was on the first day.\n";
  const std::string newText = "The new text, as it was on the second day, and more of it.\n";
  RunBoth(
      [&](const fs::path& dir) {
        Put(dir / "old.bin", oldText);
        PutAt(dir / c.typed, newText, 1, 2, 3);
      },
      {"c", "old.bin", c.typed});
  EXPECT_EQ(onLinux_.exitCode, 0) << onLinux_.stdErr;
  EXPECT_EQ(onWindows_.exitCode, 0) << onWindows_.stdErr;
  EXPECT_EQ(InUtf8(onWindows_.stdOut), onLinux_.stdOut);
  EXPECT_EQ(InUtf8(onWindows_.stdErr), onLinux_.stdErr);
  // The new file's name, shown as the program has it: in Shift-JIS where it
  // was taken so, beginning with the stored base name.
  const std::string storedBase = c.stored.substr(0, c.stored.find('.'));
  EXPECT_NE(onWindows_.stdOut.find(storedBase), std::string::npos) << onWindows_.stdOut;
  ASSERT_TRUE(fs::exists(windows_ / c.qvf)) << ::testing::PrintToString(windows_.List());
  const std::string qvf = ReadFile(windows_ / c.qvf);
  EXPECT_EQ(StoredNewName(qvf), c.stored);
  EXPECT_EQ(StoredOldName(qvf), "OLD.BIN");
  EXPECT_EQ(Snapshot(windows_.path()), Snapshot(linux_.path()));

  // Each host's QVF file, named without its extension as the user types it.
  const std::string qvfBase = c.qvf.substr(0, c.qvf.size() - 4);
  ScratchDir linuxApply, windowsApply;
  for (const auto& [made, apply] :
       {std::pair{&linux_, &linuxApply}, std::pair{&windows_, &windowsApply}}) {
    fs::copy_file(*made / c.qvf, *apply / c.qvf);
    fs::copy_file(*made / "old.bin", *apply / "old.bin");
  }
  const RunResult onLinux = RunOnLinux(linuxApply.path(), {"x", qvfBase});
  const RunResult onWindows = RunOnWindows(windowsApply.path(), {"x", qvfBase});
  EXPECT_EQ(onLinux.exitCode, 0) << onLinux.stdErr;
  EXPECT_EQ(onWindows.exitCode, 0) << onWindows.stdErr;
  EXPECT_EQ(InUtf8(onWindows.stdOut), onLinux.stdOut);
  EXPECT_EQ(InUtf8(onWindows.stdErr), onLinux.stdErr);
  std::vector<std::string> expected = {c.made, c.qvf, "old.bin"};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(windowsApply.List(), expected);
  EXPECT_EQ(ReadFile(windowsApply / c.made), newText);
  EXPECT_EQ(DosTimeOf(windowsApply / c.made), DosTimeOf(windows_ / c.typed));
  EXPECT_EQ(Snapshot(windowsApply.path()), Snapshot(linuxApply.path()));
}

INSTANTIATE_TEST_SUITE_P(Names, TypedName, ::testing::Range<size_t>(0, NameCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return NameOf(NameCases().at(info.param).what);
                         });

// A QVF file made by hand, apart from the packer, with both names stored in
// Shift-JIS as DOS stored them; the old file carries the UTF-8 name the Linux
// disk has for its stored one. X finds it and makes the new file under the
// UTF-8 spelling of the stored new name, dated as the header says.
TEST_F(BothHosts, ShiftJisNamesOfAQvfFileMadeByHand) {
  const std::string oldSjis = "\x83\x65\x83\x58\x83\x67.TXT";  // テスト.TXT
  const std::string newSjis = "\x90\x56\x94\xC5.TXT";          // 新版.TXT
  const std::string oldUtf8 = "テスト.TXT";
  const std::string newUtf8 = "新版.TXT";
  const std::string oldText = "The old text, as it was on the first day.\n";
  const std::vector<Token> tokens = {Copy(0, 4), Lit('n'), Lit('e'), Lit('w'),
                                     Copy(7, static_cast<uint32_t>(oldText.size() - 7))};
  QvfFields fields;
  fields.newName = newSjis;
  fields.oldName = oldSjis;
  // 15 January 1994, 12:30:58: not the date of any file of the folder.
  fields.newTime =
      ((1994u - 1980u) << 25) | (1u << 21) | (15u << 16) | (12u << 11) | (30u << 5) | (58u / 2u);
  const std::string qvf = QvfFileBytes(fields, tokens, oldText);
  RunBoth(
      [&](const fs::path& dir) {
        Put(dir / "DIFF.QVF", qvf);
        Put(dir / oldUtf8, oldText);
      },
      {"x", "DIFF"});
  EXPECT_EQ(onLinux_.exitCode, 0) << onLinux_.stdErr;
  EXPECT_EQ(onWindows_.exitCode, 0) << onWindows_.stdErr;
  EXPECT_EQ(InUtf8(onWindows_.stdOut), onLinux_.stdOut);
  EXPECT_EQ(InUtf8(onWindows_.stdErr), onLinux_.stdErr);
  ASSERT_EQ(windows_.List(), (std::vector<std::string>{"DIFF.QVF", oldUtf8, newUtf8}));
  EXPECT_EQ(ReadFile(windows_ / newUtf8), "The new text, as it was on the first day.\n");
  EXPECT_EQ(DosTimeOf(windows_ / newUtf8), fields.newTime);
  EXPECT_EQ(ReadFile(windows_ / oldUtf8), oldText);
  EXPECT_EQ(Snapshot(windows_.path()), Snapshot(linux_.path()));
}

}  // namespace
}  // namespace kivot::testing
