// Per-walk state of the function finder, shared by the walk, the register
// tracking and the jump-table sizing. Not part of the finder's interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "armv4t/arm_codegen/function_record.h"
#include "armv4t/decoder.h"

namespace ostrel {

struct FunctionFinder;  // defined in function_finder.h

struct ScaledFact {
    bool valid = false;
    uint8_t shift = 0;
    uint8_t source = 0;
    std::optional<uint32_t> bound;
};

struct TableFact {
    bool valid = false;
    uint32_t base = 0;
    uint32_t scale = 0;
    std::optional<uint32_t> bound;
};

struct AliasFact {
    bool valid = false;
    uint8_t base = 0;
    int32_t offset = 0;
};

struct RegisterFacts {
    std::optional<uint32_t> constant;
    AliasFact alias;
    std::optional<uint32_t> bound;  // largest value the register can hold here
    ScaledFact scaled;
    TableFact table;
};

struct StackSlot {
    bool valid = false;
    uint8_t base = 0;
    int32_t offset = 0;
    uint32_t value = 0;
};

struct LastCompare {
    bool valid = false;
    uint32_t pc = 0;
    uint8_t reg = 0;
    uint32_t imm = 0;
};

struct PendingDispatch {
    bool active = false;
    uint32_t entry_size = 4;
    uint8_t reg = 0;
    uint32_t base = 0;
    bool bounded = false;
    uint32_t wanted = 0;
};

inline constexpr int kStackSlots = 8;

struct FinderTracking {
    std::array<RegisterFacts, 16> regs{};
    std::array<StackSlot, kStackSlots> slots{};
    LastCompare compare;
    PendingDispatch pending;
};

// The function being walked.
struct FinderWalk {
    FunctionRecord record;
    uint32_t step = 4;
    uint64_t read_address = 0;  // stored copy of the current instruction
    FinderTracking facts;
};

inline constexpr size_t kFinderWorklistBrake = 2000000;
inline constexpr uint32_t kFinderWalkCap = 4096;
inline constexpr uint32_t kFinderTableCap = 1024;

// Decodes the instruction stored at a guest address (read as is, not mapped).
// False when the image does not hold its bytes.
bool finder_decode_stored(const FunctionFinder& f, uint64_t stored, uint8_t thumb, uint32_t pc,
                          armv4t::DecodedInsn* out);
// Decodes the instruction of a guest address at its mapped location.
bool finder_decode_at(const FunctionFinder& f, uint32_t address, uint8_t thumb, armv4t::DecodedInsn* out);
// True when `count` instructions from the address decode as defined, or the
// image ends after at least one of them.
bool finder_defined_run(const FunctionFinder& f, uint32_t address, uint8_t thumb, int count);
// The word holding `address`, rotated as an unaligned ARM load rotates it;
// false unless the image holds the bytes.
bool finder_read_rotated_word(const FunctionFinder& f, uint32_t address, uint32_t* out);

void finder_note_target(FunctionFinder& f, FinderWalk& walk, uint32_t address, uint8_t mode);

// Register tracking and tables, in walk order.
void finder_track_reset(const FunctionFinder& f, FinderWalk& walk);
void finder_computed_targets(FunctionFinder& f, FinderWalk& walk, const armv4t::DecodedInsn& insn);
void finder_table_step(FunctionFinder& f, FinderWalk& walk, const armv4t::DecodedInsn& insn);
void finder_track_update(FunctionFinder& f, FinderWalk& walk, const armv4t::DecodedInsn& insn);

// Cached switches, read once per process.
bool finder_jt_report_enabled();
bool finder_jt_disabled();

}  // namespace ostrel
