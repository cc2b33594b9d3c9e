// The PEI core model's PI semantics that BoardPei relies on, and the
// board-file sections of the PEI phase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Base/BoardError.h"
#include "PeiBoard.h"
#include "Pi/PiPeiServices.h"

namespace {
using ::testing::ElementsAre;

// A notify function of a test "module": counts its calls and keeps the PPI
// it was handed.
struct NotifyLog {
  // Kept in a global because the notify function is reached by its bare address and has no way to
  // receive state from a test.
  unsigned Calls = 0;
  uint64_t LastPpi = 0;
} gNotifyLog;

// Called by the core model through its address, so the signature and EFIAPI must match what a PEI
// notification expects. Ppi is recorded but never dereferenced, which lets the tests use made-up
// addresses such as 0x1000.
EFI_STATUS EFIAPI CountingNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  gNotifyLog.Calls++;
  gNotifyLog.LastPpi = reinterpret_cast<uint64_t>(Ppi);
  return EFI_SUCCESS;
}

// A descriptor list of Count entries in the platform's memory.
uint64_t DescriptorList(Platform &P, uint64_t Flags, const EFI_GUID &Guid, uint64_t Pointer, unsigned Count,
                        bool Terminate) {
  // An entry is three fields, each as wide as a pointer of the platform: flags, GUID address, and
  // the PPI or notify function. Using the host's own descriptor type would give the wrong layout
  // for the 32-bit image.
  const unsigned Size = P.PointerSize();
  uint64_t Area = P.AllocateRegion("test descriptors", Count * 3 * Size + sizeof(EFI_GUID));
  // A single GUID follows the entries and all of them point to it. With 4-byte pointers and Count
  // 2 the entries start at 0 and 12, and the GUID at 24.
  uint64_t GuidAddress = Area + Count * 3 * Size;
  P.Mem().Store(GuidAddress, Guid);
  for (unsigned Index = 0; Index < Count; Index++) {
    uint64_t Entry = Area + Index * 3 * Size;
    // With Terminate false no entry carries the end mark, which makes the malformed list that the
    // refusal test needs.
    bool Last = Terminate && Index + 1 == Count;
    P.StorePointer(Entry, Flags | (Last ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0));
    P.StorePointer(Entry + Size, GuidAddress);
    P.StorePointer(Entry + 2 * Size, Pointer);
  }
  return Area;
}

constexpr EFI_GUID kTestPpi = {0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};

// Host build only: the notify function is host code.
TEST(PeiCore, NotifyRunsAtOnceForInstalledInstancesAndOnEveryLaterInstall) {
  PeiBoard B;
  PeiCore &Pei = B.Pei();
  // Clears what an earlier test in the same process may have left in the global.
  gNotifyLog = {};
  // Both instances exist before the notification is registered, so registering it must call the
  // function twice, in the order of installation: 0x2000 comes last.
  Pei.InstallFromOutside(kTestPpi, 0x1000, "test");
  Pei.InstallFromOutside(kTestPpi, 0x2000, "test");
  uint64_t Notify = DescriptorList(*B.P, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kTestPpi,
                                   reinterpret_cast<uint64_t>(&CountingNotify), 1, true);
  EXPECT_EQ(Pei.NotifyPpi(Pei.Services(), Notify), EFI_SUCCESS);
  EXPECT_EQ(gNotifyLog.Calls, 2u);
  EXPECT_EQ(gNotifyLog.LastPpi, 0x2000u);
  // The notification is still registered, and the new instance runs it before InstallPpi returns,
  // making the third call.
  EXPECT_EQ(Pei.InstallPpi(Pei.Services(), DescriptorList(*B.P, EFI_PEI_PPI_DESCRIPTOR_PPI, kTestPpi, 0x3000, 1, true)),
            EFI_SUCCESS);
  EXPECT_EQ(gNotifyLog.Calls, 3u);
  EXPECT_EQ(gNotifyLog.LastPpi, 0x3000u);
  // Instances are numbered from 0 in the order they were installed, so 1 is 0x2000. Three exist by
  // now, which makes 3 the first number past the end.
  EXPECT_EQ(Pei.FindPpi(kTestPpi, 1), 0x2000u);
  EXPECT_EQ(Pei.FindPpi(kTestPpi, 3), std::nullopt);

  // A dispatch-kind notification is kept but not run on install.
  uint64_t Dispatch = DescriptorList(*B.P, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, kTestPpi,
                                     reinterpret_cast<uint64_t>(&CountingNotify), 1, true);
  // Three instances are already present, yet registering runs nothing either: the count stays at
  // 3.
  EXPECT_EQ(Pei.NotifyPpi(Pei.Services(), Dispatch), EFI_SUCCESS);
  EXPECT_EQ(gNotifyLog.Calls, 3u);
  // Counts both kinds, the callback and the dispatch notification.
  EXPECT_EQ(Pei.CountNotifications(kTestPpi), 2u);
}

