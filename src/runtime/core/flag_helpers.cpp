// Out-of-line helpers of translated code. The condition, flag and shifter
// helpers are inline in the translated-code interface (guest_flags.h).
#include "armv4t/decoder.h"
#include "runtime/runtime_arm.h"

extern "C" {

uint32_t runtime_mul_cycles(uint32_t rs, uint32_t is_signed, uint32_t base)
{
    return armv4t::arm_mul_cycles(rs, is_signed != 0, base);
}

}  // extern "C"
