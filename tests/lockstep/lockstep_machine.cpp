// The lockstep machine and the record-by-record comparison of two runs.
#include "lockstep_machine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "armv4t/decoder.h"
#include "armv4t/disassembler.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/trace.h"
#include "runtime/flow/call_stack.h"
#include "runtime/flow/dispatch.h"
#include "runtime/flow/swi.h"
#include "runtime/flow/yield.h"
#include "runtime/heal/miss_log.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/time/bus_interface.h"
#include "runtime/time/scheduler.h"
#include "support/flag_mask.h"
#include "support/runtime_machine.h"

namespace lockstep {

namespace {

// Cartridge addresses become offsets into the ROM image by subtracting this base. A store's pc
// below it is always disassembled as ARM.
constexpr uint32_t kRomBase = 0x08000000;
using ostrel::test::read_binary;

// The fingerprint ring as a GFP1 file: "GFP1", u32 80, u64 count, records.
bool read_fingerprints(std::vector<InsnFingerprint>& out, std::string& error)
{
    // mkstemp overwrites the X characters in place, so the path has to be a writable array and not
    // a string literal.
    char path[] = "/tmp/ostrel_lockstep_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        error = "cannot create a temporary file";
        return false;
    }
    close(fd);
    const uint32_t count = runtime_insn_fp_count();
    out.clear();
    // An empty ring is a success with no records, and nothing is saved or parsed for it.
    if (count == 0) {
        std::remove(path);
        return true;
    }
    if (runtime_insn_fp_save(path) != count) {
        std::remove(path);
        error = "the fingerprint ring could not be saved";
        return false;
    }
    const std::vector<uint8_t> bytes = read_binary(path);
    std::remove(path);
    const size_t header = 16;
    // The exact size is tested first, so the magic comparison and the copy below stay inside the
    // buffer. With 80-byte records, a count of 3 needs 16 + 240 = 256 bytes.
    if (bytes.size() != header + size_t(count) * sizeof(InsnFingerprint) || std::memcmp(bytes.data(), "GFP1", 4) != 0) {
        error = "unexpected fingerprint file";
        return false;
    }
    out.resize(count);
    std::memcpy(out.data(), bytes.data() + header, size_t(count) * sizeof(InsnFingerprint));
    // A ring that is exactly full already counts as overflowed. The records are in `out` by then,
    // so the caller gets them together with the error.
    if (count >= kInsnFpRingSize) {
        error = "the fingerprint ring overflowed";
        return false;
    }
    return true;
}

std::string hex32(uint32_t value)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", value);
    return buf;
}

bool is_thumb(uint32_t cpsr)
{
    return (cpsr & CPSR_T_BIT) != 0;
}

std::string describe_pc(const Images& images, uint32_t pc, uint32_t cpsr)
{
    return hex32(pc) + " (" + disassemble_at(images, pc, is_thumb(cpsr)) + ")";
}

// Field-by-field differences of two fingerprints.
std::string fingerprint_fields(const InsnFingerprint& a, const InsnFingerprint& b)
{
    std::ostringstream s;
    if (a.cycles != b.cycles) {
        s << "  cycles: translated " << a.cycles << ", interpreted " << b.cycles << "\n";
    }
    if (a.pc != b.pc) s << "  pc: translated " << hex32(a.pc) << ", interpreted " << hex32(b.pc) << "\n";
    if (a.cpsr != b.cpsr) s << "  cpsr: translated " << hex32(a.cpsr) << ", interpreted " << hex32(b.cpsr) << "\n";
    for (int r = 0; r < 16; ++r) {
        if (a.r[r] != b.r[r]) {
            s << "  r" << r << ": translated " << hex32(a.r[r]) << ", interpreted " << hex32(b.r[r]) << "\n";
        }
    }
    return s.str();
}

// Equal but for the NZCV bits in `excused`.
bool same(const InsnFingerprint& a, const InsnFingerprint& b, uint32_t excused)
{
    // The excused bits of b are copied over those of a, and the whole records are then compared,
    // clock and registers included. With excused 0x20000000, cpsr 0x6000001F against 0x4000001F
    // becomes 0x4000001F and matches; a difference in any other bit still fails.
    InsnFingerprint masked = a;
    masked.cpsr = (a.cpsr & ~excused) | (b.cpsr & excused);
    return std::memcmp(&masked, &b, sizeof a) == 0;
}

bool same(const StoreRecord& a, const StoreRecord& b)
{
    return a.pc == b.pc && a.addr == b.addr && a.width == b.width && a.value == b.value;
}

std::string store_text(const StoreRecord& s)
{
    return "pc " + hex32(s.pc) + " addr " + hex32(s.addr) + " width " + std::to_string(s.width) + " value " +
           hex32(s.value);
}

