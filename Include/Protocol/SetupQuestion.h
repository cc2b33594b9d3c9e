// The setup-question service of another driver, as this board uses it: the
// first member takes a variable name and a question number.
#pragma once
#include "Guid/BoardGuids.h"

typedef EFI_STATUS(EFIAPI *SETUP_QUESTION_PROCESS_QUESTION)(CHAR8 *VariableName, UINTN QuestionNumber);

typedef struct {
  SETUP_QUESTION_PROCESS_QUESTION ProcessQuestion;
} SETUP_QUESTION_PROTOCOL;
