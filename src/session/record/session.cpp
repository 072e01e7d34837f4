/*
 * Tears down what a session leaves in process-wide state. The destructor stops the observe thread
 * first, empties the runtime's hooks and closes the outputs, then unregisters and drops the
 * machine. Two further functions reset global hook slots, one for the start of a session and one
 * for its end, and the destructor calls the latter as its last step.
 */
#include "session/record/session.h"

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/fatal_stop.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/yield.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"

extern "C" {
uint32_t g_view_margin_max = 0;
int32_t g_solar_override_level = -1;
}

namespace ostrel {

void observe_server_stop(Session& s)
{
    if (!s.observe) return;
    {
        // The flag changes under the mutex, so a thread that tests it before waiting on the
        // condition cannot miss the wake-up.
        const std::lock_guard<std::mutex> lock(s.mailbox.mutex);
        s.mailbox.shutting_down = true;
        s.mailbox.cond.notify_all();
    }
    s.observe->state.request_stop();
    // A std::thread destroyed while still joinable terminates the program, so the join must come
    // before the reset.
    if (s.observe->thread.joinable()) s.observe->thread.join();
    s.observe.reset();
}

void clear_session_entry_hooks()
{
    g_bus_rom_read16_hook = nullptr;
    g_bus_rom_read32_hook = nullptr;
    g_ppu_margin_tile_hook = nullptr;
    g_ppu_bg_pixel_remap_hook = nullptr;
    g_ppu_bg_row_remap_hook = nullptr;
    g_ppu_bg_pixel_remap_mask = 0xF;
    g_ppu_bg_row_remap_mask = 0xF;
    g_ppu_affine_filter_hook = nullptr;
    g_ppu_affine_filter = 0;
    g_ppu_obj_place_hook = nullptr;
    g_ppu_obj_x_hook = nullptr;
    g_ppu_margin_object_hook = nullptr;
    g_ppu_margin_tiles_enabled = 0;
    g_ppu_obj_screen_clip = 0;
    g_ppu_pillarbox = 0;
    g_ppu_blank_left = 0;
    g_ppu_blank_right = 0;
    g_runtime_fn_entry_hook = nullptr;
    g_runtime_read_hook = nullptr;
    g_runtime_ram_code_hook = nullptr;
}

void clear_session_exit_hooks()
{
    g_runtime_ram_code_hook = nullptr;
    g_runtime_interp_pc_hook = nullptr;
}

Session::~Session()
{
    observe_server_stop(*this);
    runtime_set_fatal_hook(nullptr, nullptr);
    runtime_set_fatal_note("");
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
        // Clears the active bus and PPU only while they still belong to this machine, and before
        // the reset below would leave those pointers dangling.
        if (runtime_active_bus() == &machine->bus) runtime_set_active_bus(nullptr);
        if (runtime_active_ppu() == &machine->ppu) runtime_set_active_ppu(nullptr);
    }
    machine.reset();
    images.rom.clear();
    images.rom.shrink_to_fit();
    clear_session_exit_hooks();
}

}  // namespace ostrel
