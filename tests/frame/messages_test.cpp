/*
 * Checks that message 42 keeps its leading space and 43 is empty.
 */
#include <gtest/gtest.h>

#include "frame/messages.h"

namespace kivot {
namespace {

TEST(MessageTable, Lookup) {
  EXPECT_EQ(GetMessage(42), " Bad Old File CRC");
  EXPECT_EQ(GetMessage(43), "");
}

}  // namespace
}  // namespace kivot