// The message of a fingerprint difference at index i: the record, and the
// instruction before it, whose execution produced the differing state.
std::string fingerprint_difference(const Images& images, const RunResult& t, const RunResult& in, size_t i)
{
    const InsnFingerprint& a = t.fingerprints[i];
    const InsnFingerprint& b = in.fingerprints[i];
    std::ostringstream s;
    s << "first difference at fingerprint #" << i << ", pc " << describe_pc(images, b.pc, b.cpsr) << "\n"
      << fingerprint_fields(a, b);
    s << "the records before it (translated | interpreted):\n";
    // Shows up to six earlier records and then the differing one: i = 10 prints #4 to #10, i = 3
    // prints #0 to #3. The test on i keeps the unsigned subtraction from wrapping.
    for (size_t k = i >= 6 ? i - 6 : 0; k <= i && k < t.fingerprints.size() && k < in.fingerprints.size(); ++k) {
        s << "  #" << k << "  " << hex32(t.fingerprints[k].pc) << " cpsr " << hex32(t.fingerprints[k].cpsr) << " | "
          << hex32(in.fingerprints[k].pc) << " cpsr " << hex32(in.fingerprints[k].cpsr) << "\n";
    }
    // The records up to i - 1 matched apart from excused flags, so the block to inspect is that of
    // the previous instruction. Record 0 has no predecessor, and its own block is shown instead.
    if (i > 0) {
        const InsnFingerprint& prev = in.fingerprints[i - 1];
        s << "produced by fingerprint #" << (i - 1) << ", pc " << describe_pc(images, prev.pc, prev.cpsr) << "\n"
          << "emitted block of " << hex32(prev.pc) << ":\n"
          << emitted_block(prev.pc);
    } else {
        s << "emitted block of " << hex32(b.pc) << ":\n" << emitted_block(b.pc);
    }
    return s.str();
}

std::string store_difference(const Images& images, const RunResult& t, const RunResult& in, size_t i)
{
    std::ostringstream s;
    s << "first store difference at store #" << i << "\n";
    // Ends up as the interpreted store when both runs have one at i, otherwise as the one that
    // exists. Its pc selects the disassembly and the emitted block.
    const StoreRecord* pick = nullptr;
    if (i < t.stores.size()) {
        s << "  translated:  " << store_text(t.stores[i]) << "\n";
        pick = &t.stores[i];
    } else {
        s << "  translated:  (no more stores)\n";
    }
    if (i < in.stores.size()) {
        s << "  interpreted: " << store_text(in.stores[i]) << "\n";
        pick = &in.stores[i];
    } else {
        s << "  interpreted: (no more stores)\n";
    }
    if (pick != nullptr) {
        // A store record carries no CPSR, so the instruction set comes from the address and, for
        // cartridge code, from the T bit at the end of the interpreted run. It affects only the
        // disassembly text.
        const bool thumb = pick->pc < kRomBase ? false : is_thumb(in.cpu.cpsr);
        s << "at pc " << hex32(pick->pc) << " (" << disassemble_at(images, pick->pc, thumb) << ")\n"
          << "emitted block:\n"
          << emitted_block(pick->pc);
    }
    return s.str();
}

}  // namespace

const char* mode_name(Mode mode)
{
    return mode == Mode::kTranslated ? "translated" : "interpreted";
}

const Images& images()
{
    // Both files are read once, on the first call, and the returned reference stays valid for
    // later callers.
    static const Images loaded = [] {
        Images i;
        i.rom = read_binary(OSTREL_LOCKSTEP_CART);
        i.bios = read_binary(OSTREL_TEST_BIOS);
        return i;
    }();
    return loaded;
}

uint32_t rom_word(const Images& images, uint32_t address)
{
    if (address < kRomBase) return 0;
    const uint64_t offset = uint64_t(address) - kRomBase;
    // The whole word has to lie inside the image. With a ROM of 0x100 bytes, 0x080000FC is the
    // last readable address and 0x080000FD gives 0, which a caller cannot tell from a stored zero.
    if (offset + 4 > images.rom.size()) return 0;
    uint32_t v = 0;
    std::memcpy(&v, images.rom.data() + offset, 4);
    return v;
}

std::string disassemble_at(const Images& images, uint32_t pc, bool thumb)
{
    const std::vector<uint8_t>* image = nullptr;
    uint64_t offset = 0;
    if (pc < images.bios.size()) {
        image = &images.bios;
        offset = pc;
    } else if (pc >= kRomBase && pc - kRomBase < images.rom.size()) {
        image = &images.rom;
        offset = pc - kRomBase;
    }
    const uint32_t width = thumb ? 2 : 4;
    // Also rejects an instruction cut off by the end of the image, such as an ARM word with only
    // two bytes left.
    if (image == nullptr || offset + width > image->size()) return "outside the BIOS and the cartridge";
    uint32_t raw = 0;
    std::memcpy(&raw, image->data() + offset, width);
    const armv4t::DecodedInsn insn =
        thumb ? armv4t::decode_thumb(static_cast<uint16_t>(raw), pc) : armv4t::decode_arm(raw, pc);
    return armv4t::disassemble_insn(insn);
}

