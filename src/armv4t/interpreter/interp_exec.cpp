// The step on armv4t::Bus.
#include "armv4t/interpreter/interp_exec.h"

namespace armv4t {

InterpResult interpreter_step(InterpCpuState& state, Bus& bus, const DecodedInsn& insn, uint32_t* cycles)
{
    return interpreter_step_on(state, bus, insn, cycles);
}

}  // namespace armv4t
