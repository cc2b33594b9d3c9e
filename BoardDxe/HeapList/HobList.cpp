// The cached lookup of the HOB list in the system table's configuration table.
#include "BoardDxe.h"
#include "HeapBufferList.h"
#include "Library/BaseMem.h"

VOID *mHobList;
EFI_GUID gEfiHobListGuid = EFI_HOB_LIST_GUID;

VOID *LocateHobList(VOID) {
  if (mHobList != NULL) {
    return mHobList;
  }
  for (UINTN Index = 0; Index < mSystemTable->NumberOfTableEntries; Index++) {
    EFI_CONFIGURATION_TABLE *Entry = &mSystemTable->ConfigurationTable[Index];
    if (CompareGuid(&Entry->VendorGuid, &gEfiHobListGuid)) {
      mHobList = Entry->VendorTable;
      return mHobList;
    }
  }
  // Not cached: the next call searches again.
  return NULL;
}
