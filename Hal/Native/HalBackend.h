// Native backend of the hardware facade: one instruction each, for the images.
#pragma once

// Turns the facade's calls into single x86 instructions or volatile memory accesses, inlined into
// the module code. Values pass straight between C variables and the registers that the
// instructions fix, with no state kept here and no error reported: a privileged instruction that
// the processor refuses raises an exception. The asm statements are volatile, so the compiler
// neither drops a read whose result is unused nor merges two equal ones. Port access takes the
// port as an immediate when it is a constant up to 255, and otherwise in DX.
static inline UINT8 HalIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
static inline UINT16 HalIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
static inline UINT32 HalIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
static inline VOID HalIoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}
static inline VOID HalIoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port));
}
static inline VOID HalIoWrite32(UINT16 Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port));
}
// 32-bit OUT of EAX to port DX with all of EDX and EBX set: a debugger that
// catches the I/O breakpoint reads the three registers.
static inline VOID HalIoWrite32WithRegisters(UINT32 Edx, UINT32 Eax, UINT32 Ebx) {
  // The template names only EAX and DX; the constraints alone load EBX and the upper half of EDX.
  // With Edx 0x12340080 the port is 0x0080, and 0x1234 is there just to be read from the register.
  __asm__ __volatile__("outl %%eax, %%dx" : : "a"(Eax), "d"(Edx), "b"(Ebx));
}

// Address must be mapped in the current page tables. The volatile cast keeps the access at this
// width and stops the compiler from caching or removing it.
static inline UINT8 HalMmioRead8(UINTN Address) { return *(volatile UINT8 *) Address; }
static inline UINT16 HalMmioRead16(UINTN Address) { return *(volatile UINT16 *) Address; }
static inline UINT32 HalMmioRead32(UINTN Address) { return *(volatile UINT32 *) Address; }
static inline VOID HalMmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *) Address = Value; }
static inline VOID HalMmioWrite16(UINTN Address, UINT16 Value) { *(volatile UINT16 *) Address = Value; }
static inline VOID HalMmioWrite32(UINTN Address, UINT32 Value) { *(volatile UINT32 *) Address = Value; }

static inline UINT64 HalReadMsr(UINT32 Index) {
  UINT32 Low, High;
  // RDMSR returns its halves in EDX and EAX, on 64-bit processors too, hence two 32-bit outputs.
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and
  // Low 2 give 0x100000002.
  return ((UINT64) High << 32) | Low;
}
static inline UINT64 HalWriteMsr(UINT32 Index, UINT64 Value) {
  // The reverse split: 0x100000002 goes out as EAX 2 and EDX 1.
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32) Value), "d"((UINT32) (Value >> 32)));
  return Value;
}

static inline UINT64 HalReadTsc(VOID) {
  UINT32 Low, High;
  // RDTSC does not serialise, so the processor may run it ahead of earlier instructions; short
  // intervals are approximate.
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return ((UINT64) High << 32) | Low;
}
static inline VOID HalCpuPause(VOID) { __asm__ __volatile__("pause"); }

// CPUID with EAX, EBX, ECX and ESI as inputs; all five come back.
static inline VOID HalCpuid(HAL_CPUID_REGISTERS *Registers) {
  // EDX is output only, so its incoming value is not passed on, while ECX must be set by the
  // caller for leaves that have subleaves. The instruction itself leaves ESI alone; the constraint
  // matters when a hypervisor intercepts CPUID.
  __asm__ __volatile__("cpuid"
                       : "+a"(Registers->Eax), "+b"(Registers->Ebx), "+c"(Registers->Ecx), "=d"(Registers->Edx),
                         "+S"(Registers->Esi));
}

// Register must be a string literal, as it is joined into the template: "dr2" gives mov %%dr2, %0.
// The write returns its argument, not the register's new content, which can differ in reserved
// bits.
#define HAL_DEFINE_CONTROL_REGISTER(Name, Register)                                                                    \
  static inline UINTN HalRead##Name(VOID) {                                                                            \
    UINTN Value;                                                                                                       \
    __asm__ __volatile__("mov %%" Register ", %0" : "=r"(Value));                                                      \
    return Value;                                                                                                      \
  }                                                                                                                    \
  static inline UINTN HalWrite##Name(UINTN Value) {                                                                    \
    __asm__ __volatile__("mov %0, %%" Register : : "r"(Value));                                                        \
    return Value;                                                                                                      \
  }
HAL_DEFINE_CONTROL_REGISTER(Dr2, "dr2")
HAL_DEFINE_CONTROL_REGISTER(Dr3, "dr3")
HAL_DEFINE_CONTROL_REGISTER(Dr7, "dr7")
HAL_DEFINE_CONTROL_REGISTER(Cr4, "cr4")
#undef HAL_DEFINE_CONTROL_REGISTER

// Base of the interrupt descriptor table, from SIDT.
static inline UINTN HalReadIdtBase(VOID) {
  // SIDT stores the base directly after the 2-byte limit. Without packing, Base would sit at its
  // natural alignment and miss the stored bytes.
  struct __attribute__((packed)) {
    UINT16 Limit;
    UINTN Base;
  } Idtr;
  __asm__ __volatile__("sidt %0" : "=m"(Idtr));
  return Idtr.Base;
}
