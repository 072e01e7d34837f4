// Register tracking of one walk: constants, aliases, index bounds, scaled
// indexes and table addresses, a few stack slots; computed targets of
// indirect branches; table dispatch detection and jump-table sizing.
//
// The facts are flow-insensitive: they start empty at every entry and are
// carried forward one instruction at a time.
#include <bit>
#include <cstdio>
#include <utility>

#include "armv4t/arm_codegen/finder_internal.h"
#include "armv4t/arm_codegen/function_finder.h"
#include "platform/env_switch.h"

namespace ostrel {

using armv4t::DecodedInsn;

// The static local reads the environment on the first call and keeps the answer, so setting the
// variable later in the run has no effect.
bool finder_jt_report_enabled()
{
    static const bool on = env_is_set("OSTREL_JT_REPORT");
    return on;
}

bool finder_jt_disabled()
{
    static const bool off = env_is_set("OSTREL_NO_JT");
    return off;
}

namespace {

using Regs = std::array<RegisterFacts, 16>;

// The PC as an operand reads: ARM +8; Thumb +4, word-aligned.
uint32_t pcval(const DecodedInsn& i)
{
    return i.thumb ? ((i.address + 4u) & ~3u) : i.address + 8u;
}

// Data-processing writes of the PC see the Thumb PC unaligned.
uint32_t pcval_unrounded(const DecodedInsn& i)
{
    return i.address + (i.thumb ? 4u : 8u);
}

// Value of R15 as STR/STM store it.
uint32_t stored_pc(const DecodedInsn& i)
{
    return i.thumb ? pcval(i) : i.address + 12u;
}

// True when the operand is the register's value unchanged, that is LSL #0. A shift by register is
// excluded because the amount would depend on another register's value.
bool plain_reg(const armv4t::Operand2& op2)
{
    return op2.is_reg && !op2.reg.by_reg && op2.reg.shift_type == armv4t::kShiftLsl && op2.reg.amount == 0;
}

bool lsl_by_imm(const armv4t::Operand2& op2)
{
    return op2.is_reg && !op2.reg.by_reg && op2.reg.shift_type == armv4t::kShiftLsl && op2.reg.amount != 0;
}

bool is_data_processing(const DecodedInsn& i)
{
    // Relies on the opcodes from kOpAnd to kOpMvn being contiguous in the enum; an unrelated
    // opcode placed between them would be taken for data processing.
    return i.op >= armv4t::kOpAnd && i.op <= armv4t::kOpMvn;
}

uint32_t signed_offset(const DecodedInsn& i)
{
    // A downward offset becomes its two's complement, so callers can add it in unsigned
    // arithmetic: 4 down gives 0xFFFFFFFC, and 0x1000 plus that wraps to 0x0FFC.
    return i.xfer_up ? i.offset_imm : 0u - i.offset_imm;
}

// Offset of a single transfer's address from its base register.
uint32_t xfer_offset(const DecodedInsn& i)
{
    // A post-indexed transfer accesses memory at the unmodified base and applies its offset
    // afterwards, so it contributes 0 here.
    return i.xfer_pre ? signed_offset(i) : 0u;
}

bool in_image_range(const FunctionFinder& f, const std::optional<uint32_t>& v)
{
    // Compares the distance from the base in 64 bits instead of forming base + image_size, which
    // could wrap for an image near the top of the address space. An unknown value counts as
    // outside.
    return v && *v >= f.base && uint64_t(*v) - f.base < f.image_size;
}

// ---- stack slots and aliases ----

std::optional<uint32_t> slot_lookup(const FinderTracking& t, uint8_t reg, int32_t offset)
{
    // Slots are keyed by base register and offset, not by absolute address, so a stack word can be
    // followed while the value of the stack pointer itself is unknown.
    for (const StackSlot& s : t.slots) {
        if (s.valid && s.base == reg && s.offset == offset) return s.value;
    }
    return std::nullopt;
}

void slot_store(FinderTracking& t, uint8_t reg, int32_t offset, uint32_t value)
{
    // An existing entry for the same key is reused first, which keeps at most one valid slot per
    // key; otherwise lookup and store could settle on different copies.
    StackSlot* slot = nullptr;
    for (StackSlot& s : t.slots) {
        if (s.valid && s.base == reg && s.offset == offset) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        for (StackSlot& s : t.slots) {
            if (!s.valid) {
                slot = &s;
                break;
            }
        }
    }
    // With every slot in use the first one is overwritten. The lost fact merely makes a later
    // lookup of that word come back empty.
    if (slot == nullptr) slot = &t.slots[0];
    *slot = StackSlot{true, reg, offset, value};
}

void slot_invalidate(FinderTracking& t, uint8_t reg, int32_t offset)
{
    for (StackSlot& s : t.slots) {
        if (s.valid && s.base == reg && s.offset == offset) s.valid = false;
    }
}

// Needed whenever the register's value changes: the same offset from the new value names a
// different word, so the remembered contents no longer apply.
void slot_forget_base(FinderTracking& t, uint8_t reg)
{
    for (StackSlot& s : t.slots) {
        if (s.base == reg) s.valid = false;
    }
}

void slot_forget_all(FinderTracking& t)
{
    for (StackSlot& s : t.slots) s.valid = false;
}

// An alias states that a register equals base plus offset. Once the base is rewritten the
// statement is false, although the aliasing register itself did not change.
void alias_forget_base(FinderTracking& t, uint8_t reg)
{
    for (RegisterFacts& r : t.regs) {
        if (r.alias.valid && r.alias.base == reg) r.alias.valid = false;
    }
}

// Drops the register's own facts and also whatever is expressed relative to it, namely slots keyed
// by it and aliases that point to it.
void forget_register(FinderTracking& t, uint8_t reg)
{
    t.regs[reg] = RegisterFacts{};
    slot_forget_base(t, reg);
    alias_forget_base(t, reg);
}

// A register's address as (base register, offset), through its alias.
std::pair<uint8_t, int32_t> resolve_base(const FinderTracking& t, uint8_t reg, int32_t offset)
{
    // One step is enough because update_constant copies the source's alias instead of chaining to
    // it. After mov r7, r13 the address [r7, #8] resolves to (13, 8), the same key that [r13, #8]
    // uses.
    const AliasFact& a = t.regs[reg].alias;
    if (!a.valid) return {reg, offset};
    return {a.base, static_cast<int32_t>(uint32_t(offset) + uint32_t(a.offset))};
}

// Offset of register r's word in a block transfer from the base register;
// `relative` measures it from the written-back base instead.
int32_t block_slot_offset(const DecodedInsn& i, unsigned r, bool relative)
{
    // k counts the listed registers below r, which is the word's position, since lower registers
    // go to lower addresses in every mode. STMDB r13!, {r4, r5, r14} has n = 3 and starts at -12,
    // so r5 with k = 1 lies at -8 from the old base; measured from the written-back base, 12
    // lower, that is +4.
    int64_t n = std::popcount(static_cast<unsigned>(i.reglist));
    int64_t k = std::popcount(static_cast<unsigned>(i.reglist) & ((1u << r) - 1u));
    int64_t change = 4 * n;
    if (i.reglist == 0) {  // transfers the PC alone and moves the base by 64
        n = 1;
        k = 0;
        change = 64;
    }
    int64_t start = 0;
    if (i.block_up) {
        start = i.block_pre ? 4 : 0;
    } else {
        // A descending transfer is laid out from its lowest address upward: for three words,
        // decrement-before covers -12, -8, -4 and decrement-after covers -8, -4, 0.
        start = (i.block_pre ? 0 : 4) - change;
        change = -change;
    }
    int64_t offset = start + 4 * k;
    if (relative) offset -= change;
    return static_cast<int32_t>(offset);
}

std::optional<uint32_t> alu_result(uint16_t op, uint32_t a, uint32_t b)
{
    // Operations that use the carry flag yield nothing, because flags are not tracked; comparisons
    // yield nothing because they produce no register value.
    switch (op) {
    case armv4t::kOpAnd: return a & b;
    case armv4t::kOpEor: return a ^ b;
    case armv4t::kOpSub: return a - b;
    case armv4t::kOpRsb: return b - a;
    case armv4t::kOpAdd: return a + b;
    case armv4t::kOpOrr: return a | b;
    case armv4t::kOpBic: return a & ~b;
    default: return std::nullopt;
    }
}

// Value of `op first, second` for a data-processing write of the PC.
std::optional<uint32_t> pc_alu_value(const FinderTracking& t, const DecodedInsn& i, uint32_t second)
{
    // MOV and MVN have no first operand, so they are settled before rn is looked at; an unknown
    // register there must not block the result.
    if (i.op == armv4t::kOpMov) return second;
    if (i.op == armv4t::kOpMvn) return ~second;
    std::optional<uint32_t> first = i.rn == 15 ? std::optional<uint32_t>(pcval_unrounded(i)) : t.regs[i.rn].constant;
    if (!first) return std::nullopt;
    return alu_result(i.op, *first, second);
}

void computed_data_processing(FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    const FinderTracking& t = w.facts;
    if (!i.op2.is_reg) {
        const std::optional<uint32_t> v = pc_alu_value(t, i, i.op2.imm);
        if (!v) return;
        // An odd result computed from a register other than the PC is noted as Thumb; all other
        // results keep the mode of the current walk.
        const uint8_t mode = (*v & 1u) != 0 && i.rn != 15 ? 1 : w.record.thumb;
        finder_note_target(f, w, *v, mode);
        return;
    }
    if (!plain_reg(i.op2) || !t.regs[i.op2.reg.reg].constant) return;
    const std::optional<uint32_t> v = pc_alu_value(t, i, *t.regs[i.op2.reg.reg].constant);
    if (v) finder_note_target(f, w, *v, w.record.thumb);
}

void computed_ldm(FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    // Finds the word that R15 will receive. After PUSH {r4, r14} track_stm keeps r14 under (13,
    // +4); POP {r4, r15} has k = 1 for R15, asks for offset +4 as well, and so gets the stored
    // return address if it was known.
    if (i.block_rn >= 15) return;
    const auto [reg, offset] = resolve_base(w.facts, i.block_rn, block_slot_offset(i, 15, false));
    if (const std::optional<uint32_t> v = slot_lookup(w.facts, reg, offset)) {
        finder_note_target(f, w, *v, w.record.thumb);
    }
}

void computed_ldr(FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    const FinderTracking& t = w.facts;
    std::optional<uint32_t> value;
    const std::optional<uint32_t> base =
        i.xfer_rn == 15 ? std::optional<uint32_t>(pcval(i)) : t.regs[i.xfer_rn].constant;
    uint32_t word = 0;
    // The word is first read statically from a known address; a failed read falls back to the
    // tracked slots, which cover bases without a known value such as the stack pointer.
    if (base && finder_read_rotated_word(f, *base + xfer_offset(i), &word)) {
        value = word;
    } else if (i.xfer_rn < 15) {
        const auto [reg, offset] = resolve_base(t, i.xfer_rn, static_cast<int32_t>(xfer_offset(i)));
        value = slot_lookup(t, reg, offset);
    }
    // An odd value is noted as Thumb, an even one keeps the mode of the walk.
    if (value) finder_note_target(f, w, *value, (*value & 1u) != 0 ? 1 : w.record.thumb);
}

// ---- jump tables ----

enum class DispatchKind { None, Bx, MovPc };

// Tells whether this instruction jumps through the register that the pending table load filled,
// either directly or by calling a small routine that does BX on it.
DispatchKind dispatch_kind(const FunctionFinder& f, const FinderWalk& w, const DecodedInsn& i)
{
    const uint8_t reg = w.facts.pending.reg;
    if (i.op == armv4t::kOpBx && i.rm == reg) return DispatchKind::Bx;
    if (i.rd == 15 && plain_reg(i.op2) && i.op2.reg.reg == reg) return DispatchKind::MovPc;
    // A call through a "bx rN" veneer.
    std::optional<uint32_t> target;
    if (i.op == armv4t::kOpBl) target = i.branch_target;
    DecodedInsn lo;
    // A Thumb BL comes as two halfwords, so its target is known after decoding the second one too:
    // the first half's partial target plus the second half's offset, with bit 0 cleared.
    if (i.op == armv4t::kOpBlHi && finder_decode_stored(f, w.read_address + 2, 1, i.address + 2, &lo) &&
        lo.op == armv4t::kOpBlLo) {
        target = (i.branch_target + lo.swi_comment) & ~1u;
    }
    DecodedInsn veneer;
    if (target && finder_decode_at(f, *target, 1, &veneer) && veneer.op == armv4t::kOpBx && veneer.rm == reg) {
        return DispatchKind::Bx;
    }
    return DispatchKind::None;
}

struct TableSizing {
    uint32_t base = 0;
    uint32_t site = 0;
    DispatchKind kind = DispatchKind::None;
    bool bounded = false;
    uint32_t want = 0;  // 0: unbounded
};

struct TableCase {
    uint32_t target = 0;
    uint8_t thumb = 0;
};

// Reads cases until the first implausible one; sets *overlap when the very
// first entry already lies in data.
std::vector<TableCase> read_cases(const FunctionFinder& f, const TableSizing& s, uint8_t fn_thumb, bool* overlap)
{
    std::vector<TableCase> cases;
    // The cap applies when there is no bound; a bounded table is read up to its full wanted count.
    const uint32_t limit = s.want != 0 ? s.want : kFinderTableCap;
    for (uint64_t i = 0; i < limit; ++i) {
        const uint64_t at = uint64_t(s.base) + 4 * i;
        // The entry address is computed in 64 bits so that a table reaching the top of the address
        // space ends there instead of wrapping to address 0.
        if (at > UINT32_MAX || !finder_has_bytes(f, static_cast<uint32_t>(at), 4)) break;
        const uint32_t entry = static_cast<uint32_t>(at);
        if (finder_in_data_range(f, entry)) {
            *overlap = i == 0;
            break;
        }
        const uint32_t word = finder_read_u32(f, entry);
        TableCase c;
        // BX takes the mode from bit 0 of each entry: 0x08000101 becomes a Thumb case at
        // 0x08000100. A move to the PC cannot change mode, so its entries keep the function's mode
        // and lose just their alignment bits.
        if (s.kind == DispatchKind::Bx) {
            c.thumb = word & 1u;
            c.target = word & ~1u;
        } else {
            c.thumb = fn_thumb;
            c.target = word & (fn_thumb != 0 ? ~1u : ~3u);
        }
        // Without a bound the plausibility test is the main evidence for where the table ends, so
        // it is run strictly; with a bound the count is known and the lighter test is used.
        if (c.target == 0 || !finder_plausible_entry(f, c.target, c.thumb, s.want == 0 ? 1 : 0)) break;
        cases.push_back(c);
    }
    return cases;
}

void emit_table(FunctionFinder& f, const TableSizing& s, const std::vector<TableCase>& cases, uint8_t fn_thumb)
{
    // The end is exclusive: 3 cases at 0x08001000 give 0x0800100C. A table that fills the last
    // word of the address space would give 2^32, which is clamped below to fit 32 bits.
    const uint64_t end = uint64_t(s.base) + 4 * uint64_t(cases.size());
    finder_add_data_range(f, s.base, end > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(end), "auto jump_table");
    for (size_t i = 0; i < cases.size(); ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "autojt_%08X_%02u", s.base, static_cast<unsigned>(i));
        FinderSeed seed;
        seed.address = cases[i].target;
        seed.thumb = cases[i].thumb;
        seed.name = name;
        // Every case goes into this list whatever its mode, and repeated targets, common for
        // shared default cases, are added again for each index.
        f.other_mode_seeds.push_back(std::move(seed));
        ++f.stats.table_cases;
    }
    JumpTableRecord rec;
    rec.base = s.base;
    rec.entry_size = 4;
    rec.count = static_cast<uint32_t>(cases.size());
    rec.site = s.site;
    rec.thumb = fn_thumb;
    rec.via_bx = s.kind == DispatchKind::Bx ? 1 : 0;
    rec.bounded = s.bounded ? 1 : 0;
    f.jump_tables.push_back(rec);
    ++f.stats.tables_emitted;
}

void size_table(FunctionFinder& f, const TableSizing& s, uint8_t fn_thumb)
{
    bool overlap = false;
    const std::vector<TableCase> cases = read_cases(f, s, fn_thumb, &overlap);
    // A bounded table must deliver every entry: with a bound of 7 the count wanted is 8, and 7
    // plausible cases are rejected. An unbounded one needs at least 2, since a single plausible
    // word is weak evidence.
    const bool accepted = s.want != 0 ? cases.size() == s.want : cases.size() >= 2;
    const char* outcome = accepted ? "EMIT" : overlap ? "overlap" : "reject";
    if (finder_jt_report_enabled()) {
        std::fprintf(stderr, "[jt] base=0x%08X site=0x%08X %-6s bound=%-4s want=%u got=%zu -> %s\n", s.base, s.site,
                     s.kind == DispatchKind::Bx ? "BX" : "MOVpc", s.bounded ? "yes" : "no", s.want, cases.size(),
                     outcome);
    }
    if (accepted) {
        emit_table(f, s, cases, fn_thumb);
    } else if (overlap) {
        ++f.stats.tables_overlap;
    } else {
        ++(s.bounded ? f.stats.tables_rejected_bounded : f.stats.tables_rejected_unbounded);
    }
}

void dispatch_check(FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    PendingDispatch& p = w.facts.pending;
    if (!p.active) return;
    const DispatchKind kind = dispatch_kind(f, w, i);
    if (kind == DispatchKind::None) {
        // Once the register is named as the destination of another instruction, a later jump
        // through it would no longer use the table entry, so the candidate is dropped.
        if (i.rd == p.reg) p.active = false;
        return;
    }
    ++f.stats.table_candidates;
    TableSizing s;
    s.base = p.base;
    s.site = i.address;
    s.kind = kind;
    s.bounded = p.bounded;
    s.want = p.bounded ? p.wanted : 0;
    p.active = false;
    // The base is recorded before sizing, so each table is sized once whatever the outcome; later
    // dispatches through the same base add to the candidate count and stop here.
    if (!f.sized_table_bases.insert(s.base).second) return;
    size_table(f, s, w.record.thumb);
}

void detect_table_load(const FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    if (finder_jt_disabled() || i.op != armv4t::kOpLdr || i.xfer_rn >= 16) return;
    const Regs& regs = w.facts.regs;
    PendingDispatch p;
    const armv4t::ShiftedRegister& off = i.offset_reg;
    // Two shapes are recognised: a load that scales the index itself, ldr rd, [rn, rm, lsl #2],
    // and one from an address an earlier ADD built out of base and scaled index.
    if (i.offset_is_reg) {
        if (off.reg >= 16 || off.by_reg || off.shift_type != armv4t::kShiftLsl || off.amount != 2) return;
        if (!in_image_range(f, regs[i.xfer_rn].constant)) return;
        p.base = *regs[i.xfer_rn].constant;
        p.bounded = regs[off.reg].bound.has_value();
        // The bound is the highest allowed index, so the entry count is one more: cmp r0, #7 with
        // bhi leaves bound 7 and 8 entries wanted.
        if (p.bounded) p.wanted = *regs[off.reg].bound + 1u;
    } else {
        const TableFact& t = regs[i.xfer_rn].table;
        if (!t.valid || t.scale != 4) return;
        // An immediate offset in the load moves the whole table: a tracked base of 0x08001000
        // loaded with [r1, #4] has its first entry at 0x08001004.
        p.base = t.base + xfer_offset(i);
        p.bounded = t.bound.has_value();
        if (p.bounded) p.wanted = *t.bound + 1u;
    }
    p.active = true;
    p.entry_size = 4;
    p.reg = i.rd;
    w.facts.pending = p;
}

// ---- guards, slots, destinations ----

void track_guard(FunctionFinder& f, FinderWalk& w, const DecodedInsn& i)
{
    FinderTracking& t = w.facts;
    // The previous compare is taken and cleared at once, so a guard counts just when the branch
    // directly follows the compare; in between, the flags or the register could change.
    const LastCompare c = t.compare;
    t.compare.valid = false;
    if (c.valid && c.pc == i.address - w.step && i.writes_pc) {
        switch (i.cond) {
        // When BHI is not taken the register is at most the immediate, so the code that follows
        // gets it as the highest index.
        case armv4t::kCondHi: t.regs[c.reg].bound = c.imm; break;
        case armv4t::kCondCs:
            // BCS falls through when the register is below the immediate, hence minus one. With an
            // immediate of 0 the branch is taken for every value, and 0 - 1 would wrap to a huge
            // bound.
            if (c.imm != 0) t.regs[c.reg].bound = c.imm - 1;
            break;
        case armv4t::kCondLs:
            // For BLS and BCC the limit holds on the taken side, so it is stored under the branch
            // target and picked up by finder_track_reset when a walk starts there.
            if (i.branch_target != 0) f.entry_register_bounds[i.branch_target] = {c.reg, c.imm};
            break;
        case armv4t::kCondCc:
            if (c.imm != 0 && i.branch_target != 0) f.entry_register_bounds[i.branch_target] = {c.reg, c.imm - 1};
            break;
        default: break;
        }
    }
    if (i.op == armv4t::kOpCmp && !i.op2.is_reg && i.rn < 16) t.compare = LastCompare{true, i.address, i.rn, i.op2.imm};
}

std::optional<uint32_t> stored_value(const FinderTracking& t, const DecodedInsn& i, unsigned reg)
{
    return reg == 15 ? std::optional<uint32_t>(stored_pc(i)) : t.regs[reg].constant;
}

void track_str(FinderTracking& t, const DecodedInsn& i)
{
    const std::optional<uint32_t> v = stored_value(t, i, i.rd);
    // A store through a moving, register-indexed or PC base is not matched to a slot and may hit
    // any of them, so all are dropped. An unknown value also clears every slot, not just its own.
    if (i.xfer_writeback || i.offset_is_reg || i.xfer_rn >= 15 || !v) {
        slot_forget_all(t);
        return;
    }
    const auto [reg, offset] = resolve_base(t, i.xfer_rn, static_cast<int32_t>(xfer_offset(i)));
    slot_store(t, reg, offset, *v);
}

void track_stm(FinderTracking& t, const DecodedInsn& i)
{
    if (i.block_rn > 14 || i.reglist == 0) {
        slot_forget_all(t);
        return;
    }
    if (i.block_writeback) {
        if (t.regs[i.block_rn].alias.valid) {
            slot_forget_all(t);
        } else {
            // The base is about to move, so words keyed to its old value would be found at wrong
            // offsets. The words of this transfer are then keyed from the written-back base.
            slot_forget_base(t, i.block_rn);
        }
    }
    for (unsigned r = 0; r < 16; ++r) {
        if ((i.reglist & (1u << r)) == 0) continue;
        const auto [reg, offset] = resolve_base(t, i.block_rn, block_slot_offset(i, r, i.block_writeback));
        if (const std::optional<uint32_t> v = stored_value(t, i, r)) {
            slot_store(t, reg, offset, *v);
        } else {
            // Here the address is known and just the value is not, so the one slot that was
            // overwritten is dropped and the others stay.
            slot_invalidate(t, reg, offset);
        }
    }
}

void track_ldm(FinderTracking& t, const DecodedInsn& i)
{
    // An empty list loads the PC alone, so it is treated as a list with just bit 15 set.
    const unsigned list = i.reglist != 0 ? i.reglist : 0x8000u;
    for (uint8_t r = 0; r < 16; ++r) {
        if ((list & (1u << r)) != 0) forget_register(t, r);
    }
    if (i.block_writeback && i.block_rn < 16) forget_register(t, i.block_rn);
}

void track_slots(FinderTracking& t, const DecodedInsn& i)
{
    switch (i.op) {
    case armv4t::kOpStr: track_str(t, i); break;
    case armv4t::kOpStrb:
    // A narrow store changes part of a word, and slots hold whole words, so nothing remembered is
    // kept.
    case armv4t::kOpStrh: slot_forget_all(t); break;
    case armv4t::kOpStm: track_stm(t, i); break;
    case armv4t::kOpLdm: track_ldm(t, i); break;
    default: break;
    }
}

// Constant and alias of the destination; `before` holds the facts as they
// were before this instruction.
void update_constant(FunctionFinder& f, FinderTracking& t, const Regs& before, const DecodedInsn& i)
{
    RegisterFacts& d = t.regs[i.rd];
    std::optional<uint32_t> constant;
    AliasFact alias;
    const bool dp_imm = is_data_processing(i) && !i.op2.is_reg;
    const bool logical_imm = dp_imm && (i.op == armv4t::kOpOrr || i.op == armv4t::kOpEor || i.op == armv4t::kOpBic);
    if (i.op == armv4t::kOpMov && dp_imm) {
        constant = i.op2.imm;
    } else if (i.op == armv4t::kOpMvn && dp_imm) {
        constant = ~i.op2.imm;
    } else if (logical_imm && i.rn < 15 && before[i.rn].constant) {
        // Addresses built from immediates: mov rd, #hi; orr rd, rd, #lo.
        constant = alu_result(i.op, *before[i.rn].constant, i.op2.imm);
    } else if (i.op == armv4t::kOpMov && plain_reg(i.op2) && i.op2.reg.reg < 16) {
        const uint8_t rm = i.op2.reg.reg;
        constant = rm == 15 ? std::optional<uint32_t>(pcval(i)) : before[rm].constant;
        // Copying the source's own alias keeps every alias one step from its root: mov r7, r13 and
        // then mov r6, r7 gives r6 the alias (13, 0), not (7, 0), and it outlives a change of r7.
        alias = before[rm].alias.valid ? before[rm].alias : AliasFact{true, rm, 0};
    } else if (i.op == armv4t::kOpAdd && dp_imm && i.rn == 15) {
        constant = pcval(i) + i.op2.imm;
    } else if ((i.op == armv4t::kOpAdd || i.op == armv4t::kOpSub) && dp_imm && before[i.rn].constant) {
        const uint32_t c = *before[i.rn].constant;
        constant = i.op == armv4t::kOpAdd ? c + i.op2.imm : c - i.op2.imm;
    } else if (i.op == armv4t::kOpLdr && !i.xfer_writeback && !i.offset_is_reg) {
        const std::optional<uint32_t> base =
            i.xfer_rn == 15 ? std::optional<uint32_t>(pcval(i)) : before[i.xfer_rn].constant;
        uint32_t word = 0;
        if (base && finder_read_rotated_word(f, *base + xfer_offset(i), &word)) {
            constant = word;
            // Words loaded relative to the PC come from a literal pool and are often addresses, so
            // they are also offered as pointers and as possible pointer tables.
            if (i.xfer_rn == 15) {
                finder_note_literal_pointer(f, word);
                finder_scan_pointer_table(f, word);
            }
        }
    }
    // Both values start empty, so an instruction matched by none of the forms above erases what
    // was known about the destination.
    d.constant = constant;
    d.alias = alias;
    slot_forget_base(t, i.rd);
    // Runs after the new alias is set on purpose: it also removes an alias of the register to
    // itself, as left by mov r13, r7 when r7 was an alias of r13.
    alias_forget_base(t, i.rd);
}

// Table fact for rd = rn + rm where rm is a scaled index.
bool table_from_scaled(const FunctionFinder& f, const Regs& before, uint8_t base_reg, uint8_t index_reg, TableFact* out)
{
    const ScaledFact& s = before[index_reg].scaled;
    if (!in_image_range(f, before[base_reg].constant) || !s.valid) return false;
    out->valid = true;
    out->base = *before[base_reg].constant;
    out->scale = 1u << s.shift;
    // The bound known at the time of the shift is preferred. If the guard came later, as in lsl
    // r1, r0, #2, then cmp r0, #7 and bhi, the bound sits on the source register and is taken from
    // there.
    out->bound = s.bound ? s.bound : before[s.source].bound;
    return true;
}

void update_scaled(const FunctionFinder& f, FinderTracking& t, const Regs& before, const DecodedInsn& i)
{
    RegisterFacts& d = t.regs[i.rd];
    ScaledFact scaled;
    TableFact table;
    const uint8_t rm = i.op2.reg.reg;
    const bool reg_operand = is_data_processing(i) && i.op2.is_reg && rm < 16;
    if (i.op == armv4t::kOpMov && reg_operand && lsl_by_imm(i.op2)) {
        // The shifted index remembers its source register and shift; lsl r1, r0, #2 gives source 0
        // and shift 2, which table_from_scaled turns into a scale of 4.
        scaled = ScaledFact{true, i.op2.reg.amount, rm, before[rm].bound};
    } else if (i.op == armv4t::kOpMov && reg_operand && plain_reg(i.op2) && rm != i.rd) {
        if (before[rm].scaled.valid) scaled = before[rm].scaled;
        if (before[rm].table.valid) table = before[rm].table;
    } else if (i.op == armv4t::kOpAdd && reg_operand && lsl_by_imm(i.op2) && i.rn < 16) {
        if (in_image_range(f, before[i.rn].constant)) {
            table = TableFact{true, *before[i.rn].constant, 1u << i.op2.reg.amount, before[rm].bound};
        }
    } else if (i.op == armv4t::kOpAdd && reg_operand && plain_reg(i.op2) && i.rn < 16) {
        // Addition commutes, so either operand may hold the table base; the second order is tried
        // when the first does not fit.
        if (!table_from_scaled(f, before, i.rn, rm, &table)) table_from_scaled(f, before, rm, i.rn, &table);
    }
    d.scaled = scaled;
    d.table = table;
}

void update_destination(FunctionFinder& f, FinderTracking& t, const DecodedInsn& i)
{
    if (i.rd >= 16) return;
    // The copy is needed because update_constant overwrites the destination before update_scaled
    // reads its operands; in add r0, r0, r1 the table base would otherwise be gone.
    const Regs before = t.regs;
    update_constant(f, t, before, i);
    update_scaled(f, t, before, i);
    // A new value voids the old bound. Instructions that write the PC are left out because
    // track_guard may just have set a bound at this very branch, and clearing it here could lose
    // it.
    if (!i.writes_pc) t.regs[i.rd].bound.reset();
}

void track_writeback(FinderTracking& t, const DecodedInsn& i)
{
    if (i.op < armv4t::kOpLdr || i.op > armv4t::kOpLdrsh) return;
    // The base now holds a different address, so its constant, its slots and the aliases to it all
    // go. LDM handles its own write-back in track_ldm.
    if (i.xfer_writeback && i.xfer_rn < 16) forget_register(t, i.xfer_rn);
}

}  // namespace

