// The four debug output channels and the routines behind them: the
// port-redirect framing, the debugger mailbox on its I/O breakpoint, and the
// two ways of writing to the 16550 UART.
#pragma once
#include "DebugChannel.h"
#include "Guid/DebugMailbox.h"

BOOLEAN EFIAPI IsDebugPrintEnabled(VOID);
VOID EFIAPI PortRedirectWrite(CHAR8 *Message, UINTN Length);

BOOLEAN EFIAPI MailboxIsEnabled(VOID);
VOID EFIAPI MailboxInit(VOID);
BOOLEAN EFIAPI MailboxCustomizeFilter(UINT64 *Filter);
VOID EFIAPI MailboxWrite(CHAR8 *Message, UINTN Length);
BOOLEAN FindMailboxBuffer(DEBUG_MAILBOX_BUFFER **Mailbox);
BOOLEAN MailboxBreakpointArmed(VOID);
VOID MailboxBufferedWrite(CHAR8 *Message, UINTN Length, DEBUG_MAILBOX_BUFFER *Mailbox);
VOID MailboxSignal(UINT32 Address, UINT32 Length);

// TRUE when the byte was written, FALSE when the UART never became ready.
BOOLEAN SerialPutChar(CHAR8 Character);
// The same on the UART at Base: an I/O port when at most 0xFFFF, otherwise
// a memory address with registers 4 bytes apart.
BOOLEAN SerialPutCharAt(UINT64 Base, CHAR8 Character);
VOID EFIAPI SerialWrite(CHAR8 *Message, UINTN Length);
// Length when everything was sent; 0 after a time-out, for a NULL Message or
// for Length 0.
UINTN FifoSerialWrite(CHAR8 *Message, UINTN Length);

#define MAILBOX_MSR 0xC001100Au
#define MAILBOX_DR7 0x02000420u
#define CR4_DEBUGGING_EXTENSIONS 0x8u
#define MAILBOX_PROGRESS_PORT 0xFFED
#define SERIAL_POLL_LIMIT 2000
#define FIFO_SERIAL_BASE 0x3F8
#define FIFO_SERIAL_POLL_LIMIT 65535
#define FIFO_SERIAL_BURST 16
