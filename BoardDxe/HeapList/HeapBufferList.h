// HOB list lookup and the heap buffer list shared with other drivers.
#pragma once
#include "Pi/PiHob.h"
#include "Uefi/UefiBaseType.h"

VOID *LocateHobList(VOID);
VOID InitHeapBufferList(VOID);
