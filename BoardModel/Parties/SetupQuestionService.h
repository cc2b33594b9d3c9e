// Two outside parties of the DXE phase: the driver that offers the
// setup-question service (SETUP_QUESTION_PROTOCOL), which records each
// question handed to it, and the driver whose trigger protocol announces that
// the questions may be handed over.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "Base/Platform.h"
#include "Base/Trace.h"
#include "Dxe/DxeCore.h"

class SetupQuestionService {
public:
  struct Question {
    std::string VariableName;
    uint64_t Number;
    bool operator==(const Question &) const = default;
  };

  explicit SetupQuestionService(Trace &Log) : Log(Log) {}
  // Installs the service on a new handle; its ProcessQuestion records each call.
  void Install(Platform &Target, DxeCore &Dxe);
  // Installs the trigger protocol on a new handle; its interface is empty.
  void InstallTrigger(Platform &Target, DxeCore &Dxe);
  // What the service received, in order.
  const std::vector<Question> &Questions() const { return Received; }
  unsigned TriggersInstalled() const { return Triggers; }

private:
  Trace &Log;
  std::vector<Question> Received;
  unsigned Triggers = 0;
};
