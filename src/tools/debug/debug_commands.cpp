/*
 * Turns one request line into one JSON reply: the line handler at the end offers the line to the
 * context's prehandler, then walks a chain of token tests and calls the first command that
 * matches. Commands pull their arguments out of the same raw line with the find helpers and build
 * the reply by assigning or appending text. Bodies that look into guest memory, I/O, keys or
 * capture state go through with_machine, while frame steps, savestates and counters run without
 * it. The handler empties the reply before dispatch, and commands that open their object with
 * debug_appendf depend on that.
 */
#include "tools/debug/debug_commands.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "armv4t/interpreter/interpreter.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "platform/file_replace.h"
#include "platform/json.h"
#include "runtime/guest_time.h"

namespace ostrel {

namespace {

// A larger count is refused, not clamped, so one request can't hold the server in the frame loop
// without bound.
constexpr uint64_t kMaxRunFrames = 1000000;

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked the character with is_hex. Anything that is not a digit or a to f
// falls to the upper-case line and gives a meaningless value. For example 'b' gives 11.
uint32_t hex_value(char c)
{
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    return static_cast<uint32_t>(c - 'A' + 10);
}

// Position just past the colon that follows the key, or npos.
size_t value_start(std::string_view line, const char* key)
{
    // Keys are passed with their quotes, so "n" is not found inside "len". The first occurrence in
    // the line counts.
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return std::string_view::npos;
    // In {"n":5} the key stands at 1 and the colon at 4, so the result is 5, the index of the
    // digit.
    const size_t colon = line.find(':', at);
    if (colon == std::string_view::npos) return std::string_view::npos;
    return colon + 1;
}

// The CPU view: the guest CPU state, else the interpreter's record.
bool cpu_available(const DebugCommandContext& ctx)
{
    return ctx.cpu_regs != nullptr || ctx.interp_cpu != nullptr;
}

// The index is not checked and must be 0 to 15. With no CPU record the answer is 0, so callers
// that must tell a real zero from a missing CPU ask cpu_available first.
uint32_t cpu_reg(const DebugCommandContext& ctx, int n)
{
    if (ctx.cpu_regs != nullptr) return ctx.cpu_regs->R[n];
    if (ctx.interp_cpu != nullptr) return ctx.interp_cpu->R[n];
    return 0;
}

uint32_t cpu_cpsr(const DebugCommandContext& ctx)
{
    if (ctx.cpu_regs != nullptr) return ctx.cpu_regs->cpsr;
    if (ctx.interp_cpu == nullptr) return 0;
    // The interpreter keeps its flags in a packed byte with its own bit layout and the mode in a
    // separate field, so the status word is put together bit by bit. Mode 0x1F with Z and T set
    // gives 0x4000003F.
    const uint8_t f = ctx.interp_cpu->flags;
    uint32_t cpsr = ctx.interp_cpu->mode & 0x1Fu;
    if (f & armv4t::kFlagN) cpsr |= 1u << 31;
    if (f & armv4t::kFlagZ) cpsr |= 1u << 30;
    if (f & armv4t::kFlagC) cpsr |= 1u << 29;
    if (f & armv4t::kFlagV) cpsr |= 1u << 28;
    if (f & armv4t::kFlagI) cpsr |= 1u << 7;
    if (f & armv4t::kFlagF) cpsr |= 1u << 6;
    if (f & armv4t::kFlagT) cpsr |= 1u << 5;
    return cpsr;
}

// Every member starts with a comma, so the reply must already hold an open object with at least
// one member. A count of 15 leaves out r15 for callers that report it as pc.
void append_registers(std::string& reply, const DebugCommandContext& ctx, int count)
{
    for (int i = 0; i < count; ++i) debug_appendf(reply, ",\"r%d\":%u", i, cpu_reg(ctx, i));
    debug_appendf(reply, ",\"cpsr\":%u", cpu_cpsr(ctx));
}

// Runs a machine-touching command through the context's gate.
template <typename Body>
void with_machine(DebugCommandContext& ctx, std::string& reply, Body&& body)
{
    // Without a gate the body runs right here on the calling thread.
    if (!ctx.machine_access) {
        body();
        return;
    }
    std::string err;
    // The wrapper holds the body by reference, and the body captures locals of the command. The
    // gate therefore has to be done with it before it returns; keeping it for later would leave
    // dangling references.
    const std::function<void()> run = [&] { body(); };
    // A refusal replaces the whole reply with the error. On success the reply is whatever the body
    // left in it.
    if (!ctx.machine_access(run, err)) debug_reply_error(reply, err.empty() ? "machine unavailable" : err);
}

// Ends a reply object, with an "error" member when `err` says something.
void close_with_error(std::string& reply, const std::string& err)
{
    // The object must still be open and have a member, because the error member begins with a
    // comma.
    if (!err.empty()) {
        reply += ",\"error\":";
        json_escape(reply, err.data(), err.size());
    }
    reply += '}';
}

void cmd_run_frames(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    // The step callback and the count are checked before the keys are touched, so a request
    // refused for either reason changes nothing in the machine.
    if (!ctx.step) return debug_reply_error(reply, "step callback not wired");
    uint64_t n = 0;
    if (!debug_find_number(line, "\"n\"", &n)) return debug_reply_error(reply, "missing n");
    if (n > kMaxRunFrames) return debug_reply_error(reply, "n too large");
    // The key state is optional. When absent, the keys set earlier stay in force.
    uint64_t keys = 0;
    if (debug_find_number(line, "\"keyinput\"", &keys)) {
        if (ctx.bus == nullptr) return debug_reply_error(reply, "bus unavailable");
        // Tells whether the gate ran the body. If it did not, with_machine has already written the
        // error, and stepping on would run frames with the wrong keys.
        bool set = false;
        with_machine(ctx, reply, [&] {
            // Ten bits are kept, one for each GBA key, so 0xFFFF becomes 0x3FF.
            ctx.bus->io.set_host_keys(static_cast<uint16_t>(keys & 0x3FF));
            set = true;
        });
        if (!set) return;
    }
    uint64_t done = 0;
    std::string err;
    // The steps are made outside the gate, which covered the key change alone. A count of 0 skips
    // the loop and replies ok with 0 frames.
    while (done < n) {
        // Cleared before each step so that text left by an earlier, successful step is not
        // reported as the reason for a later stop.
        err.clear();
        if (!ctx.step(err)) break;
        ++done;
    }
    // A run cut short still reports its progress: with n 60 and a failure in the 11th step, ok is
    // false and frames is 10.
    debug_appendf(reply, "{\"ok\":%s,\"frames\":%llu,\"frame\":%llu", done == n ? "true" : "false",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(debug_current_frame(ctx)));
    close_with_error(reply, done == n ? std::string() : err);
}

// Serves both "step" and "step_to_vblank". Like the frame loop it calls the step callback without
// the gate.
void cmd_step(DebugCommandContext& ctx, std::string& reply)
{
    if (!ctx.step) return debug_reply_error(reply, "step callback not wired");
    std::string err;
    const bool ok = ctx.step(err);
    debug_appendf(reply, "{\"ok\":%s,\"frame\":%llu", ok ? "true" : "false",
                  static_cast<unsigned long long>(debug_current_frame(ctx)));
    // Text that comes with a successful step is dropped, so an "error" member appears only beside
    // "ok":false.
    close_with_error(reply, ok ? std::string() : err);
}

void cmd_step_inst(DebugCommandContext& ctx, std::string& reply)
{
    // Tested before the gate, so an unwired callback is reported even when the guest can't be
    // reached.
    if (!ctx.step_inst) return debug_reply_error(reply, "step_inst callback not wired");
    with_machine(ctx, reply, [&] {
        std::string err;
        const bool ok = ctx.step_inst(err);
        // False with no text is a different case: the step came back, so the full reply with
        // registers follows and ok is false.
        if (!ok && !err.empty()) {
            // The step may still run on another thread: no register is read.
            debug_appendf(reply, "{\"ok\":false,\"frame\":%llu",
                          static_cast<unsigned long long>(debug_current_frame(ctx)));
            return close_with_error(reply, err);
        }
        // The counter is a plain integer that another thread may write, so it is read through an
        // atomic view. Relaxed order gives a whole value but no ordering against other data.
        const uint32_t cycles = ctx.last_step_cycles != nullptr
                                    ? std::atomic_ref<uint32_t>(*ctx.last_step_cycles).load(std::memory_order_relaxed)
                                    : 0;
        // The pc reads 0 when there is no CPU record. The register members below are then left
        // out.
        debug_appendf(reply, "{\"ok\":%s,\"pc\":%u,\"frame\":%llu,\"cycles\":%u,\"cycles_elapsed\":%llu",
                      ok ? "true" : "false", cpu_reg(ctx, 15),
                      static_cast<unsigned long long>(debug_current_frame(ctx)), cycles,
                      static_cast<unsigned long long>(debug_counter(ctx.cycles_elapsed)));
        // Fifteen registers, r0 to r14, since r15 has already gone out as pc.
        if (cpu_available(ctx)) append_registers(reply, ctx, 15);
        reply += '}';
    });
}

void cmd_set_keyinput(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    // The bus test and the parsing both sit inside the gate, so a refusal by the gate is reported
    // ahead of a missing value.
    with_machine(ctx, reply, [&] {
        if (ctx.bus == nullptr) return debug_reply_error(reply, "bus unavailable");
        uint64_t value = 0;
        if (!debug_find_number(line, "\"value\"", &value)) return debug_reply_error(reply, "missing value");
        ctx.bus->io.set_host_keys(static_cast<uint16_t>(value & 0x3FF));
        reply = "{\"ok\":true}";
    });
}

// Written only while the guest is parked (or by the thread that runs it):
// the full checks it requests are the guest thread's own globals.
void cmd_set_break_pc(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    // Parsed before the gate, so a malformed request is answered without needing access to the
    // guest.
    uint64_t value = 0;
    if (!debug_find_number(line, "\"value\"", &value)) return debug_reply_error(reply, "missing value");
    with_machine(ctx, reply, [&] {
        // The address is cut to 32 bits and stored before the full checks are requested, so they
        // find the new value in place.
        std::atomic_ref<uint32_t>(g_runtime_break_pc).store(static_cast<uint32_t>(value), std::memory_order_relaxed);
        runtime_request_full_checks();
        reply = "{\"ok\":true}";
    });
}

void cmd_registers(DebugCommandContext& ctx, std::string& reply)
{
    with_machine(ctx, reply, [&] {
        // Without this test the reply would show sixteen zeros that look like real registers.
        if (!cpu_available(ctx)) return debug_reply_error(reply, "cpu unavailable");
        reply = "{\"ok\":true";
        append_registers(reply, ctx, 16);
        reply += '}';
    });
}

// Runs without the gate, so it can answer while the guest runs. Each counter is loaded on its own,
// so the values need not belong to the same instant. Counters that are not wired read 0.
void cmd_counters(const DebugCommandContext& ctx, std::string& reply)
{
    const uint32_t last = ctx.last_step_cycles != nullptr
                              ? std::atomic_ref<uint32_t>(*ctx.last_step_cycles).load(std::memory_order_relaxed)
                              : 0;
    debug_appendf(reply,
                  "{\"ok\":true,\"steps\":%llu,\"irq_entries\":%llu,\"swi_entries\":%llu,\"halt_steps\":%llu,"
                  "\"vblank_irqs_raised\":%llu,\"cycles_elapsed\":%llu,\"last_step_cycles\":%u,\"sync_frames\":%llu}",
                  static_cast<unsigned long long>(debug_counter(ctx.steps)),
                  static_cast<unsigned long long>(debug_counter(ctx.irq_entries)),
                  static_cast<unsigned long long>(debug_counter(ctx.swi_entries)),
                  static_cast<unsigned long long>(debug_counter(ctx.halt_steps)),
                  static_cast<unsigned long long>(debug_counter(ctx.vblank_irqs_raised)),
                  static_cast<unsigned long long>(debug_counter(ctx.cycles_elapsed)), last,
                  static_cast<unsigned long long>(debug_counter(ctx.sync_frames)));
}

// The "path" string of a request; empty when missing.
std::string request_path(std::string_view line)
{
    // A path that is present but empty gives the same result as a missing one, and the callers
    // turn both down as "missing path".
    std::string path;
    if (!debug_find_string(line, "\"path\"", &path)) path.clear();
    return path;
}

// Commands write regular files only: true, with the error reply, when
// something else (a link, a folder, a device, a FIFO) stands at the path.
bool refused_for_writing(const std::string& path, std::string& reply)
{
    // A null result means the path may be written. Note the sense of the return value: true tells
    // the caller to stop, with the reply already filled.
    const char* what = replace_refusal(path);
    if (what == nullptr) return false;
    debug_reply_error(reply, std::string("not a regular file (") + what + "): " + path);
    return true;
}

void cmd_savestate_save(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    if (!ctx.savestate_save) return debug_reply_error(reply, "savestate_save callback not wired");
    const std::string path = request_path(line);
    if (path.empty()) return debug_reply_error(reply, "missing path");
    // Has to come before the callback, which is promised a path that is missing or a regular file.
    if (refused_for_writing(path, reply)) return;
    std::string err;
    if (!ctx.savestate_save(path, err)) return debug_reply_error(reply, err.empty() ? "savestate_save failed" : err);
    reply = "{\"ok\":true,\"saved\":";
    // The path came from the request and may hold quotes or backslashes, so it is escaped before
    // it is echoed.
    json_escape(reply, path.data(), path.size());
    reply += '}';
}

// The check for writing is not made here, since this command reads the file.
void cmd_savestate_load(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    if (!ctx.savestate_load) return debug_reply_error(reply, "savestate_load callback not wired");
    const std::string path = request_path(line);
    if (path.empty()) return debug_reply_error(reply, "missing path");
    std::string err;
    if (!ctx.savestate_load(path, err)) return debug_reply_error(reply, err.empty() ? "savestate_load failed" : err);
    // Register and frame are read after the callback returns, so the reply shows where the guest
    // stands once the load is done. The pc is 0 when no CPU record is wired.
    debug_appendf(reply, "{\"ok\":true,\"pc\":%u,\"frame\":%llu}", cpu_reg(ctx, 15),
                  static_cast<unsigned long long>(debug_current_frame(ctx)));
}

void cmd_fp_save(DebugCommandContext& ctx, std::string_view line, std::string& reply)
{
    if (!ctx.fp_save) return debug_reply_error(reply, "fp_save callback not wired (insn fingerprinting unavailable)");
    const std::string path = request_path(line);
    if (path.empty()) return debug_reply_error(reply, "missing path");
    if (refused_for_writing(path, reply)) return;
    std::string err;
    const unsigned count = ctx.fp_save(path, err);
    // The count doubles as the success flag, so 0 is an error even when the callback gave no text.
    if (count == 0) return debug_reply_error(reply, err.empty() ? "fp_save wrote nothing" : err);
    debug_appendf(reply, "{\"ok\":true,\"count\":%u}", count);
}

}  // namespace

// A plain substring search: the closing quote in the token is what keeps "step" from matching
// "step_inst".
bool debug_line_has(std::string_view line, const char* token)
{
    return line.find(token) != std::string_view::npos;
}

bool debug_find_number(std::string_view line, const char* key, uint64_t* value)
{
    // Quotes and spaces before the number are skipped below, so 16, "16" and "0x10" all read as
    // 16.
    size_t i = value_start(line, key);
    if (i == std::string_view::npos) return false;
    while (i < line.size() && (line[i] == '"' || line[i] == ' ')) ++i;
    uint64_t v = 0;
    // Looks one character ahead, so a lone 0 at the end of the line goes to the decimal branch.
    if (i + 1 < line.size() && line[i] == '0' && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        i += 2;
        // A prefix with no digit after it is a failure, not zero.
        if (i >= line.size() || !is_hex(line[i])) return false;
        // Each digit shifts the value by four bits: 0x1F goes 1, then 1 * 16 + 15 = 31. Past
        // sixteen digits the upper ones are shifted out.
        for (; i < line.size() && is_hex(line[i]); ++i) v = (v << 4) | hex_value(line[i]);
    } else {
        // A minus sign fails here. Digits are read up to the first other character, so 12abc gives
        // 12, and values past 64 bits wrap around.
        if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    }
    // A null pointer is allowed, for a caller that just wants to know whether the number is there.
    if (value != nullptr) *value = v;
    return true;
}

bool debug_find_string(std::string_view line, const char* key, std::string* value)
{
    size_t i = value_start(line, key);
    if (i == std::string_view::npos) return false;
    while (i < line.size() && line[i] == ' ') ++i;
    // A bare word or a number is not accepted as a string.
    if (i >= line.size() || line[i] != '"') return false;
    std::string text;
    for (++i; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            // The result is handed over only at the closing quote, so the caller's string is
            // untouched when the text is cut off.
            if (value != nullptr) *value = std::move(text);
            return true;
        }
        if (c == '\\') {
            if (++i >= line.size()) return false;
            text += line[i];
        } else {
            text += c;
        }
    }
    return false;
}

