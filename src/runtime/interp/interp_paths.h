// The interpreter paths: the force-interpret step and the fatal stop for a
// lowering the code generator lacks. The dispatch-miss handler and the
// interpreter bridge, which run guest code without a host function, are the
// miss path (heal/miss_path.h).
//
// runtime_unimplemented_op is declared in runtime_arm.h.
#ifndef OSTREL_RUNTIME_INTERP_PATHS_H
#define OSTREL_RUNTIME_INTERP_PATHS_H

#include <cstdint>

#include "armv4t/bus.h"
#include "runtime/interp/globals.h"
#include "runtime/runtime_arm.h"

namespace gba {
class GbaBus;
}

namespace ostrel {

// Bus adapter of force-interpretation: data accesses go through the
// C-linkage bus functions (device catch-up, access counting, latches), so
// interpreted code behaves exactly like translated code; the cost queries
// are forwarded unchanged to the wrapped bus.
class ForceInterpBus final : public armv4t::Bus {
public:
    explicit ForceInterpBus(gba::GbaBus* wrapped) : wrapped_(wrapped) {}
    ~ForceInterpBus() override = default;

    uint8_t read8(uint32_t addr) override;
    uint16_t read16(uint32_t addr) override;
    uint32_t read32(uint32_t addr) override;
    void write8(uint32_t addr, uint8_t value) override;
    void write16(uint32_t addr, uint16_t value) override;
    void write32(uint32_t addr, uint32_t value) override;
    uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) override;
    uint32_t wait_states(uint32_t addr, bool halfword, bool sequential) override;
    uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) override;

private:
    gba::GbaBus* wrapped_;
};

}  // namespace ostrel

extern "C" {

// g_force_interp (force-interpret mode) is declared in interp/globals.h.

// Executes at most one guest instruction at g_cpu.R[15] in the interpreter,
// through ForceInterpBus.
void runtime_force_interpret(void);

// Up to `max_steps` such steps in a row (at least one when max_steps > 0),
// each as runtime_force_interpret would run it; it stops after the first
// step that leaves anything for the caller to look at: a yield test or tick
// in full, a halt, an SWI, an exception return, a replaced function. Returns
// the steps taken, declined ones included.
uint64_t runtime_force_interpret_steps(uint64_t max_steps);

}  // extern "C"

#endif  // OSTREL_RUNTIME_INTERP_PATHS_H
