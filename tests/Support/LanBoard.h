// A board with the default board's PCD entries and register values but none
// of its PCI devices, the test's own board text on top, and BoardDxe loaded:
// the fixture of the LAN and setup-question tests. The host build by default;
// scenarios that reach the driver only through its protocols run on either.
#pragma once
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <string>

#include "Board.h"
#include "BoardDxe/BoardDxe.h"
#include "BoardFiles/BoardFile.h"
#include "BoardFiles/BoardHookConsumer.h"
#include "ModuleBoard.h"
#include "Pci/LanController.h"

struct LanBoard : ModuleBoard {
  explicit LanBoard(const std::string &Yaml = "", Build Which = Build::Host) : ModuleBoard(Which, Base(), Yaml) {
    RunDxeEntry();
  }
  // Runs Scenario on a fresh board of each build and checks that both left
  // the same trace.
  static void OnBothBuilds(const std::string &Yaml, const std::function<void(LanBoard &)> &Scenario) {
    ExpectSameTraceOnBothBuilds([&](Build Which) {
      LanBoard B(Yaml, Which);
      Scenario(B);
      return B.TraceEntries();
    });
  }

  LanFunction &Function(PciAddress At) { return dynamic_cast<LanFunction &>(*Target.Pci.Find(At)); }

  // The two lists of one GetLanMacAddresses call as "count: mac" text.
  struct Lists {
    uint64_t Status;
    std::string List1, List2;
    std::array<uint8_t, 3> Head; // bytes 0 to 2 of the caller's buffer
  };
  // Calls GetLanMacAddresses through the installed BOARD_HOOK_PROTOCOL, as a
  // consumer driver does.
  Lists GetLanMacAddresses() {
    std::optional<uint64_t> Slot = BoardHookSlot(Target, DxePlatform(), 4);
    EXPECT_TRUE(Slot && *Slot) << "no GetLanMacAddresses in BOARD_HOOK_PROTOCOL";
    if (!Slot || !*Slot) return {};
    LanMacAnswer Got = CallGetLanMacAddresses(Target, DxePlatform(), *Slot);
    const std::array<uint8_t, 16> &Buffer = Got.Buffer;
    return {Got.Status,
            Text(Buffer.data() + LAN_MAC_LIST1_OFFSET),
            Text(Got.List2.data()),
            {Buffer[0], Buffer[1], Buffer[2]}};
  }
  static std::string Mac(const uint8_t *Bytes) {
    char Out[18];
    std::snprintf(Out, sizeof Out, "%02X-%02X-%02X-%02X-%02X-%02X", Bytes[0], Bytes[1], Bytes[2], Bytes[3], Bytes[4],
                  Bytes[5]);
    return Out;
  }
  static std::string Text(const uint8_t *List) {
    return List[0] == 0 ? "0" : std::to_string(List[0]) + ": " + Mac(List + 1);
  }

private:
  static BoardFile Base() {
    BoardFile Defaults = DefaultBoardFile();
    Defaults.Root.remove("pci");
    Defaults.Root.remove("lan-controllers");
    return Defaults;
  }
};
