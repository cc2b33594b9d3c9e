// Image, volume and map files as boots read them, kept in the process
// context: a boot reads and takes apart a file only when it is new or
// changed on disk.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace FileCache {
using Bytes = std::shared_ptr<const std::vector<uint8_t>>;
// The bytes of the regular file at Path (ImageError as ReadFile gives it).
// The same pointer as the last time while the file is unchanged: the same
// device, inode, size and change times, and not written so recently that a
// second write within one timestamp tick could hide (such a file is read
// again and compared).
Bytes Read(const std::string &Path);
// Whether Path names an existing regular file.
bool Exists(const std::string &Path);
} // namespace FileCache

// What Parse makes of a file's bytes, made again only when the bytes change.
// The last few files used are kept; the least recently used goes first.
template <class Parsed> class ParsedFiles {
public:
  // Now: the file's bytes as FileCache::Read gave them.
  template <class Parse> const Parsed &Get(const std::string &Path, const FileCache::Bytes &Now, Parse &&Make) {
    auto It = Entries.find(Path);
    if (It != Entries.end() && It->second.Bytes == Now) {
      It->second.LastUse = ++Clock;
      return It->second.Value;
    }
    Parsed Value = Make(*Now);
    if (It == Entries.end()) {
      if (Entries.size() == kMaxEntries)
        Entries.erase(std::min_element(Entries.begin(), Entries.end(), [](const auto &A, const auto &B) {
          return A.second.LastUse < B.second.LastUse;
        }));
      It = Entries.emplace(Path, Entry{}).first;
    }
    It->second = {Now, std::move(Value), ++Clock};
    return It->second.Value;
  }

private:
  struct Entry {
    FileCache::Bytes Bytes;
    Parsed Value;
    uint64_t LastUse = 0;
  };
  static constexpr size_t kMaxEntries = 16;
  std::map<std::string, Entry> Entries;
  uint64_t Clock = 0;
};
