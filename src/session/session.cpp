/*
 * Tears a session down from its users to what they use: server, hooks, files and window go before
 * the machine, and the machine before the ROM bytes.
 */
#include "session/session.h"

#include "runtime/core/fatal_stop.h"
#include "runtime/flow/yield.h"
#include "runtime/time/bus_interface.h"

namespace ostrel {

Session::~Session()
{
    observe_server_stop(*this);
    runtime_set_fatal_hook(nullptr, nullptr);
    runtime_set_present_hook({});
    runtime_set_periodic_hook({});
    input.record.close();
    trace.close();
    if (pacer) {
        pacer->close();
        pacer.reset();
    }
    window.close();
    host_window = nullptr;
    runtime_set_vblank_hook({});
    runtime_set_frame_start_hook({});
    trace.regions.clear();
    if (machine) {
        // Cleared only while it still points at this machine, so a bus registered by another owner
        // stays.
        if (runtime_active_bus() == &machine->bus) runtime_set_active_bus(nullptr);
        if (runtime_active_ppu() == &machine->ppu) runtime_set_active_ppu(nullptr);
    }
    machine.reset();
    images.rom.clear();
    images.rom.shrink_to_fit();
    clear_session_exit_hooks();
}

}  // namespace ostrel
