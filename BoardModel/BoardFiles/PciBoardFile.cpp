/*
 * Turns the `pci` and `lan-controllers` sections of a board file into functions in the board's PCI
 * model. Each entry has its key list and required keys checked first, then its values are parsed
 * into an address, a MAC and settings, and only then is the device added. A BoardError raised
 * while adding is reported against the entry's node through R.Fail. The code after a failed check
 * uses the checked value directly, so it relies on R.Fail not returning. Raw byte overrides come
 * last because they need the functions to exist.
 */
#include "BoardFiles/PciBoardFile.h"

#include <regex>

#include "Base/BoardError.h"
#include "Board.h"
#include "BoardFiles/BoardFileReader.h"
#include "Pci/LanController.h"

namespace {
// "bb:dd.f", hexadecimal bus and device.
PciAddress Location(const BoardFileReader &R, const YAML::Node &Node, const std::string &What) {
  // The pattern limits the function to 0-7, so that part needs no later check, but two hex digits
  // for the device allow values up to 0xFF. "02:1f.3" gives bus 2, device 31, function 3.
  static const std::regex kPattern("([0-9A-Fa-f]{1,2}):([0-9A-Fa-f]{1,2})\\.([0-7])");
  std::smatch Match;
  const std::string Text = R.Text(Node, What);
  if (!std::regex_match(Text, Match, kPattern))
    R.Fail(Node, "expected bus:device.function (hexadecimal, e.g. 02:00.0) for " + What + ", found '" + Text + "'");
  // A PCI device number has five bits. "02:20.0" matches the pattern but is refused here, since
  // 0x20 is above 0x1F.
  const unsigned Device = unsigned(std::stoul(Match[2].str(), nullptr, 16));
  if (Device > 0x1F) R.Fail(Node, "PCI device number must be at most 0x1F, found '" + Text + "'");
  return {uint8_t(std::stoul(Match[1].str(), nullptr, 16)), uint8_t(Device), uint8_t(std::stoul(Match[3].str()))};
}

// Six hexadecimal byte pairs separated by '-' or ':'.
MacAddress Mac(const BoardFileReader &R, const YAML::Node &Node) {
  // The whole text must match: six pairs and five separators, 17 characters. The parsing below
  // depends on that fixed layout. Each separator is matched on its own, so '-' and ':' may be
  // mixed.
  static const std::regex kPattern("([0-9A-Fa-f]{2})([-:][0-9A-Fa-f]{2}){5}");
  const std::string Text = R.Text(Node, "mac");
  if (!std::regex_match(Text, kPattern))
    R.Fail(Node, "expected a MAC address such as 00-11-22-33-44-55, found '" + Text + "'");
  MacAddress Result{};
  // A pair and its separator take three characters, so pair Index starts at 3 * Index: the last
  // one, Index 5, is at characters 15 and 16.
  for (unsigned Index = 0; Index < 6; Index++)
    Result[Index] = uint8_t(std::stoul(Text.substr(3 * Index, 2), nullptr, 16));
  return Result;
}

// VPD addresses have 15 bits.
constexpr size_t kVpdBytes = 0x8000;

// A map of configuration offset to byte value, written over the function.
void ApplyConfigBytes(const BoardFileReader &R, const YAML::Node &Config, PciFunction &Function) {
  if (!Config.IsMap()) R.Fail(Config, "expected a map of configuration offset to byte value");
  // Each item writes exactly one byte, so a 16-bit or 32-bit field needs one item per byte.
  // Offsets reach 0xFFF, the end of the 4 KiB extended configuration space.
  for (const auto &Item : Config)
    Function.SetBytes(uint16_t(R.Number(Item.first, "configuration offset", 0xFFF)),
                      uint8_t(R.Number(Item.second, "configuration byte", 0xFF)), 1);
}

// Overwrites only the settings whose keys are present; the others keep the values Vpd came in
// with. The caller must do this before it adds the controller, which is built from these settings.
void ApplyVpdSettings(const BoardFileReader &R, const YAML::Node &Node, VpdSettings &Vpd) {
  R.Keys(Node, "vpd", {"offset", "ports", "ready-after-polls", "never-ready"});
  // The VPD capability is 8 bytes long, so 0xF8 is the last offset at which it still ends within
  // the first 256 bytes of configuration space (0xF8 + 8 = 0x100).
  if (Node["offset"]) Vpd.Offset = uint8_t(R.Number(Node["offset"], "VPD capability offset", 0xF8));
  if (Node["ports"]) Vpd.Ports = unsigned(R.Number(Node["ports"], "VPD port count", 4));
  if (Node["ready-after-polls"])
    Vpd.ReadyAfterPolls = unsigned(R.Number(Node["ready-after-polls"], "ready-after-polls", 1000000));
  if (Node["never-ready"]) Vpd.NeverReady = R.Flag(Node["never-ready"], "never-ready");
}
} // namespace

void ApplyPciSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target) {
  R.Keys(Node, "pci", {"bridges"});
  const YAML::Node Bridges = Node["bridges"];
  // A `pci` section without bridges is valid and adds nothing.
  if (!Bridges) return;
  if (!Bridges.IsSequence()) R.Fail(Bridges, "expected a list of {at, secondary, subordinate} for bridges");
  for (const auto &Entry : Bridges) {
    R.Keys(Entry, "bridge", {"at", "secondary", "subordinate", "id"});
    // The identifier is left out of this loop because it is optional: a bridge without `id` gets
    // the fixed default passed below.
    for (const char *Required : {"at", "secondary", "subordinate"}) {
      if (!Entry[Required]) R.Fail(Entry, std::string("a bridge needs ") + Required);
    }
    try {
      // The bus numbers are only held to 8 bits here. Whatever AddPciBridge rejects with a
      // BoardError is reported at this entry, so the user sees which bridge was meant.
      AddPciBridge(Target.Pci, Location(R, Entry["at"], "at"),
                   uint8_t(R.Number(Entry["secondary"], "secondary bus", 0xFF)),
                   uint8_t(R.Number(Entry["subordinate"], "subordinate bus", 0xFF)),
                   Entry["id"] ? uint32_t(R.Number(Entry["id"], "bridge identifier", 0xFFFFFFFF)) : 0x14518086u);
    } catch (const BoardError &Error) {
      R.Fail(Entry, Error.what());
    }
  }
}

void ApplyLanControllersSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target) {
  if (!Node.IsSequence()) R.Fail(Node, "expected a list of {family, at, mac} for lan-controllers");
  for (const auto &Entry : Node) {
    R.Keys(Entry, "LAN controller",
           {"family", "at", "mac", "id", "functions", "bar", "bar64", "vpd", "config", "per-function"});
    for (const char *Required : {"family", "at", "mac"}) {
      if (!Entry[Required]) R.Fail(Entry, std::string("a LAN controller needs ") + Required);
    }
    // Starts from the defaults of LanControllerSpec. The three required keys always replace their
    // fields, the optional ones only when present.
    LanControllerSpec Desc;
    const std::string FamilyName = R.Text(Entry["family"], "family");
    std::optional<LanFamily> Family = LanFamilyFromName(FamilyName);
    if (!Family)
      R.Fail(Entry["family"], "unknown LAN family '" + FamilyName +
                                  "'; expected one of: vpd, serial-number-a, "
                                  "serial-number-b, serial-number-c, port-registers, receive-address");
    Desc.Family = *Family;
    Desc.At = Location(R, Entry["at"], "at");
    Desc.Mac = Mac(R, Entry["mac"]);
    if (Entry["id"]) Desc.Identifier = uint32_t(R.Number(Entry["id"], "identifier", 0xFFFFFFFF));
    // A PCI device has at most eight functions, numbered 0 to 7.
    if (Entry["functions"]) Desc.Functions = unsigned(R.Number(Entry["functions"], "functions", 8));
    if (Entry["bar"]) Desc.Bar = R.Number(Entry["bar"], "bar");
    if (Entry["bar64"]) Desc.Bar64 = R.Flag(Entry["bar64"], "bar64");
    if (const YAML::Node Vpd = Entry["vpd"]) {
      // VPD settings on another family are an error rather than ignored, so a wrong `family` shows
      // up at once.
      if (Desc.Family != LanFamily::Vpd) R.Fail(Vpd, "only a vpd controller has VPD settings");
      ApplyVpdSettings(R, Vpd, Desc.Vpd);
    }
    try {
      // Desc must be complete at this point: the functions are created from it, and later changes
      // to the configuration go straight to those functions.
      AddLanController(Target.Pci, Target.Devices, Desc);
    } catch (const BoardError &Error) {
      R.Fail(Entry, Error.what());
    }
    // Finds a function of the controller just added. The result of Find is dereferenced unchecked,
    // so callers must pass a number below Desc.Functions; both uses below do.
    auto FunctionAt = [&](uint8_t Function) -> LanFunction & {
      return dynamic_cast<LanFunction &>(*Target.Pci.Find({Desc.At.Bus, Desc.At.Device, Function}));
    };
    // Raw configuration bytes written over every function of the controller,
    // for boards that show malformed devices (a looping capability list, ...).
    if (const YAML::Node Config = Entry["config"]) {
      // These shared bytes are written before the per-function ones, so where both name the same
      // offset the per-function value wins.
      for (uint8_t Function = 0; Function < Desc.Functions; Function++)
        ApplyConfigBytes(R, Config, FunctionAt(Function));
    }
    // Raw bytes of single functions: configuration bytes, and the whole VPD
    // image of a vpd controller's function.
    if (const YAML::Node PerFunction = Entry["per-function"]) {
      if (!PerFunction.IsMap()) R.Fail(PerFunction, "expected a map of function number to {config, vpd-image}");
      for (const auto &Item : PerFunction) {
        const uint64_t Function = R.Number(Item.first, "function", 7);
        // The limit of 7 above only covers what PCI allows. With `functions: 2`, keys 0 and 1 pass
        // and key 2 is refused here, before FunctionAt would look for a function that was not
        // added.
        if (Function >= Desc.Functions)
          R.Fail(Item.first, "the controller has functions 0 to " + std::to_string(Desc.Functions - 1));
        R.Keys(Item.second, "per-function settings", {"config", "vpd-image"});
        LanFunction &F = FunctionAt(uint8_t(Function));
        if (const YAML::Node Image = Item.second["vpd-image"]) {
          if (Desc.Family != LanFamily::Vpd) R.Fail(Image, "only a vpd controller has a VPD image");
          // The image goes in together with the capability offset and readiness settings already
          // held in Desc, so a function with its own image behaves like the controller's `vpd`
          // settings in those respects.
          F.SetVpd(Desc.Vpd.Offset, R.Bytes(Image, "vpd-image", kVpdBytes), Desc.Vpd.ReadyAfterPolls,
                   Desc.Vpd.NeverReady);
        }
        // Written after the image, so nothing SetVpd does can replace these bytes.
        if (const YAML::Node Config = Item.second["config"]) ApplyConfigBytes(R, Config, F);
      }
    }
  }
}
