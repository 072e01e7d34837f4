// Execution logs: the instruction-fingerprint ring (OSTREL_INSN_TRACE), the
// IRQ log (always kept) and the SWI log (OSTREL_SWI_LOG), with their GFP1
// and CSV writers.
//
// runtime_insn_fp is declared in runtime_arm.h (translated code calls it).
#ifndef OSTREL_RUNTIME_EXEC_LOGS_H
#define OSTREL_RUNTIME_EXEC_LOGS_H

#include <cstdint>

#include "runtime/runtime_arm.h"

inline constexpr uint32_t kInsnFpRingSize = 1u << 23;  // 8,388,608 records
inline constexpr uint32_t kIrqLogSize = 131072;
inline constexpr uint32_t kSwiLogSize = 131072;

extern "C" {

// The CPU state before one executed instruction; 80 bytes in the GFP1 file.
struct InsnFingerprint {
    uint64_t cycles;
    uint32_t pc;  // r15: the instruction about to execute
    uint32_t cpsr;
    uint32_t r[16];
};

struct IrqLogEntry {
    uint64_t cycles;
    uint32_t src;        // IE & IF at entry
    uint32_t ret;        // the interrupted pc
    uint32_t cpsr;       // before entry
    uint32_t from_halt;  // 1 when this interrupt woke the CPU from HALT
};

struct SwiLogEntry {
    uint64_t cycles;
    uint32_t imm;  // SWI comment
    uint32_t ret;  // r15 at entry (the return address)
    uint32_t r0, r1, r2, lr;
    uint32_t iwflags;  // word at 0x03007FF8 (BIOS interrupt-wait flags)
};

// Fingerprints.
void runtime_insn_fp_reset(void);
uint32_t runtime_insn_fp_count(void);
// GFP1 file: "GFP1", u32 80, u64 count, records oldest first; written
// through a synced temporary, only over a regular file or a free name.
uint32_t runtime_insn_fp_save(const char* path);
// The last n records (all when n is 0) as CSV.
uint32_t runtime_insn_fp_write_csv(const char* path, uint32_t n);
// Cycles of the oldest records (at most n) whose pc equals pc.
uint32_t runtime_insn_fp_cycles_at(uint32_t pc, uint32_t n, uint64_t* out);
uint32_t runtime_current_pc(void);

// IRQ log. runtime_irq records every entry through runtime_irq_log_record;
// runtime_irq_log_append takes cycles and from_halt from the runtime.
void runtime_irq_log_record(uint64_t cycles, uint32_t src, uint32_t ret, uint32_t cpsr, uint32_t from_halt);
void runtime_irq_log_append(uint32_t src, uint32_t ret, uint32_t cpsr);
uint32_t runtime_irq_log_count(void);
uint32_t runtime_irq_log_copy_last(IrqLogEntry* dst, uint32_t n);
uint32_t runtime_irq_log_write_csv(const char* path);

// SWI log. runtime_swi_log_enabled: OSTREL_SWI_LOG is set (any value, read
// once) and no allocation has failed. runtime_swi_log_append records one
// entry when enabled (cycles from the clock).
bool runtime_swi_log_enabled(void);
void runtime_swi_log_append(uint32_t imm, uint32_t ret, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t lr,
                            uint32_t iwflags);
uint32_t runtime_swi_log_count(void);
uint32_t runtime_swi_log_write_csv(const char* path);

}  // extern "C"

namespace ostrel {
struct ReplaceResult;
}

// runtime_insn_fp_save, with how the write went in *result (left alone when
// no record is kept, so nothing was written).
uint32_t runtime_insn_fp_save_file(const char* path, ostrel::ReplaceResult* result);

static_assert(sizeof(InsnFingerprint) == 80, "fingerprint record is 80 bytes");

#endif  // OSTREL_RUNTIME_EXEC_LOGS_H
