// Width-coded single accesses. Each access is one instruction of the chosen
// width, so that a device register sees exactly one access.
#include "AccessWidth.h"

#include "DebugLib.h"
#include "Hal.h"

namespace {
// Bit 7 of a width code is ignored.
inline UINTN WidthOf(UINTN Width) { return Width & ~(UINTN) 0x80; }
} // namespace

// Width is a code, not a byte count: WIDTH_DWORD is 3 but stores 4 bytes. For example, 0x82 masks
// to 2, so one 16-bit read fills two bytes of Buffer.
VOID IoReadByWidth(UINTN Width, UINT16 Port, VOID *Buffer) {
  switch (WidthOf(Width)) {
  case WIDTH_BYTE: {
    UINT8 Value = HalIoRead8(Port);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  case WIDTH_WORD: {
    UINT16 Value = HalIoRead16(Port);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  case WIDTH_DWORD: {
    UINT32 Value = HalIoRead32(Port);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  // Buffer stays unwritten here and ErrorTrap can return, so a caller must preset it, as
  // SerialPutCharAt does with Status.
  default: ErrorTrap(ERROR_CODE_IO_READ_WIDTH); return;
  }
}

VOID IoWriteByWidth(UINTN Width, UINT16 Port, VOID *Buffer) {
  switch (WidthOf(Width)) {
  case WIDTH_BYTE: {
    UINT8 Value;
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalIoWrite8(Port, Value);
    return;
  }
  case WIDTH_WORD: {
    UINT16 Value;
    // Copying bytewise allows an odd Buffer address: MailboxBufferedWrite passes message text
    // here, and two bytes are read whatever its length.
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalIoWrite16(Port, Value);
    return;
  }
  case WIDTH_DWORD: {
    UINT32 Value;
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalIoWrite32(Port, Value);
    return;
  }
  default: ErrorTrap(ERROR_CODE_IO_WRITE_WIDTH); return;
  }
}

// Address is used as given; register spacing is the caller's job, as in SerialPutCharAt, which
// adds 5 * 4 = 20 for the line status.
VOID MemReadByWidth(UINTN Width, UINT64 Address, VOID *Buffer) {
  switch (WidthOf(Width)) {
  case WIDTH_BYTE: {
    UINT8 Value = HalMmioRead8((UINTN) Address);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  case WIDTH_WORD: {
    UINT16 Value = HalMmioRead16((UINTN) Address);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  case WIDTH_DWORD: {
    UINT32 Value = HalMmioRead32((UINTN) Address);
    __builtin_memcpy(Buffer, &Value, sizeof Value);
    return;
  }
  default: ErrorTrap(ERROR_CODE_MEM_READ_WIDTH); return;
  }
}

VOID MemWriteByWidth(UINTN Width, UINT64 Address, VOID *Buffer) {
  switch (WidthOf(Width)) {
  case WIDTH_BYTE: {
    UINT8 Value;
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalMmioWrite8((UINTN) Address, Value);
    return;
  }
  case WIDTH_WORD: {
    UINT16 Value;
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalMmioWrite16((UINTN) Address, Value);
    return;
  }
  case WIDTH_DWORD: {
    UINT32 Value;
    // The local copy is filled first, so the device sees one whole 32-bit store; bytes 78 56 34 12
    // go out as 0x12345678.
    __builtin_memcpy(&Value, Buffer, sizeof Value);
    HalMmioWrite32((UINTN) Address, Value);
    return;
  }
  // Only bit 7 is masked: 0x84 becomes 4 and 0x101 stays 0x101, so both end here.
  default: ErrorTrap(ERROR_CODE_MEM_WRITE_WIDTH); return;
  }
}
