// Base types of the UEFI and PI world, written from the public standards.
// Pointer-sized types follow the target: 64-bit on x64, 32-bit on IA-32.
#pragma once

// These types, calling-convention macros and status codes are the base on which the table and
// protocol headers build. Fixed-width types keep their size on both targets, while UINTN, and with
// it EFI_STATUS, follows the pointer size. Function pointer types across module boundaries carry
// EFIAPI, and a variadic EFIAPI function must walk its arguments with the VA macros chosen beside
// it.
typedef unsigned char UINT8;
typedef signed char INT8;
typedef unsigned short UINT16;
typedef signed short INT16;
typedef unsigned int UINT32;
typedef signed int INT32;
// long long is 64 bits on both targets, whereas the width of long depends on the compiler's data
// model.
typedef unsigned long long UINT64;
typedef signed long long INT64;
typedef char CHAR8;
typedef unsigned short CHAR16;
// A byte, not bool: storing an integer keeps its low 8 bits, so 0x100 becomes FALSE. Compare
// first, then store the result.
typedef unsigned char BOOLEAN;
typedef void VOID;

#if __SIZEOF_POINTER__ == 8
typedef UINT64 UINTN;
typedef INT64 INTN;
#else
typedef UINT32 UINTN;
typedef INT32 INTN;
#endif

#define TRUE ((BOOLEAN) 1)
#define FALSE ((BOOLEAN) 0)
#ifndef NULL
// Passed through an ellipsis, nullptr arrives as a full-width null pointer, which a plain 0 would
// not guarantee on x64.
#define NULL nullptr
#endif
#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static

// Every function called across a module boundary uses the UEFI calling
// convention: the Microsoft x64 convention on x64, cdecl on IA-32.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
// An ms_abi function receives its variadic arguments in a different layout from the System V one,
// so the ordinary va_list would read the wrong places.
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(List, Last) __builtin_ms_va_start(List, Last)
#define VA_END(List) __builtin_ms_va_end(List)
#define VA_COPY(Dest, Src) __builtin_ms_va_copy(Dest, Src)
#else
#define EFIAPI __attribute__((cdecl))
typedef __builtin_va_list VA_LIST;
#define VA_START(List, Last) __builtin_va_start(List, Last)
#define VA_END(List) __builtin_va_end(List)
#define VA_COPY(Dest, Src) __builtin_va_copy(Dest, Src)
#endif
// Type must be the promoted type: a UINT8 or UINT16 argument travels as int.
#define VA_ARG(List, Type) __builtin_va_arg(List, Type)

typedef UINTN EFI_STATUS;
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
// 64 bits even on IA-32, so turning it into a pointer there drops the upper half.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

// Embedded in a larger record and linked in a circle; an empty list is a head whose two links
// point to itself.
typedef struct _LIST_ENTRY LIST_ENTRY;
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};
static_assert(sizeof(LIST_ENTRY) == 2 * sizeof(VOID *), "LIST_ENTRY is two links");

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills byte 7 so that Nanosecond starts at its 4-byte boundary, offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

// Status codes: errors have the top bit of UINTN set, warnings do not.
#define MAX_BIT ((UINTN) 1 << (sizeof(UINTN) * 8 - 1))
// Code 14 gives 0x800000000000000E on x64 and 0x8000000E on IA-32, so a status number is not
// portable between them.
#define ENCODE_ERROR(Code) ((EFI_STATUS) (MAX_BIT | (Code)))
#define ENCODE_WARNING(Code) ((EFI_STATUS) (Code))
// The top bit is the sign bit, so errors test negative while success and warnings do not. On x64 a
// status cut to UINT32 loses that bit and no longer tests as an error.
#define EFI_ERROR(Status) (((INTN) (EFI_STATUS) (Status)) < 0)

#define EFI_SUCCESS ((EFI_STATUS) 0)
#define EFI_LOAD_ERROR ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER ENCODE_ERROR(2)
#define EFI_UNSUPPORTED ENCODE_ERROR(3)
#define EFI_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define EFI_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define EFI_NOT_READY ENCODE_ERROR(6)
#define EFI_DEVICE_ERROR ENCODE_ERROR(7)
#define EFI_WRITE_PROTECTED ENCODE_ERROR(8)
#define EFI_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define EFI_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define EFI_VOLUME_FULL ENCODE_ERROR(11)
#define EFI_NO_MEDIA ENCODE_ERROR(12)
#define EFI_MEDIA_CHANGED ENCODE_ERROR(13)
#define EFI_NOT_FOUND ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED ENCODE_ERROR(15)
#define EFI_NO_RESPONSE ENCODE_ERROR(16)
#define EFI_NO_MAPPING ENCODE_ERROR(17)
#define EFI_TIMEOUT ENCODE_ERROR(18)
#define EFI_NOT_STARTED ENCODE_ERROR(19)
#define EFI_ALREADY_STARTED ENCODE_ERROR(20)
#define EFI_ABORTED ENCODE_ERROR(21)
#define EFI_ICMP_ERROR ENCODE_ERROR(22)
#define EFI_TFTP_ERROR ENCODE_ERROR(23)
#define EFI_PROTOCOL_ERROR ENCODE_ERROR(24)
#define EFI_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define EFI_SECURITY_VIOLATION ENCODE_ERROR(26)
#define EFI_CRC_ERROR ENCODE_ERROR(27)
#define EFI_END_OF_MEDIA ENCODE_ERROR(28)
#define EFI_END_OF_FILE ENCODE_ERROR(31)
#define EFI_INVALID_LANGUAGE ENCODE_ERROR(32)
#define EFI_COMPROMISED_DATA ENCODE_ERROR(33)

#define EFI_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define EFI_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define EFI_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define EFI_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define EFI_WARN_STALE_DATA ENCODE_WARNING(5)