void debug_reply_error(std::string& reply, std::string_view message)
{
    // Assigning drops any half-built reply, so this can be called at any point. The message must
    // not be a view into the reply, because it is read after this line has overwritten it.
    reply = "{\"ok\":false,\"error\":";
    json_escape(reply, message.data(), message.size());
    reply += '}';
}

void debug_reply_frame(std::string& reply, uint64_t frame)
{
    reply = "{\"ok\":true,\"frame\":";
    reply += std::to_string(frame);
    reply += '}';
}

// Made for an object that already has a member, as the comma comes first. The key goes in
// unescaped and must be plain text.
void debug_append_field(std::string& reply, const char* key, uint64_t value)
{
    reply += ",\"";
    reply += key;
    reply += "\":";
    reply += std::to_string(value);
}

void debug_append_hex(std::string& reply, const uint8_t* bytes, size_t n)
{
    static const char kHex[] = "0123456789abcdef";
    const size_t at = reply.size();
    // Two digits for each byte plus the two quotes, sized once so the loop can write through a
    // pointer. The bytes 0A FF become "0aff", 6 characters, and zero bytes give an empty string.
    reply.resize(at + 2 * n + 2);
    char* out = reply.data() + at;
    *out++ = '"';
    for (size_t i = 0; i < n; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0xF];
    }
    *out = '"';
}