// Scans the generated C units in number order for the line whose leading comment holds `pc`, then
// collects lines until the next instruction begins. The result is text for failure messages.
std::string emitted_block(uint32_t pc)
{
    char key[32];
    std::snprintf(key, sizeof key, "    /* %08X  ", pc);
    for (int unit = 0; unit < 64; ++unit) {
        char name[64];
        std::snprintf(name, sizeof name, "/guest_unit_%02d.c", unit);
        std::ifstream in(std::string(OSTREL_LOCKSTEP_UNITS) + name);
        // The first unit that cannot be opened ends the search, so units after a gap in the
        // numbering are not looked at.
        if (!in) break;
        std::string line;
        bool inside = false;
        std::string block;
        while (std::getline(in, line)) {
            if (!inside) {
                if (line.rfind(key, 0) == 0) {
                    inside = true;
                    block += line + "\n";
                }
                continue;
            }
            // The block ends at the next instruction, label or function end.
            const bool next_insn = line.rfind("    /* ", 0) == 0 && line.size() > 16 && line[15] == ' ';
            // The address fills columns 7 to 14 and a space follows in column 15, which tells an
            // instruction comment from most other comments at the same indent.
            if (next_insn || line.rfind("L_", 0) == 0 || line == "}") return block;
            block += line + "\n";
        }
        if (inside) return block;
    }
    return "  (no translated block: the code ran in the interpreter bridge)\n";
}

const ostrel_test::FlagMask& flag_mask()
{
    static const ostrel_test::FlagMask mask = [] {
        ostrel_test::FlagMask m;
        const std::string error = m.load(OSTREL_LOCKSTEP_FLAG_MASK);
        if (!error.empty()) {
            // A mask that fails to load stops the whole test process, so no comparison runs with a
            // partly loaded one.
            std::fprintf(stderr, "lockstep: %s\n", error.c_str());
            std::abort();
        }
        return m;
    }();
    return mask;
}

// Checks run from the most telling to the least: fingerprints, their count, stores, final CPU
// state, final clock. The first mismatch is returned as text, and an empty string means the runs
// agree.
std::string first_difference(const Images& images, const RunResult& t, const RunResult& in,
                             const ostrel_test::FlagMask* mask)
{
    const size_t n = std::min(t.fingerprints.size(), in.fingerprints.size());
    ostrel_test::StaleFlags stale(mask);
    for (size_t i = 0; i < n; ++i) {
        const InsnFingerprint& a = t.fingerprints[i];
        const InsnFingerprint& b = in.fingerprints[i];
        // The excused bits are read before advance() takes in this record, so they depend on the
        // earlier records alone.
        if (!same(a, b, stale.excused())) return fingerprint_difference(images, t, in, i);
        // The last common record has no successor, so its own CPSR stands in for the next one.
        const uint32_t next_cpsr = i + 1 < n ? in.fingerprints[i + 1].cpsr : b.cpsr;
        stale.advance(a.cpsr, b.cpsr, b.pc, is_thumb(b.cpsr), next_cpsr);
    }
    if (t.fingerprints.size() != in.fingerprints.size()) {
        std::ostringstream s;
        s << "fingerprint counts differ: translated " << t.fingerprints.size() << ", interpreted "
          << in.fingerprints.size() << "\n";
        // The common part matched, so the longer run has a record at n. With 5 translated and 7
        // interpreted records, n is 5 and interpreted #5 is reported.
        const RunResult& longer = t.fingerprints.size() > n ? t : in;
        const InsnFingerprint& extra = longer.fingerprints[n];
        s << "first extra record #" << n << " (" << (&longer == &t ? "translated" : "interpreted") << "), pc "
          << describe_pc(images, extra.pc, extra.cpsr) << "\n";
        if (n > 0) {
            const InsnFingerprint& prev = in.fingerprints[n - 1];
            s << "after pc " << describe_pc(images, prev.pc, prev.cpsr) << "\nemitted block:\n"
              << emitted_block(prev.pc);
        }
        return s.str();
    }
    // The larger count is used so that a missing store is a difference too: with 3 stores against
    // 4, i = 3 is reported.
    const size_t m = std::max(t.stores.size(), in.stores.size());
    for (size_t i = 0; i < m; ++i) {
        if (i >= t.stores.size() || i >= in.stores.size() || !same(t.stores[i], in.stores[i])) {
            return store_difference(images, t, in, i);
        }
    }
    // The flag mask is not applied here, so the final CPSR flags have to be equal as well.
    if (std::memcmp(&t.cpu, &in.cpu, sizeof t.cpu) != 0) return "the final CPU states differ (banked registers)\n";
    if (t.cycles != in.cycles) {
        return "the final clocks differ: translated " + std::to_string(t.cycles) + ", interpreted " +
               std::to_string(in.cycles) + "\n";
    }
    return "";
}

