// Conversion between the runtime's CPU record (one CPSR word) and the
// reference interpreter's record (flag byte, mode byte, thumb byte).
#ifndef OSTREL_RUNTIME_INTERP_STATE_H
#define OSTREL_RUNTIME_INTERP_STATE_H

#include "armv4t/interpreter/interpreter.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

// R0-R15 and the 28 banked words one to one; the flag byte's bits 0-6 and
// the mode byte's low 5 bits from the CPSR (their other bits are kept);
// thumb = CPSR.T.
void interp_state_from_cpu(const GuestCpuState& cpu, armv4t::InterpCpuState& out);
// The reverse. The CPSR is rebuilt from the flag and mode bytes alone, so
// bits 8-27 come back as 0, and T comes from the flag byte, not `thumb`.
void interp_state_to_cpu(const armv4t::InterpCpuState& in, GuestCpuState& cpu);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_INTERP_STATE_H
