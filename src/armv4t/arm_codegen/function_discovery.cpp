// Walk of one guest function: decodes straight-line code from the entry,
// notes every target it proves and stops at the first transfer that leaves.
#include <cstdio>
#include <optional>

#include "armv4t/arm_codegen/finder_internal.h"
#include "armv4t/arm_codegen/function_finder.h"

namespace ostrel {

using armv4t::DecodedInsn;

namespace {

// The prefix carries the mode, so an address walked in both modes gets two different names: entry
// 0x08000100 gives tfunc_08000100 in Thumb and afunc_08000100 in ARM.
std::string default_name(uint32_t entry, uint8_t thumb)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s_%08X", thumb != 0 ? "tfunc" : "afunc", entry);
    return buf;
}

// A proven direct target: a conflict inside data, else a target of the body.
void note_direct(FunctionFinder& f, FinderWalk& walk, uint32_t target)
{
    FunctionRecord& r = walk.record;
    if (finder_in_data_range(f, target)) {
        finder_note_conflict(f, target, r.entry, r.name, "branch");
        return;
    }
    // Repeats are kept: two branches to one address list it twice and count it twice.
    r.targets.push_back(target);
    ++f.stats.targets_noted;
}

// A call to a one-instruction `bx rN` veneer whose rN is known at the call
// site reaches that constant, in the mode of its bit 0, whatever its first
// instruction is.
void note_veneer_callee(FunctionFinder& f, FinderWalk& walk, uint32_t veneer)
{
    // No conflict is noted here, because both callers have just passed the same address to
    // note_direct, which records it.
    if (finder_in_data_range(f, veneer)) return;
    DecodedInsn bx;
    if (!finder_decode_at(f, veneer, walk.record.thumb, &bx) || bx.undefined) return;
    // A conditional BX might not be taken, so it proves nothing. r14 is left out because the call
    // itself has just overwritten it, and r15 because it is the program counter, so the facts from
    // before the call hold for neither.
    if (bx.op != armv4t::kOpBx || bx.cond != armv4t::kCondAl || bx.rm >= 14) return;
    const std::optional<uint32_t>& value = walk.facts.regs[bx.rm].constant;
    if (value) finder_note_target(f, walk, *value, *value & 1u);
}

// Thumb BL is two halfwords; only the pair gives the callee.
void note_thumb_call(FunctionFinder& f, FinderWalk& walk, const DecodedInsn& hi)
{
    DecodedInsn lo;
    // The second half is read from where the code is stored but decoded at its guest address; the
    // two differ for code that runs from a copy.
    if (!finder_decode_stored(f, walk.read_address + 2, 1, hi.address + 2, &lo)) return;
    if (lo.op != armv4t::kOpBlLo) return;
    const uint32_t sum = hi.branch_target + lo.swi_comment;
    const uint32_t target = sum & ~1u;
    if (sum > 1 && finder_has_bytes(f, target, 2)) {
        note_direct(f, walk, target);
        note_veneer_callee(f, walk, target);
    }
    // The call returns to the halfword after the pair, so that address is a target even when the
    // callee was rejected above.
    if (finder_has_bytes(f, hi.address + 4, 2)) finder_note_target(f, walk, hi.address + 4, 1);
}

// A return or indirect branch ends the walk even when conditional; finder_discover_function then
// notes the next address as a target. A direct branch ends it only when unconditional, so BEQ and
// BL go on and B stops.
bool stops_walk(const DecodedInsn& insn)
{
    if (insn.is_return || insn.indirect) return true;
    return insn.writes_pc && insn.cond == armv4t::kCondAl && !insn.is_call;
}

// One instruction of the walk; false when the walk ends before it.
bool walk_insn(FunctionFinder& f, FinderWalk& walk, uint32_t pc, DecodedInsn& insn)
{
    FunctionRecord& r = walk.record;
    if (finder_in_data_range(f, pc)) {
        finder_note_conflict(f, pc, r.entry, r.name, "branch");
        return false;
    }
    finder_decode_stored(f, walk.read_address, r.thumb, pc, &insn);
    if (insn.undefined) {
        ++f.stats.undefined_insns;
        return false;
    }
    // One half of a Thumb BL holds only part of the callee address, so its branch_target must not
    // be noted alone; note_thumb_call joins the halves.
    const bool bl_half = insn.op == armv4t::kOpBlHi || insn.op == armv4t::kOpBlLo;
    if (insn.writes_pc && !insn.indirect && insn.branch_target != 0 && !bl_half) {
        note_direct(f, walk, insn.branch_target);
        if (insn.op == armv4t::kOpBl) note_veneer_callee(f, walk, insn.branch_target);
    }
    if (r.thumb != 0 && insn.op == armv4t::kOpBlHi) note_thumb_call(f, walk, insn);
    if (insn.op == armv4t::kOpSwi) finder_note_target(f, walk, pc + walk.step, r.thumb);
    if (insn.indirect) {
        r.has_indirect = 1;
        ++f.stats.indirect_branches;
        finder_computed_targets(f, walk, insn);
    }
    finder_table_step(f, walk, insn);
    // This comes last because note_veneer_callee above needs the register facts as they were
    // before this instruction.
    finder_track_update(f, walk, insn);
    return true;
}

}  // namespace

