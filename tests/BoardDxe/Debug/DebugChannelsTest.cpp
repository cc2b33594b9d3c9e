// The four output channels on the board's UART, POST-code port, processor
// debug state and debugger mailbox.
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/DebugChannels.h"
#include "BoardDxe/HeapList/HeapBufferList.h"
#include "HostBoard.h"

namespace {
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> Matching(const Trace &Log, size_t From, const std::vector<std::string> &Prefixes) {
  std::vector<std::string> Out;
  for (const auto &Line : Log.Since(From))
    for (const auto &P : Prefixes)
      if (Line.rfind(P, 0) == 0) Out.push_back(Line);
  return Out;
}

CHAR8 *Text(std::string &S) { return S.data(); }

TEST(SerialChannels, SerialSendsCrBeforeEveryLfAndTheFifoChannelSendsAsIs) {
  HostBoard B;
  std::string Message = "ok\r\n";
  SerialWrite(Text(Message), Message.size());
  EXPECT_EQ(FifoSerialWrite(Text(Message), Message.size()), Message.size());
  std::string One = "!";
  EXPECT_EQ(FifoSerialWrite(Text(One), 1), 1u);
  EXPECT_EQ(B.Target.Uart.Received(), "ok\r\r\nok\r\n!");
}

TEST(SerialChannels, FifoChannelSendsBurstsOfSixteenAfterTheTransmitterEmpties) {
  HostBoard B("uart: {transmit: slow, busy-reads: 2}\n");
  std::string Message(40, 'x');
  size_t Mark = B.Target.Log.Mark();
  EXPECT_EQ(FifoSerialWrite(Text(Message), Message.size()), 40u);
  std::vector<std::string> Shape;
  for (const auto &Line : Matching(B.Target.Log, Mark, {"io."})) {
    std::string Kind = Line.rfind("io.r8 0x3FD", 0) == 0 ? "poll" : "byte";
    if (Shape.empty() || Shape.back().rfind(Kind, 0) != 0) {
      Shape.push_back(Kind + " 1");
    } else {
      Shape.back() = Kind + " " + std::to_string(std::stoi(Shape.back().substr(5)) + 1);
    }
  }
  // A burst fills the 16-byte FIFO; the transmitter then needs two status
  // reads to empty it.
  EXPECT_THAT(Shape, ElementsAre("poll 1", "byte 16", "poll 2", "byte 16", "poll 2", "byte 8"));
  EXPECT_EQ(B.Target.Uart.Received(), Message);
  EXPECT_EQ(B.Target.Uart.Overruns(), 0u);
}

TEST(SerialChannels, AUartThatNeverBecomesReadyDropsBytesAfterThePollLimits) {
  HostBoard B("uart: {transmit: never}\n");
  std::string Message = "ab";
  EXPECT_FALSE(SerialPutChar('a'));
  EXPECT_EQ(B.Target.Uart.LineStatusReads(), 2000u);
  // Each byte starts a fresh count and none gets through.
  SerialWrite(Text(Message), Message.size());
  EXPECT_EQ(B.Target.Uart.LineStatusReads(), 6000u);
  EXPECT_EQ(FifoSerialWrite(Text(Message), Message.size()), 0u);
  EXPECT_EQ(B.Target.Uart.LineStatusReads(), 6000u + 65535u);
  // Length 0 waits for the whole transmitter to go idle, as long as any wait;
  // a NULL message does not even read the status.
  EXPECT_EQ(FifoSerialWrite(Text(Message), 0), 0u);
  EXPECT_EQ(B.Target.Uart.LineStatusReads(), 6000u + 2 * 65535u);
  EXPECT_EQ(FifoSerialWrite(nullptr, 2), 0u);
  EXPECT_EQ(B.Target.Uart.LineStatusReads(), 6000u + 2 * 65535u);
  EXPECT_EQ(B.Target.Uart.Received(), "");
}

// A base within the 16-bit I/O space names ports one apart (the last port's
// line status wraps to port 4, where nothing answers and the bus floats
// high); any base above it, a memory-mapped UART with registers 4 apart.
TEST(SerialChannels, ABaseAboveTheIoSpaceIsAMemoryMappedUart) {
  const struct {
    UINT64 Base;
    const char *Board;
    std::vector<std::string> Accesses;
  } kCases[] = {
      {0xFED00000, "uart: {mmio-base: 0xFED00000}\n", {"mmio.r8 0xFED00014 -> 0x60", "mmio.w8 0xFED00000 <- 0x5A"}},
      {0xFFFF, "", {"io.r8 0x4 -> 0xFF", "io.w8 0xFFFF <- 0x5A"}},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Base);
    HostBoard B(C.Board);
    size_t Mark = B.Target.Log.Mark();
    EXPECT_TRUE(SerialPutCharAt(C.Base, 'Z'));
    EXPECT_THAT(Matching(B.Target.Log, Mark, {"io.", "mmio."}), ElementsAreArray(C.Accesses));
    EXPECT_EQ(B.Target.Uart.Received(), C.Base == 0xFED00000 ? "Z" : "");
  }
}

