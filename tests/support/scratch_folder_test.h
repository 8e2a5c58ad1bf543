// The base of in-process tests that run in a scratch folder: it is the
// current directory for the test, the fault host is in force, and whatever
// the test leaves in the exit chain runs at its end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "files/exit_chain.h"
#include "support/fault_host.h"
#include "support/process.h"

namespace kivot::testing {

class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    FinalMessage.clear();
  }
  void TearDown() override {
    RunExitChain();
    std::filesystem::current_path(saved_);
  }

  ScratchDir dir_;
  ScopedFaultHost host_;

 private:
  std::filesystem::path saved_;
};

}  // namespace kivot::testing
