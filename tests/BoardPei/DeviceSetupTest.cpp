// The device set-up: channel hand-over to the channel PPIs, the identifier of
// device 0x33 in PcdDeviceIdentifier (571), and the programming it decides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardPei/BoardPei.h"
#include "PeiBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Exercises the device set-up callback, which runs when the channel-apply PPI is installed. It
// hands channels over, selects channel 0x01, reads an identifier, publishes it in token 571 and
// deselects, then reads the token back to choose the register writes. The other PPIs must
// therefore be installed before the channel-apply PPI, and each mark is taken just before the
// callback runs. Tests that remove one PPI or fail one access show which of these steps depend on
// it and which go on regardless.
const std::vector<std::string> kProgramming = {
    "bus.WriteByte 5:0x33[8] <- 0x0 -> EFI_SUCCESS", "bus.WriteByte 5:0x33[9] <- 0x0 -> EFI_SUCCESS",
    "bus.WriteByte 5:0x33[10] <- 0x0 -> EFI_SUCCESS", "bus.WriteByte 5:0x33[11] <- 0x0 -> EFI_SUCCESS",
    "bus.WriteByte 5:0x33[3] <- 0xC -> EFI_SUCCESS"};

// The parameters follow the order in which the module reads the registers, 6, 5, 4, then 7. A
// character such as 'U' arrives as its code, 85. More lands inside the bus-5 map after the
// devices, so it has to begin with a comma, as in ", faults: [...]".
std::string Device33(unsigned R6, unsigned R5, unsigned R4, unsigned R7, const std::string &More = "") {
  return "bus-5: {devices: {0x33: {6: " + std::to_string(R6) + ", 5: " + std::to_string(R5) +
         ", 4: " + std::to_string(R4) + ", 7: " + std::to_string(R7) + "}}" + More + "}";
}

// Filtering on device 0x33 leaves out the channel selects, which go to device 0x71. The writes
// keep their trace order, which callers compare with kProgramming.
std::vector<std::string> ProgrammingWrites(const PeiBoard &B, size_t Mark) {
  std::vector<std::string> Out;
  for (const auto &Call : B.Calls("bus.WriteByte 5:0x33", Mark))
    Out.push_back(Call);
  return Out;
}

// Device 0x39 and the identification registers of device 0x33 answer only
// while their channel is selected; the programming registers of 0x33 sit on
// the bus itself. A module that read the identifier without selecting 0x01
// (or through 0x10) would get EFI_DEVICE_ERROR and publish nothing.
TEST(DeviceBus, EachRegisterAnswersOnlyWhereItIsConnected) {
  // The channel value is a bit mask: 0x11 connects 0x01 and 0x10 together, so register 7 of device
  // 0x33 answers, while 0x08 or 0x10 alone leaves its identification registers silent. Device 0x71
  // answers even with no channel selected, or nothing could ever be selected.
  const struct {
    uint8_t Channel, Device, Register;
    bool Answers;
  } kCases[] = {
      {0x00, 0x33, 6, false}, {0x10, 0x33, 6, false}, {0x08, 0x33, 4, false}, {0x01, 0x33, 6, true},
      {0x11, 0x33, 7, true},  {0x00, 0x33, 8, true},  {0x00, 0x33, 3, true},  {0x01, 0x33, 11, true},
      {0x00, 0x39, 0, false}, {0x01, 0x39, 0, false}, {0x10, 0x39, 0, true},  {0x00, 0x71, 0, true},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(testing::Message() << "channel " << int(C.Channel) << ", device " << int(C.Device) << " register "
                                    << int(C.Register));
    Trace Log;
    DeviceBus Bus(Log);
    // Each case has its own bus, so a selection cannot carry over into the next one.
    ASSERT_EQ(Bus.Write(5, 0x71, 0, C.Channel), EFI_SUCCESS);
    uint8_t Value = 0;
    EXPECT_EQ(Bus.Read(5, C.Device, C.Register, Value), C.Answers ? EFI_SUCCESS : EFI_DEVICE_ERROR);
    // The write comes after the read because, for device 0x71, it replaces the channel selection
    // itself.
    EXPECT_EQ(Bus.Write(5, C.Device, C.Register, 0x42), C.Answers ? EFI_SUCCESS : EFI_DEVICE_ERROR);
  }
}