TEST(PortRedirectChannel, FramesTheMessageWithTwoMarkers) {
  HostBoard B;
  std::string Message = "Hi";
  size_t Mark = B.Target.Log.Mark();
  PortRedirectWrite(Text(Message), 2);
  PortRedirectWrite(Text(Message), 0);
  EXPECT_THAT(B.Target.Log.Since(Mark),
              ElementsAre("io.w32 0x80 <- 0x5F535452", "io.w8 0x80 <- 0x48", "io.w8 0x80 <- 0x69",
                          "io.w32 0x80 <- 0x5F454E44", "io.w32 0x80 <- 0x5F535452", "io.w32 0x80 <- 0x5F454E44"));
}

TEST(MailboxChannel, IsEnabledByTheBreakpointAddressAndInitArmsItOnce) {
  HostBoard B;
  // Debug printing on enables the channel by itself.
  EXPECT_EQ(MailboxIsEnabled(), DEBUG_PRINT_ENABLED);
  B.Target.Cpu.SetRegister(ProcessorRegister::Dr2, 0x99CC);
  EXPECT_TRUE(MailboxIsEnabled());

  B.Target.Cpu.SetRegister(ProcessorRegister::Cr4, 0x20);
  size_t Mark = B.Target.Log.Mark();
  MailboxInit();
  EXPECT_THAT(
      Matching(B.Target.Log, Mark, {"msr.w", "cpu.w"}),
      ElementsAre("msr.w 0xC001100A <- 0x1", "cpu.w dr2 <- 0x99CC", "cpu.w dr7 <- 0x2000420", "cpu.w cr4 <- 0x28"));
  EXPECT_TRUE(B.Target.Mailbox.BreakpointArmed());
  // Already armed: nothing changes.
  Mark = B.Target.Log.Mark();
  MailboxInit();
  EXPECT_THAT(Matching(B.Target.Log, Mark, {"msr.w", "cpu.w"}), IsEmpty());
}

// Armed means the MSR bit, DR7's own enable and type bits and CR4's debugging
// extensions, whatever else DR7 holds: another debugger's breakpoint is left
// alone, and a processor missing any one of the three is armed again.
TEST(MailboxChannel, InitJudgesTheBreakpointByItsOwnBits) {
  const std::vector<std::string> kArm = {"msr.w 0xC001100A <- 0x1", "cpu.w dr2 <- 0x99CC", "cpu.w dr7 <- 0x2000420",
                                         "cpu.w cr4 <- 0x8"};
  const struct {
    const char *Name, *Dr7, *Cr4, *Msr;
    std::vector<std::string> Writes;
  } kCases[] = {
      {"armed beside breakpoint 0", "0x2030423", "0x8", "0x1", {}},
      {"DR7 cleared by someone", "0x400", "0x8", "0x1", kArm},
      {"MSR bit cleared", "0x2000420", "0x8", "0x0", kArm},
      {"debugging extensions off", "0x2000420", "0x0", "0x1", kArm},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(std::string("processor: {dr2: 0x99CC, dr7: ") + C.Dr7 + ", cr4: " + C.Cr4 +
                ", msr: {0xC001100A: " + C.Msr + "}}\n");
    size_t Mark = B.Target.Log.Mark();
    MailboxInit();
    EXPECT_THAT(Matching(B.Target.Log, Mark, {"msr.w", "cpu.w"}), ElementsAreArray(C.Writes));
  }
}

