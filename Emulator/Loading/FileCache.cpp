#include "Loading/FileCache.h"

#include <ctime>

#include <sys/stat.h>

#include "Image/PeFile.h"

namespace {
struct Entry {
  struct stat Identity;
  FileCache::Bytes Content;
  bool Racy; // written within kRacySeconds of being read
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

std::map<std::string, Entry> &Entries() {
  static std::map<std::string, Entry> Files;
  return Files;
}
} // namespace

FileCache::Bytes FileCache::Read(const std::string &Path) {
  struct stat Now;
  // ReadFile names what is wrong with a path that is not a regular file.
  if (stat(Path.c_str(), &Now) != 0 || !S_ISREG(Now.st_mode))
    return std::make_shared<const std::vector<uint8_t>>(ReadFile(Path));
  auto &Files = Entries();
  auto It = Files.find(Path);
  if (It != Files.end() && !It->second.Racy && SameIdentity(It->second.Identity, Now)) return It->second.Content;
  time_t ReadAt = time(nullptr);
  std::vector<uint8_t> Content = ReadFile(Path);
  bool Racy = Now.st_mtim.tv_sec + kRacySeconds >= ReadAt || Now.st_ctim.tv_sec + kRacySeconds >= ReadAt;
  if (It != Files.end() && *It->second.Content == Content) {
    It->second.Identity = Now;
    It->second.Racy = Racy;
    return It->second.Content;
  }
  if (It == Files.end()) {
    if (Files.size() == kMaxEntries) Files.erase(Files.begin());
    It = Files.emplace(Path, Entry{}).first;
  }
  It->second = {Now, std::make_shared<const std::vector<uint8_t>>(std::move(Content)), Racy};
  return It->second.Content;
}

bool FileCache::Exists(const std::string &Path) {
  struct stat Now;
  return stat(Path.c_str(), &Now) == 0 && S_ISREG(Now.st_mode);
}