void debug_appendf(std::string& reply, const char* format, ...)
{
    // Short text is formatted on the stack and appended. Longer text is formatted a second time,
    // straight into the reply.
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // A formatting error leaves the reply as it was.
    if (n < 0) return;
    // The count leaves out the terminator, so 511 characters fit and 512 take the long path.
    if (static_cast<size_t>(n) < sizeof buffer) {
        reply.append(buffer, static_cast<size_t>(n));
        return;
    }
    const size_t at = reply.size();
    // One extra byte for the terminator that vsnprintf writes; the last resize takes it off again.
    // Growing the string may move it, so no argument may point into the reply.
    reply.resize(at + static_cast<size_t>(n) + 1);
    // The first call used up the argument list, so it has to be started again.
    va_start(args, format);
    std::vsnprintf(reply.data() + at, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    reply.resize(at + static_cast<size_t>(n));
}

uint64_t debug_counter(const uint64_t* counter)
{
    if (counter == nullptr) return 0;
    // The const is cast away because atomic_ref wants a mutable object; nothing is written.
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(counter)).load(std::memory_order_relaxed);
}

uint64_t debug_current_frame(const DebugCommandContext& ctx)
{
    // A wired sync counter wins even while it is still 0.
    if (ctx.sync_frames != nullptr) return debug_counter(ctx.sync_frames);
    if (ctx.ppu != nullptr) return debug_counter(&ctx.ppu->frame_counter);
    return 0;
}