TEST(DeviceSetupNotify, SuccessfulRunInOrder) {
  ExpectSamePeiTraceOnBothBuilds(Device33('U', 0x3D, 0x00, 0x00), [](PeiBoard &B) {
    B.RunEntry();
    B.InstallBusAccess();
    B.InstallChannelRecord();
    // The board identifier callback has already run when the bus-access PPI was installed, so its
    // select, read and deselect stay out of the comparison below.
    size_t Mark = B.Mark();
    B.InstallChannelApply();
    // Register 6 holds 'U' (0x55), so registers 5 and 4 form the identifier, high byte first: 0x3D
    // and 0x00 give 0x3D00. The channel is released before the token is read back and the
    // programming starts, which works because the programming registers do not need a channel.
    std::vector<std::string> Expected = {"pei.notify ChannelApplyPpi begin",
                                         "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS",
                                         "pei.LocatePpi ChannelRecordPpi 0 -> EFI_SUCCESS",
                                         "chan.RegisterChannel 5 0xE2 0x10 586 -> EFI_SUCCESS",
                                         "chan.RegisterChannel 5 0xE2 0x8 587 -> EFI_SUCCESS",
                                         "chan.GetChannelRecords recordA recordB recordC -> EFI_SUCCESS",
                                         "pei.LocatePpi ChannelApplyPpi 0 -> EFI_SUCCESS",
                                         "chan.ApplyChannelRecord 5 0xE2 0x10 recordA 5 -> EFI_SUCCESS",
                                         "chan.ApplyChannelRecord 5 0xE2 0x8 recordB 5 -> EFI_SUCCESS",
                                         "bus.WriteByte 5:0x71[0] <- 0x1 -> EFI_SUCCESS",
                                         "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS",
                                         "bus.ReadByte 5:0x33[6] -> 0x55 EFI_SUCCESS",
                                         "bus.ReadByte 5:0x33[5] -> 0x3D EFI_SUCCESS",
                                         "bus.ReadByte 5:0x33[4] -> 0x0 EFI_SUCCESS",
                                         "pei.LocatePpi PcdPpi 0 -> EFI_SUCCESS",
                                         "pcd.Set32 571 <- 0x3D00",
                                         "bus.WriteByte 5:0x71[0] <- 0x0 -> EFI_SUCCESS",
                                         "pei.LocatePpi PcdPpi 0 -> EFI_SUCCESS",
                                         "pcd.Get32 571 -> 0x3D00"};
    Expected.insert(Expected.end(), kProgramming.begin(), kProgramming.end());
    Expected.push_back("pei.notify ChannelApplyPpi end -> EFI_SUCCESS");
    EXPECT_THAT(B.Calls(Mark), ElementsAreArray(Expected));
    // Checks the simulated device as well as the trace: the last write really left 0xC in register
    // 3.
    EXPECT_EQ(B.Target.PeiBus.Device(0x33).Get(3), 0x0Cu);
  });
}

// Register 6 holding U to X means a 16-bit identifier in registers 5 and 4;
// anything else an 8-bit one in register 7. Only 0xEF and 0x3D00 program.
TEST(DeviceSetupNotify, IdentifierKindAndProgrammingTable) {
  // 'T' and 'Y' are the neighbours just outside the range U to X. The registers that should be
  // ignored hold tempting values: in the first row register 7 holds 0xEF, which would give four
  // writes instead of five if it were used, and in the 'T' row registers 5 and 4 would give
  // 0x3D00. A 16-bit 0x00EF programs like an 8-bit 0xEF, since only the value counts.
  const struct {
    unsigned R6, R5, R4, R7;
    std::vector<unsigned> Reads;
    unsigned Identifier;
    size_t Writes;
  } kCases[] = {
      {'U', 0x3D, 0x00, 0xEF, {6, 5, 4}, 0x3D00, 5}, {'V', 0x00, 0xEF, 0x00, {6, 5, 4}, 0xEF, 4},
      {'W', 0x3D, 0x01, 0x00, {6, 5, 4}, 0x3D01, 0}, {'X', 0x00, 0xEF, 0x3D, {6, 5, 4}, 0xEF, 4},
      {'T', 0x3D, 0x00, 0xEF, {6, 7}, 0xEF, 4},      {'Y', 0x3D, 0x00, 0xEE, {6, 7}, 0xEE, 0},
      {0x00, 0x00, 0x00, 0x00, {6, 7}, 0x00, 0},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(testing::Message() << "register 6 = " << Case.R6);
    ExpectSamePeiTraceOnBothBuilds(Device33(Case.R6, Case.R5, Case.R4, Case.R7), [&](PeiBoard &B) {
      B.InstallBusAccess();
      B.InstallChannelRecord();
      B.RunEntry();
      size_t Mark = B.Mark();
      B.InstallChannelApply();
      const std::string Prefix = "bus.ReadByte 5:0x33[";
      std::vector<std::string> Reads;
      for (const auto &Call : B.Calls(Prefix, Mark))
        Reads.push_back(Call.substr(Prefix.size(), Call.find(']') - Prefix.size()));
      std::vector<std::string> Expected;
      for (unsigned R : Case.Reads)
        Expected.push_back(std::to_string(R));
      EXPECT_EQ(Reads, Expected);
      EXPECT_EQ(B.Target.PeiPcd.Peek(571), Case.Identifier);
      // The two programming sequences share their start, so a count describes both: 0xEF makes the
      // first four writes and 0x3D00 adds the fifth, 0xC to register 3. Reordering kProgramming
      // would break this.
      EXPECT_THAT(ProgrammingWrites(B, Mark),
                  ElementsAreArray(kProgramming.begin(), kProgramming.begin() + long(Case.Writes)));
    });
  }
}

