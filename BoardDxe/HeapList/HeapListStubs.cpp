// Placeholders until the heap buffer list lands.
#include "HeapBufferList.h"

VOID *LocateHobList(VOID) { return NULL; }
VOID InitHeapBufferList(VOID) {}