// ---- Machine ----------------------------------------------------------------

Machine::Machine(const Images& images, bool hle_bios)
    : machine_(std::make_unique<gba::GbaMachine>()), bus_(&machine_->bus), ppu_(&machine_->ppu), rom_(images.rom)
{
    ostrel::test::load_bios(bios_, images.bios);
    // Pads the private copy with zeros to at least 64 KiB. This has to come before attach_rom,
    // since resizing can move the buffer whose pointer the bus is given.
    rom_.resize(std::max<size_t>(rom_.size(), 0x10000), 0);
    bus_->bios = &bios_;
    bus_->attach_rom(rom_.data(), rom_.size());
    ostrel::test::make_machine_current(*machine_);
    ostrel::test::begin_clean_session(*bus_);
    runtime_set_bios_mode(hle_bios ? RUNTIME_BIOS_HLE : RUNTIME_BIOS_LLE);
    ostrel::test::enter_as_test_bios_leaves();

    // The observer points back at this object, so the Machine must stay at one address while it is
    // attached. run() attaches it for recorded runs only.
    observer_.context = this;
    observer_.write = &Machine::on_write;
}

Machine::~Machine()
{
    // The switches below are globals that outlive this object, so they are reset here to keep one
    // test's settings out of the next.
    bus_->access_observer = nullptr;
    g_force_interp = 0;
    g_runtime_insn_trace = 0;
    g_runtime_break_pc = 0;
    runtime_set_bios_mode(RUNTIME_BIOS_LLE);
    runtime_set_present_hook({});
    ostrel::test::end_machine_session();
}

int Machine::on_write(void* context, const gba::MemoryWriteEvent& event)
{
    auto* self = static_cast<Machine*>(context);
    if (self->stores_ != nullptr) {
        // The store is attributed to the value R15 has at the moment of the write.
        self->stores_->push_back({g_cpu.R[15], event.addr, event.width, event.new_value});
    }
    return 0;
}

void Machine::step()
{
    ostrel::test::step_machine(*bus_, *ppu_);
}

RunResult Machine::run(Mode mode, const RunSpec& spec)
{
    RunResult result;
    // Bit 0 of the entry selects Thumb: 0x08000101 starts at 0x08000100 with the T bit set. An
    // even entry leaves the T bit as it was.
    const bool thumb = (spec.entry & 1u) != 0;
    g_cpu.R[15] = spec.entry & ~1u;
    if (thumb) g_cpu.cpsr |= CPSR_T_BIT;
    // The return address is the stop address, so a routine that returns through LR ends the run.
    g_cpu.R[14] = spec.stop;
    g_cpu.R[0] = spec.r0;
    // Gives each register a recognisable value that is the same in both modes: r1 is 0x01010101,
    // r12 is 0x0C0C0C0C.
    for (uint32_t r = 1; r <= 12; ++r) g_cpu.R[r] = 0x01010101u * r;

    g_force_interp = mode == Mode::kInterpreted ? 1 : 0;
    g_runtime_break_pc = spec.stop;
    if (spec.record) {
        // The ring is emptied before tracing starts, so it holds records of this run only.
        runtime_insn_fp_reset();
        g_runtime_insn_trace = 1;
        stores_ = &result.stores;
        bus_->access_observer = &observer_;
    }
    for (uint64_t i = 0; i < spec.max_steps; ++i) {
        // Tested before stepping, so an entry equal to the stop address executes nothing.
        // max_steps bounds a routine that never returns.
        if (g_cpu.R[15] == spec.stop) break;
        step();
    }
    // Tested again because the last permitted step may be the one that arrives at the stop
    // address.
    result.reached_stop = g_cpu.R[15] == spec.stop;
    g_runtime_insn_trace = 0;
    bus_->access_observer = nullptr;
    // The pointer refers to this call's result and must not outlive it.
    stores_ = nullptr;
    // Cycles still pending have to be added before the clock is read, or the final clock would
    // fall short.
    runtime_flush_pending_cycles();
    result.cpu = g_cpu;
    result.cycles = g_runtime_cycles;
    result.bridged = ostrel::self_heal_interpreted_insns();
    // The result is returned even when this fails, so the caller has to look at its error text. An
    // unrecorded run leaves the fingerprints empty.
    if (spec.record && !read_fingerprints(result.fingerprints, result.error)) return result;
    return result;
}

}  // namespace lockstep
