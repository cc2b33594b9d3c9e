// HeapBufferList: pool copies of the heap-buffer HOBs, in HOB order, in a
// circular list whose head is published under gHeapListProtocolGuid by the
// first driver to load and joined by every later one.
#include "HeapBufferList.h"
#include "BoardDxe.h"
#include "Debug/DebugLib.h"
#include "Library/BaseMem.h"

LIST_ENTRY *mHeapBufferListHead;
HEAP_LIST_PROTOCOL mHeapListProtocol = {HEAP_LIST_PROTOCOL_REVISION, {NULL, NULL}};
EFI_GUID gHeapListProtocolGuid = HEAP_LIST_PROTOCOL_GUID;
EFI_GUID gHeapBufferHobGuid = HEAP_BUFFER_HOB_GUID;

VOID *AllocateBootServicesPool(UINTN Size) {
  VOID *Buffer = NULL;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiBootServicesData, Size, &Buffer))) {
    return NULL;
  }
  return Buffer;
}

EFI_STATUS CreateHeapBufferNode(HEAP_BUFFER_HEADER *Record, HEAP_BUFFER_NODE **Node) {
  UINTN AllocationSize = (UINTN) Record->Size + sizeof(HEAP_BUFFER_NODE);
  VOID *Memory = NULL;
  if (Record->PoolClass == HEAP_POOL_CLASS_RUNTIME) {
    if (EFI_ERROR(mBootServices->AllocatePool(EfiRuntimeServicesData, AllocationSize, &Memory))) {
      Memory = NULL;
      ErrorTrap(TRAP_HEAP_NODE_RUNTIME_POOL);
    }
  } else {
    Memory = AllocateBootServicesPool(AllocationSize);
    if (Memory == NULL) {
      ErrorTrap(TRAP_HEAP_NODE_BOOT_POOL);
    }
  }
  if (Memory == NULL) {
    return EFI_UNSUPPORTED;
  }

  HEAP_BUFFER_NODE *New = (HEAP_BUFFER_NODE *) Memory;
  *Node = New;
  CopyMem(&New->Header, Record, sizeof(HEAP_BUFFER_HEADER));
  LIST_ENTRY *Head = mHeapBufferListHead;
  New->Link.ForwardLink = Head;
  New->Link.BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = &New->Link;
  Head->BackLink = &New->Link;
  return EFI_SUCCESS;
}

VOID ImportHeapBufferHobs(VOID) {
  UINT8 *Hob = (UINT8 *) LocateHobList();
  if (Hob == NULL) {
    return;
  }
  for (UINTN Walked = 0; Walked < HEAP_LIST_WALK_LIMIT; Walked++) {
    // HOB lengths need not be multiples of 8, so a HOB may start at any
    // address: its head is read through a byte copy.
    EFI_HOB_GENERIC_HEADER Header;
    CopyMem(&Header, Hob, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return;
    }
    // A length that does not cover the HOB header would never move on, or
    // would move into the middle of a HOB: the rest of the list is unusable.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return;
    }
    // Only a HOB long enough for its head and its whole payload is read.
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header.HobLength >= sizeof(HEAP_BUFFER_HOB)) {
      HEAP_BUFFER_HOB Candidate;
      CopyMem(&Candidate, Hob, sizeof(Candidate));
      if (CompareGuid(&Candidate.Hob.Name, &gHeapBufferHobGuid) &&
          Header.HobLength - sizeof(HEAP_BUFFER_HOB) >= Candidate.Header.Size &&
          Candidate.Header.Signature == HEAP_SIGNATURE && Candidate.Header.ImportFlag == HEAP_IMPORT) {
        HEAP_BUFFER_NODE *Node = NULL;
        if (CreateHeapBufferNode(&Candidate.Header, &Node) == EFI_SUCCESS && Node != NULL &&
            Candidate.Header.Size != 0) {
          CopyMem(Node + 1, Hob + sizeof(HEAP_BUFFER_HOB), Candidate.Header.Size);
        }
      }
    }
    Hob += Header.HobLength;
  }
}

VOID InitHeapBufferList(VOID) {
  HEAP_LIST_PROTOCOL *Existing = NULL;
  if (!EFI_ERROR(mBootServices->LocateProtocol(&gHeapListProtocolGuid, NULL, (VOID **) &Existing))) {
    mHeapBufferListHead = &Existing->BufferList;
    return;
  }
  mHeapListProtocol.BufferList.ForwardLink = &mHeapListProtocol.BufferList;
  mHeapListProtocol.BufferList.BackLink = &mHeapListProtocol.BufferList;
  mHeapBufferListHead = &mHeapListProtocol.BufferList;
  ImportHeapBufferHobs();
  EFI_HANDLE Handle = NULL;
  if (mBootServices->InstallProtocolInterface(&Handle, &gHeapListProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &mHeapListProtocol) != EFI_SUCCESS) {
    ErrorTrap(TRAP_HEAP_LIST_INSTALL);
  }
}

UINT32 LocateHeapBuffer(HEAP_BUFFER_LOCATE *Params) {
  LIST_ENTRY *Head = mHeapBufferListHead;
  if (Head != NULL) {
    LIST_ENTRY *Link = Head->ForwardLink;
    for (UINTN Walked = 0; Link != Head && Walked < HEAP_LIST_WALK_LIMIT; Walked++) {
      HEAP_BUFFER_NODE *Node = (HEAP_BUFFER_NODE *) Link;
      if (Node->Header.Id == Params->Id && Node->Header.Signature == HEAP_SIGNATURE) {
        Params->Buffer = Node + 1;
        Params->Size = Node->Header.Size;
        return HEAP_BUFFER_FOUND;
      }
      Link = Link->ForwardLink;
    }
  }
  Params->Buffer = NULL;
  Params->Size = 0;
  return HEAP_BUFFER_NOT_FOUND;
}
