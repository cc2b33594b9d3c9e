// Compiled for x64 and IA-32 by the build: every size and offset assertion of
// the shared type layer holds for both targets.
#include "Guid/BoardGuids.h"
#include "Guid/DebugMailbox.h"
#include "Guid/S3Save.h"
#include "Pcd.h"
#include "Pi/PiHob.h"
#include "Pi/PiPeiServices.h"
#include "Ppi/BoardHook.h"
#include "Protocol/BoardHook.h"
#include "Protocol/HeapList.h"
#include "Protocol/SmmCommunication.h"
#include "Uefi/UefiTables.h"
