// A small IA-32 module with absolute addresses in constant data, so that its
// image carries base relocations for the TE converter's tests.
#include "Uefi/UefiBaseType.h"

static UINT32 EFIAPI First(VOID) { return 1; }
static UINT32 EFIAPI Second(VOID) { return 2; }
typedef UINT32(EFIAPI *FIXTURE_FUNCTION)(VOID);
extern "C" CONST FIXTURE_FUNCTION mFixtureTable[] = {First, Second, First};

extern "C" EFI_STATUS EFIAPI FixtureEntryPoint(VOID *FileHandle, VOID *Services) {
  (VOID) Services;
  return mFixtureTable[(UINTN) FileHandle % 3]();
}
