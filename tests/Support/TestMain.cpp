// The test programs' main: the process context every test's boots share,
// finished once the tests have run (the image coverage is saved then).
#include <cstdio>
#include <exception>

#include <gtest/gtest.h>

#include "Engine/ProcessContext.h"

int main(int argc, char **argv) {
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
