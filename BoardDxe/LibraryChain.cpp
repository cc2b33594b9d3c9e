// The library constructor and destructor chains, in their fixed order. No
// step is skipped because an earlier one failed.
#include "BoardDxe.h"
#include "Debug/DebugLib.h"
#include "HeapList/HeapBufferList.h"
#include "S3Save/S3SaveLib.h"

VOID RunLibraryConstructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  LocateHobList();
  InitHeapBufferList();
  DebugOutputInit();
  S3SaveLibConstructor(ImageHandle, SystemTable);
}

VOID RunLibraryDestructors(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  S3SaveLibDestructor(ImageHandle, SystemTable);
}