void finder_track_reset(const FunctionFinder& f, FinderWalk& walk)
{
    // Facts from a previous walk must not leak into this one. The one thing carried over is an
    // index bound that a guard branch recorded for this entry address.
    walk.facts = FinderTracking{};
    const auto it = f.entry_register_bounds.find(walk.record.entry);
    if (it != f.entry_register_bounds.end() && it->second.reg < 16) {
        walk.facts.regs[it->second.reg].bound = it->second.max_index;
    }
}

// Needs the facts from before the instruction takes effect: finder_track_update would already have
// forgotten the base and slots of a POP that loads the PC.
void finder_computed_targets(FunctionFinder& f, FinderWalk& walk, const DecodedInsn& insn)
{
    if (insn.rd == 15 && is_data_processing(insn)) {
        computed_data_processing(f, walk, insn);
    } else if (insn.op == armv4t::kOpLdm && insn.block_load && (insn.reglist == 0 || (insn.reglist & 0x8000u) != 0)) {
        computed_ldm(f, walk, insn);
    } else if (insn.op == armv4t::kOpLdr && insn.rd == 15 && !insn.offset_is_reg) {
        computed_ldr(f, walk, insn);
    }
    if (insn.op == armv4t::kOpBx && insn.rm < 16) {
        const std::optional<uint32_t> v =
            insn.rm == 15 ? std::optional<uint32_t>(pcval(insn)) : walk.facts.regs[insn.rm].constant;
        // BX selects the mode from bit 0. For BX r15 in Thumb code the PC reads word-aligned, so
        // 0x08000102 yields 0x08000104 with bit 0 clear, and the target is noted as ARM.
        if (v) finder_note_target(f, walk, *v, *v & 1u);
    }
}

