// Variants of the default board, each booted whole (PEI, DXE and the script)
// on the host build and on the real images: the two traces must be equal,
// and so must the reports and any fault the boot ends in. Some variants run
// paths of the shipped images that nothing else runs, and say what the boot
// must show for it.
#include <gtest/gtest.h>

#include <algorithm>

#include "ModuleBoard.h"

namespace {
struct Variant {
  const char *Name;
  const char *Yaml;       // sections that replace the default board's
  const char *Shows = ""; // text of a trace entry or of the fault the boot ends in
};

const Variant kVariants[] = {
    {"default board", ""},
    {"LAN controllers of every family",
     "lan-controllers:\n"
     "  - {family: serial-number-a, at: '02:00.0', mac: 02-11-22-33-44-55, functions: 2}\n"
     "  - {family: receive-address, at: '82:00.0', id: 0x15738086, mac: 02-01-02-03-04-05, bar: 0xC0000000}\n"},
    {"serial-number families B and C",
     "lan-controllers:\n"
     "  - {family: serial-number-b, at: '02:00.0', mac: 02-11-22-33-44-FF, functions: 2}\n"
     "  - {family: serial-number-c, at: '82:00.0', id: 0x16D914E4, mac: 02-11-22-33-44-55, functions: 2}\n"},
    {"port registers behind a 32-bit BAR, VPD card of the second vendor",
     "lan-controllers:\n"
     "  - {family: vpd, at: '02:00.0', id: 0xFFFF15B3, mac: 02-00-00-00-00-FF, functions: 2}\n"
     "  - {family: port-registers, at: '82:00.0', id: 0x15728086, mac: 02-AA-BB-CC-DD-EE, bar: 0xC0000000, "
     "functions: 2}\n"},
    {"VPD that never becomes ready",
     "lan-controllers:\n"
     "  - {family: vpd, at: '02:00.0', mac: 02-00-00-00-00-20, vpd: {never-ready: true}}\n"},
    {"no LAN controllers", "lan-controllers: []\n"},
    {"heap buffers with a broken HOB", "hob-list:\n"
                                       "  - {kind: heap-buffer, id: 1, size: 8, pool-class: 8}\n"
                                       "  - {kind: heap-buffer, id: 2, size: 8}\n"},
    {"pool failures during start-up", "dxe-failures: {pool: [1, 2]}\n"},
    {"heap list of another driver", "heap-list-owner:\n"
                                    "  buffers:\n"
                                    "    - {id: 0x20, size: 8, signature: HEAX, text: bad}\n"
                                    "    - {id: 0x20, size: 8, text: good}\n"},
    {"S3 table with a bad signature",
     "s3-save:\n"
     "  smm-communication: true\n"
     "  comm-buffer: true\n"
     "  table: {signature: XXXX, size: 0x80, boundary-offset: 0x40, end-offset: 0x60}\n"},
    {"no SMM communication", "s3-save: {smm-communication: false, comm-buffer: false}\n"},
    // A debugger waits on the mailbox port: the driver arms its I/O
    // breakpoint (MSR, DR2, DR7, CR4.DE); once armed, it leaves it alone.
    {"debugger on the mailbox port", "processor: {dr2: 0x99CC, cr4: 0x20}\n", "cpu.w dr7 <- 0x2000420"},
    {"mailbox breakpoint armed already", "processor: {dr2: 0x99CC, dr7: 0x2000420, cr4: 0x8, msr: {0xC001100A: 1}}\n",
     "cpu.r cr4 -> 0x8"},
    // On hardware the S3 save library's trap for a closed configuration
    // window never returns: DEAD and the code scroll through the POST
    // display until the model ends the run after a full cycle.
    {"error trap on hardware", "processor: {cpuid: hardware, msr: {0xC0010058: 0}}\n",
     "firmware trap 00090869: it never returns on hardware; the POST display showed 690000DE 0000DEAD 00DEAD00 "
     "DEAD0009 AD000908 00090869 690000DE (a cycle of six)"},
    // The capability walk of a VPD card ends at its bound on a list that
    // points back at itself.
    {"capability list that loops",
     "lan-controllers:\n"
     "  - {family: vpd, at: '02:00.0', mac: 02-00-00-00-00-30, config: {0x34: 0x40, 0x40: 0x01, 0x41: 0x40}}\n",
     "io.r32 0xCFC -> 0x4001"},
};

class EachVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(EachVariant, BootsTheSameOnBothBuilds) {
  BoardFile File = DefaultBoardWith(GetParam().Yaml);
  std::vector<std::string> Traces[2], Facts[2], Faults[2];
  for (Build Which : {Build::Host, Build::Images}) {
    ModuleBoard B(Which, File);
    Report Out;
    try {
      Boot(B.Target, B.File, B.Modules(), Out);
    } catch (const BoardError &Error) {
      Faults[Which == Build::Images].push_back(Error.what());
    }
    Traces[Which == Build::Images] = B.TraceEntries();
    for (const auto &Fact : Out.All())
      Facts[Which == Build::Images].push_back(Fact.Section + ": " + Fact.Key + ": " + Fact.Value);
  }
  EXPECT_TRUE(SameTrace(Traces[0], Traces[1]));
  EXPECT_EQ(Facts[0], Facts[1]);
  EXPECT_EQ(Faults[0], Faults[1]);
  EXPECT_GT(Traces[0].size(), 20u);
  const std::string Shows = GetParam().Shows;
  if (!Shows.empty()) {
    auto Has = [&](const std::string &Text) { return Text.find(Shows) != std::string::npos; };
    EXPECT_TRUE(std::any_of(Traces[1].begin(), Traces[1].end(), Has) ||
                std::any_of(Faults[1].begin(), Faults[1].end(), Has))
        << "the images' boot does not show " << Shows;
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, EachVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &Info) {
                           std::string Name;
                           for (const char *C = Info.param.Name; *C; C++)
                             Name += std::isalnum(static_cast<unsigned char>(*C)) ? *C : '_';
                           return Name;
                         });
} // namespace
