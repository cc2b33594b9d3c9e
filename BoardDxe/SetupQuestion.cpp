// Hands the setup questions to the setup-question service once another
// driver installs the trigger protocol.
#include "Protocol/SetupQuestion.h"
#include "BoardDxe.h"

static CONST CHAR8 mSetupVariableName[] = "Setup";
static CONST UINT16 mSetupQuestions[] = {1854, 1855, 1824};

VOID RegisterSetupQuestionNotify(VOID) {
  EFI_EVENT Event;
  if (EFI_ERROR(mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SetupQuestionNotify, NULL, &Event))) {
    return;
  }
  VOID *Registration;
  mBootServices->RegisterProtocolNotify(&gSetupQuestionTriggerProtocolGuid, Event, &Registration);
}

// Runs at most once: the event is closed before anything else, and a service
// that is absent now is not waited for.
VOID EFIAPI SetupQuestionNotify(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  mBootServices->CloseEvent(Event);
  SETUP_QUESTION_PROTOCOL *Service;
  if (EFI_ERROR(mBootServices->LocateProtocol(&gSetupQuestionProtocolGuid, NULL, (VOID **) &Service))) {
    return;
  }
  for (UINT32 Index = 0; Index < sizeof(mSetupQuestions) / sizeof(mSetupQuestions[0]); Index++) {
    Service->ProcessQuestion((CHAR8 *) mSetupVariableName, mSetupQuestions[Index]);
  }
}
