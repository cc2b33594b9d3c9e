// A board with the default board's PCD entries and register values but none
// of its PCI devices, the test's own board text on top, and BoardDxe loaded:
// the fixture of the LAN and setup-question tests.
#pragma once
#include <array>
#include <cstdio>
#include <string>

#include "Board.h"
#include "BoardDxe/BoardDxe.h"
#include "BoardFile.h"
#include "HostPlatform.h"
#include "LanController.h"

struct LanBoard {
  explicit LanBoard(const std::string &Yaml = "") {
    BoardFile Defaults = DefaultBoardFile();
    Defaults.Root.remove("pci");
    Defaults.Root.remove("lan-controllers");
    ApplyBoardFile(Defaults, Target);
    if (!Yaml.empty()) ApplyBoardFile(ParseBoardFile(Yaml, "<test board>"), Target);
    Target.StartDxe(Host);
    Host.Call(HostPlatform::DxeEntry(), {Target.Dxe().ImageHandle(), Target.Dxe().SystemTable()});
  }

  LanFunction &Function(PciAddress At) { return dynamic_cast<LanFunction &>(*Target.Pci.Find(At)); }

  // The two lists of one GetLanMacAddresses call as "count: mac" text.
  struct Lists {
    uint64_t Status;
    std::string List1, List2;
    std::array<uint8_t, 3> Head; // bytes 0 to 2 of the caller's buffer
  };
  Lists GetLanMacAddresses() {
    uint8_t Buffer[16], List2[16];
    std::fill(std::begin(Buffer), std::end(Buffer), 0xA5);
    std::fill(std::begin(List2), std::end(List2), 0xA5);
    uint64_t Status = ::GetLanMacAddresses(Buffer, reinterpret_cast<LAN_MAC_LIST *>(List2));
    return {Status, Text(Buffer + LAN_MAC_LIST1_OFFSET), Text(List2), {Buffer[0], Buffer[1], Buffer[2]}};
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

  Board Target;
  HostPlatform Host{Target};
};
