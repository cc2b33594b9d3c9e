// The four output channels of mDebugChannelTable, in table order: the
// port-redirect channel, the debugger mailbox, the serial channel on
// DEBUG_SERIAL_BASE and the always-on FIFO serial channel on port 0x3F8.
// None of them sets up a UART: that is left to earlier firmware.
#include "DebugChannels.h"
#include "AccessWidth.h"
#include "Hal.h"
#include "HeapList/HeapBufferList.h"

#define REDIRECT_START_MARKER 0x5F535452u // "RTS_" in memory
#define REDIRECT_END_MARKER 0x5F454E44u   // "DNE_" in memory
#define UART_LINE_STATUS 5
#define UART_HOLDING_EMPTY 0x20
#define UART_TRANSMITTER_EMPTY 0x40

namespace {
VOID EFIAPI NoOperation(VOID) {}
BOOLEAN EFIAPI KeepFilter(UINT64 *Filter) {
  (VOID) Filter;
  return FALSE;
}
BOOLEAN EFIAPI AlwaysEnabled(VOID) { return TRUE; }
VOID EFIAPI FifoSerialChannelWrite(CHAR8 *Message, UINTN Length) { FifoSerialWrite(Message, Length); }
} // namespace

BOOLEAN EFIAPI IsDebugPrintEnabled(VOID) { return DEBUG_PRINT_ENABLED; }

// ---- port redirect -----------------------------------------------------------

VOID EFIAPI PortRedirectWrite(CHAR8 *Message, UINTN Length) {
  UINT32 Marker = REDIRECT_START_MARKER;
  IoWriteByWidth(WIDTH_DWORD, DEBUG_REDIRECT_PORT, &Marker);
  for (UINTN Index = 0; Index < Length; Index++) {
    IoWriteByWidth(WIDTH_BYTE, DEBUG_REDIRECT_PORT, &Message[Index]);
  }
  Marker = REDIRECT_END_MARKER;
  IoWriteByWidth(WIDTH_DWORD, DEBUG_REDIRECT_PORT, &Marker);
}

// ---- debugger mailbox --------------------------------------------------------

VOID MailboxSignal(UINT32 Address, UINT32 Length) { HalIoWrite32WithRegisters(DEBUG_MAILBOX_REQUEST, Address, Length); }

BOOLEAN FindMailboxBuffer(DEBUG_MAILBOX_BUFFER **Mailbox) {
  if (HalReadDr3() == 0) {
    return FALSE;
  }
  HEAP_BUFFER_LOCATE Locate = {DEBUG_MAILBOX_HEAP_ID, 0, NULL};
  if (LocateHeapBuffer(&Locate) != HEAP_BUFFER_FOUND) {
    return FALSE;
  }
  // A buffer too short for the mailbox fields is not a mailbox; its
  // signature would lie past its end.
  if (Locate.Size < DEBUG_MAILBOX_DATA_OFFSET) {
    return FALSE;
  }
  DEBUG_MAILBOX_BUFFER *Found = (DEBUG_MAILBOX_BUFFER *) Locate.Buffer;
  if (Found->Signature != DEBUG_MAILBOX_SIGNATURE) {
    return FALSE;
  }
  // Data must fit in the heap buffer: a Capacity beyond it (buffered writes
  // store at least one byte) would write past the shared buffer.
  UINT32 Capacity = Found->Capacity == 0 ? 1 : Found->Capacity;
  if (Locate.Size - DEBUG_MAILBOX_DATA_OFFSET < Capacity) {
    return FALSE;
  }
  *Mailbox = Found;
  return TRUE;
}

BOOLEAN EFIAPI MailboxIsEnabled(VOID) {
  if (!DEBUG_MAILBOX_ENABLED) {
    return FALSE;
  }
  if (DEBUG_PRINT_ENABLED) {
    return TRUE;
  }
  return HalReadDr2() == DEBUG_MAILBOX_PORT ? TRUE : FALSE;
}

BOOLEAN MailboxBreakpointArmed(VOID) {
  if ((HalReadMsr(MAILBOX_MSR) & 1) == 0) {
    return FALSE;
  }
  if ((HalReadDr7() & MAILBOX_DR7) != MAILBOX_DR7) {
    return FALSE;
  }
  return (HalReadCr4() & CR4_DEBUGGING_EXTENSIONS) != 0 ? TRUE : FALSE;
}

VOID EFIAPI MailboxInit(VOID) {
  if (!MailboxIsEnabled() || MailboxBreakpointArmed()) {
    return;
  }
  HalOrMsr(MAILBOX_MSR, 1);
  HalWriteDr2(DEBUG_MAILBOX_PORT);
  // Breakpoint 2, global, I/O read or write, one byte; bit 10 always reads 1.
  HalWriteDr7(MAILBOX_DR7);
  HalWriteCr4(HalReadCr4() | CR4_DEBUGGING_EXTENSIONS);
}

BOOLEAN EFIAPI MailboxCustomizeFilter(UINT64 *Filter) {
  DEBUG_MAILBOX_BUFFER *Mailbox;
  if (FindMailboxBuffer(&Mailbox)) {
    *Filter = Mailbox->FilterMask;
  }
  return TRUE;
}

