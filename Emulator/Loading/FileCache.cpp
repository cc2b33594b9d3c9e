#include "Loading/FileCache.h"

#include <algorithm>
#include <ctime>

#include <sys/stat.h>

#include "Engine/ProcessContext.h"
#include "Image/PeFile.h"

namespace {
struct Entry {
  struct stat Identity;
  FileCache::Bytes Content;
  bool Racy; // written within kRacySeconds of being read
  uint64_t LastUse;
};
// File systems stamp times from a clock that moves in ticks of a few
// milliseconds; a file younger than this may change without a new stamp.
constexpr time_t kRacySeconds = 2;
constexpr size_t kMaxEntries = 32;

bool SameIdentity(const struct stat &A, const struct stat &B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino && A.st_size == B.st_size &&
         A.st_mtim.tv_sec == B.st_mtim.tv_sec && A.st_mtim.tv_nsec == B.st_mtim.tv_nsec &&
         A.st_ctim.tv_sec == B.st_ctim.tv_sec && A.st_ctim.tv_nsec == B.st_ctim.tv_nsec;
}

struct ReadFiles final : ProcessContext::Part {
  std::map<std::string, Entry> Files;
  uint64_t Clock = 0; // counts reads, for LastUse
};
} // namespace

FileCache::Bytes FileCache::Read(const std::string &Path) {
  struct stat Now;
  // ReadFile names what is wrong with a path that is not a regular file.
  if (stat(Path.c_str(), &Now) != 0 || !S_ISREG(Now.st_mode))
    return std::make_shared<const std::vector<uint8_t>>(ReadFile(Path));
  ReadFiles &Kept = ProcessContext::Current().Get<ReadFiles>(ProcessPart::Files);
  auto &Files = Kept.Files;
  auto It = Files.find(Path);
  const uint64_t Use = ++Kept.Clock;
  if (It != Files.end() && !It->second.Racy && SameIdentity(It->second.Identity, Now)) {
    It->second.LastUse = Use;
    return It->second.Content;
  }
  time_t ReadAt = time(nullptr);
  std::vector<uint8_t> Content = ReadFile(Path);
  bool Racy = Now.st_mtim.tv_sec + kRacySeconds >= ReadAt || Now.st_ctim.tv_sec + kRacySeconds >= ReadAt;
  if (It != Files.end() && *It->second.Content == Content) {
    It->second.Identity = Now;
    It->second.Racy = Racy;
    It->second.LastUse = Use;
    return It->second.Content;
  }
  if (It == Files.end()) {
    if (Files.size() == kMaxEntries)
      Files.erase(std::min_element(Files.begin(), Files.end(),
                                   [](const auto &A, const auto &B) { return A.second.LastUse < B.second.LastUse; }));
    It = Files.emplace(Path, Entry{}).first;
  }
  It->second = {Now, std::make_shared<const std::vector<uint8_t>>(std::move(Content)), Racy, Use};
  return It->second.Content;
}

bool FileCache::Exists(const std::string &Path) {
  struct stat Now;
  return stat(Path.c_str(), &Now) == 0 && S_ISREG(Now.st_mode);
}