// When no identifier is read, the programming follows what token 571 held.
TEST(DeviceSetupNotify, FailedSelectOrReadLeavesThePcdAndStillDeselects) {
  // Reads counts attempts, including the one that fails: with a fault on register 4, registers 6
  // and 5 succeed and the third read fails. The select fault names value 0x01, so the later write
  // of 0x0 that deselects still goes through.
  const struct {
    const char *Faults;
    unsigned Default;
    size_t Reads, Writes;
  } kCases[] = {
      {"[{access: write, device: 0x71, value: 0x01}]", 0xEF, 0, 4},
      {"[{access: write, device: 0x71, value: 0x01}]", 0x3D00, 0, 5},
      {"[{access: write, device: 0x71, value: 0x01}]", 0xEE, 0, 0},
      {"[{access: read, device: 0x33, register: 4}]", 0xEF, 3, 4},
      {"[{access: read, device: 0x33, register: 6}]", 0x1234, 1, 0},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Faults);
    // The registers describe 0x3D00 in every case, so four writes for a default of 0xEF prove that
    // the decision came from the token and not from a partly read identifier.
    std::string Yaml = Device33('U', 0x3D, 0x00, 0x00, ", faults: " + std::string(Case.Faults)) +
                       "\npei-pcd: [{token: 571, width: 32, value: " + std::to_string(Case.Default) + "}]";
    ExpectSamePeiTraceOnBothBuilds(Yaml, [&](PeiBoard &B) {
      B.InstallBusAccess();
      B.InstallChannelRecord();
      B.RunEntry();
      size_t Mark = B.Mark();
      B.InstallChannelApply();
      EXPECT_EQ(B.Calls("bus.ReadByte 5:0x33", Mark).size(), Case.Reads);
      EXPECT_TRUE(B.Calls("pcd.Set32", Mark).empty());
      // The deselect is issued even when the select itself failed; nothing is retried here, unlike
      // the board identifier's read.
      EXPECT_EQ(B.Calls("bus.WriteByte 5:0x71[0] <- 0x0 ", Mark).size(), 1u);
      EXPECT_EQ(B.Calls("pcd.Get32 571", Mark).size(), 1u);
      EXPECT_THAT(ProgrammingWrites(B, Mark),
                  ElementsAreArray(kProgramming.begin(), kProgramming.begin() + long(Case.Writes)));
      EXPECT_EQ(B.Calls(Mark).back(), "pei.notify ChannelApplyPpi end -> EFI_SUCCESS");
    });
  }
}

// A missing channel-record PPI ends the callback before any channel is selected, and still with
// EFI_SUCCESS, whereas a missing bus-access PPI is returned as an error.
TEST(DeviceSetupNotify, WithoutChannelRecordPpiDoesNothingMore) {
  ExpectSamePeiTraceOnBothBuilds("", [](PeiBoard &B) {
    B.InstallBusAccess();
    B.RunEntry();
    size_t Mark = B.Mark();
    B.InstallChannelApply();
    EXPECT_THAT(B.Calls(Mark),
                ElementsAre("pei.notify ChannelApplyPpi begin", "pei.LocatePpi BusAccessPpi 0 -> EFI_SUCCESS",
                            "pei.LocatePpi ChannelRecordPpi 0 -> EFI_NOT_FOUND",
                            "pei.notify ChannelApplyPpi end -> EFI_SUCCESS"));
  });
}

// Host build only: the callback called while no channel-apply PPI is installed.
TEST(DeviceSetupNotify, WithoutChannelApplyPpiSkipsOnlyTheHandOver) {
  PeiBoard B;
  B.InstallBusAccess();
  B.InstallChannelRecord();
  // RunEntry is left out, so no callback is registered and the direct call below is the only run
  // of the set-up.
  size_t Mark = B.Mark();
  EXPECT_EQ(DeviceSetupNotify(reinterpret_cast<EFI_PEI_SERVICES **>(B.Pei().Services()), nullptr, nullptr),
            EFI_SUCCESS);
  EXPECT_TRUE(B.Calls("chan.ApplyChannelRecord", Mark).empty());
  // The records are still requested although there is no PPI to apply them; identification and
  // programming then run as usual.
  EXPECT_EQ(B.Calls("chan.GetChannelRecords", Mark).size(), 1u);
  EXPECT_EQ(B.Calls("pei.LocatePpi ChannelApplyPpi", Mark),
            std::vector<std::string>{"pei.LocatePpi ChannelApplyPpi 0 -> EFI_NOT_FOUND"});
  EXPECT_EQ(B.Target.PeiPcd.Peek(571), 0x3D00u);
  EXPECT_EQ(ProgrammingWrites(B, Mark).size(), 5u);
}

