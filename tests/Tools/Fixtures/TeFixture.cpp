// A small IA-32 module with absolute addresses in constant data, so that its
// image carries base relocations for the TE converter's tests. Its link leaves
// an unused section header slot, so its TE image's StrippedSize counts one: a
// real PEI core dispatches it (the entry returns EFI_SUCCESS once the call
// through its relocated table has come back).
#include "Uefi/UefiBaseType.h"

static UINT32 EFIAPI First(VOID) { return 1; }
static UINT32 EFIAPI Second(VOID) { return 2; }
typedef UINT32(EFIAPI *FIXTURE_FUNCTION)(VOID);
extern "C" CONST FIXTURE_FUNCTION mFixtureTable[] = {First, Second, First};

extern "C" EFI_STATUS EFIAPI FixtureEntryPoint(VOID *FileHandle, VOID *Services) {
  (VOID) Services;
  return mFixtureTable[(UINTN) FileHandle % 3]() != 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
