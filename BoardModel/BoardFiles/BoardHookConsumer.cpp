/*
 * Plays a driver that uses the board hook protocol: BoardHookSlot fetches a function's address,
 * and CallGetLanMacAddresses calls it and copies out what it wrote.
 */
#include "BoardFiles/BoardHookConsumer.h"

#include "Base/BoardError.h"
#include "Guid/BoardGuids.h"
#include "Protocol/BoardHook.h"

std::optional<uint64_t> BoardHookSlot(Board &Target, Platform &P, unsigned Slot) {
  std::optional<uint64_t> Interface = Target.Dxe().FindProtocol(BOARD_HOOK_PROTOCOL_GUID);
  if (!Interface) return std::nullopt;
  // With 8-byte pointers, slot 2 is read at offset 16.
  return P.LoadPointer(*Interface + Slot * P.PointerSize());
}

LanMacAnswer CallGetLanMacAddresses(Board &Target, Platform &P, uint64_t Function) {
  auto Block = Target.Dxe().Heap().Allocate(32, EfiBootServicesData);
  if (!Block) throw BoardError("the board's pool has no room for the consumer's buffers");
  // Two 16-byte halves of one block. The block size, this offset and the arrays of LanMacAnswer
  // must change together.
  uint64_t Buffer = Block->Address, List2 = Block->Address + 16;
  for (unsigned Index = 0; Index < 32; Index++)
    P.Mem().Store<uint8_t>(Buffer + Index, 0xA5);
  Target.Log.Add("platform consumer calls GetLanMacAddresses");
  LanMacAnswer Answer{};
  Answer.Status = P.FromModuleStatus(P.Call(Function, {Buffer, List2}));
  P.Mem().Read(Buffer, Answer.Buffer.data(), Answer.Buffer.size());
  P.Mem().Read(List2, Answer.List2.data(), Answer.List2.size());
  return Answer;
}
