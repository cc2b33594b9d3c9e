/*
 * Publishes two protocols, one whose function pointer leads back into this object, so that it and
 * Target must outlive the target's calls, and one that is a bare signal.
 */
#include "Parties/SetupQuestionService.h"

#include "Guid/BoardGuids.h"
#include "Uefi/UefiBaseType.h"

void SetupQuestionService::Install(Platform &Target, DxeCore &Dxe) {
  const unsigned Slot = Target.PointerSize();
  uint64_t Interface = Target.AllocateRegion("setup-question service", Slot);
  Target.StorePointer(
      Interface, Target.BindService("setup-question.ProcessQuestion", 2, [this, &Target](std::span<const uint64_t> A) {
        // A null name is kept as the text (NULL) instead of being read from memory.
        Question Asked{A[0] == 0 ? "(NULL)" : Target.Mem().LoadString(A[0]), A[1]};
        // Logged before the move below takes the name out of Asked.
        Log.Add([&] {
          return "setup-question.ProcessQuestion \"" + Asked.VariableName + "\" " + std::to_string(Asked.Number) +
                 " -> EFI_SUCCESS";
        });
        Received.push_back(std::move(Asked));
        return uint64_t{EFI_SUCCESS};
      }));
  Dxe.InstallFromOutside(SETUP_QUESTION_PROTOCOL_GUID, Interface, "setup-question driver");
}

void SetupQuestionService::InstallTrigger(Platform &Target, DxeCore &Dxe) {
  uint64_t Interface = Target.AllocateRegion("setup-question trigger", Target.PointerSize());
  Triggers++;
  Dxe.InstallFromOutside(SETUP_QUESTION_TRIGGER_PROTOCOL_GUID, Interface, "setup trigger driver");
}
