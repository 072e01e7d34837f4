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
#include "hardware/bus/gba_bus.h"
#include "runtime/interp/globals.h"
#include "runtime/runtime_arm.h"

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

// Inline: the interpreter's step, instantiated on this class, binds these
// calls statically.
inline uint8_t ForceInterpBus::read8(uint32_t addr)
{
    return bus_read_u8(addr);
}
inline uint16_t ForceInterpBus::read16(uint32_t addr)
{
    return bus_read_u16(addr);
}
inline uint32_t ForceInterpBus::read32(uint32_t addr)
{
    return bus_read_u32(addr);
}
inline void ForceInterpBus::write8(uint32_t addr, uint8_t value)
{
    bus_write_u8(addr, value);
}
inline void ForceInterpBus::write16(uint32_t addr, uint16_t value)
{
    bus_write_u16(addr, value);
}
inline void ForceInterpBus::write32(uint32_t addr, uint32_t value)
{
    bus_write_u32(addr, value);
}

inline uint32_t ForceInterpBus::access_cycles(uint32_t addr, uint32_t width, bool sequential)
{
    return wrapped_->access_cycles(addr, width, sequential);
}

inline uint32_t ForceInterpBus::wait_states(uint32_t addr, bool halfword, bool sequential)
{
    return wrapped_->wait_states(addr, halfword, sequential);
}

inline uint32_t ForceInterpBus::prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb)
{
    return wrapped_->prefetch_adjust(cycles, pc, thumb);
}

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