VOID MailboxBufferedWrite(CHAR8 *Message, UINTN Length, DEBUG_MAILBOX_BUFFER *Mailbox) {
  if (Mailbox == NULL || Message == NULL) {
    return;
  }
  IoWriteByWidth(WIDTH_WORD, MAILBOX_PROGRESS_PORT, Message);
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Mailbox->Count >= Mailbox->Capacity) {
      MailboxSignal((UINT32) (UINTN) Mailbox->Data, Mailbox->Capacity);
      Mailbox->Count = 0;
    }
    Mailbox->Data[Mailbox->Count] = (UINT8) Message[Index];
    Mailbox->Count++;
  }
}

VOID EFIAPI MailboxWrite(CHAR8 *Message, UINTN Length) {
  if (!MailboxIsEnabled()) {
    return;
  }
  DEBUG_MAILBOX_BUFFER *Mailbox;
  if (!FindMailboxBuffer(&Mailbox)) {
    MailboxSignal((UINT32) (UINTN) Message, (UINT32) Length);
    return;
  }
  if (Mailbox->Enabled != 1) {
    return;
  }
  if (Mailbox->Buffered == 1) {
    MailboxBufferedWrite(Message, Length, Mailbox);
  } else {
    MailboxSignal((UINT32) (UINTN) Message, (UINT32) Length);
  }
}

// ---- serial ------------------------------------------------------------------

BOOLEAN SerialPutCharAt(UINT64 Base, CHAR8 Character) {
  BOOLEAN Io = Base <= 0xFFFF ? TRUE : FALSE;
  UINT8 Status = 0;
  UINTN Reads = 0;
  for (;;) {
    if (Io) {
      IoReadByWidth(WIDTH_BYTE, (UINT16) (Base + UART_LINE_STATUS), &Status);
    } else {
      MemReadByWidth(WIDTH_BYTE, Base + UART_LINE_STATUS * 4, &Status);
    }
    Reads++;
    if ((Status & UART_HOLDING_EMPTY) != 0) {
      break;
    }
    if (Reads == SERIAL_POLL_LIMIT) {
      return FALSE;
    }
  }
  if (Io) {
    IoWriteByWidth(WIDTH_BYTE, (UINT16) Base, &Character);
  } else {
    MemWriteByWidth(WIDTH_BYTE, Base, &Character);
  }
  return TRUE;
}

BOOLEAN SerialPutChar(CHAR8 Character) { return SerialPutCharAt(DEBUG_SERIAL_BASE, Character); }

VOID EFIAPI SerialWrite(CHAR8 *Message, UINTN Length) {
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Message[Index] == '\n') {
      SerialPutChar('\r');
    }
    SerialPutChar(Message[Index]);
  }
}

// Reads the line status until every bit of Mask is set; FALSE after the limit.
STATIC BOOLEAN FifoSerialWaitFor(UINT8 Mask) {
  for (UINTN Reads = 0; Reads < FIFO_SERIAL_POLL_LIMIT; Reads++) {
    UINT8 Status = 0;
    IoReadByWidth(WIDTH_BYTE, FIFO_SERIAL_BASE + UART_LINE_STATUS, &Status);
    if ((Status & Mask) == Mask) {
      return TRUE;
    }
  }
  return FALSE;
}

UINTN FifoSerialWrite(CHAR8 *Message, UINTN Length) {
  if (Message == NULL) {
    return 0;
  }
  if (Length == 0) {
    FifoSerialWaitFor(UART_HOLDING_EMPTY | UART_TRANSMITTER_EMPTY);
    return 0;
  }
  UINTN Sent = 0;
  while (Sent < Length) {
    if (!FifoSerialWaitFor(UART_TRANSMITTER_EMPTY)) {
      return 0;
    }
    for (UINTN Burst = 0; Burst < FIFO_SERIAL_BURST && Sent < Length; Burst++, Sent++) {
      IoWriteByWidth(WIDTH_BYTE, FIFO_SERIAL_BASE, &Message[Sent]);
    }
  }
  return Length;
}

// ---- the channels --------------------------------------------------------------

namespace {
// A printing operation, or NULL in a build with printing off: the channel
// record then references no write path.
template <class Operation> constexpr Operation WhenPrinting(Operation Routine) {
  return DEBUG_PRINT_ENABLED_VALUE ? Routine : NULL;
}
} // namespace

constexpr DEBUG_OUTPUT_CHANNEL mPortRedirectChannel = {IsDebugPrintEnabled, NoOperation, WhenPrinting(KeepFilter),
                                                       WhenPrinting(PortRedirectWrite)};
constexpr DEBUG_OUTPUT_CHANNEL mMailboxChannel = {MailboxIsEnabled, MailboxInit, WhenPrinting(MailboxCustomizeFilter),
                                                  WhenPrinting(MailboxWrite)};
constexpr DEBUG_OUTPUT_CHANNEL mSerialChannel = {IsDebugPrintEnabled, NoOperation, WhenPrinting(KeepFilter),
                                                 WhenPrinting(SerialWrite)};
constexpr DEBUG_OUTPUT_CHANNEL mFifoSerialChannel = {AlwaysEnabled, NoOperation, WhenPrinting(KeepFilter),
                                                     WhenPrinting(FifoSerialChannelWrite)};
