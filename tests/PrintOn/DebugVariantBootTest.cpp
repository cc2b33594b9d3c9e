// The debug variant of BoardDxe.efi booted on the board: the host build and
// the image leave the same trace, and the report shows the serial console.
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(DebugVariant, DefaultBoardShowsTheSerialConsoleOnBothBuilds) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    Report Out = B.BootAll();
    EXPECT_EQ(Out.Find("BoardDxe", "entry point"), "EFI_SUCCESS");
    // Both serial channels reach the UART at 0x3F8, so each message shows twice.
    const char *const kLines[] = {"OrvS3LibPrivateData allocation", "OrvS3LibPrivateData allocation",
                                  "OrvS3SaveCloseTableCallBack", "OrvS3SaveCloseTableCallBack"};
    for (size_t Line = 0; Line < std::size(kLines); Line++)
      EXPECT_EQ(Out.Find("Serial console", "line " + std::to_string(Line + 1)), kLines[Line]);
    EXPECT_EQ(Out.Find("Serial console", "line 5"), "");
    EXPECT_EQ(Out.Find("S3 save", "SMM messages received"), "1");
  });
}

// Failures that print, a debugger that takes the messages through a small
// buffered mailbox, and mailbox buffers too short to be one: the messages
// take the same path on both builds.
TEST(DebugVariant, VariantsPrintTheSameOnBothBuilds) {
  for (const char *Yaml :
       {"s3-save: {smm-communication: true, comm-buffer: true, table: {signature: XXXX, size: 0x80, "
        "boundary-offset: 0x40, end-offset: 0x60}}\n",
        "s3-save: {smm-communication: false, comm-buffer: true, table: {size: 0x80}}\n", "dxe-failures: {pool: [1]}\n",
        "processor: {dr3: 1}\n"
        "hob-list: [{kind: heap-buffer, id: 0xA014, size: 577, mailbox: {capacity: 16, enabled: 1, "
        "buffered: 1}}, {kind: end}]\n",
        // Heap buffers 0xA014 too short for the mailbox fields are not read as one.
        "processor: {dr3: 1}\nhob-list: [{kind: heap-buffer, id: 0xA014, size: 0}]\n",
        "processor: {dr3: 1}\nhob-list: [{kind: heap-buffer, id: 0xA014, size: 2}]\n"}) {
    SCOPED_TRACE(Yaml);
    ExpectSameTraceOnBothBuilds(DefaultBoardWith(Yaml), [](ModuleBoard &B) {
      Report Out = B.BootAll();
      EXPECT_NE(Out.Find("Serial console", "line 1"), "");
    });
  }
}
} // namespace
