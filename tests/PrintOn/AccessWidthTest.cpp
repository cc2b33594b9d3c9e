// The width-coded access routines on both builds: on the images they are
// the debug variant's own functions, called under the emulator with the
// buffer in the firmware's memory. Each accepted code makes one access of its
// width; a refused one makes none and ends in the error trap with the
// routine's code, which on hardware scrolls that code until the machine is
// reset.
#include <cstdio>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "BoardDxe/Debug/AccessWidth.h"
#include "ModuleBoard.h"
#include "Platforms/EmulatedPlatform.h"
#include "Text/Hex.h"

namespace {
using ::testing::ElementsAre;

// The host build's routines with the calling convention of a firmware call.
UINT64 EFIAPI HostIoRead(UINT64 Width, UINT64 Port, UINT64 Buffer) {
  IoReadByWidth(UINTN(Width), UINT16(Port), reinterpret_cast<VOID *>(Buffer));
  return 0;
}
UINT64 EFIAPI HostIoWrite(UINT64 Width, UINT64 Port, UINT64 Buffer) {
  IoWriteByWidth(UINTN(Width), UINT16(Port), reinterpret_cast<VOID *>(Buffer));
  return 0;
}
UINT64 EFIAPI HostMemRead(UINT64 Width, UINT64 Address, UINT64 Buffer) {
  MemReadByWidth(UINTN(Width), Address, reinterpret_cast<VOID *>(Buffer));
  return 0;
}
UINT64 EFIAPI HostMemWrite(UINT64 Width, UINT64 Address, UINT64 Buffer) {
  MemWriteByWidth(UINTN(Width), Address, reinterpret_cast<VOID *>(Buffer));
  return 0;
}

// One routine of the four, the place it accesses, and the access as the
// trace shows it ("%d" for the bit width).
struct AccessRoutine {
  const char *Name;
  UINT64(EFIAPI *Host)(UINT64, UINT64, UINT64);
  uint64_t Place;
  const char *Trace;
  UINT32 TrapCode;
  bool Writes;
};

const AccessRoutine kRoutines[] = {
    {"IoReadByWidth", HostIoRead, 0x80, "io.r%d 0x80", 0x10133, false},
    {"IoWriteByWidth", HostIoWrite, 0x80, "io.w%d 0x80", 0x10170, true},
    {"MemReadByWidth", HostMemRead, 0xE0200000, "mmio.r%d 0xE0200000", 0x10314, false},
    {"MemWriteByWidth", HostMemWrite, 0xE0000040, "mmio.w%d 0xE0000040", 0x10355, true},
};

// A board of one build with an 8-byte buffer in the firmware's memory.
class AccessBoard {
public:
  AccessBoard(Build Which, const std::string &Yaml = "") : B(Which, Yaml) {
    B.StartDxe();
    Buffer = B.DxePlatform().AllocateRegion("access buffer", 8);
  }
  // Runs Routine with Width on the buffer, which holds Bytes first; returns
  // the trace entries it made.
  std::vector<std::string> Run(const AccessRoutine &Routine, UINTN Width, const std::array<uint8_t, 8> &Bytes) {
    B.DxePlatform().Mem().Write(Buffer, Bytes.data(), Bytes.size());
    const uint64_t Function = B.Which == Build::Host
                                  ? reinterpret_cast<uint64_t>(Routine.Host)
                                  : dynamic_cast<EmulatedPlatform &>(B.DxePlatform()).Symbol(Routine.Name);
    const size_t Mark = B.Target.Log.Mark();
    B.DxePlatform().Call(Function, {Width, Routine.Place, Buffer});
    return B.Target.Log.Since(Mark);
  }
  std::array<uint8_t, 8> BufferBytes() {
    std::array<uint8_t, 8> Bytes{};
    B.DxePlatform().Mem().Read(Buffer, Bytes.data(), Bytes.size());
    return Bytes;
  }
  ModuleBoard B;

private:
  uint64_t Buffer = 0;
};

constexpr std::array<uint8_t, 8> kPattern = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class AccessWidth : public testing::TestWithParam<Build> {};

TEST_P(AccessWidth, AcceptedCodesMakeOneAccessOfTheirWidth) {
  const std::pair<UINTN, int> kWidths[] = {{1, 8}, {2, 16}, {3, 32}, {0x81, 8}, {0x82, 16}, {0x83, 32}};
  AccessBoard A(GetParam());
  for (const auto &Routine : kRoutines) {
    for (auto [Code, Bits] : kWidths) {
      SCOPED_TRACE(std::string(Routine.Name) + " width code " + std::to_string(Code));
      auto Entries = A.Run(Routine, Code, kPattern);
      char Expected[64];
      std::snprintf(Expected, sizeof Expected, Routine.Trace, Bits);
      ASSERT_EQ(Entries.size(), 1u);
      EXPECT_EQ(Entries[0].substr(0, std::strlen(Expected)), Expected);
      if (Routine.Writes) {
        const char *kWritten[] = {"", " <- 0x11", " <- 0x2211", "", " <- 0x44332211"};
        EXPECT_EQ(Entries[0].substr(std::strlen(Expected)), kWritten[Bits / 8]);
      }
    }
  }
}

TEST_P(AccessWidth, ReadsStoreOnlyTheBytesOfTheirWidth) {
  AccessBoard A(GetParam());
  A.B.Target.PortWrite(0x80, 4, 0xA1B2C3D4);
  const std::array<uint8_t, 8> kUntouched = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const struct {
    UINTN Code;
    size_t Bytes;
  } kReads[] = {{0x81, 1}, {0x82, 2}, {3, 4}};
  // The port answers with the value last written to it; the memory (the
  // identifiers of LAN 1, in the configuration window) as the model answers
  // a read of the same place.
  const uint64_t PortValue = 0xA1B2C3D4, MemoryValue = A.B.Target.MemoryRead(kRoutines[2].Place, 4);
  ASSERT_EQ(MemoryValue, 0x101315B3u) << "the default board's LAN 1 changed: choose four other distinct bytes";
  for (const auto &[Routine, Value] : {std::pair{kRoutines[0], PortValue}, std::pair{kRoutines[2], MemoryValue}}) {
    for (const auto &R : kReads) {
      SCOPED_TRACE(std::string(Routine.Name) + " width code " + std::to_string(R.Code));
      A.Run(Routine, R.Code, kUntouched);
      std::array<uint8_t, 8> Want = kUntouched;
      for (size_t Index = 0; Index < R.Bytes; Index++)
        Want[Index] = uint8_t(Value >> (8 * Index));
      EXPECT_EQ(A.BufferBytes(), Want);
    }
  }
}

TEST_P(AccessWidth, RefusedCodesTrapWithTheRoutinesCodeAndMakeNoAccess) {
  AccessBoard A(GetParam());
  for (const auto &Routine : kRoutines) {
    for (UINTN Code : {UINTN(0), UINTN(4), UINTN(0x80), UINTN(0x84), UINTN(0x101), ~UINTN(0)}) {
      SCOPED_TRACE(std::string(Routine.Name) + " width code " + std::to_string(Code));
      EXPECT_THAT(A.Run(Routine, Code, kPattern),
                  ElementsAre("io.w16 0xE0 <- 0xDEAD", "io.w32 0x80 <- " + Hex(Routine.TrapCode),
                              "cpuid eax=0xBACCD00B ecx=" + Hex(Routine.TrapCode)));
      EXPECT_EQ(A.BufferBytes(), kPattern);
    }
  }
}

TEST_P(AccessWidth, ARefusedCodeOnHardwareScrollsTheRoutinesCodeUntilReset) {
  for (const auto &Routine : kRoutines) {
    SCOPED_TRACE(Routine.Name);
    AccessBoard A(GetParam(), "processor: {cpuid: hardware}\n");
    try {
      A.Run(Routine, 0, kPattern);
      ADD_FAILURE() << "the trap returned on hardware";
    } catch (const FirmwareTrap &Trap) {
      const UINT64 Cycle = (UINT64(0xDEAD) << 48) | (UINT64(Routine.TrapCode) << 16);
      auto Rotated = [&](unsigned Bytes) { return UINT32((Cycle << (8 * Bytes)) | (Cycle >> (64 - 8 * Bytes))); };
      EXPECT_EQ(Trap.Code, Routine.TrapCode);
      EXPECT_THAT(Trap.Display,
                  ElementsAre(Rotated(1), Rotated(2), Rotated(3), Rotated(4), Rotated(5), Rotated(6), Rotated(1)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, AccessWidth, testing::Values(Build::Host, Build::Images), BuildName);
} // namespace
