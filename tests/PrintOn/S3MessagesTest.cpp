// The S3 save library's messages, as they reach the serial console of a board
// whose traps return (a simulator): every text exactly, in order, on both
// builds; and their level, as a debugger mailbox's filter sees it.
#include <gtest/gtest.h>

#include "BoardDxe/BoardDxe.h"
#include "ModuleBoard.h"

namespace {
// What the UART at 0x3F8 receives for messages that end in LF: the
// configured-serial channel sends each as text CR CR LF, then the FIFO
// channel as text CR LF.
std::string OnThePort(const std::vector<std::string> &Messages) {
  std::string Text;
  for (const auto &Message : Messages)
    Text += Message + "\r\r\n" + Message + "\r\n";
  return Text;
}

TEST(S3SaveLibMessages, ArePrintedExactlyAsGiven) {
  const char *const kAllocation = "OrvS3LibPrivateData allocation";
  const char *const kClose = "OrvS3SaveCloseTableCallBack";
  const struct {
    const char *Name, *Yaml;
    bool CreateTable;
    std::vector<std::string> Messages;
  } kCases[] = {
      {"all there", "", true, {kAllocation, kClose}},
      {"no table", "", false, {kAllocation, kClose, "mOrvS3LibPrivateData is NULL"}},
      {"existing record", "s3-save: {record-before-load: true}", false, {}},
      {"record allocation fails",
       "dxe-failures: {pool: [1]}",
       false,
       {kAllocation, "OrvS3LibPrivateData allocate fail"}},
      {"no lock event",
       "dxe-failures: {services: [{service: CreateEvent, status: EFI_OUT_OF_RESOURCES}]}",
       false,
       {kAllocation, "OrvS3SaveLib create BootScriptLock Event fail"}},
      {"close-table event error",
       "dxe-failures: {services: [{service: CreateEventEx, status: EFI_OUT_OF_RESOURCES}]}",
       false,
       {kAllocation, "OrvS3SaveLib create CloseTable Event fail"}},
      {"close-table event warning",
       "dxe-failures: {services: [{service: CreateEventEx, status: 4}]}",
       true,
       {kAllocation, kClose}},
      {"bad signature",
       "s3-save: {table: {signature: OS3X}}",
       true,
       {kAllocation, kClose, "OrvS3Lib table Signature check fail"}},
      {"bad boundary",
       "s3-save: {table: {boundary-marker: 0x01558845}}",
       true,
       {kAllocation, kClose, "OrvS3Lib table boundary check fail"}},
      {"no message buffer", "s3-save: {comm-buffer: false}", true, {kAllocation, kClose}},
      {"no SMM communication",
       "s3-save: {smm-communication: false}",
       true,
       {kAllocation, kClose, "OrvS3SaveLib locate SmmCommunicationProtocol fail "}},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    ExpectSameTraceOnBothBuilds(std::string("hob-list: []\n") + C.Yaml + "\n", [&](ModuleBoard &B) {
      DxeCore &Dxe = B.StartDxe();
      EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
      if (C.CreateTable) B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
      Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
      EXPECT_EQ(B.Target.Uart.Received(), OnThePort(C.Messages));
    });
  }
}

// The messages' level is bit 50 alone: a debugger mailbox whose filter holds
// just that bit takes them, one whose filter holds every other bit does not.
// Each buffered message first shows its two leading bytes on port 0xFFED.
TEST(S3SaveLibMessages, ReachAMailboxWhoseFilterHoldsTheirLevelBit) {
  const struct {
    const char *FilterMask;
    std::vector<uint16_t> Words;
  } kCases[] = {
      {"0x0004000000000000", {uint16_t('O' | 'r' << 8)}},
      {"0xFFFBFFFFFFFFFFFF", {}},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.FilterMask);
    ExpectSameTraceOnBothBuilds(
        std::string("processor: {dr3: 1}\nhob-list: [{kind: heap-buffer, id: 0xA014, size: 577, "
                    "mailbox: {buffered: 1, filter-mask: ") +
            C.FilterMask + "}}, {kind: end}]\n",
        [&](ModuleBoard &B) {
          EXPECT_EQ(B.RunDxeEntry(), EFI_SUCCESS);
          EXPECT_EQ(B.Target.Mailbox.ProgressWords(), C.Words);
        });
  }
}

// The check traps, reads again and finds the marker mended: no message, and
// the table is sent.
TEST(S3SaveLibMessages, NoBoundaryMessageWhenTheSecondReadMatches) {
  ExpectSameTraceOnBothBuilds("hob-list: []\ns3-save: {table: {boundary-marker: 0x01558845}}\n", [](ModuleBoard &B) {
    DxeCore &Dxe = B.StartDxe();
    B.RunDxeEntry();
    uint64_t Table = B.Target.S3.CreateTable(Dxe, B.Target.DxePcd, B.DxePlatform(), B.Target.S3.Table);
    B.Target.PostCodes.OnTrap = [&](uint32_t) { B.DxePlatform().Mem().Store<uint32_t>(Table + 0x40, 0x01558844); };
    Dxe.SignalGroupFromOutside(EFI_EVENT_READY_TO_BOOT_GUID, "test");
    EXPECT_EQ(B.Target.PostCodes.Traps(), std::vector<uint32_t>{0x90677});
    EXPECT_EQ(B.Target.Uart.Received(), OnThePort({"OrvS3LibPrivateData allocation", "OrvS3SaveCloseTableCallBack"}));
    EXPECT_EQ(B.Target.S3.Messages().size(), 1u);
  });
}
} // namespace