// A board whose heap buffer 0xA014 is the mailbox, with the breakpoint armed
// and DR3 set (by default) so that the buffer is looked up.
std::string MailboxBoard(const std::string &Mailbox, unsigned Size = 577, unsigned Dr3 = 1) {
  return "processor: {dr2: 0x99CC, dr3: " + std::to_string(Dr3) +
         ", dr7: 0x2000420, cr4: 0x8, msr: {0xC001100A: 1}}\n"
         "hob-list:\n  - {kind: heap-buffer, id: 0xA014, size: " +
         std::to_string(Size) + ", mailbox: " + Mailbox + "}\n";
}

DEBUG_MAILBOX_BUFFER *Mailbox() {
  DEBUG_MAILBOX_BUFFER *Found = nullptr;
  return FindMailboxBuffer(&Found) ? Found : nullptr;
}

TEST(MailboxChannel, BufferedWritesSignalTheDataWhenTheCapacityIsReached) {
  HostBoard B(MailboxBoard("{capacity: 8, count: 6, buffered: 1}"));
  B.RunDxeEntry();
  DEBUG_MAILBOX_BUFFER *M = Mailbox();
  ASSERT_NE(M, nullptr);
  std::memcpy(M->Data, "abcdef", 6);
  std::string Message = "GHIJK";
  size_t Mark = B.Target.Log.Mark();
  MailboxWrite(Text(Message), 5);
  EXPECT_EQ(M->Count, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(M->Data), 3), "IJK");
  EXPECT_THAT(
      Matching(B.Target.Log, Mark, {"io.w", "debugger"}),
      ElementsAre("io.w16 0xFFED <- 0x4847",
                  "io.w32 0x99CC <- " + B.Target.Dxe().NameAddress(uintptr_t(M->Data)) + " edx=0xC0BF99CC ebx=0x8",
                  "debugger mailbox signal length=8 \"abcdefGH\""));
}

TEST(MailboxChannel, TheBufferDecidesTheFilterAndWhetherAndHowTheChannelWrites) {
  struct Case {
    const char *Name, *Mailbox;
    unsigned Size;
    bool Found;
    size_t Signals;
    unsigned Dr3 = 1;
  };
  const Case kCases[] = {
      {"direct", "{filter-mask: 0x10}", 577, true, 1},
      {"silenced", "{enabled: 0, filter-mask: 0x10}", 577, true, 0},
      {"wrong signature", "{signature: 0x12345678}", 577, false, 1},
      {"capacity beyond the buffer", "{capacity: 65, buffered: 1}", 577, false, 1},
      // The signature and fields fit, the data area does not: a mailbox taken
      // from it would be written past the heap buffer's end.
      {"shorter than the mailbox", "{capacity: 1}", 32, false, 1},
      // Buffered writes store at least one byte: a capacity of 0 needs one.
      {"no room for data", "{capacity: 0, buffered: 1}", 513, false, 1},
      {"room for one byte", "{capacity: 0, filter-mask: 0x10}", 514, true, 1},
      // DR3 zero: the buffer is not looked up, whatever it says.
      {"DR3 zero", "{enabled: 0, filter-mask: 0x10}", 577, false, 1, 0},
  };
  for (const Case &C : kCases) {
    SCOPED_TRACE(C.Name);
    HostBoard B(MailboxBoard(C.Mailbox, C.Size, C.Dr3));
    B.RunDxeEntry();
    EXPECT_EQ(Mailbox() != nullptr, C.Found);
    UINT64 Filter = 0x100401008A300408ull;
    EXPECT_TRUE(MailboxCustomizeFilter(&Filter));
    EXPECT_EQ(Filter, C.Found ? 0x10u : 0x100401008A300408ull);
    std::string Message = "msg";
    size_t Mark = B.Target.Log.Mark();
    MailboxWrite(Text(Message), 3);
    // A signal straight from the caller's buffer carries its length; the
    // message lies outside the board's memory here.
    EXPECT_EQ(Matching(B.Target.Log, Mark, {"debugger mailbox signal length=3"}).size(), C.Signals);
    EXPECT_THAT(Matching(B.Target.Log, Mark, {"io.w16 0xFFED"}), IsEmpty());
  }
}
} // namespace
