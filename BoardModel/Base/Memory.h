// The firmware's memory as the board model sees it: the host's own memory for
// the host build, the emulated machine's memory for the images. Addresses are
// the firmware's addresses in both cases.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Uefi/UefiBaseType.h"

class Memory {
public:
  virtual ~Memory() = default;
  virtual void Read(uint64_t Address, void *Data, size_t Size) = 0;
  virtual void Write(uint64_t Address, const void *Data, size_t Size) = 0;

  template <class T> T Load(uint64_t Address) {
    T Value{};
    Read(Address, &Value, sizeof Value);
    return Value;
  }
  template <class T> void Store(uint64_t Address, const T &Value) { Write(Address, &Value, sizeof Value); }
  EFI_GUID LoadGuid(uint64_t Address) { return Load<EFI_GUID>(Address); }
  // A NUL-terminated 1-byte string, cut at MaxLength characters.
  std::string LoadString(uint64_t Address, size_t MaxLength = 256);
};

// The host process's memory: addresses are host pointers.
class HostMemory final : public Memory {
public:
  void Read(uint64_t Address, void *Data, size_t Size) override;
  void Write(uint64_t Address, const void *Data, size_t Size) override;
};
