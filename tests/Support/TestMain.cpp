// The test programs' main: the process context every test's boots share,
// finished once the tests have run (the image coverage is saved then).
// Scratch files go to the build tree's own folder unless TEST_TMPDIR names
// one, so that two build trees (another checkout, the mutation tool's
// parallel runs) never write the same file.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include <gtest/gtest.h>

#include "Engine/ProcessContext.h"

int main(int argc, char **argv) {
  if (std::getenv("TEST_TMPDIR") == nullptr) {
    std::filesystem::create_directories(BOARD_TEST_TMPDIR);
    setenv("TEST_TMPDIR", BOARD_TEST_TMPDIR, 0);
  }
  ProcessContext Context;
  ::testing::InitGoogleTest(&argc, argv);
  int Result = RUN_ALL_TESTS();
  try {
    Context.Finish();
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "%s\n", Error.what());
    return 1;
  }
  return Result;
}
