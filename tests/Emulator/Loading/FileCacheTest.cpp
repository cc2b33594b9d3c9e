// Boots keep the image, volume and map files they read; a file changed on
// disk must be read again however it was changed, and a boot of a replaced
// image must run the new one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "Engine/ProcessContext.h"
#include "ImageBytes.h"
#include "Loading/FileCache.h"
#include "ModuleBoard.h"

namespace {
// Sets the file's access and modification times: an old file is read again
// only when its stat identity changes.
void Age(const std::string &Path, const timespec &Mtime) {
  const timespec Times[2] = {Mtime, Mtime};
  ASSERT_EQ(utimensat(AT_FDCWD, Path.c_str(), Times, 0), 0);
}

TEST(FileCache, AFileChangedOnDiskIsReadAgain) {
  const std::string Path = testing::TempDir() + "file-cache-bytes";
  WriteBytes(Path, {1, 2, 3, 4});
  timespec Old{time(nullptr) - 60, 0};
  Age(Path, Old);
  FileCache::Bytes First = FileCache::Read(Path);
  EXPECT_EQ(*First, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(FileCache::Read(Path), First); // kept, not read again

  // The same size and modification time: the change time still differs.
  WriteBytes(Path, {5, 6, 7, 8});
  Age(Path, Old);
  EXPECT_EQ(*FileCache::Read(Path), (std::vector<uint8_t>{5, 6, 7, 8}));

  // Written twice within one timestamp tick, the same size each time: a
  // young file is compared on every read.
  WriteBytes(Path, {9, 9, 9, 9});
  EXPECT_EQ(*FileCache::Read(Path), (std::vector<uint8_t>{9, 9, 9, 9}));
  WriteBytes(Path, {8, 8, 8, 8});
  EXPECT_EQ(*FileCache::Read(Path), (std::vector<uint8_t>{8, 8, 8, 8}));

  // Errors are ReadFile's.
  std::remove(Path.c_str());
  EXPECT_THROW(FileCache::Read(Path), ImageError);
}

// More files than the cache keeps: the one read longest ago goes, however
// its path sorts; the process context's reset drops them all.
TEST(FileCache, KeepsTheFilesUsedLast) {
  ProcessContext::Current().Reset();
  auto PathOf = [](int Index) { return testing::TempDir() + "file-cache-lru-" + std::to_string(100 + Index); };
  std::vector<FileCache::Bytes> Read;
  const timespec Old{time(nullptr) - 60, 0};
  for (int Index = 0; Index <= 32; Index++) {
    WriteBytes(PathOf(Index), {uint8_t(Index)});
    Age(PathOf(Index), Old);
  }
  for (int Index = 0; Index < 32; Index++)
    Read.push_back(FileCache::Read(PathOf(Index)));
  EXPECT_EQ(FileCache::Read(PathOf(0)), Read[0]); // the first path, used again
  FileCache::Read(PathOf(32));                    // one too many
  EXPECT_EQ(FileCache::Read(PathOf(0)), Read[0]);
  EXPECT_NE(FileCache::Read(PathOf(1)), Read[1]); // the least recently used went
  EXPECT_EQ(FileCache::Read(PathOf(3)), Read[3]);

  ProcessContext::Current().Reset();
  EXPECT_NE(FileCache::Read(PathOf(3)), Read[3]);
  EXPECT_EQ(*FileCache::Read(PathOf(3)), std::vector<uint8_t>{3});
  for (int Index = 0; Index <= 32; Index++)
    std::remove(PathOf(Index).c_str());
}

TEST(FileCache, ABootRunsTheImageNowAtItsPath) {
  const std::string Dxe = testing::TempDir() + "file-cache-BoardDxe.efi";
  const ImageFiles Images{Dxe, TestImageFiles().Pei, ""};
  auto BootText = [&](const char *Image) {
    WriteBytes(Dxe, BuiltImage(Image));
    Board Target;
    return BootOnImages(Target, DefaultBoardFile(), Images).Text();
  };
  std::string Plain = BootText("BoardDxe.efi");
  std::string Printing = BootText("BoardDxeDebugPrint.efi");
  EXPECT_NE(Printing, Plain);
  EXPECT_NE(Printing.find("Serial console"), std::string::npos) << Printing;
  EXPECT_EQ(BootText("BoardDxe.efi"), Plain);
}
} // namespace
