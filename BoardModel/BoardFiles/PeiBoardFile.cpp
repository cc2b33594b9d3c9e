/*
 * Loads the PEI part of a board file into the board model. The `pei` section sets the pool size
 * and the PCD PPI switch; `bus-5` sets device registers directly in the bus model and then queues
 * faults for later accesses. Both halves of `bus-5` pass device addresses through the same lookup,
 * so neither can name a device the bus does not have.
 */
#include "BoardFiles/PeiBoardFile.h"

#include "Base/BoardError.h"
#include "Board.h"

namespace {
// A status by name (EFI_DEVICE_ERROR, EFI_TIMEOUT, ...) or by number in the
// 64-bit encoding (bit 63 marks an error; a number without it is a warning).
uint64_t StatusValue(const BoardFileReader &R, const YAML::Node &Node) {
  // Text that starts with "EFI_" is treated as a name, and anything else goes to the number
  // parser.
  if (Node.IsScalar() && Node.Scalar().rfind("EFI_", 0) == 0) {
    // Looks a name up by building each error status from 1 to 63 and comparing its text.
    // EFI_TIMEOUT, error 18, is found as 0x8000000000000012. EFI_SUCCESS and the warnings lack bit
    // 63, so they are not found by name and must be given as numbers.
    for (uint64_t Code = 1; Code < 64; Code++) {
      uint64_t Status = (uint64_t{1} << 63) | Code;
      if (StatusText(Status) == Node.Scalar()) return Status;
    }
    R.Fail(Node, "unknown status '" + Node.Scalar() + "'");
  }
  return R.Number(Node, "status");
}

// Reads a 7-bit device address and confirms that the bus has a device there.
uint8_t Address(const BoardFileReader &R, const YAML::Node &Node, Board &Target) {
  auto Value = uint8_t(R.Number(Node, "device address", 0x7F));
  try {
    // Called only for its failure: the device is discarded, and a BoardError becomes an error at
    // the address in the file.
    Target.PeiBus.Device(Value);
  } catch (const BoardError &Error) {
    R.Fail(Node, Error.what());
  }
  return Value;
}
} // namespace

void ApplyPeiSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target) {
  R.Keys(Node, "pei", {"pool-size", "pcd-ppi"});
  if (Node["pool-size"]) Target.PeiConfig.PoolSize = R.Number(Node["pool-size"], "pool-size", 1 << 20);
  if (Node["pcd-ppi"]) Target.PeiConfig.PcdPpi = R.Flag(Node["pcd-ppi"], "pcd-ppi");
}

void ApplyBus5Section(const BoardFileReader &R, const YAML::Node &Node, Board &Target) {
  R.Keys(Node, "bus-5", {"devices", "faults"});
  if (const YAML::Node Devices = Node["devices"]) {
    if (!Devices.IsMap()) R.Fail(Devices, "expected a map of device address to its registers");
    for (const auto &Device : Devices) {
      // A reference, so the Set below changes the device on the bus and not a copy.
      RegisterDevice &Model = Target.PeiBus.Device(Address(R, Device.first, Target));
      if (!Device.second.IsMap()) R.Fail(Device.second, "expected a map of register to value");
      for (const auto &Register : Device.second) {
        auto Index = uint8_t(R.Number(Register.first, "register", 0xFF));
        auto Value = uint8_t(R.Number(Register.second, "register value", 0xFF));
        // Checked before Set so that a mistyped register number is reported along with the
        // registers the device does have.
        if (!Model.Has(Index)) {
          R.Fail(Register.first,
                 Model.Name() + " has no register " + std::to_string(Index) + "; it has " + Model.RegisterList());
        }
        Model.Set(Index, Value);
      }
    }
  }
  if (const YAML::Node Faults = Node["faults"]) {
    if (!Faults.IsSequence()) R.Fail(Faults, "expected a list of faults");
    for (const auto &Item : Faults) {
      R.Keys(Item, "a bus fault", {"access", "device", "register", "value", "skip", "count", "status"});
      if (!Item["access"] || !Item["device"]) R.Fail(Item, "a bus fault needs an access (read or write) and a device");
      // `register`, `value`, `skip` and `count` are optional; when one is absent, its field keeps
      // the BusFault default.
      BusFault F;
      std::string Access = R.Text(Item["access"], "access");
      if (Access != "read" && Access != "write") R.Fail(Item["access"], "expected read or write for access");
      F.Write = Access == "write";
      F.Address = Address(R, Item["device"], Target);
      if (Item["register"]) F.Register = uint8_t(R.Number(Item["register"], "register", 0xFF));
      if (Item["value"]) {
        if (!F.Write) R.Fail(Item["value"], "only a write fault can name a value");
        F.Value = uint8_t(R.Number(Item["value"], "value", 0xFF));
      }
      if (Item["skip"]) F.Skip = unsigned(R.Number(Item["skip"], "skip", 0xFFFF));
      if (Item["count"]) F.Count = unsigned(R.Number(Item["count"], "count", 0xFFFF));
      // A fault without a status answers EFI_DEVICE_ERROR.
      F.Status = Item["status"] ? StatusValue(R, Item["status"]) : EFI_DEVICE_ERROR;
      Target.PeiBus.AddFault(F);
    }
  }
}
