// Bytes of the build's images for tests that read fields of them or make
// broken copies: typed reads and writes at a file offset, the offsets of the
// PE headers, and scratch files.
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Image/PeFile.h"

// An image of this build, by file name.
inline std::vector<uint8_t> BuiltImage(const std::string &Name) { return ReadFile(BOARD_IMAGE_DIR "/" + Name); }

template <class T> T Get(const std::vector<uint8_t> &Bytes, size_t Offset) {
  T Value;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof Value);
  return Value;
}
template <class T> void Put(std::vector<uint8_t> &Bytes, size_t Offset, T Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

// Offsets in a PE file, from its DOS header: the file header, the optional
// header and the section table.
struct PeFields {
  explicit PeFields(const std::vector<uint8_t> &File)
      : Coff(Get<uint32_t>(File, 0x3C) + 4), Opt(Coff + 20), Sections(Opt + Get<uint16_t>(File, Coff + 16)) {}
  size_t Coff, Opt, Sections;
};

inline void WriteBytes(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char *>(Bytes.data()), Bytes.size());
}

// A copy of an image of this build with Break applied, in the test's scratch
// folder as TAG-NAME; returns its path.
inline std::string BrokenCopy(const std::string &Name, const std::string &Tag,
                              const std::function<void(std::vector<uint8_t> &)> &Break) {
  std::vector<uint8_t> Bytes = BuiltImage(Name);
  Break(Bytes);
  std::string Path = testing::TempDir() + Tag + "-" + Name;
  WriteBytes(Path, Bytes);
  return Path;
}
