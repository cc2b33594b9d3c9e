// What the default board's report shows of the LAN controllers, the setup
// questions and the programmed host-bridge registers, on both builds.
#include <gtest/gtest.h>

#include "ModuleBoard.h"

namespace {
TEST(DefaultBoardReport, ShowsAddressesQuestionsAndRegisters) {
  ExpectSameTraceOnBothBuilds("", [](ModuleBoard &B) {
    Report Out = B.BootAll();
    EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "LAN 1"), "02-4C-41-4E-01-10");
    EXPECT_EQ(Out.Find("BOARD_HOOK_PROTOCOL consumer", "LAN 2"), "02-4C-41-4E-02-21");
    EXPECT_EQ(Out.Find("Setup questions", "handed over at trigger 1"), "Setup 1854, Setup 1855, Setup 1824");
    EXPECT_EQ(Out.Find("Setup questions", "handed over at trigger 2"), "none");
    EXPECT_EQ(Out.Find("Host-bridge registers", "0x16F1C000"), "0x7FFFFFFF -> 0x8FFFFFFF");
    EXPECT_EQ(Out.Find("Host-bridge registers", "0x16F1C400"), "0xF0000001 -> 0x80000001");
  });
}
} // namespace

namespace {
// The JSON report holds the same facts typed: a section met twice is one
// object, list entries gather in an array, a repeated key is numbered, and
// text is escaped; the text report keeps the order and form it always had.
TEST(Report, JsonIsTypedAndVersionedWhileTheTextStaysAsItWas) {
  Report Out;
  Out.AddEntry("Script", "steps", "ready-to-boot");
  Out.AddNumber("End of boot", "trace entries", 486);
  Out.AddNumber("Fault", "error trap", 0x10314, true);
  Out.AddFlag("BoardDxe", "installed", true);
  Out.AddList("Setup questions", "handed over", {});
  Out.AddNumbers("BoardDxe", "NULL slots", {3, 6});
  Out.AddValue("Stack use", "BoardDxe.efi Entry", "568 bytes", JsonRecord({{"bytes", JsonNumber(568)}}));
  Out.Add("BoardDxe", "entry point", "EFI_SUCCESS");
  Out.Add("BoardDxe", "entry point", "line \"1\"\n");
  Out.AddEntry("Script", "steps", "ready-to-boot");
  EXPECT_EQ(Out.Json(), "{\n"
                        "  \"schema-version\": 1,\n"
                        "  \"sections\": {\n"
                        "    \"Script\": {\n"
                        "      \"steps\": [\"ready-to-boot\", \"ready-to-boot\"]\n"
                        "    },\n"
                        "    \"End of boot\": {\n"
                        "      \"trace entries\": 486\n"
                        "    },\n"
                        "    \"Fault\": {\n"
                        "      \"error trap\": 66324\n"
                        "    },\n"
                        "    \"BoardDxe\": {\n"
                        "      \"installed\": true,\n"
                        "      \"NULL slots\": [3, 6],\n"
                        "      \"entry point\": \"EFI_SUCCESS\",\n"
                        "      \"entry point #2\": \"line \\\"1\\\"\\u000a\"\n"
                        "    },\n"
                        "    \"Setup questions\": {\n"
                        "      \"handed over\": []\n"
                        "    },\n"
                        "    \"Stack use\": {\n"
                        "      \"BoardDxe.efi Entry\": {\"bytes\": 568}\n"
                        "    }\n"
                        "  }\n"
                        "}\n");
  EXPECT_EQ(Out.Text(),
            "Script\n  ready-to-boot\n\nEnd of boot\n  trace entries: 486\n\nFault\n  error trap: 0x10314\n\n"
            "BoardDxe\n  installed: yes\n\nSetup questions\n  handed over: none\n\nBoardDxe\n  NULL slots: 3, 6\n\n"
            "Stack use\n  BoardDxe.efi Entry: 568 bytes\n\nBoardDxe\n  entry point: EFI_SUCCESS\n"
            "  entry point: line \"1\"\n\n\nScript\n  ready-to-boot\n");
}
} // namespace
