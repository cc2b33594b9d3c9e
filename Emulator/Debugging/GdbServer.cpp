/*
 * Turns an emulated boot into a target gdb can drive, with no thread of its own: the platform
 * calls BeforeInstruction, which blocks in Serve while the program is stopped and returns when gdb
 * resumes it. Serve takes packets from Receive, lets Answer dispatch them to the register, memory,
 * breakpoint and watchpoint code, and sends back the result. Those handlers act on Current, the
 * phase whose image runs, so it must be set before any packet is answered. While the program runs,
 * gdb is heard only through PollInterrupt. Attach comes before a platform runs, and Finish after
 * the last instruction.
 */
#include "Debugging/GdbServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <utility>

#include <unicorn/unicorn.h>

#include "DebugInfo/DebugCompanion.h"
#include "Image/PeFile.h"

namespace {
constexpr int kSigInt = 2, kSigTrap = 5, kSigSegv = 11;
// 65536 instructions. A smaller value answers Ctrl-C sooner but makes the system call in
// PollInterrupt more often.
constexpr uint64_t kPollEvery = 1u << 16; // instructions between looks for gdb's interrupt
// In bytes. 4096 bytes become 8192 hex digits, which stays below the packet size of 0x4000 (16384)
// that Answer announces.
constexpr size_t kMaxMemoryRead = 0x1000;

// gdb's register order: the general registers, the program counter and
// flags, the segment selectors, the x87 registers, then the SSE registers.
struct RegisterInfo {
  const char *Name;
  // The width in packets and in the target description; SetRegister refuses a value of any other
  // length.
  unsigned Bytes;
  int Id; // Unicorn register, or 0 for one the emulator does not keep
  // A type gdb knows, or vec128, which TargetXml defines itself.
  const char *Type;
};
// A register's position is its number in gdb's p and P packets, so the order is part of the
// protocol. Note that rbx comes second here, while ebx comes fourth in the 32-bit table; swapping
// rows would show values under the wrong names without any error.
const RegisterInfo kRegisters64[] = {
    {"rax", 8, UC_X86_REG_RAX, "int64"},    {"rbx", 8, UC_X86_REG_RBX, "int64"},
    {"rcx", 8, UC_X86_REG_RCX, "int64"},    {"rdx", 8, UC_X86_REG_RDX, "int64"},
    {"rsi", 8, UC_X86_REG_RSI, "int64"},    {"rdi", 8, UC_X86_REG_RDI, "int64"},
    {"rbp", 8, UC_X86_REG_RBP, "data_ptr"}, {"rsp", 8, UC_X86_REG_RSP, "data_ptr"},
    {"r8", 8, UC_X86_REG_R8, "int64"},      {"r9", 8, UC_X86_REG_R9, "int64"},
    {"r10", 8, UC_X86_REG_R10, "int64"},    {"r11", 8, UC_X86_REG_R11, "int64"},
    {"r12", 8, UC_X86_REG_R12, "int64"},    {"r13", 8, UC_X86_REG_R13, "int64"},
    {"r14", 8, UC_X86_REG_R14, "int64"},    {"r15", 8, UC_X86_REG_R15, "int64"},
    {"rip", 8, UC_X86_REG_RIP, "code_ptr"}, {"eflags", 4, UC_X86_REG_EFLAGS, "int32"},
};
const RegisterInfo kRegisters32[] = {
    {"eax", 4, UC_X86_REG_EAX, "int32"},    {"ecx", 4, UC_X86_REG_ECX, "int32"},
    {"edx", 4, UC_X86_REG_EDX, "int32"},    {"ebx", 4, UC_X86_REG_EBX, "int32"},
    {"esp", 4, UC_X86_REG_ESP, "data_ptr"}, {"ebp", 4, UC_X86_REG_EBP, "data_ptr"},
    {"esi", 4, UC_X86_REG_ESI, "int32"},    {"edi", 4, UC_X86_REG_EDI, "int32"},
    {"eip", 4, UC_X86_REG_EIP, "code_ptr"}, {"eflags", 4, UC_X86_REG_EFLAGS, "int32"},
};
const RegisterInfo kSegments[] = {
    {"cs", 4, UC_X86_REG_CS, "int32"}, {"ss", 4, UC_X86_REG_SS, "int32"}, {"ds", 4, UC_X86_REG_DS, "int32"},
    {"es", 4, UC_X86_REG_ES, "int32"}, {"fs", 4, UC_X86_REG_FS, "int32"}, {"gs", 4, UC_X86_REG_GS, "int32"},
};
const char *const kX87Control[] = {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"};

// The whole register file of a mode, in gdb's order.
std::vector<RegisterInfo> RegisterFile(CpuMode Mode) {
  // The index into this list is the register number, and Register, SetRegister, Registers and
  // TargetXml all rely on the same list. In long mode rip is 16, cs 18, st0 24, fctrl 32, xmm0 40
  // and mxcsr 56; in 32-bit mode eip is 8, cs 10, st0 16, fctrl 24, xmm0 32 and mxcsr 40.
  std::vector<RegisterInfo> File;
  if (Mode == CpuMode::Long64)
    File.assign(std::begin(kRegisters64), std::end(kRegisters64));
  else
    File.assign(std::begin(kRegisters32), std::end(kRegisters32));
  File.insert(File.end(), std::begin(kSegments), std::end(kSegments));
  static const char *const kSt[] = {"st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7"};
  for (const char *St : kSt)
    File.push_back({St, 10, 0, "i387_ext"});
  for (const char *Control : kX87Control)
    File.push_back({Control, 4, 0, "int"});
  static const char *const kXmm[] = {"xmm0", "xmm1", "xmm2",  "xmm3",  "xmm4",  "xmm5",  "xmm6",  "xmm7",
                                     "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
  // Eight of the SSE registers exist only in long mode, so mxcsr, which follows them, has a
  // different number in each mode.
  for (unsigned Index = 0; Index < (Mode == CpuMode::Long64 ? 16u : 8u); Index++)
    File.push_back({kXmm[Index], 16, 0, "vec128"});
  File.push_back({"mxcsr", 4, 0, "int"});
  return File;
}

// Two lowercase digits for each byte, high half first: 0x0A 0xFF gives "0aff". A length of zero
// gives an empty string and reads nothing.
std::string ToHex(const uint8_t *Bytes, size_t Length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string Text;
  for (size_t Index = 0; Index < Length; Index++) {
    Text += kDigits[Bytes[Index] >> 4];
    Text += kDigits[Bytes[Index] & 15];
  }
  return Text;
}
std::string ToHex(const std::string &Text) {
  return ToHex(reinterpret_cast<const uint8_t *>(Text.data()), Text.size());
}
// Accepts both cases; -1 marks a character that is no hexadecimal digit, and the callers must test
// for it before shifting.
int Nibble(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
bool FromHex(const std::string &Text, std::vector<uint8_t> &Bytes) {
  // An odd count is refused first, so Text[At + 1] below is always inside the string. On a later
  // failure Bytes may hold the part already converted.
  if (Text.size() % 2 != 0) return false;
  Bytes.clear();
  for (size_t At = 0; At < Text.size(); At += 2) {
    int High = Nibble(Text[At]), Low = Nibble(Text[At + 1]);
    if (High < 0 || Low < 0) return false;
    Bytes.push_back(uint8_t(High << 4 | Low));
  }
  return true;
}
// A hexadecimal number of a packet; false when Text is not one.
bool ParseNumber(const std::string &Text, uint64_t &Value) {
  // Sixteen digits fill 64 bits exactly, so the shift below cannot lose any. Leading zeros count
  // towards the limit.
  if (Text.empty() || Text.size() > 16) return false;
  Value = 0;
  for (char C : Text) {
    int N = Nibble(C);
    if (N < 0) return false;
    Value = Value << 4 | unsigned(N);
  }
  return true;
}
// Gives at least one part, even for an empty text, so callers may take element 0 unchecked.
// Separators side by side give empty parts.
std::vector<std::string> Split(const std::string &Text, char Separator) {
  std::vector<std::string> Parts;
  size_t Start = 0;
  for (size_t At; (At = Text.find(Separator, Start)) != std::string::npos; Start = At + 1)
    Parts.push_back(Text.substr(Start, At - Start));
  Parts.push_back(Text.substr(Start));
  return Parts;
}
// The part of Document that a qXfer read of Offset,Length asks for.
std::string XferSlice(const std::string &Document, const std::string &Range) {
  std::vector<std::string> Parts = Split(Range, ',');
  uint64_t Offset = 0, Length = 0;
  if (Parts.size() != 2 || !ParseNumber(Parts[0], Offset) || !ParseNumber(Parts[1], Length)) return "E01";
  // A read at or past the end is no error: "l" alone tells gdb that it has the whole document.
  if (Offset >= Document.size()) return "l";
  // substr cuts the length at the document's end. For a document of 10 characters, the range "0,4"
  // gives "m" and 4 characters, and "8,4" gives "l" and the last 2, because 8 + 2 reaches 10.
  std::string Slice = Document.substr(Offset, Length);
  return (Offset + Slice.size() < Document.size() ? "m" : "l") + Slice;
}
// Makes a text fit for an XML attribute in double quotes, which is where LibrariesXml puts a path.
std::string Escape(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '&')
      Out += "&amp;";
    else if (C == '<')
      Out += "&lt;";
    else if (C == '"')
      Out += "&quot;";
    else
      Out += C;
  }
  return Out;
}
} // namespace

GdbServer::GdbServer(uint16_t Port) {
  Listener = socket(AF_INET, SOCK_STREAM, 0);
  if (Listener < 0) throw BoardError(std::string("gdb server: cannot open a socket: ") + std::strerror(errno));
  int On = 1;
  // Lets a new run listen on the same port while connections of an earlier run are still in
  // TIME_WAIT.
  setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // this machine only
  if (bind(Listener, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 || listen(Listener, 1) != 0) {
    // The reason is saved before close, which may change errno. The socket is closed by hand
    // because the destructor does not run when a constructor throws.
    std::string Why = std::strerror(errno);
    close(Listener);
    throw BoardError("gdb server: cannot listen on 127.0.0.1:" + std::to_string(Port) + ": " + Why);
  }
  // With port 0 the system picks the port, so the real number has to be read back for Port() and
  // for the message in Accept.
  socklen_t Size = sizeof Address;
  getsockname(Listener, reinterpret_cast<sockaddr *>(&Address), &Size);
  ListenPort = ntohs(Address.sin_port);
}

GdbServer::~GdbServer() {
  if (Connection >= 0) close(Connection);
  if (Listener >= 0) close(Listener);
}

void GdbServer::Attach(EmulatedPlatform &Platform, const std::string &ImagePath) {
  // gdb opens the files itself, from its own working directory.
  Phase P{&Platform, std::filesystem::absolute(ImagePath).string(), {}, 0};
  try {
    if (auto Companion = DebugCompanion::ForImage(P.ImagePath)) {
      // Both fields are set only when a companion is found. Otherwise CompanionPath stays empty
      // and LibrariesXml offers an empty list. A companion that cannot be read costs the symbols
      // but not the session.
      P.CompanionPath = Companion->Path();
      // For example, an image based at 0x10000 whose companion's lowest section has RVA 0x1000
      // gives 0x11000.
      P.LibraryAddress = Platform.Image().ImageBase + Companion->LowestSectionRva();
    }
  } catch (const ImageError &Error) {
    std::cerr << "boardemu: gdb gets no symbols for " << ImagePath << ": " << Error.what() << "\n";
  }
  Phases.push_back(P);
  Platform.Observe(this);
}

const GdbServer::Phase *GdbServer::PhaseOf(const EmulatedPlatform &Platform) const {
  for (const Phase &P : Phases)
    if (P.Platform == &Platform) return &P;
  return nullptr;
}

// ---- the program's side -------------------------------------------------------

void GdbServer::BeforeInstruction(EmulatedPlatform &Platform, uint64_t Address) {
  // Comes before the test of Connection, because a gdb that has gone leaves Connection at -1 and
  // the code below would wait for another one.
  if (Detached) return;
  const Phase *Running = PhaseOf(Platform);
  if (Connection < 0) {
    // Set before Serve, since gdb reads the registers and the target description during the first
    // stop.
    Current = Running;
    Accept();
    // Nothing is sent unasked here: a gdb that connects asks with '?' and gets this reply then.
    // The resume that ends this call is answered by the library stop that follows, so its result
    // is not needed.
    Serve(StopReply(kSigTrap), false);
    // gdb reads a library's symbols on connecting only when it has a
    // program file; a library event on the first resume makes it read them
    // (and place pending breakpoints) before anything runs.
    Stepping = Serve(StopReply(kSigTrap, "library:;"), true) == Resume::Step;
    return;
  }
  if (Running != Current) {
    // The other image in the other processor mode: gdb takes it as a new
    // program, reads the new target description, then the new library list.
    const Phase *Previous = Current;
    // Changed before the stops below, so that what gdb reads during them comes from the new
    // processor. Previous is kept for the message.
    Current = Running;
    Console("boardemu: " + std::filesystem::path(Previous->ImagePath).filename().string() + " done; " +
            std::filesystem::path(Running->ImagePath).filename().string() + " runs in " +
            (Platform.ProcessorMode() == CpuMode::Long64 ? "64-bit long mode (i386:x86-64)"
                                                         : "32-bit protected mode (i386)") +
            "\n");
    // Moves the watch hook to the new processor. The earlier platform must still exist at this
    // point if the hook is on it.
    HookWatches();
    Serve(StopReply(kSigTrap, "exec:" + ToHex(Running->ImagePath) + ";"), true);
    Serve(StopReply(kSigTrap, "library:;"), true);
  }
  bool Stop = Stepping;
  std::string Reason;
  // Tested first because the access belongs to the instruction that has just run, while a
  // breakpoint concerns the one about to run. If both apply, gdb gets only the watch reason.
  // Taking the text out with exchange reports the hit once.
  if (!WatchHit.empty()) {
    Stop = true;
    Reason = std::exchange(WatchHit, "");
  } else if (Software.contains(Address)) {
    Stop = true;
    Reason = "swbreak:;";
  } else if (Hardware.contains(Address)) {
    Stop = true;
    Reason = "hwbreak:;";
  }
  // Counts only instructions that do not stop, since a stop lets Serve read from gdb anyway.
  if (!Stop && ++SincePoll >= kPollEvery) {
    SincePoll = 0;
    if (PollInterrupt()) {
      Stepping = Serve(StopReply(kSigInt), true) == Resume::Step;
      return;
    }
  }
  if (Stop) Stepping = Serve(StopReply(kSigTrap, Reason), true) == Resume::Step;
}

void GdbServer::OnFault(EmulatedPlatform &Platform, const std::string &What, uint64_t Pc) {
  // Serves only a fault of the phase gdb currently sees; for another one the registers and memory
  // shown would belong to the wrong platform.
  if (Detached || Connection < 0 || PhaseOf(Platform) != Current) return;
  (void) Pc;
  Console("boardemu: firmware fault: " + What + "\n");
  // gdb can look at the state for as long as it likes, but whether it then steps or continues
  // makes no difference here.
  Serve(StopReply(kSigSegv), true);
}

void GdbServer::Finish(int Code, const std::string &Message) {
  if (Connection < 0) return;
  // Sent before the exit packet, after which gdb no longer regards the program as running.
  if (!Message.empty()) Console("boardemu: " + Message + "\n");
  char Reply[8];
  // The exit status has one byte: -1 is sent as "Wff" and 256 as "W00".
  std::snprintf(Reply, sizeof Reply, "W%02x", Code & 0xFF);
  Send(Reply);
  close(Connection);
  // Keeps the destructor from closing the descriptor again. Detached stays false, so an
  // instruction run after this would wait for a new gdb.
  Connection = -1;
}

// ---- the connection -----------------------------------------------------------

void GdbServer::Accept() {
  std::cerr << "boardemu: waiting for gdb on 127.0.0.1:" << ListenPort << "\n";
  Connection = accept(Listener, nullptr, nullptr);
  if (Connection < 0) throw BoardError(std::string("gdb server: no connection: ") + std::strerror(errno));
}

bool GdbServer::Receive(std::string &Packet) {
  // $data#cs, acknowledged with '+' (or '-' to ask again) until gdb turns
  // acknowledgements off; a lone 0x03 is an interrupt and is dropped here.
  while (true) {
    size_t Start = Pending.find('$');
    size_t Hash = Start == std::string::npos ? std::string::npos : Pending.find('#', Start);
    // Waits until both checksum digits are there. "$g#67" has '#' at index 2 and is complete at 5
    // bytes.
    if (Hash != std::string::npos && Pending.size() >= Hash + 3) {
      Packet = Pending.substr(Start + 1, Hash - Start - 1);
      unsigned Sum = 0;
      for (char C : Packet)
        Sum += uint8_t(C);
      std::vector<uint8_t> Given;
      // The checksum is the sum of the packet's bytes modulo 256. Given[0] is read only after
      // FromHex has succeeded, so it exists.
      bool Good = FromHex(Pending.substr(Hash + 1, 2), Given) && Given[0] == (Sum & 0xFF);
      // Erases from the start of Pending, not from '$', which also drops stray acknowledgements
      // and interrupts before the packet. Bytes after it stay for the next call.
      Pending.erase(0, Hash + 3);
      // MSG_NOSIGNAL turns a closed connection into an error return; without it SIGPIPE would end
      // the emulator.
      if (!NoAck) ::send(Connection, Good ? "+" : "-", 1, MSG_NOSIGNAL);
      if (Good) return true;
      continue;
    }
    char Buffer[4096];
    ssize_t Got = recv(Connection, Buffer, sizeof Buffer, 0);
    // Zero means that gdb closed the connection, a negative value that reading failed; both make
    // Serve give up the session.
    if (Got <= 0) return false;
    Pending.append(Buffer, size_t(Got));
  }
}

void GdbServer::Send(const std::string &Packet) {
  unsigned Sum = 0;
  for (char C : Packet)
    Sum += uint8_t(C);
  char Tail[4];
  // The sum of the bytes modulo 256, as two digits: "OK" is 0x4F + 0x4B = 0x9A, so the frame is
  // "$OK#9a". Tail holds exactly these three characters and the terminator.
  std::snprintf(Tail, sizeof Tail, "#%02x", Sum & 0xFF);
  std::string Frame = "$" + Packet + Tail;
  while (true) {
    if (::send(Connection, Frame.data(), Frame.size(), MSG_NOSIGNAL) < 0) return;
    if (NoAck) return;
    char Ack = 0;
    // gdb answers '+' (or '-' for a resend); anything else is a packet
    // that crossed ours, kept for Receive.
    while (true) {
      if (!Pending.empty() && (Pending[0] == '+' || Pending[0] == '-')) {
        Ack = Pending[0];
        Pending.erase(0, 1);
        break;
      }
      char Buffer[4096];
      ssize_t Got = recv(Connection, Buffer, sizeof Buffer, 0);
      if (Got <= 0) return;
      Pending.append(Buffer, size_t(Got));
      if (Pending[0] != '+' && Pending[0] != '-') return;
    }
    // On '-' the outer loop sends the same frame again.
    if (Ack == '+') return;
  }
}

void GdbServer::Console(const std::string &Text) {
  // gdb takes these output packets only while it waits for a stop, so this is called between a
  // resume and the next stop reply. "hi" goes out as "O6869".
  if (Connection >= 0) Send("O" + ToHex(Text));
}

bool GdbServer::PollInterrupt() {
  pollfd Watch{Connection, POLLIN, 0};
  // A timeout of zero makes this return at once, so a quiet gdb does not hold up the boot.
  if (poll(&Watch, 1, 0) <= 0) return false;
  char Buffer[256];
  ssize_t Got = recv(Connection, Buffer, sizeof Buffer, 0);
  if (Got <= 0) return false;
  // Whatever arrived is kept, since it may hold packets as well as the interrupt byte; only that
  // byte is taken out below.
  Pending.append(Buffer, size_t(Got));
  size_t Interrupt = Pending.find('\x03');
  if (Interrupt == std::string::npos) return false;
  Pending.erase(Interrupt, 1);
  return true;
}

GdbServer::Resume GdbServer::Serve(const std::string &Reply, bool SendNow) {
  if (Connection < 0) return Resume::Continue;
  if (SendNow) Send(Reply);
  std::string Packet;
  while (Receive(Packet)) {
    // Handled here and not in Answer, because only this call knows why the program stopped.
    if (Packet == "?") {
      Send(Reply);
      continue;
    }
    bool Resumed = false;
    Resume How = Resume::Continue;
    std::string Answer = this->Answer(Packet, Resumed, How);
    // A resume gets no reply of its own: gdb waits, and the next stop reply or exit packet is its
    // answer.
    if (Resumed) return How;
    Send(Answer);
    // Set after the reply has gone out, since gdb still acknowledges that "OK". Set earlier, Send
    // would not wait for the '+'.
    if (Packet == "QStartNoAckMode") NoAck = true;
    // Tested after the reply, so that gdb receives the "OK" to its detach before the connection
    // closes.
    if (Detached) break;
  }
  // gdb went away: the boot runs on to its end.
  close(Connection);
  Connection = -1;
  Detached = true;
  return Resume::Continue;
}

// ---- packets --------------------------------------------------------------------

std::string GdbServer::StopReply(int Signal, const std::string &Reason) const {
  char Head[8];
  // The signal is in hexadecimal: 5 with the reason "swbreak:;" gives "T05swbreak:;thread:1;", and
  // 11 begins with "T0b".
  std::snprintf(Head, sizeof Head, "T%02x", Signal);
  return Head + Reason + "thread:1;";
}

std::string GdbServer::Answer(const std::string &Packet, bool &Resumed, Resume &How) {
  const char Kind = Packet.empty() ? 0 : Packet[0];
  const std::string Rest = Packet.size() > 1 ? Packet.substr(1) : "";
  // PacketSize is hexadecimal too. The features named here are what makes gdb ask for the two XML
  // documents and accept breakpoint reasons in stop replies.
  if (Packet.starts_with("qSupported"))
    return "PacketSize=4000;qXfer:features:read+;qXfer:libraries:read+;swbreak+;hwbreak+;QStartNoAckMode+";
  if (Packet == "QStartNoAckMode") return "OK"; // Serve stops acknowledging once gdb has this
  if (Packet.starts_with("qXfer:features:read:target.xml:"))
    return XferSlice(TargetXml(), Packet.substr(std::strlen("qXfer:features:read:target.xml:")));
  if (Packet.starts_with("qXfer:libraries:read::"))
    return XferSlice(LibrariesXml(), Packet.substr(std::strlen("qXfer:libraries:read::")));
  if (Packet == "qAttached") return "1";
  if (Packet == "qC") return "QC1";
  if (Packet == "qfThreadInfo") return "m1";
  if (Packet == "qsThreadInfo") return "l";
  if (Packet.starts_with("qSymbol")) return "OK";
  // There is one thread, so choosing it or asking whether it is alive always succeeds.
  if (Packet.starts_with("H") || Packet.starts_with("T")) return "OK";
  if (Packet == "D" || Packet.starts_with("D;")) {
    Software.clear();
    Hardware.clear();
    Watches.clear();
    // Called after Watches is emptied, which makes it remove the hook, so the rest of the boot
    // runs without a callback on each memory access.
    HookWatches();
    Stepping = false;
    Detached = true;
    return "OK";
  }
  if (Kind == 'k') throw BoardError("gdb ended the boot");
  if (Kind == 'c' || Kind == 's') {
    // Resuming elsewhere is not offered: the model's call frames fix where
    // a run returns to.
    if (!Rest.empty()) return "E01";
    Resumed = true;
    How = Kind == 's' ? Resume::Step : Resume::Continue;
    return "";
  }
  if (Kind == 'g') return Registers();
  if (Kind == 'p') {
    uint64_t Number = 0;
    return ParseNumber(Rest, Number) ? Register(unsigned(Number)) : "E01";
  }
  if (Kind == 'P') {
    std::vector<std::string> Parts = Split(Rest, '=');
    uint64_t Number = 0;
    if (Parts.size() != 2 || !ParseNumber(Parts[0], Number)) return "E01";
    return SetRegister(unsigned(Number), Parts[1]) ? "OK" : "E01";
  }
  if (Kind == 'm' || Kind == 'M') {
    // Works for both forms, as a read has no colon. "1000,2:9090" gives the head "1000" and "2".
    std::vector<std::string> Head = Split(Split(Rest, ':')[0], ',');
    uint64_t Address = 0, Length = 0;
    if (Head.size() != 2 || !ParseNumber(Head[0], Address) || !ParseNumber(Head[1], Length)) return "E01";
    if (Kind == 'm') return ReadMemory(Address, Length);
    size_t Colon = Rest.find(':');
    // Each byte takes two digits, so "1000,2:9090" passes with 4 digits for 2 bytes.
    if (Colon == std::string::npos || (Rest.size() - Colon - 1) != 2 * Length) return "E01";
    return WriteMemory(Address, Rest.substr(Colon + 1)) ? "OK" : "E01";
  }
  if (Kind == 'Z' || Kind == 'z') {
    // Anything after ';', such as a condition, is cut off. "0,1000,1" gives the type, the address
    // and the kind, of which plain breakpoints use the first two.
    std::vector<std::string> Parts = Split(Split(Rest, ';')[0], ',');
    uint64_t Address = 0;
    if (Parts.size() != 3 || !ParseNumber(Parts[1], Address)) return "E01";
    if (Parts[0] == "2" || Parts[0] == "3" || Parts[0] == "4") return SetWatch(Kind, Parts) ? "OK" : "E01";
    std::set<uint64_t> *Set = Parts[0] == "0" ? &Software : Parts[0] == "1" ? &Hardware : nullptr;
    // An empty reply tells gdb that the type is not supported, unlike "E01", which reports a
    // failure.
    if (Set == nullptr) return "";
    // Setting an address twice or clearing one that is not set changes nothing and is still "OK",
    // so gdb may repeat a request.
    if (Kind == 'Z')
      Set->insert(Address);
    else
      Set->erase(Address);
    return "OK";
  }
  return "";
}

// ---- watchpoints -----------------------------------------------------------------

bool GdbServer::SetWatch(char Kind, const std::vector<std::string> &Parts) {
  uint64_t Address = 0, Length = 0;
  // Answer has already checked that there are three parts. A length of zero would watch no byte
  // and is refused.
  if (!ParseNumber(Parts[1], Address) || !ParseNumber(Parts[2], Length) || Length == 0) return false;
  const char Type = Parts[0][0];
  auto Same = [&](const Watch &W) { return W.Address == Address && W.Length == Length && W.Type == Type; };
  if (Kind == 'Z') {
    // A watchpoint set twice is kept once, so the set and the clear requests need not balance.
    if (std::none_of(Watches.begin(), Watches.end(), Same)) Watches.push_back({Address, Length, Type});
  } else {
    std::erase_if(Watches, Same);
  }
  HookWatches();
  return true;
}

// The hook lives only while a watchpoint is set, on the platform that runs;
// code translated before it existed is translated again to reach it.
void GdbServer::HookWatches() {
  EmulatedPlatform *Want = Watches.empty() || Current == nullptr ? nullptr : Current->Platform;
  // One hook serves all watchpoints, because OnMemory goes through the list itself. Adding a
  // second one therefore changes nothing here.
  if (Hooked == Want) return;
  if (Hooked != nullptr) uc_hook_del(Hooked->Processor(), uc_hook(WatchHook));
  // Cleared before the new hook is tried, so that an exception below leaves no record of a hook
  // that is gone.
  Hooked = nullptr;
  if (Want == nullptr) return;
  uc_hook Hook = 0;
  uc_engine *Uc = Want->Processor();
  // A begin of 1 above an end of 0 is Unicorn's way of asking for every address.
  if (uc_hook_add(Uc, &Hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&GdbServer::OnMemory), this,
                  1, 0) != UC_ERR_OK)
    throw BoardError("gdb server: cannot watch memory");
  const LoadedImage &Image = Want->Image();
  uc_ctl_remove_cache(Uc, Image.MapStart, Image.MapStart + Image.Bytes.size());
  Hooked = Want;
  WatchHook = size_t(Hook);
}

void GdbServer::OnMemory(uc_struct *, int Type, uint64_t Address, int Size, int64_t, void *User) {
  auto *Server = static_cast<GdbServer *>(User);
  const bool Write = Type == UC_MEM_WRITE;
  for (const Watch &W : Server->Watches) {
    // Skips accesses that do not overlap the watched bytes. A watch of 4 bytes at 0x1000 is hit by
    // a 4-byte access at 0xFFE, which reaches 0x1001, but not by one at 0x1004.
    if (Address >= W.Address + W.Length || W.Address >= Address + uint64_t(Size)) continue;
    // Type 2 wants writes and type 3 reads; type 4 passes both.
    if ((W.Type == '2' && !Write) || (W.Type == '3' && Write)) continue;
    char Reason[48];
    // The address is that of the watchpoint, even when the access began elsewhere. Types 2, 3 and
    // 4 at 0x1000 give "watch:1000;", "rwatch:1000;" and "awatch:1000;".
    std::snprintf(Reason, sizeof Reason, "%swatch:%llx;",
                  W.Type == '2'   ? ""
                  : W.Type == '3' ? "r"
                                  : "a",
                  static_cast<unsigned long long>(W.Address));
    // Only leaves a note: the instruction completes, and BeforeInstruction stops at the next one,
    // when gdb can see the memory after a write.
    Server->WatchHit = Reason;
    return;
  }
}

// ---- registers and memory -------------------------------------------------------

std::string GdbServer::Register(unsigned Number) const {
  std::vector<RegisterInfo> File = RegisterFile(Current->Platform->ProcessorMode());
  if (Number >= File.size()) return "E01";
  const RegisterInfo &R = File[Number];
  uint8_t Bytes[16] = {};
  if (R.Id != 0) {
    // Starts at zero because Unicorn may fill fewer than 8 bytes for a narrow register. Bytes go
    // out in memory order, so on a little-endian host 0x1234 in eax reads "34120000".
    uint64_t Value = 0;
    uc_reg_read(Current->Platform->Processor(), R.Id, &Value);
    std::memcpy(Bytes, &Value, std::min<size_t>(R.Bytes, 8));
  } else if (std::strcmp(R.Name, "fctrl") == 0) {
    Bytes[0] = 0x7F; // the x87 state after FNINIT
    Bytes[1] = 0x03;
  } else if (std::strcmp(R.Name, "mxcsr") == 0) {
    Bytes[0] = 0x80; // the SSE state after reset
    Bytes[1] = 0x1F;
  }
  return ToHex(Bytes, R.Bytes);
}

std::string GdbServer::Registers() const {
  // The values follow each other without separators, so every register must have its full width,
  // even those not kept. In long mode that is 536 bytes, or 1072 digits.
  std::string All;
  size_t Count = RegisterFile(Current->Platform->ProcessorMode()).size();
  for (unsigned Number = 0; Number < Count; Number++)
    All += Register(Number);
  return All;
}

bool GdbServer::SetRegister(unsigned Number, const std::string &Hex) {
  std::vector<RegisterInfo> File = RegisterFile(Current->Platform->ProcessorMode());
  std::vector<uint8_t> Bytes;
  if (Number >= File.size() || !FromHex(Hex, Bytes) || Bytes.size() != File[Number].Bytes) return false;
  // gdb is told that the write worked, but nothing is stored, and a later read gives the fixed
  // value from Register again.
  if (File[Number].Id == 0) return true; // x87 and SSE: the firmware uses neither
  uint64_t Value = 0;
  std::memcpy(&Value, Bytes.data(), std::min<size_t>(Bytes.size(), 8));
  return uc_reg_write(Current->Platform->Processor(), File[Number].Id, &Value) == UC_ERR_OK;
}

std::string GdbServer::ReadMemory(uint64_t Address, uint64_t Length) const {
  // A longer request gets a shorter answer, and gdb asks again for the rest.
  Length = std::min<uint64_t>(Length, kMaxMemoryRead);
  std::vector<uint8_t> Bytes;
  // As far as the memory is mapped; nothing readable at all is an error.
  for (uint64_t Offset = 0; Offset < Length; Offset++) {
    uint8_t Byte = 0;
    // One byte at a time, because a single large read would fail as a whole if its end were not
    // mapped.
    if (uc_mem_read(Current->Platform->Processor(), Address + Offset, &Byte, 1) != UC_ERR_OK) break;
    Bytes.push_back(Byte);
  }
  return Bytes.empty() && Length > 0 ? "E14" : ToHex(Bytes.data(), Bytes.size());
}

bool GdbServer::WriteMemory(uint64_t Address, const std::string &Hex) {
  std::vector<uint8_t> Bytes;
  if (!FromHex(Hex, Bytes)) return false;
  // A write of no bytes succeeds without touching the processor or the translated code.
  if (Bytes.empty()) return true;
  uc_struct *Uc = Current->Platform->Processor();
  if (uc_mem_write(Uc, Address, Bytes.data(), Bytes.size()) != UC_ERR_OK) return false;
  // Code translated from these bytes runs as written now.
  uc_ctl_remove_cache(Uc, Address, Address + Bytes.size());
  Current->Platform->CodeWritten(Address, Bytes.size());
  return true;
}

// ---- documents ------------------------------------------------------------------

std::string GdbServer::TargetXml() const {
  const bool Long = Current->Platform->ProcessorMode() == CpuMode::Long64;
  std::string Xml = "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target><architecture>";
  Xml += Long ? "i386:x86-64" : "i386";
  Xml += "</architecture><feature name=\"org.gnu.gdb.i386.core\">";
  std::string Sse = "<feature name=\"org.gnu.gdb.i386.sse\"><vector id=\"v4i32\" type=\"int32\" count=\"4\"/>"
                    "<union id=\"vec128\"><field name=\"v4_int32\" type=\"v4i32\"/>"
                    "<field name=\"uint128\" type=\"uint128\"/></union>";
  // The entries carry no numbers, so gdb counts them in document order. Splitting them into two
  // features keeps that order only because the SSE registers and mxcsr come last in RegisterFile.
  for (const RegisterInfo &R : RegisterFile(Current->Platform->ProcessorMode())) {
    bool Vector = std::strncmp(R.Name, "xmm", 3) == 0 || std::strcmp(R.Name, "mxcsr") == 0;
    std::string Reg = std::string("<reg name=\"") + R.Name + "\" bitsize=\"" + std::to_string(R.Bytes * 8) +
                      "\" type=\"" + R.Type + "\"" + (R.Id == 0 && !Vector ? " group=\"float\"" : "") +
                      (Vector ? " group=\"vector\"" : "") + "/>";
    (Vector ? Sse : Xml) += Reg;
  }
  return Xml + "</feature>" + Sse + "</feature></target>";
}

std::string GdbServer::LibrariesXml() const {
  std::string Xml = "<library-list>";
  // Names only the current phase's companion, so after a change of image gdb finds the new one in
  // place of the old.
  if (Current != nullptr && !Current->CompanionPath.empty()) {
    char Address[24];
    std::snprintf(Address, sizeof Address, "0x%llx", static_cast<unsigned long long>(Current->LibraryAddress));
    Xml += "<library name=\"" + Escape(Current->CompanionPath) + "\"><segment address=\"" + Address + "\"/></library>";
  }
  return Xml + "</library-list>";
}
