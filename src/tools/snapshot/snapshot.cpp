/*
 * Turns the whole machine into one GBAS byte string and back. Saving builds the string in memory,
 * a 52-byte header and then tagged, length-prefixed sections, before any file is touched. Loading
 * works in two phases: it indexes the sections and checks their contents, and only then applies
 * them one by one to the live machine. The bus, PPU, session counters and mod registry are reached
 * through the SnapshotContext, while the CPU state and the call-return stack are globals of the
 * runtime. The file functions only add reading, replacing and error text around these two.
 */
#include "tools/snapshot/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "hardware/apu/apu.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/cart/save_memory.h"
#include "hardware/io/io.h"
#include "hardware/ppu/ppu.h"
#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/runtime_arm.h"

namespace ostrel {

namespace {

constexpr uint32_t kTagCpu = snapshot_tag("CPU0");
constexpr uint32_t kTagBus = snapshot_tag("BUS0");
constexpr uint32_t kTagIo = snapshot_tag("IO_0");
constexpr uint32_t kTagAudio = snapshot_tag("AUD0");
constexpr uint32_t kTagSave = snapshot_tag("SAV0");
constexpr uint32_t kTagPpu = snapshot_tag("PPU0");
constexpr uint32_t kTagMeta = snapshot_tag("META");
constexpr uint32_t kTagMods = snapshot_tag("MODS");
// A load is refused when one of these is absent, which lets later code dereference find() for them
// without a null test. META and MODS have rules of their own in snapshot_deserialize.
constexpr uint32_t kRequired[] = {kTagCpu, kTagBus, kTagIo, kTagAudio, kTagSave, kTagPpu};
// The deepest call-return stack a load accepts. It bounds a CPU0 payload to 180 + 4 + 1024 * 4 =
// 4280 bytes.
constexpr uint32_t kCallStackKept = 1024;

// The CPU state is copied word by word as it lies in memory, so a field added to the struct would
// change the file layout; this stops the build when the size moves.
static_assert(sizeof(GuestCpuState) == kSnapshotCpuBytes, "CPU0 holds the CPU state as 45 words");

// Returns false so that a check can report and leave in one statement. The message is dropped when
// the caller passed no err.
bool fail(std::string* err, std::string message)
{
    if (err != nullptr) *err = std::move(message);
    return false;
}

// Low word first: 0x0000000100000002 goes out as the word 2, then the word 1.
void put_u64(std::vector<uint8_t>& out, uint64_t value)
{
    snapshot_put_u32(out, static_cast<uint32_t>(value));
    snapshot_put_u32(out, static_cast<uint32_t>(value >> 32));
}

// The stored length counts the payload alone, not the 8 bytes of tag and length. There is no
// padding, since the loader expects the next section right after the payload.
void put_section(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& payload)
{
    snapshot_put_u32(out, tag);
    snapshot_put_u32(out, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// A registry without providers counts the same as no registry. The answer decides whether a save
// writes MODS and whether a load insists on it.
bool has_providers(const SnapshotContext& ctx)
{
    return ctx.mod_state_registry != nullptr && ctx.mod_state_registry->size() > 0;
}

// Writes the 45 state words, the stack depth and then one word per entry, so the payload is 184 +
// 4 * depth bytes. cpu_out_of_range demands exactly that length.
void write_cpu0(std::vector<uint8_t>& out)
{
    const uint32_t* words = reinterpret_cast<const uint32_t*>(&g_cpu);
    for (size_t i = 0; i < kSnapshotCpuBytes / 4; ++i) snapshot_put_u32(out, words[i]);
    const uint32_t depth = runtime_call_depth();
    const uint32_t* entries = runtime_call_stack_entries();
    snapshot_put_u32(out, depth);
    for (uint32_t i = 0; i < depth; ++i) snapshot_put_u32(out, entries[i]);
}

// One section record found by the index.
struct Section {
    uint32_t tag = 0;
    // Counted from the start of the container to the payload, past the section's own 8-byte
    // header.
    size_t offset = 0;
    size_t length = 0;
};

using SectionIndex = std::map<uint32_t, Section>;

// The pointer aims into the map and lives as long as the index does.
const Section* find(const SectionIndex& index, uint32_t tag)
{
    const auto it = index.find(tag);
    return it != index.end() ? &it->second : nullptr;
}

// Makes no bounds check: the index loop in snapshot_deserialize has already proved that the
// section lies inside the data. Each call gives a fresh cursor, so checking a section does not use
// it up for loading.
SectionReader reader_for(const uint8_t* data, const Section& s)
{
    return SectionReader(data + s.offset, s.length);
}

// Each hardware part's own range check over its payload; a short payload
// passes (its missing fields take their defaults).
const char* out_of_range_section(const uint8_t* data, const SectionIndex& index)
{
    struct Check {
        uint32_t tag;
        bool (*in_range)(SectionReader);
        const char* message;
    };
    // CPU0 is not in this table because its check needs the bus and builds a message that names
    // the field.
    static const Check kChecks[] = {
        {kTagBus, &gba::GbaBus::state_in_range, "snapshot: BUS0 section holds a value out of range"},
        {kTagIo, &gba::GbaIo::state_in_range, "snapshot: IO_0 section holds a value out of range"},
        {kTagAudio, &gba::GbaApu::state_in_range, "snapshot: AUD0 section holds a value out of range"},
        {kTagSave, &gba::GbaSaveMemory::state_in_range, "snapshot: SAV0 section holds a value out of range"},
        {kTagPpu, &gba::GbaPpu::state_in_range, "snapshot: PPU0 section holds a value out of range"},
    };
    for (const Check& c : kChecks) {
        if (!c.in_range(reader_for(data, *find(index, c.tag)))) return c.message;
    }
    return nullptr;
}

// Looks at the mode bits alone. Zero is not a mode, which is why the SPSR loop lets a zero value
// through before it asks.
bool valid_mode(uint32_t psr)
{
    switch (psr & CPSR_MODE_MASK) {
    case CPU_MODE_USR:
    case CPU_MODE_FIQ:
    case CPU_MODE_IRQ:
    case CPU_MODE_SVC:
    case CPU_MODE_ABT:
    case CPU_MODE_UND:
    case CPU_MODE_SYS: return true;
    default: return false;
    }
}

// Memory the CPU fetches code from: the BIOS when one is loaded, EWRAM,
// IWRAM and VRAM in every mirror of their windows, and the ROM image in each
// of its three windows.
bool holds_code(const gba::GbaBus& bus, uint32_t addr)
{
    switch (gba::GbaBus::region_of(addr)) {
    case gba::kRegionBios: return bus.bios != nullptr && bus.bios->loaded;
    case gba::kRegionEwram:
    case gba::kRegionIwram:
    case gba::kRegionVram: return true;
    // The mask leaves the offset inside a 32 MiB window, so 0x08000100, 0x0A000100 and 0x0C000100
    // all test offset 0x100. An offset equal to rom_size is already outside.
    case gba::kRegionRom: return (addr & 0x01FFFFFF) < bus.rom_size;
    default: return false;
    }
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The CPU0 payload checked as snapshot_read_cpu0 would apply it; empty
// when the runtime can resume from it, else the field and its value.
std::string cpu_out_of_range(SectionReader in, const gba::GbaBus& bus)
{
    // Taken before the first read, because each read moves the cursor and shrinks what remains.
    const size_t length = in.remaining();
    if (length < kSnapshotCpuBytes + 4) return "payload length " + std::to_string(length);
    GuestCpuState cpu;
    // Decoded into a local copy, so a refused payload leaves g_cpu as it was.
    in.block(&cpu, sizeof cpu);
    const uint32_t depth = in.u32();
    // The depth is bounded before it sizes the payload and drives the loop below.
    if (depth > kCallStackKept) return "call-return depth " + std::to_string(depth);
    // The length must match exactly: a depth of 3 needs 184 + 12 = 196 bytes.
    if (length != kSnapshotCpuBytes + 4 + size_t{depth} * 4) return "payload length " + std::to_string(length);

    char mode[8];
    if (!valid_mode(cpu.cpsr)) {
        std::snprintf(mode, sizeof mode, "0x%02X", cpu.cpsr & CPSR_MODE_MASK);
        return std::string("CPSR mode ") + mode;
    }
    // A bank's SPSR that was never written is 0.
    static const char* const kSpsrNames[] = {"SPSR_fiq", "SPSR_irq", "SPSR_svc", "SPSR_abt", "SPSR_und"};
    // Bank 0 is skipped and has no name in the table, so the names run one behind the bank number:
    // bank 1 is SPSR_fiq.
    for (int bank = 1; bank < 6; ++bank) {
        const uint32_t spsr = cpu.spsr_bank[bank];
        if (spsr == 0 || valid_mode(spsr)) continue;
        std::snprintf(mode, sizeof mode, "0x%02X", spsr & CPSR_MODE_MASK);
        return std::string(kSpsrNames[bank - 1]) + " mode " + mode;
    }
    const uint32_t pc = cpu.R[15];
    const bool thumb = (cpu.cpsr & CPSR_T_BIT) != 0;
    // Thumb code is aligned to 2 bytes and ARM code to 4, so 0x08000002 passes with the T bit set
    // and is refused without it.
    if ((pc & (thumb ? 1u : 3u)) != 0)
        return "R15 " + hex32(pc) + (thumb ? " not aligned for Thumb" : " not aligned for ARM");
    if (!holds_code(bus, pc)) return "R15 " + hex32(pc) + " outside the memory code runs from";
    for (uint32_t i = 0; i < depth; ++i) {
        const uint32_t entry = in.u32();
        // An entry is a plain address with bit 0 clear. Bit 1 is not tested, so halfword-aligned
        // entries pass too.
        if ((entry & 1) != 0 || !holds_code(bus, entry)) {
            return "call-return entry " + std::to_string(i) + " " + hex32(entry);
        }
    }
    return std::string();
}

}  // namespace

// Save and load both build the field here, so that comparing all 40 bytes is meaningful. The scan
// stops at 40 characters, and a full field has no terminator: it must not be used as a C string.
void snapshot_put_rom_sha1(char field[40], const char* text)
{
    size_t n = 0;
    if (text != nullptr) {
        while (n < 40 && text[n] != '\0') ++n;
        std::memcpy(field, text, n);
    }
    std::memset(field + n, 0, 40 - n);
}

// Overwrites g_cpu and the runtime's call stack directly and reports nothing but reader.ok.
// snapshot_deserialize runs cpu_out_of_range over the same payload first; a direct caller gets
// only the clipping of the stack.
void snapshot_read_cpu0(SectionReader& reader)
{
    uint8_t block[kSnapshotCpuBytes];
    reader.block(block, sizeof block);
    uint32_t* words = reinterpret_cast<uint32_t*>(&g_cpu);
    for (size_t i = 0; i < kSnapshotCpuBytes / 4; ++i) {
        const uint8_t* b = block + 4 * i;
        // Built from single bytes, lowest first: 78 56 34 12 becomes 0x12345678.
        words[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                   static_cast<uint32_t>(b[3]) << 24;
    }
    const uint32_t count = reader.u32();
    // Also keeps the writes below inside the fixed array; the first 1024 entries are the ones that
    // stay.
    const uint32_t kept = std::min(count, kCallStackKept);
    uint32_t entries[kCallStackKept];
    for (uint32_t i = 0; i < kept; ++i) entries[i] = reader.u32();
    // The rest is read and dropped; a count past the payload must not spin.
    const uint64_t dropped = uint64_t{count - kept} * 4;
    // A count of 0xFFFFFFFF would mean nearly 16 GiB to drop, hence the 64-bit product. When the
    // payload is shorter than that, the cursor goes to the end and the reader is marked failed.
    if (dropped > reader.remaining()) {
        reader.cur = reader.end;
        reader.ok = false;
    } else {
        reader.cur += dropped;
    }
    runtime_call_stack_restore(entries, kept);
}

void snapshot_read_meta(SectionReader& reader, const SnapshotContext& ctx)
{
    // All three are read before any is stored, so the cursor passes the same 24 bytes whichever
    // counters the context leaves out.
    const uint64_t steps = reader.u64();
    const uint64_t cycles = reader.u64();
    const uint64_t frames = reader.u64();
    if (ctx.steps != nullptr) *ctx.steps = steps;
    if (ctx.cycles != nullptr) *ctx.cycles = cycles;
    if (ctx.frames != nullptr) *ctx.frames = frames;
}

bool snapshot_serialize(std::vector<uint8_t>* out, const SnapshotContext& ctx, std::string* err)
{
    if (out == nullptr) return fail(err, "snapshot: output buffer not provided");
    if (ctx.bus == nullptr || ctx.ppu == nullptr) return fail(err, "snapshot: bus/ppu not wired");
    char sha1[40];
    snapshot_put_rom_sha1(sha1, ctx.rom_sha1);

    std::vector<uint8_t> mods;
    const bool with_mods = has_providers(ctx);
    // The providers run before anything else is built, and *out is assigned last, so a provider's
    // failure leaves the caller's buffer untouched.
    if (with_mods && !mod_state_write_section(*ctx.mod_state_registry, &mods, err)) return false;

    gba::GbaBus& bus = *ctx.bus;
    std::vector<uint8_t> buffer;
    // Only an estimate to avoid regrowth, with 8 headers of 8 bytes; a larger state still fits.
    buffer.reserve(kSnapshotHeaderSize + 8 * 8 + gba::GbaIo::kStateSize + gba::GbaApu::kStateSize +
                   gba::kPpuStatePayloadBytes + 512 * 1024 + mods.size());
    buffer.insert(buffer.end(), {'G', 'B', 'A', 'S'});
    snapshot_put_u32(buffer, kSnapshotVersion);
    buffer.insert(buffer.end(), sha1, sha1 + 40);
    // Must equal the number of sections written below: six required ones and META, plus MODS with
    // providers. The loader walks this many and then expects the data to end.
    snapshot_put_u32(buffer, with_mods ? 8 : 7);

    std::vector<uint8_t> payload;
    // One scratch vector serves every section, cleared before each because the writers append to
    // it.
    const auto section = [&](uint32_t tag, auto&& write) {
        payload.clear();
        write(payload);
        put_section(buffer, tag, payload);
    };
    section(kTagCpu, [](std::vector<uint8_t>& p) { write_cpu0(p); });
    section(kTagBus, [&](std::vector<uint8_t>& p) { bus.save_state(p); });
    section(kTagIo, [&](std::vector<uint8_t>& p) { bus.io.save_state(p); });
    section(kTagAudio, [&](std::vector<uint8_t>& p) { bus.apu.save_state(p); });
    section(kTagSave, [&](std::vector<uint8_t>& p) { bus.save_memory.save_state(p); });
    section(kTagPpu, [&](std::vector<uint8_t>& p) { ctx.ppu->save_state(p); });
    // A counter the context lacks is stored as 0, which keeps META at 24 bytes.
    section(kTagMeta, [&](std::vector<uint8_t>& p) {
        put_u64(p, ctx.steps != nullptr ? *ctx.steps : 0);
        put_u64(p, ctx.cycles != nullptr ? *ctx.cycles : 0);
        put_u64(p, ctx.frames != nullptr ? *ctx.frames : 0);
    });
    if (with_mods) put_section(buffer, kTagMods, mods);

    *out = std::move(buffer);
    return true;
}

// Every return of false lies above the first apply, and that order is what keeps a refused state
// from leaving a half-replaced machine. A new check belongs above that point as well.
bool snapshot_deserialize(const uint8_t* data, size_t len, const SnapshotContext& ctx, std::string* err)
{
    if (ctx.bus == nullptr || ctx.ppu == nullptr) return fail(err, "snapshot: bus/ppu not wired");
    if (data == nullptr || len == 0) return fail(err, "snapshot: empty/unreadable memory state");
    if (len < 4 || std::memcmp(data, "GBAS", 4) != 0) return fail(err, "snapshot: bad magic (not a GBAS file)");

    SectionReader header(data + 4, len - 4);
    const uint32_t version = header.u32();
    // Saves write version 2; version 1 is still read, under the stricter section rules further
    // down.
    if (version != 1 && version != 2) {
        return fail(err, "snapshot: version mismatch (file v" + std::to_string(version) + ", runtime v" +
                             std::to_string(kSnapshotVersion) + ")");
    }
    char stored[40];
    header.block(stored, sizeof stored);
    // A state saved without a SHA-1 holds a zero-filled field, so it is refused once the context
    // names one.
    if (ctx.rom_sha1 != nullptr && ctx.rom_sha1[0] != '\0') {
        char expected[40];
        snapshot_put_rom_sha1(expected, ctx.rom_sha1);
        if (std::memcmp(expected, stored, sizeof expected) != 0) {
            return fail(err, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
        }
    }
    const uint32_t count = header.u32();
    // One test covers all the header reads. Past it len is at least 4 + 4 + 40 + 4 = 52, so the
    // subtraction in the next check cannot wrap.
    if (!header.ok) return fail(err, "snapshot: truncated header");
    // Each section takes at least 8 bytes, so 116 bytes leave room for (116 - 52) / 8 = 8 at most.
    // Dividing avoids the overflow that count * 8 could have.
    if ((len - kSnapshotHeaderSize) / 8 < count) return fail(err, "snapshot: impossible section count");

    SectionIndex index;
    size_t pos = kSnapshotHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        // pos never passes len, so len - pos is a true remainder. Both tests compare against it
        // rather than add to pos.
        if (len - pos < 8) return fail(err, "snapshot: truncated section header");
        SectionReader head(data + pos, 8);
        const uint32_t tag = head.u32();
        const uint32_t length = head.u32();
        pos += 8;
        if (length > len - pos) return fail(err, "snapshot: section overruns file");
        if (!index.emplace(tag, Section{tag, pos, length}).second) return fail(err, "snapshot: duplicate section");
        pos += length;
    }
    // The sections must fill the data exactly, up to its last byte.
    if (pos != len) return fail(err, "snapshot: trailing container data");
    for (uint32_t tag : kRequired) {
        if (find(index, tag) == nullptr) return fail(err, "snapshot: missing required section");
    }
    const Section* meta = find(index, kTagMeta);
    const Section* mods = find(index, kTagMods);
    // Seven distinct tags, with the six required ones and META among them, leave no room for MODS
    // or an unknown tag. Version 2 ignores unknown tags and may lack META.
    if (version == 1 && (index.size() != 7 || meta == nullptr)) {
        return fail(err, "snapshot: unsupported legacy v1 section catalog");
    }
    // R15 and the call-return entries are judged against the BIOS and ROM the context's bus has
    // now.
    const std::string cpu_field = cpu_out_of_range(reader_for(data, *find(index, kTagCpu)), *ctx.bus);
    if (!cpu_field.empty()) return fail(err, "snapshot: CPU0 section holds a value out of range: " + cpu_field);
    if (const char* message = out_of_range_section(data, index)) return fail(err, message);
    const bool providers = has_providers(ctx);
    if (providers && version == 1) {
        return fail(err, "snapshot: legacy v1 has no MODS migration for active mod catalog");
    }
    if (providers && mods == nullptr) return fail(err, "snapshot: missing MODS section for active mod catalog");
    if (mods != nullptr) {
        ModStateRegistry empty;
        // A state with MODS is checked even when the context has no registry; an empty one stands
        // in for it.
        ModStateRegistry& registry = ctx.mod_state_registry != nullptr ? *ctx.mod_state_registry : empty;
        SectionReader in = reader_for(data, *mods);
        std::string message;
        if (!mod_state_preflight(registry, in, &message)) {
            return fail(err, message.empty() ? std::string("snapshot: MODS preflight failed") : message);
        }
    }

    gba::GbaBus& bus = *ctx.bus;
    // Dereferences find() without a test, so it is only for tags in kRequired.
    const auto apply = [&](uint32_t tag, auto&& read) {
        SectionReader in = reader_for(data, *find(index, tag));
        read(in);
    };
    apply(kTagCpu, [](SectionReader& in) { snapshot_read_cpu0(in); });
    apply(kTagBus, [&](SectionReader& in) { bus.load_state(in); });
    apply(kTagIo, [&](SectionReader& in) {
        bus.io.load_state(in);
        // Comes after both BUS0 and IO_0 are in place.
        bus.reload_wait_states();
    });
    apply(kTagAudio, [&](SectionReader& in) { bus.apu.load_state(in); });
    apply(kTagSave, [&](SectionReader& in) { bus.save_memory.load_state(in); });
    apply(kTagPpu, [&](SectionReader& in) { ctx.ppu->load_state(in); });
    // Without META the counters keep their values.
    if (meta != nullptr) {
        SectionReader in = reader_for(data, *meta);
        snapshot_read_meta(in, ctx);
    }
    // With no provider to receive it, a MODS section that passed the preflight is left unapplied.
    if (mods != nullptr && providers) {
        SectionReader in = reader_for(data, *mods);
        // The machine has been replaced: a payload its provider now refuses
        // cannot be rolled back.
        if (!mod_state_apply(*ctx.mod_state_registry, in, err)) std::abort();
    }
    return true;
}

bool snapshot_save_file(const char* path, const SnapshotContext& ctx, std::string* err, ReplaceTarget target)
{
    std::vector<uint8_t> buffer;
    // The state is complete in memory before the file is touched, so a failed serialization leaves
    // the old file alone.
    if (!snapshot_serialize(&buffer, ctx, err)) return false;
    const std::string name = path != nullptr ? path : "";
    // Replaced through a synced temporary, so a failure or a crash never
    // leaves a short state where the old one was.
    const ReplaceResult result = replace_file(name, buffer.data(), buffer.size(), target);
    if (result.failed == ReplaceStep::kNotRegular) return fail(err, "snapshot: not a regular file: " + name);
    if (result.failed == ReplaceStep::kOpen) return fail(err, "snapshot: cannot open for write: " + name);
    if (!result.ok()) return fail(err, "snapshot: write failed: " + name);
    return true;
}

bool snapshot_load_file(const char* path, const SnapshotContext& ctx, std::string* err)
{
    const std::string name = path != nullptr ? path : "";
    if (name.empty()) return fail(err, "snapshot: cannot open for read: " + name);
    // Opened without blocking; a folder, a device or a file larger than any
    // state is refused before a byte of it is read.
    std::vector<uint8_t> buffer;
    std::string refusal;
    // The size range starts at 1, and each refusal gets its own wording; the statuses without a
    // case here pass on the reader's text.
    switch (read_input_file(name, FileKind{"a state", {1, kSnapshotFileMaxSize}}, &buffer, &refusal)) {
    case FileReadStatus::kOk: break;
    case FileReadStatus::kMissing:
    case FileReadStatus::kUnreadable: return fail(err, "snapshot: cannot open for read: " + name);
    case FileReadStatus::kReadFailed: return fail(err, "snapshot: read failed: " + name);
    case FileReadStatus::kEmpty: return fail(err, "snapshot: empty/unreadable: " + name);
    default: return fail(err, "snapshot: " + refusal);
    }
    return snapshot_deserialize(buffer.data(), buffer.size(), ctx, err);
}

}  // namespace ostrel
