/*
 * Runs the program through KivotMain with various parameter lists and compares the help and
 * version output that a fresh ScopedFaultHost captures for each run. ExpectedLines builds the
 * screen from the message table and the shared option lines, with a placeholder at index 11 for
 * the memory map. The tests that compare whole screens split the output with Lines and put the
 * same placeholder there first. ExpectMemoryMap checks the real map line by pattern and
 * arithmetic. The hexadecimal helpers are tested directly.
 */
#include "frame/help.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/messages.h"
#include "support/fault_host.h"
#include "support/help_lines.h"

namespace kivot {
namespace {

using testing::ScopedFaultHost;

TEST(Hex, UpperCaseDigitsWithLeadingZeros) {
  const struct {
    uint16_t value;
    const char* word;
  } kWords[] = {{0, "0000"},      {10, "000A"},     {65535, "FFFF"}, {0x1234, "1234"},
                {0xABCD, "ABCD"}, {0x00F0, "00F0"}, {0x0100, "0100"}};
  for (const auto& c : kWords) EXPECT_EQ(HexWord(c.value), c.word) << c.value;
  const struct {
    uint8_t value;
    const char* byte;
  } kBytes[] = {{0, "00"}, {9, "09"}, {10, "0A"}, {0x7F, "7F"}, {0xA5, "A5"}, {255, "FF"}};
  for (const auto& c : kBytes) EXPECT_EQ(HexByte(c.value), c.byte) << int(c.value);
}

// The screen without its memory map line, which depends on the process.
std::vector<std::string> ExpectedLines() {
  std::vector<std::string> lines = {GetMessage(0),
                                    GetMessage(1),
                                    GetMessage(2),
                                    "",
                                    "",
                                    "   " + GetMessage(3),
                                    "",
                                    "   " + GetMessage(4),
                                    "",
                                    "",
                                    GetMessage(5),
                                    "<memory map>",
                                    GetMessage(5),
                                    GetMessage(6)};
  const std::vector<std::string>& options = testing::HelpOptionLines();
  lines.insert(lines.end(), options.begin(), options.end());
  return lines;
}

// Splits at each CR LF pair and keeps blank lines, so "a\r\n\r\nb" gives "a", "" and "b". A final
// line end adds no empty entry, which means the result alone can't tell whether the last line was
// ended.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start != text.size()) lines.push_back(text.substr(start));  // an unfinished line
  return lines;
}

// Checks the memory map line: 79 characters, five fields of four upper-case
// hexadecimal digits each, every start plus its size the next start.
void ExpectMemoryMap(const std::string& line) {
  // The fields take 14, 15, 16, 15 and 15 characters, 75 in all, and four spaces make 79.
  EXPECT_EQ(line.size(), 79u) << line;
  static const std::regex kMap(
      "PSP:([0-9A-F]{4})\\(([0-9A-F]{4})\\) DATA:([0-9A-F]{4})\\(([0-9A-F]{4})\\) "
      "STACK:([0-9A-F]{4})\\(([0-9A-F]{4})\\) OVER:([0-9A-F]{4})\\(([0-9A-F]{4})\\) "
      "HEAP:([0-9A-F]{4})\\(([0-9A-F]{4})\\)");
  std::smatch fields;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(std::regex_match(line, fields, kMap)) << line;
  // Group 0 is the whole match, so area 0 uses groups 1, 2 and 3, and area 3 uses 7, 8 and 9. The
  // fifth field has no successor, so its size in group 10 is matched but not added up.
  for (int area = 0; area < 4; ++area) {
    const unsigned start = std::stoul(fields[1 + 2 * area].str(), nullptr, 16);
    const unsigned size = std::stoul(fields[2 + 2 * area].str(), nullptr, 16);
    const unsigned next = std::stoul(fields[3 + 2 * area].str(), nullptr, 16);
    // The sum wraps at 16 bits: a start of F000h and a size of 2000h must be followed by 1000h.
    EXPECT_EQ((start + size) % 65536, next) << "area " << area << " of " << line;
  }
}

// Fourteen lines, then the host's options.
TEST(ShowHelp, ItsLinesOnStandardOutputOnly) {
  for (const std::vector<std::string>& parameters :
       std::vector<std::vector<std::string>>{{"h"},
                                             {},
                                             {"H", "a", "b", "c", "d", "e"},
                                             {"--help"},
                                             {"--help", "x", "y"},
                                             {"-h"},
                                             {"-?"}}) {
    ScopedFaultHost host;
    EXPECT_EQ(KivotMain(parameters), 0);
    EXPECT_EQ(host->StdErr(), "");
    const std::string out = host->StdOut();
    // Checked on the raw text because Lines drops this information.
    EXPECT_TRUE(out.ends_with("\r\n"));
    std::vector<std::string> lines = Lines(out);
    // Stops the test before lines[11] is read from a screen that is too short.
    ASSERT_EQ(lines.size(), ExpectedLines().size()) << out;
    ExpectMemoryMap(lines[11]);
    lines[11] = "<memory map>";
    EXPECT_EQ(lines, ExpectedLines());
  }
}

TEST(ShowVersion, OneLineOnStandardOutput) {
  for (const std::vector<std::string>& parameters :
       std::vector<std::vector<std::string>>{{"--version"}, {"--version", "x", "diff"}}) {
    ScopedFaultHost host;
    EXPECT_EQ(KivotMain(parameters), 0);
    // The literals are joined at compile time, so KIVOT_VERSION has to be a string literal. This
    // line ends in a bare LF, unlike the CR LF of the help screen.
    EXPECT_EQ(host->StdOut(), "kivot " KIVOT_VERSION "\n");
    EXPECT_EQ(host->StdErr(), "");
  }
  EXPECT_TRUE(std::regex_match(KIVOT_VERSION, std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")));
}

// The help screen follows the "Bad command" line, and the run ends with 19,
// the number of that message, with no final message and no bell.
TEST(ShowHelp, UnknownLetterLineThenHelpThenCode19) {
  for (const std::vector<std::string>& parameters : std::vector<std::vector<std::string>>{
           {"a", "diff"}, {"z"}, {"v"}, {"1", "a", "b", "c", "d"}}) {
    ScopedFaultHost host;
    EXPECT_EQ(KivotMain(parameters), 19);
    // For "a" the expected line is "\r\nA : Bad command\r\n"; the digit in "1" has no upper case
    // and stays as it is.
    const std::string letter(1, static_cast<char>(std::toupper(parameters[0][0])));
    EXPECT_EQ(host->StdErr(), "\r\n" + letter + " : Bad command\r\n");
    std::vector<std::string> lines = Lines(host->StdOut());
    ASSERT_EQ(lines.size(), ExpectedLines().size()) << host->StdOut();
    // The map line is replaced unchecked here; this test covers only its place in the screen.
    lines[11] = "<memory map>";
    EXPECT_EQ(lines, ExpectedLines());
  }
}

// On a device every request is written at once: the map line is five.
TEST(ShowHelp, MemoryMapIsFiveRequests) {
  ScopedFaultHost host;
  host->consoleIsDevice = true;
  ASSERT_EQ(KivotMain({"h"}), 0);
  std::vector<std::string> writes;
  for (const std::string& write : host->ConsoleWrites(1)) {
    // Empty writes carry no text and would shift the indices used below. A blank screen line still
    // counts, as its request holds the line end.
    if (!write.empty()) writes.push_back(write);
  }
  // Eleven lines precede the map, two follow it before the options, and the map's own five pieces
  // take indices 11 to 15.
  ASSERT_EQ(writes.size(), 11u + 5u + 2u + testing::HelpOptionLines().size());
  EXPECT_TRUE(writes[11].starts_with("PSP:"));
  EXPECT_TRUE(writes[12].starts_with(" DATA:"));
  EXPECT_TRUE(writes[13].starts_with(" STACK:"));
  EXPECT_TRUE(writes[14].starts_with(" OVER:"));
  EXPECT_TRUE(writes[15].starts_with(" HEAP:"));
  EXPECT_TRUE(writes[15].ends_with(")\r\n"));
  std::string line;
  for (int i = 11; i <= 15; ++i) line += writes[i];
  // The last piece brings the CR LF, which is cut off because ExpectMemoryMap wants exactly 79
  // characters.
  ExpectMemoryMap(line.substr(0, line.size() - 2));
}

}  // namespace
}  // namespace kivot