// A lost services pointer or a missing PCD PPI: the identifier is not
// published and nothing is programmed, and nothing calls through NULL.
TEST(DeviceSetupNotify, WithoutServicesPointerOrPcdPpiSkipsPcdAndProgramming) {
  // The two losses take effect at different points. Without the services pointer the second
  // bus-access lookup cannot be made, so no register is read; without the PCD PPI all three reads
  // happen and only publishing and programming drop out. The channel is released either way.
  for (bool LoseServices : {true, false}) {
    SCOPED_TRACE(LoseServices ? "services pointer NULL" : "no PCD PPI");
    ExpectSamePeiTraceOnBothBuilds(LoseServices ? "" : "pei: {pcd-ppi: false}", [&](PeiBoard &B) {
      B.InstallBusAccess();
      B.InstallChannelRecord();
      B.RunEntry();
      // On x86 the PEI services pointer is kept just below the interrupt descriptor table. It is
      // cleared only after RunEntry, so registration and the board identifier callback still have
      // it.
      if (LoseServices) B.Pei().SetServicesPointerBelowIdt(0);
      size_t Mark = B.Mark();
      B.InstallChannelApply();
      EXPECT_EQ(B.Calls("bus.ReadByte 5:0x33", Mark).size(), LoseServices ? 0u : 3u);
      EXPECT_TRUE(B.Calls("pcd.", Mark).empty());
      EXPECT_EQ(B.Calls("bus.WriteByte 5:0x71[0] <- 0x0 ", Mark).size(), 1u);
      EXPECT_TRUE(ProgrammingWrites(B, Mark).empty());
      EXPECT_EQ(B.Calls(Mark).back(), "pei.notify ChannelApplyPpi end -> EFI_SUCCESS");
    });
  }
}

// Records that the channel-record PPI did not fill are not applied; the
// identification and programming go on.
TEST(DeviceSetupNotify, FailedRecordRequestAppliesNoRecord) {
  ExpectSamePeiTraceOnBothBuilds("call-failures: [{service: chan.GetChannelRecords}]", [](PeiBoard &B) {
    B.InstallBusAccess();
    B.InstallChannelRecord();
    B.RunEntry();
    size_t Mark = B.Mark();
    B.InstallChannelApply();
    // Both channels are registered before the records are requested, so the failure cannot undo
    // that step. The channel-apply PPI is still looked up, but it is given no record.
    EXPECT_EQ(B.Calls("chan.RegisterChannel", Mark).size(), 2u);
    EXPECT_EQ(B.Calls("pei.LocatePpi ChannelApplyPpi", Mark).size(), 1u);
    EXPECT_TRUE(B.Calls("chan.ApplyChannelRecord", Mark).empty());
    EXPECT_EQ(B.Target.PeiPcd.Peek(571), 0x3D00u);
    EXPECT_EQ(ProgrammingWrites(B, Mark), kProgramming);
  });
}

// Boots the default board file, whose identifier byte 0xA5 and device 0x33 lead to the same values
// as the single-callback tests, so a change to the default board has to be matched in both places.
TEST(DefaultBoard, ReportsThePeiPhaseBeforeTheDxePhase) {
  Board B;
  Report Out = BootOnHost(B, DefaultBoardFile());
  EXPECT_EQ(Out.Find("BoardPei", "entry point"), "EFI_SUCCESS");
  EXPECT_EQ(Out.Find("BoardPei", "BOARD_HOOK_PPI installed"), "yes");
  EXPECT_EQ(Out.Find("BoardPei", "board identifier byte"), "0xA5");
  EXPECT_EQ(Out.Find("BoardPei", "PcdBoardIdentifier (584)"), "0x80025");
  EXPECT_EQ(Out.Find("BoardPei", "device 0x33 identifier, PcdDeviceIdentifier (571)"), "0x3D00");
  // Each pair is a register and the value written to it, in the order of kProgramming.
  EXPECT_EQ(Out.Find("BoardPei", "device 0x33 programming writes"),
            "(8, 0x0), (9, 0x0), (10, 0x0), (11, 0x0), (3, 0xC)");
  // Gives the index of the first fact in a section, or the number of facts if the section is
  // absent. The report keeps facts in sequence, so comparing two indexes compares the order of the
  // phases.
  auto Position = [&](const std::string &Section) {
    const auto &All = Out.All();
    return std::find_if(All.begin(), All.end(), [&](const Report::Fact &F) { return F.Section == Section; }) -
           All.begin();
  };
  EXPECT_LT(Position("BoardPei"), Position("BoardDxe"));
}
} // namespace
