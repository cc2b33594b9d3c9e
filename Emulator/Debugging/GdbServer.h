// A gdb remote-protocol server for the emulated processor: gdb connects to
// 127.0.0.1:PORT and sees one thread running the boot, first BoardPei in
// 32-bit protected mode (i386), then BoardDxe in 64-bit long mode
// (i386:x86-64). Registers, memory, breakpoints (software and hardware, both
// kept by the server, so code in flash can hold them), single step and
// continue. The move from one image to the other is reported as the program
// changing (an exec event naming the next image), so that gdb reads the new
// processor mode; each image's debug companion is offered as a library
// placed where the image runs, so gdb has its functions, types and lines.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "Platforms/EmulatedPlatform.h"

class GdbServer final : public InstructionObserver {
public:
  // Listens on 127.0.0.1:Port (0: a free port, see Port()); BoardError when
  // it cannot.
  explicit GdbServer(uint16_t Port);
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;
  uint16_t Port() const { return ListenPort; }

  // Watches Platform, which runs the image at ImagePath.
  void Attach(EmulatedPlatform &Platform, const std::string &ImagePath);
  // The boot is over: tells gdb the program exited with Code and why.
  void Finish(int Code, const std::string &Message);

  void BeforeInstruction(EmulatedPlatform &Platform, uint64_t Address) override;
  void OnFault(EmulatedPlatform &Platform, const std::string &What, uint64_t Pc) override;

private:
  struct Phase {
    EmulatedPlatform *Platform;
    std::string ImagePath, CompanionPath;
    uint64_t LibraryAddress = 0; // where the companion's lowest section runs
  };
  enum class Resume { Continue, Step };

  const Phase *PhaseOf(const EmulatedPlatform &Platform) const;
  void Accept();
  // Sends Reply (unless the stop is reported on gdb's '?') and answers
  // packets until gdb resumes the program.
  Resume Serve(const std::string &Reply, bool SendNow);
  std::string Answer(const std::string &Packet, bool &Resumed, Resume &How);
  bool Receive(std::string &Packet);
  void Send(const std::string &Packet);
  void Console(const std::string &Text);
  bool PollInterrupt();

  std::string Registers() const;
  std::string Register(unsigned Number) const;
  bool SetRegister(unsigned Number, const std::string &Hex);
  std::string ReadMemory(uint64_t Address, uint64_t Length) const;
  bool WriteMemory(uint64_t Address, const std::string &Hex);
  std::string TargetXml() const;
  std::string LibrariesXml() const;
  std::string StopReply(int Signal, const std::string &Reason = "") const;

  // A watchpoint (gdb's Z2 write, Z3 read, Z4 access): a memory hook on the
  // running platform's processor while any is set, which stops the program
  // after the instruction that touched the watched bytes.
  struct Watch {
    uint64_t Address, Length;
    char Type;
  };
  static void OnMemory(uc_struct *Uc, int Type, uint64_t Address, int Size, int64_t Value, void *User);
  bool SetWatch(char Kind, const std::vector<std::string> &Parts);
  void HookWatches();

  int Listener = -1, Connection = -1;
  uint16_t ListenPort = 0;
  bool NoAck = false, Stepping = false, Detached = false;
  std::vector<Phase> Phases;
  const Phase *Current = nullptr;
  std::set<uint64_t> Software, Hardware;
  std::vector<Watch> Watches;
  EmulatedPlatform *Hooked = nullptr; // the platform whose processor has the watch hook
  size_t WatchHook = 0;
  std::string WatchHit; // the stop reason a watched access left for the next instruction
  uint64_t SincePoll = 0;
  std::string Pending; // bytes read past the last packet
};
