// The host build of the two modules: their entry points, and the reset of
// their module globals to load-time values, since the host process loads each
// module once but boots many boards.
#include "BoardDxe/BoardDxe.h"
#include "BoardDxe/HeapList/HeapBufferList.h"
#include "BoardDxe/S3Save/S3SaveLib.h"
#include "BoardPei/BoardPei.h"
#include "Platforms/HostPlatform.h"

uint64_t HostPlatform::DxeEntry() { return reinterpret_cast<uint64_t>(&BoardDxeEntryPoint); }
uint64_t HostPlatform::PeiEntry() { return reinterpret_cast<uint64_t>(&BoardPeiEntryPoint); }

void HostPlatform::ResetModuleGlobals() {
  mImageHandle = nullptr;
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mPcdProtocol = nullptr;
  mHobList = nullptr;
  mHeapBufferListHead = nullptr;
  mHeapListProtocol = {HEAP_LIST_PROTOCOL_REVISION, {nullptr, nullptr}};
  mOrvS3LibPrivateData = nullptr;
  mBootScriptLockEvent = nullptr;
  mCloseTableEvent = nullptr;
  mCloseTableRan = FALSE;
}
