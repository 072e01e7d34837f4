// A bare fetch-decode-execute loop over the reference interpreter, for the
// interpreter runner, the cartridge tests and the interpreter benchmark.
// No BIOS, no devices, no exceptions: it stops at the first instruction the
// interpreter hands back (SWI, undefined, not implemented).
#pragma once

#include <cstdint>

#include "armv4t/bus.h"
#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"

namespace ostrel {

inline constexpr uint32_t kCartEntry = 0x08000000;
inline constexpr uint32_t kSysStackTop = 0x03007F00;
inline constexpr uint32_t kIrqStackTop = 0x03007FA0;
inline constexpr uint32_t kSvcStackTop = 0x03007FE0;
inline constexpr uint8_t kModeSys = 0x1F;

enum class InterpStop : uint8_t {
    StepLimit,
    BranchToSelf,  // the next instruction is a taken branch to its own address
    Swi,
    Undefined,
    NotImplemented,
};

inline const char* interp_stop_name(InterpStop stop)
{
    switch (stop) {
    case InterpStop::StepLimit: return "step_limit";
    case InterpStop::BranchToSelf: return "branch_to_self";
    case InterpStop::Swi: return "swi";
    case InterpStop::Undefined: return "undefined";
    case InterpStop::NotImplemented: return "not_implemented";
    }
    return "unknown";
}

struct InterpRun {
    uint64_t steps = 0;   // instructions executed
    uint64_t cycles = 0;  // their summed cost
    InterpStop stop = InterpStop::StepLimit;
    armv4t::DecodedInsn last{};  // the instruction the run stopped at (not for StepLimit)
};

// The state a cartridge starts in after the BIOS: ARM state, system mode,
// the BIOS's stack pointers, r15 at the cartridge entry.
inline void set_cart_boot_state(armv4t::InterpCpuState& state)
{
    state = armv4t::InterpCpuState{};
    state.mode = kModeSys;
    state.R[13] = kSysStackTop;
    state.R[15] = kCartEntry;
    state.r13_bank[0] = kSysStackTop;
    state.r13_bank[armv4t::interp_bank_index(0x12)] = kIrqStackTop;
    state.r13_bank[armv4t::interp_bank_index(0x13)] = kSvcStackTop;
}

inline armv4t::DecodedInsn interp_fetch_decode(const armv4t::InterpCpuState& state, armv4t::Bus& bus)
{
    uint32_t pc = state.R[15];
    if (state.thumb) {
        return armv4t::decode_thumb(bus.read16(pc & ~1u), pc & ~1u);
    }
    return armv4t::decode_arm(bus.read32(pc & ~3u), pc & ~3u);
}

inline bool is_branch_to_self(const armv4t::DecodedInsn& insn, uint8_t flags)
{
    return insn.op == armv4t::kOpB && !insn.undefined && insn.branch_target == insn.address &&
           armv4t::interp_cond_passes(insn.cond, flags);
}

// Runs at most `max_steps` instructions. The branch-to-self that ends a run is
// not executed; neither is an instruction the interpreter declines.
inline InterpRun run_interpreter(armv4t::InterpCpuState& state, armv4t::Bus& bus, uint64_t max_steps)
{
    InterpRun run;
    while (run.steps < max_steps) {
        armv4t::DecodedInsn insn = interp_fetch_decode(state, bus);
        if (is_branch_to_self(insn, state.flags)) {
            run.stop = InterpStop::BranchToSelf;
            run.last = insn;
            return run;
        }
        uint32_t cycles = 0;
        armv4t::InterpResult result = armv4t::interpreter_step(state, bus, insn, &cycles);
        if (result == armv4t::InterpResult::Swi || result == armv4t::InterpResult::Undefined ||
            result == armv4t::InterpResult::NotImplemented) {
            run.stop = result == armv4t::InterpResult::Swi         ? InterpStop::Swi
                       : result == armv4t::InterpResult::Undefined ? InterpStop::Undefined
                                                                   : InterpStop::NotImplemented;
            run.last = insn;
            return run;
        }
        ++run.steps;
        run.cycles += cycles;
    }
    run.stop = InterpStop::StepLimit;
    return run;
}

}  // namespace ostrel
