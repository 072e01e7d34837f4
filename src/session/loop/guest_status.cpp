/*
 * Publishes the guest's counters and CPU registers as separate relaxed atomic stores, and reads
 * single fields back the same way. Nothing orders the fields against each other, so a reader on
 * another thread may see a new pc beside an old frame count.
 */
#include "session/loop/guest_status.h"

#include <atomic>

#include "hardware/machine.h"
#include "runtime/core/globals.h"
#include "runtime/runtime_arm.h"
#include "session/record/session.h"

namespace ostrel {

namespace {

template <typename T>
void store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

}  // namespace

void guest_status_publish(GuestStatusCopy& copy, const Session& s)
{
    store(copy.steps, s.counters.step_count);
    store(copy.halt_steps, s.counters.halted_step_count);
    store(copy.last_step_cycles, s.counters.step_halted_cycles);
    store(copy.cycles, runtime_guest_clock());
    store(copy.frames, s.machine->ppu.frame_counter);
    store(copy.irq_entries, g_runtime_irq_entries);
    store(copy.vblank_starts, g_runtime_vblank_starts);
    store(copy.pc, g_cpu.R[15]);
    store(copy.cpsr, g_cpu.cpsr);
}

uint64_t guest_status_load(const uint64_t& field)
{
    // atomic_ref takes a non-const object here, hence the cast; the load itself writes nothing.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(field)).load(std::memory_order_relaxed);
}

uint32_t guest_status_load(const uint32_t& field)
{
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

}  // namespace ostrel
