// In-process tests of the file layer: a scratch folder that is the current
// directory for the test, the fault host in force, the file layer started and
// its exit clean-up run at the end; and a way to call code that may end the
// program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/messages.h"
#include "dos/host.h"
#include "files/dos_file.h"
#include "files/exit_chain.h"
#include "files/old_file_image.h"
#include "support/fault_host.h"
#include "support/process.h"
#include "support/scratch_folder_test.h"

namespace kivot::testing {

// Runs `call`; the exit code when it ended the program, nothing when it
// returned.
template <typename Call>
std::optional<int> EndCodeOf(Call&& call) {
  try {
    call();
  } catch (const ProgramEnd& end) {
    return end.code;
  }
  return std::nullopt;
}

// The FinalMessage that FatalError composes for a number and a subject.
inline std::string FinalMessageFor(uint8_t number, std::string_view subject) {
  std::string text = "\r\n";
  if (!subject.empty()) text += std::string(subject) + "    ";
  return text + GetMessage(number) + "(" + std::to_string(number) + ")";
}

class FileLayerTest : public ScratchFolderTest {
 protected:
  void SetUp() override {
    ScratchFolderTest::SetUp();
    InitFileLayer();
    InitOldFileImage(image_);
  }

  std::filesystem::path Here(const std::string& name) const { return dir_ / name; }

  OldFileImage image_;
};

}  // namespace kivot::testing
