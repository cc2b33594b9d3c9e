/*
 * Builds string loading on the virtual Read, and gives the host build a Read and Write that copy
 * through host pointers. Both refuse address 0 before copying, even for a size of 0; a fault
 * during the copy becomes a BoardError naming the size and address.
 */
#include "Base/Memory.h"

#include <cstring>

#include "Base/BoardError.h"
#include "Base/HostFaults.h"
#include "Base/Trace.h"

std::string Memory::LoadString(uint64_t Address, size_t MaxLength) {
  std::string Text;
  // Reading byte by byte touches nothing past the terminator, so a short string at the end of
  // mapped memory loads. Text without a NUL is cut without an error.
  for (size_t Index = 0; Index < MaxLength; Index++) {
    char Character = Load<char>(Address + Index);
    if (Character == 0) break;
    Text.push_back(Character);
  }
  return Text;
}

void HostMemory::Read(uint64_t Address, void *Data, size_t Size) {
  if (Address == 0) throw BoardError("firmware passed a NULL pointer where the board reads memory");
  RunCatchingHostFaults([&] { std::memcpy(Data, reinterpret_cast<const void *>(Address), Size); },
                        [&](const HostFault &Fault) {
                          return "the board read " + std::to_string(Size) + " bytes at " + Hex(Address) +
                                 ", which the host cannot reach (" + HostFaults::Describe(Fault) + ")";
                        });
}

void HostMemory::Write(uint64_t Address, const void *Data, size_t Size) {
  if (Address == 0) throw BoardError("firmware passed a NULL pointer where the board writes memory");
  RunCatchingHostFaults([&] { std::memcpy(reinterpret_cast<void *>(Address), Data, Size); },
                        [&](const HostFault &Fault) {
                          return "the board wrote " + std::to_string(Size) + " bytes at " + Hex(Address) +
                                 ", which the host cannot reach (" + HostFaults::Describe(Fault) + ")";
                        });
}
