// The regression corpora of the fuzz surfaces that the driver reads with
// debug printing off, replayed on the host build and on the images.
#include "FuzzCorpus.h"

namespace {
class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, RunsTheSameOnBothBuilds) { ReplayFuzzCorpusOnBothBuilds(*FindFuzzSurface(GetParam())); }

std::vector<std::string> Surfaces() {
  std::vector<std::string> Names;
  for (const auto &Surface : FuzzSurfaces())
    if (!Surface.DebugPrint) Names.push_back(Surface.Name);
  return Names;
}
INSTANTIATE_TEST_SUITE_P(, FuzzCorpus, ::testing::ValuesIn(Surfaces()), [](const auto &Info) {
  std::string Name = Info.param;
  std::replace(Name.begin(), Name.end(), '-', '_');
  return Name;
});
} // namespace
