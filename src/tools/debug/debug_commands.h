// The debug protocol's command set: one request line in, one JSON reply
// line out. Commands and fields are found by quoted tokens anywhere in the
// line; no JSON parsing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "runtime/runtime_arm.h"

namespace armv4t {
struct InterpCpuState;
}

namespace gba {
class GbaBus;
class GbaIo;
class GbaPpu;
}  // namespace gba

namespace ostrel {

// What the debug server works on, filled by the session. Any pointer may be
// null (a null counter reads 0); an empty callback is "not wired".
struct DebugCommandContext {
    armv4t::InterpCpuState* interp_cpu = nullptr;  // read only when cpu_regs is null
    GuestCpuState* cpu_regs = nullptr;
    gba::GbaBus* bus = nullptr;
    gba::GbaPpu* ppu = nullptr;
    // Run to the next frame; one dispatch. False: it did not end as asked,
    // with why in `err` when there is more to say (a break address, a step
    // still running on another thread). A step_inst that answers false with
    // an `err` did not come back: its reply reads no register.
    std::function<bool(std::string& err)> step;
    std::function<bool(std::string& err)> step_inst;
    // The writers are called only for a path that is missing or a regular
    // file, and must write it as one (ReplaceTarget::kRegularOnly).
    std::function<bool(const std::string& path, std::string& err)> savestate_save;
    std::function<bool(const std::string& path, std::string& err)> savestate_load;
    // The records written; 0 when nothing was, with the reason in `err`.
    std::function<unsigned(const std::string& path, std::string& err)> fp_save;
    std::function<unsigned(RuntimeTraceEntry* out, unsigned max)> runtime_trace;
    uint64_t* irq_entries = nullptr;
    uint64_t* swi_entries = nullptr;
    uint64_t* halt_steps = nullptr;
    uint64_t* vblank_irqs_raised = nullptr;
    uint64_t* steps = nullptr;
    uint64_t* cycles_elapsed = nullptr;
    uint32_t* last_step_cycles = nullptr;
    uint64_t* sync_frames = nullptr;
    std::function<std::string()> misses_query;
    std::function<void()> run_continue;
    std::function<void()> run_pause;
    std::function<std::string()> run_status;
    // Offered every line first; true: it answered in `reply`.
    std::function<bool(const std::string& line, std::string& reply)> prehandler;
    // Gate of the commands that read or change the machine directly (memory,
    // I/O, keys, registers, PPU, sound and capture rings, step_inst). When
    // wired, such a command's body is handed to it: run it where no other
    // thread runs the guest and answer true, or leave it unrun and answer
    // false with the error text to reply (a guest that is not parked, say).
    // Empty: bodies run at once on the server's thread.
    std::function<bool(const std::function<void()>& body, std::string& err)> machine_access;
};

// Fills `reply` with exactly one JSON object (no line end); sets `quit` for
// the "quit" command.
void debug_server_handle_line(DebugCommandContext& ctx, const char* line, size_t length, std::string& reply,
                              bool& quit);

// Request fields.
bool debug_line_has(std::string_view line, const char* token);
bool debug_find_number(std::string_view line, const char* key, uint64_t* value);
bool debug_find_string(std::string_view line, const char* key, std::string* value);

// Reply helpers. The error message is escaped into a JSON string.
void debug_reply_error(std::string& reply, std::string_view message);
void debug_reply_frame(std::string& reply, uint64_t frame);
void debug_append_field(std::string& reply, const char* key, uint64_t value);
void debug_append_hex(std::string& reply, const uint8_t* bytes, size_t n);
// printf-style append.
void debug_appendf(std::string& reply, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The current frame: sync_frames, else the PPU's frame counter, else 0.
uint64_t debug_current_frame(const DebugCommandContext& ctx);
// A counter behind a context pointer (0 when null).
uint64_t debug_counter(const uint64_t* counter);

// Query commands: memory, I/O, symbols, PPU, picture, fingerprint.
void debug_reply_memory(const uint8_t* region, size_t region_size, std::string_view line, std::string& reply,
                        uint32_t base);
void debug_reply_read_io(gba::GbaBus* bus, std::string_view line, std::string& reply);
uint32_t debug_io_read32(gba::GbaIo& io, uint32_t offset);
void debug_cmd_state_hash(gba::GbaBus* bus, std::string& reply);
void debug_cmd_matrix_state(gba::GbaBus* bus, std::string& reply);
void debug_cmd_m4a_dump(gba::GbaBus* bus, std::string& reply);
void debug_cmd_m4a_detect(gba::GbaBus* bus, std::string& reply);
void debug_cmd_symbol(std::string_view line, std::string& reply);
void debug_cmd_ppu_state(gba::GbaBus* bus, gba::GbaPpu* ppu, std::string& reply);
void debug_cmd_screenshot(gba::GbaBus* bus, gba::GbaPpu* ppu, std::string& reply);

// Sound, trace and capture commands.
void debug_cmd_audio_samples(gba::GbaBus* bus, std::string_view line, std::string& reply);
void debug_cmd_audio_cap(gba::GbaBus* bus, std::string_view line, std::string& reply);
void debug_cmd_audio_state(gba::GbaBus* bus, std::string& reply);
void debug_cmd_audio_trace(gba::GbaBus* bus, std::string_view line, std::string& reply);
void debug_cmd_runtime_trace(DebugCommandContext& ctx, std::string_view line, std::string& reply);
void debug_cmd_cyc_anchor(std::string_view line, std::string& reply);
void debug_cmd_irq_cap(std::string_view line, std::string& reply);
void debug_cmd_mmio_cap(std::string_view line, std::string& reply);

}  // namespace ostrel