// On both builds: the 32-bit descriptor layout of the image is read the same.
TEST(PeiCore, RefusesMalformedListsAndForeignServicePointers) {
  ExpectSamePeiTraceOnBothBuilds("", [](PeiBoard &B) {
    PeiCore &Pei = B.Pei();
    Platform &P = *B.P;
    const uint64_t S = Pei.Services();
    // Forty entries and none marked as the last: the list is refused as a whole.
    EXPECT_EQ(Pei.InstallPpi(S, DescriptorList(P, EFI_PEI_PPI_DESCRIPTOR_PPI, kTestPpi, 1, 40, false)),
              EFI_INVALID_PARAMETER);
    // This call and the next swap the kinds: a notify descriptor given to InstallPpi, then a PPI
    // descriptor given to NotifyPpi.
    EXPECT_EQ(Pei.InstallPpi(S, DescriptorList(P, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, kTestPpi, 1, 1, true)),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Pei.NotifyPpi(S, DescriptorList(P, EFI_PEI_PPI_DESCRIPTOR_PPI, kTestPpi, 1, 1, true)),
              EFI_INVALID_PARAMETER);
    // The list is well formed here, so the shifted services pointer is the sole reason for the
    // refusal. It has to be the last service call, because the trace check below looks at the
    // final entry.
    EXPECT_EQ(Pei.InstallPpi(S + 8, DescriptorList(P, EFI_PEI_PPI_DESCRIPTOR_PPI, kTestPpi, 1, 1, true)),
              EFI_INVALID_PARAMETER);
    // None of the refused lists left an instance behind, not even in part.
    EXPECT_EQ(Pei.CountPpi(kTestPpi), 0u);
    EXPECT_EQ(B.Calls().back(), "pei.InstallPpi with a foreign PEI services pointer -> EFI_INVALID_PARAMETER");
  });
}

TEST(PeiCore, PoolRunsOut) {
  ExpectSamePeiTraceOnBothBuilds("pei: {pool-size: 64}", [](PeiBoard &B) {
    PeiCore &Pei = B.Pei();
    // 16 bytes with 8-byte pointers and 8 with 4-byte ones; sizing by pointers keeps the test
    // meaningful on both builds.
    const uint64_t TwoPointers = 2 * B.P->PointerSize();
    uint64_t Out = B.P->AllocateRegion("out", 8);
    // One byte more than the whole pool. The grant right after it shows that a refused request
    // does not use the pool up.
    EXPECT_EQ(Pei.AllocatePool(Pei.Services(), 65, Out), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Pei.AllocatePool(Pei.Services(), TwoPointers, Out), EFI_SUCCESS);
    // Starts at 1 for the grant just made. The limit of 8 ends the loop even if the pool never
    // runs out.
    unsigned Granted = 1;
    while (Granted < 8 && Pei.AllocatePool(Pei.Services(), TwoPointers, Out) == EFI_SUCCESS)
      Granted++;
    // With 4-byte pointers eight blocks of 8 bytes would fill the 64 bytes exactly, so fewer than
    // eight means a block costs more than its request.
    EXPECT_LT(Granted, 8u);
    // The loop must have ended on a refusal. The size is traced in pointers, so the text is the
    // same on both builds.
    EXPECT_EQ(B.Calls().back(), "pei.AllocatePool 2 pointers -> EFI_OUT_OF_RESOURCES");
  });
}

TEST(PeiBoardFile, ErrorsNameTheDeviceRegisterOrStatus) {
  // For an unknown device or register the position is that of the map key, such as 0x40 at column
  // 19. A missing access has no place of its own, so the error points at the brace of the fault,
  // column 18.
  const struct {
    const char *Yaml;
    const char *Error;
  } kCases[] = {
      {"bus-5: {devices: {0x40: {0: 1}}}\n", "b.yaml:1:19: bus 5 has no device at 0x40; its devices are at 0x33"},
      {"bus-5: {devices: {0x33: {12: 1}}}\n", "b.yaml:1:26: device 0x33 has no register 12; it has 3, 4"},
      {"bus-5: {faults: [{access: read, device: 0x39, status: EFI_BOGUS}]}\n", "b.yaml:1:55: unknown status"},
      {"bus-5: {faults: [{access: read, device: 0x39, value: 1}]}\n", "b.yaml:1:54: only a write fault"},
      {"bus-5: {faults: [{device: 0x39}]}\n", "b.yaml:1:18: a bus fault needs an access"},
      {"pei: {pool-size: lots}\n", "b.yaml:1:18: expected a number for pool-size"},
  };
  for (const auto &Case : kCases) {
    std::string Error;
    try {
      // Parsing and applying share the try block because either may refuse the file; the board is
      // new for each case.
      Board B;
      ApplyBoardFile(ParseBoardFile(Case.Yaml, "b.yaml"), B);
    } catch (const BoardError &E) {
      Error = E.what();
    }
    // Error must begin with the expected text, so it stays a failure when no exception came and
    // Error is empty.
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Case.Yaml << " gave: " << Error;
  }
}
} // namespace
