/*
 * Holds the message table to its wording, its numbering and its layout in memory. GetMessage finds
 * a text by number and gives an empty string past the last one. Texts with a fixed wording are
 * compared in full, the others mainly by their beginning, end and length. The last test rebuilds
 * the block from the single texts, which ties the lookup to the stored bytes.
 */
#include "base/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace kivot {
namespace {

// 42 is the last number with a text and 43 the first without one, so the pair marks the end of the
// table.
TEST(MessageTable, Lookup) {
  EXPECT_EQ(GetMessage(42), " Bad Old File CRC");
  EXPECT_EQ(GetMessage(43), "");
}

// The numbers are exit codes: every text must stay at its number.
TEST(MessageTable, TextsAtTheirNumbers) {
  // Blanks at either end count as well: the one that opens 40, 41 and 42, for instance, becomes
  // the fifth blank after the subject in a fatal message.
  const struct {
    uint8_t number;
    const char* text;
  } kFixed[] = {
      {0, "   ------------------------- Kivot Ver1.00 89/7/1 -------------------------"},
      {2, "   ------------------------------------------------------------------------"},
      {3, "[ USAGE ]   Kivot  <COMMAND>  QvfFName  OldFName  NewFName"},
      {4, "[COMMAND]   H) elp      X] Extract file      C) reate file"},
      {7, "PSP:"},
      {8, "DATA:"},
      {9, "STACK:"},
      {10, "OVER:"},
      {11, "HEAP:"},
      {13, "Extracting..."},
      {14, "UnPacking...."},
      {15, "Packing......   "},
      {16, "Done.   "},
      {17, " Over write ?"},
      {18, "Bad QvfFName"},
      {19, "Bad command"},
      {20, "Bad file name"},
      {21, "dose not exist"},
      {22, "error in unpacking"},
      {23, "bad name"},
      {24, "error in open"},
      {25, "error in create"},
      {26, "error in close"},
      {27, "error in delete"},
      {28, "error in rename"},
      {29, "error in seeking"},
      {30, "error in writing"},
      {31, "error in reading"},
      {32, "Bad Command Line"},
      {33, " bytes DOS memory...Not enough!"},
      {34, "Aborted"},
      {35, "MS-DOS must be ver2.11 or above"},
      {37, "Perhaps...disk is full"},
      {38, "file not found"},
      {39, "files too much opened"},
      {40, " is not QVF file ?"},
      {41, " Bad Old File Size"},
      {42, " Bad Old File CRC"},
  };
  for (const auto& entry : kFixed) {
    EXPECT_EQ(GetMessage(entry.number), entry.text) << "message " << int(entry.number);
  }
}

TEST(MessageTable, FreeWordedEntriesKeepTheirShape) {
  EXPECT_EQ(GetMessage(5), std::string(79, '='));

  const std::string notice = GetMessage(1);
  EXPECT_EQ(notice.size(), 75u);
  EXPECT_TRUE(notice.starts_with("   File Archive Program")) << notice;

  const std::string terms = GetMessage(6);
  EXPECT_TRUE(terms.starts_with(std::string(25, ' ') + "<<")) << terms;
  // Index 27 is the first character after the 25 blanks and the "<<".
  EXPECT_NE(terms[25 + 2], ' ');
  EXPECT_TRUE(terms.ends_with(">>")) << terms;
  EXPECT_NE(terms.find("Kivot"), std::string::npos) << "the statement names the program";

  const std::string title = GetMessage(12);
  // The size is unsigned, so size() - 2 below would wrap for a text of less than two characters.
  ASSERT_GT(title.size(), 4u);
  EXPECT_TRUE(title.starts_with("\r\nKivot Ver1.00 ")) << title;
  EXPECT_TRUE(title.ends_with("\r\n"));
  // The search starts at 2 to pass over the opening CR LF; the next one found must be the closing
  // one.
  EXPECT_EQ(title.find("\r\n", 2), title.size() - 2) << "one line between the two line ends";

  EXPECT_TRUE(GetMessage(36).starts_with("This qvffile is new type..New Kivot is in "));
  EXPECT_GT(GetMessage(36).size(),
            std::string("This qvffile is new type..New Kivot is in ").size());
}

TEST(MessageTable, FortyThreeEntriesNoneEmptyNoneTooLong) {
  for (int number = 0; number < kMessageCount; ++number) {
    const std::string text = GetMessage(static_cast<uint8_t>(number));
    // An empty text would put two NULs side by side in the block, which is how its end is marked.
    EXPECT_FALSE(text.empty()) << "message " << number;
    EXPECT_LE(text.size(), 79u) << "message " << number;
  }
  for (int number : {43, 44, 100, 255}) {
    EXPECT_EQ(GetMessage(static_cast<uint8_t>(number)), "") << "number " << number;
  }
}

// The block is the texts with their NULs and one more NUL as the end mark;
// GetMessage walks it, so every text must be found where the block has it.
TEST(MessageTable, BlockHoldsTheTextsInOrderWithEndMark) {
  std::string expected;
  for (int number = 0; number < kMessageCount; ++number) {
    expected += GetMessage(static_cast<uint8_t>(number));
    expected += '\0';
  }
  expected += '\0';
  // The result of MessageTable has to carry its length, since a string made from a bare char
  // pointer would stop at the first NUL.
  EXPECT_EQ(std::string(MessageTable()), expected);
}

}  // namespace
}  // namespace kivot
