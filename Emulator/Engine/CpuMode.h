// The processor modes the emulator runs firmware in, and what holds an engine
// while it runs: the engine and the platforms above it both need these.
#pragma once

enum class CpuMode { Long64, Protected32 };

// The holder of an engine, whom its hooks serve (EmulatorEngine::Owner).
class EngineOwner {
protected:
  ~EngineOwner() = default;
};
