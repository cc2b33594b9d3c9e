// What the emulator and the host build keep from one boot to the next within
// a process: idle engines, files read and what was made of them, the host
// build's service thunks and region span, image coverage not yet saved. Each
// part is made on first use. A program owns one context for its life (main,
// the test program's main, a fuzz target); a test that must start as a fresh
// process does resets it between boots.
#pragma once
#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

enum class ProcessPart { Engines, Files, Images, SymbolMaps, Host, Coverage, Count };

class ProcessContext {
public:
  class Part {
  public:
    virtual ~Part() = default;
    // Saves what must outlive the process.
    virtual void Finish() {}
  };

  // Installs this context as the process's; one at a time.
  ProcessContext() {
    if (Installed != nullptr) Misuse("a second process context while one is installed");
    Installed = this;
  }
  // Finishes every part (an error is shown, as a destructor cannot throw it;
  // call Finish first to have it thrown) and drops them.
  ~ProcessContext() {
    try {
      Finish();
    } catch (const std::exception &Error) {
      std::fprintf(stderr, "%s\n", Error.what());
    }
    Installed = nullptr;
  }
  ProcessContext(const ProcessContext &) = delete;
  ProcessContext &operator=(const ProcessContext &) = delete;

  static ProcessContext &Current() {
    if (Installed == nullptr) Misuse("the emulator was used by a program that owns no process context");
    return *Installed;
  }
  // The part Which, of type T, made now if it is not there.
  template <class T> T &Get(ProcessPart Which) {
    std::unique_ptr<Part> &Slot = Parts[size_t(Which)];
    if (!Slot) Slot = std::make_unique<T>();
    return static_cast<T &>(*Slot);
  }
  // Saves what the parts hold for after the process (the coverage runs).
  void Finish() {
    for (auto &Slot : Parts)
      if (Slot) Slot->Finish();
  }
  // Finishes and drops every part: the next boot starts as a fresh process's
  // first. No platform may be alive.
  void Reset() {
    Finish();
    for (auto &Slot : Parts)
      Slot.reset();
  }

private:
  [[noreturn]] static void Misuse(const char *What) {
    std::fprintf(stderr, "internal error: %s\n", What);
    std::abort();
  }
  std::array<std::unique_ptr<Part>, size_t(ProcessPart::Count)> Parts;
  static inline ProcessContext *Installed = nullptr;
};
