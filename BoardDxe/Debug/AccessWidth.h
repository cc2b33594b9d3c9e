// Width-coded single accesses to I/O ports and memory, for the debug channels.
// A width code with bit 7 set behaves as the code without it; any other code
// ends in ErrorTrap with the routine's code and no access.
#pragma once
#include "Uefi/UefiBaseType.h"

#define WIDTH_BYTE 1
#define WIDTH_WORD 2
#define WIDTH_DWORD 3

#define ERROR_CODE_IO_READ_WIDTH 0x10133u
#define ERROR_CODE_IO_WRITE_WIDTH 0x10170u
#define ERROR_CODE_MEM_READ_WIDTH 0x10314u
#define ERROR_CODE_MEM_WRITE_WIDTH 0x10355u

VOID IoReadByWidth(UINTN Width, UINT16 Port, VOID *Buffer);
VOID IoWriteByWidth(UINTN Width, UINT16 Port, VOID *Buffer);
VOID MemReadByWidth(UINTN Width, UINT64 Address, VOID *Buffer);
VOID MemWriteByWidth(UINTN Width, UINT64 Address, VOID *Buffer);
