// The undefined-instruction exception that both interpreter paths take for
// an encoding the processor does not have.
#pragma once

#include <cstdint>

namespace ostrel {

// As the processor takes it for the instruction at `pc` (in Thumb or ARM
// state, `raw` its bits): UND mode with I set and T clear, SPSR_und = the
// old CPSR, LR_und = the next instruction, R15 = the BIOS vector 0x04; 3
// cycles. Counted in g_runtime_undefined_exceptions and reported on
// standard error the first time and then at every power of two.
void runtime_undefined_exception(uint32_t pc, bool thumb, uint32_t raw);

// OSTREL_ABORT_ON_UNDEFINED: an undefined instruction stops the program
// fatally instead, for finding where a guest went astray.
bool runtime_undefined_is_fatal();

}  // namespace ostrel