void debug_server_handle_line(DebugCommandContext& ctx, const char* line_data, size_t length, std::string& reply,
                              bool& quit)
{
    // Commands that append their opening brace would otherwise continue the previous reply.
    reply.clear();
    const std::string_view line(line_data, length);
    if (ctx.prehandler) {
        const std::string copy(line);
        if (ctx.prehandler(copy, reply)) return;
        // A prehandler that declines may have written something, which must not leak into the
        // command's reply.
        reply.clear();
    }
    auto has = [&](const char* token) { return debug_line_has(line, token); };
    const size_t n = line.size();
    gba::GbaBus* const bus = ctx.bus;

    // The first match wins, and tokens count wherever they stand in the line. A new command
    // belongs where no earlier test matches its requests.
    if ((n >= 6 && has("\"ping\"")) || line == "ping") {
        reply = "{\"ok\":true,\"who\":\"ostrel_native\"}";
    } else if (n >= 12 && has("\"run_frames\"")) {
        cmd_run_frames(ctx, line, reply);
    } else if (n >= 7 && has("\"frame\"") && !has("\"emu_")) {
        // Lines with a token that begins with emu_ are kept away from this branch and go on down
        // the chain.
        debug_reply_frame(reply, debug_current_frame(ctx));
    } else if (n >= 11 && has("\"step_inst\"")) {
        cmd_step_inst(ctx, reply);
    } else if ((n >= 6 && has("\"step\"")) || has("\"step_to_vblank\"")) {
        cmd_step(ctx, reply);
    } else if (has("\"continue\"") || has("\"resume\"")) {
        // The reply is the same when the callback is not wired.
        if (ctx.run_continue) ctx.run_continue();
        reply = "{\"ok\":true,\"run\":\"running\"}";
    } else if (has("\"pause\"")) {
        if (ctx.run_pause) ctx.run_pause();
        // Status is asked for after the pause call, so it reflects the request. The fixed text
        // stands in when no status callback is wired.
        reply = ctx.run_status ? ctx.run_status() : std::string("{\"ok\":true,\"run\":\"paused\"}");
    } else if (has("\"run_status\"")) {
        reply = ctx.run_status ? ctx.run_status() : std::string("{\"ok\":false,\"error\":\"no run_status\"}");
    } else if (has("\"read_oam\"") || has("\"read_pal\"") || has("\"read_vram\"") || has("\"read_iwram\"") ||
               has("\"read_ewram\"") || has("\"read_io\"")) {
        // One gate and one bus test serve all six regions; the token is looked up again inside to
        // pick the region and its guest base address.
        with_machine(ctx, reply, [&] {
            if (bus == nullptr) return debug_reply_error(reply, "bus unavailable");
            if (has("\"read_oam\""))
                return debug_reply_memory(bus->oam(), gba::GbaBus::kOamSize, line, reply, 0x07000000);
            if (has("\"read_pal\""))
                return debug_reply_memory(bus->palette(), gba::GbaBus::kPaletteSize, line, reply, 0x05000000);
            if (has("\"read_vram\""))
                return debug_reply_memory(bus->vram(), gba::GbaBus::kVramSize, line, reply, 0x06000000);
            if (has("\"read_iwram\""))
                return debug_reply_memory(bus->iwram(), gba::GbaBus::kIwramSize, line, reply, 0x03000000);
            if (has("\"read_ewram\""))
                return debug_reply_memory(bus->ewram(), gba::GbaBus::kEwramSize, line, reply, 0x02000000);
            debug_reply_read_io(bus, line, reply);
        });
    } else if (has("\"matrix_state\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_matrix_state(bus, reply); });
    } else if (has("\"m4a_dump\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_m4a_dump(bus, reply); });
    } else if (has("\"m4a_detect\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_m4a_detect(bus, reply); });
    } else if (has("\"set_keyinput\"")) {
        cmd_set_keyinput(ctx, line, reply);
    } else if (has("\"set_break_pc\"")) {
        cmd_set_break_pc(ctx, line, reply);
    } else if (has("\"symbol\"")) {
        // Needs no gate, as it is given the request line and no machine state.
        debug_cmd_symbol(line, reply);
    } else if (has("\"ppu_state\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_ppu_state(bus, ctx.ppu, reply); });
    } else if (has("\"screenshot\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_screenshot(bus, ctx.ppu, reply); });
    } else if (has("\"audio_samples\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_audio_samples(bus, line, reply); });
    } else if (has("\"audio_cap\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_audio_cap(bus, line, reply); });
    } else if (has("\"audio_state\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_audio_state(bus, reply); });
    } else if (has("\"audio_trace\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_audio_trace(bus, line, reply); });
    } else if (has("\"runtime_trace\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_runtime_trace(ctx, line, reply); });
    } else if (has("\"cyc_anchor\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_cyc_anchor(line, reply); });
    } else if (has("\"irq_cap\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_irq_cap(line, reply); });
    } else if (has("\"mmio_cap\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_mmio_cap(line, reply); });
    } else if (has("\"state_hash\"")) {
        with_machine(ctx, reply, [&] { debug_cmd_state_hash(bus, reply); });
    } else if (has("\"registers\"")) {
        cmd_registers(ctx, reply);
    } else if (has("\"counters\"")) {
        cmd_counters(ctx, reply);
    } else if (has("\"misses\"")) {
        if (!ctx.misses_query) return debug_reply_error(reply, "misses_query callback not wired");
        reply = ctx.misses_query();
    } else if (has("\"savestate_save\"")) {
        cmd_savestate_save(ctx, line, reply);
    } else if (has("\"fp_save\"")) {
        cmd_fp_save(ctx, line, reply);
    } else if (has("\"savestate_load\"")) {
        cmd_savestate_load(ctx, line, reply);
    } else if (has("\"quit\"")) {
        reply = "{\"ok\":true,\"bye\":true}";
        // Set here and not cleared elsewhere, so the caller must start with it false.
        quit = true;
    } else {
        debug_reply_error(reply, "unknown command");
    }
}

}  // namespace ostrel
