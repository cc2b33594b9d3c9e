// The bytes of one fuzz input, taken from the front as the board is built.
// Reading past the end gives zeros, so every input builds some board, and
// the same input always builds the same one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class FuzzInput {
public:
  FuzzInput(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}

  uint8_t Byte() { return Offset < Size ? Data[Offset++] : 0; }
  uint16_t U16() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  bool Flag() { return (Byte() & 1) != 0; }
  // True one time in N (N at most 256); an exhausted input gives true.
  bool OneIn(unsigned N) { return Byte() % N == 0; }
  // True one time in N while bytes remain: for cases too costly to take on
  // every input that runs out before them.
  bool Rarely(unsigned N) { return !Exhausted() && OneIn(N); }
  // A number below Limit (at most 65536).
  uint32_t Below(uint32_t Limit) { return Limit <= 256 ? Byte() % Limit : U16() % Limit; }
  std::vector<uint8_t> Bytes(size_t Count) {
    std::vector<uint8_t> Out(Count, 0);
    size_t Taken = Count < Size - Offset ? Count : Size - Offset;
    if (Taken != 0) std::memcpy(Out.data(), Data + Offset, Taken);
    Offset += Taken;
    return Out;
  }
  bool Exhausted() const { return Offset >= Size; }

private:
  const uint8_t *Data;
  size_t Size, Offset = 0;
};
