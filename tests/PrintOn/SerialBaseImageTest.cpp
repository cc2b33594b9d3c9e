// The serial channel's base on the debug image itself: any base above the
// 16-bit I/O space is memory, from 0x10000 on. The host build cannot reach
// that address, and no device can sit there, so the image is called directly
// and only its port accesses are looked at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"

namespace {
TEST(SerialBase, TheFirstBaseAboveTheIoSpaceTouchesNoPort) {
  ModuleBoard B(Build::Images);
  B.StartDxe();
  EmulatedPlatform &Image = dynamic_cast<EmulatedPlatform &>(B.DxePlatform());
  for (const uint64_t Base : {uint64_t(0xFFFF), uint64_t(0x10000)}) {
    SCOPED_TRACE(Base);
    const size_t Mark = B.Target.Log.Mark();
    Image.Call(Image.Symbol("SerialPutCharAt"), {Base, 'Z'});
    size_t Ports = 0;
    for (const std::string &Entry : B.Target.Log.Since(Mark))
      Ports += Entry.rfind("io.", 0) == 0;
    EXPECT_EQ(Ports, Base <= 0xFFFF ? 2u : 0u);
  }
}
} // namespace
