// The interpreter paths: the dispatch-miss handler, the interpreter bridge
// that runs guest code without a host function, the force-interpret step and
// the fatal stop for a lowering the code generator lacks.
//
// runtime_unimplemented_op is declared in runtime_arm.h.
#ifndef OSTREL_RUNTIME_INTERP_PATHS_H
#define OSTREL_RUNTIME_INTERP_PATHS_H

#include <cstdint>

#include "armv4t/bus.h"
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

// Default instruction limit of the bridge.
inline constexpr uint64_t kBridgeDefaultLimit = 200000000ull;

// Runs guest code at pc in the reference interpreter on the live CPU state
// until it returns to the stop address (stop_pc, else the top call-return
// entry, else r14) or reaches a translated entry. limit 0 means the default
// and makes running past it fatal; a non-zero limit returns false instead.
bool self_heal_bridge(uint32_t pc, bool thumb, uint32_t stop_pc, uint64_t limit);

}  // namespace ostrel

extern "C" {

// Force-interpret mode: the main loop and the IRQ handler loop run every
// instruction through runtime_force_interpret. Set by the session.
extern int32_t g_force_interp;

// The miss handler: entered by runtime_dispatch when neither the dispatch
// table nor a healed overlay has the target. Returns non-zero.
int runtime_dispatch_miss(uint32_t target);

// Executes at most one guest instruction at g_cpu.R[15] in the interpreter,
// through ForceInterpBus.
void runtime_force_interpret(void);

}  // extern "C"

#endif  // OSTREL_RUNTIME_INTERP_PATHS_H