void finder_note_target(FunctionFinder& f, FinderWalk& walk, uint32_t address, uint8_t mode)
{
    if (address <= 1) return;
    const uint32_t a = address & ~1u;
    if (!finder_has_bytes(f, a, mode != 0 ? 2 : 4)) return;
    FunctionRecord& r = walk.record;
    if (finder_in_data_range(f, a)) {
        finder_note_conflict(f, a, r.entry, r.name, "branch");
        return;
    }
    // One body is decoded in one mode with one step, so a target in the other mode cannot join it
    // and becomes a seed for a walk of its own, marked speculative if this walk is.
    if (mode == r.thumb) {
        r.targets.push_back(a);
    } else {
        FinderSeed s;
        s.address = a;
        s.thumb = mode;
        s.speculative = f.current_speculative;
        f.other_mode_seeds.push_back(std::move(s));
    }
    ++f.stats.targets_noted;
}

void finder_discover_function(FunctionFinder& f, uint32_t entry, uint8_t thumb, const std::string& name,
                              uint32_t source, uint8_t speculative)
{
    thumb = thumb != 0 ? 1 : 0;
    if (source == 0) finder_map_address(f, entry, &source);
    if (!(source >= f.base && uint64_t(source) - f.base < f.image_size)) return;
    const FinderKey key = finder_key(entry, thumb);
    if (f.discovered.count(key) != 0) return;
    f.current_speculative = speculative;
    f.speculative_failed = 0;

    FinderWalk walk;
    FunctionRecord& r = walk.record;
    r.entry = entry;
    r.source = source;
    r.thumb = thumb;
    r.name = name.empty() ? default_name(entry, thumb) : name;
    r.end = entry;
    // The index is the place the record takes when it is pushed at the end, so nothing else may
    // append to f.results during the walk.
    f.discovered[key] = f.results.size();
    walk.step = thumb != 0 ? 2 : 4;
    finder_track_reset(f, walk);

    uint64_t pc = entry;
    for (uint32_t count = 0;;) {
        walk.read_address = uint64_t(source) + (pc - entry);
        // An instruction whose end would wrap past 4 GiB has no exclusive end.
        if (pc + walk.step > UINT32_MAX || walk.read_address > UINT32_MAX || walk.read_address < f.base ||
            walk.read_address - f.base + walk.step > f.image_size) {
            break;
        }
        DecodedInsn insn;
        // Breaking before pc moves keeps the rejected instruction outside r.end, which is
        // exclusive.
        if (!walk_insn(f, walk, static_cast<uint32_t>(pc), insn)) break;
        pc += walk.step;
        r.end = static_cast<uint32_t>(pc);
        ++count;
        if ((insn.is_return || insn.indirect) && insn.cond != armv4t::kCondAl) {
            finder_note_target(f, walk, static_cast<uint32_t>(pc), thumb);
        }
        if (stops_walk(insn) || count > kFinderWalkCap - 1) break;
    }

    // A failed speculative walk leaves no record, and its key is erased so that the entry can be
    // tried again. The seed lists are emptied whole, so seeds of earlier walks must have been
    // taken out before this one starts.
    if (f.speculative_failed != 0) {
        f.discovered.erase(key);
        f.other_mode_seeds.clear();
        f.literal_pointer_seeds.clear();
        f.pointer_table_seeds.clear();
        f.speculative_failed = 0;
        return;
    }
    r.end_walked = r.end;
    f.results.push_back(std::move(r));
}

}  // namespace ostrel