void finder_table_step(FunctionFinder& f, FinderWalk& walk, const DecodedInsn& insn)
{
    // The check comes before detection because a table load names the pending register as its own
    // rd; in the other order it would cancel the candidate it had just created. Both must precede
    // finder_track_update, which clears the index bound in ldr r0, [r1, r0, lsl #2].
    dispatch_check(f, walk, insn);
    detect_table_load(f, walk, insn);
}

void finder_track_update(FunctionFinder& f, FinderWalk& walk, const DecodedInsn& insn)
{
    track_guard(f, walk, insn);
    // Slots come before the destination because a store takes its value from rd, and
    // update_destination replaces the facts of rd.
    track_slots(walk.facts, insn);
    update_destination(f, walk.facts, insn);
    track_writeback(walk.facts, insn);
}

bool finder_plausible_entry(const FunctionFinder& f, uint32_t address, uint8_t thumb, int strict)
{
    if ((address & (thumb != 0 ? 1u : 3u)) != 0) return false;
    if (address < f.base || uint64_t(address) - f.base >= f.image_size) return false;
    if (finder_in_data_range(f, address)) return false;
    if (!finder_map_address(f, address, nullptr)) return false;  // a code copy must be held too
    // The run asked for is 1 when strict is 0 and 6 when strict is 1, so unbounded tables need
    // clearly more evidence per entry.
    return finder_defined_run(f, address, thumb, 5 * strict + 1);
}

}  // namespace ostrel
