/*
 * Keeps recent guest execution in three in-memory rings (register snapshots per instruction,
 * interrupts, SWI calls) and writes them to files. A recorder calls ensure() and then next_slot(),
 * which overwrites the oldest record once the ring is full; readers walk the ring through last(),
 * oldest first. Snapshots can be saved as binary GFP1 or as CSV, the other two logs as CSV. The
 * rings take no lock, so recording, resetting and reading must not overlap.
 */
#include "runtime/core/exec_logs.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/env_switch.h"
#include "platform/file_replace.h"
#include "runtime/core/globals.h"

static_assert(std::endian::native == std::endian::little, "the GFP1 writer stores records as they lie in memory");

namespace {

// A ring of fixed power-of-two size, allocated zero-filled on first use and
// never freed. A Resident ring has every page of its storage touched when it
// is allocated: a log that takes one record per interrupt would otherwise
// add a record's worth of resident memory every frame until it wraps (half
// an hour and more for the IRQ log), which reads as a leak.
template <typename T, uint32_t Size, bool Resident = false>
struct Ring {
    // Masking then equals modulo even when head - m wraps below zero. With 8 slots, head 2 and m
    // 5, the difference is 0xFFFFFFFD, and masked with 7 it gives slot 5, the oldest of the five.
    static_assert((Size & (Size - 1)) == 0, "ring size must be a power of two");
    static constexpr uint32_t kMask = Size - 1;
    static constexpr size_t kPageBytes = 4096;

    T* slots = nullptr;
    // The slot written next; in a full ring it is also the oldest record.
    uint32_t head = 0;
    // Records held; stops growing at Size.
    uint32_t count = 0;

    // After a failed allocation slots stays null, so a later call tries again.
    bool ensure()
    {
        if (slots) return true;
        slots = static_cast<T*>(std::calloc(Size, sizeof(T)));
        if (slots && Resident) {
            // Volatile stores of the zero already there: never elided.
            volatile unsigned char* bytes = reinterpret_cast<unsigned char*>(slots);
            // One byte per page is enough, since the system hands out memory by whole pages.
            for (size_t i = 0; i < size_t{Size} * sizeof(T); i += kPageBytes) bytes[i] = 0;
        }
        return slots != nullptr;
    }
    bool empty() const { return !slots || count == 0; }
    // Call only after ensure() returned true. The slot may still hold the record being dropped, so
    // the caller must fill in every field.
    T& next_slot()
    {
        T& slot = slots[head];
        head = (head + 1) & kMask;
        if (count < Size) ++count;
        return slot;
    }
    // i-th of the last m records, oldest first.
    const T& last(uint32_t m, uint32_t i) const { return slots[(head - m + i) & kMask]; }
};

Ring<InsnFingerprint, kInsnFpRingSize> g_fp_ring;
Ring<IrqLogEntry, kIrqLogSize, true> g_irq_ring;
Ring<SwiLogEntry, kSwiLogSize, true> g_swi_ring;

// Set when the SWI ring cannot be allocated and never cleared: that log then stays off for the
// rest of the process.
bool g_swi_log_failed = false;

// Closes the file and reports whether everything reached it.
bool finish_file(std::FILE* f, bool ok)
{
    // fclose writes out what is still buffered, so a full disk may show only here. It runs even
    // when ok is already false, to release the file.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace

extern "C" {

// Records the current registers, clock and status. Returns the number of records held, which stays
// at kInsnFpRingSize once the ring is full, so it is no running number. Without memory it clears
// g_runtime_insn_trace and returns 0.
uint32_t runtime_insn_fp(void)
{
    if (!g_fp_ring.ensure()) {
        g_runtime_insn_trace = 0;
        return 0;
    }
    InsnFingerprint& rec = g_fp_ring.next_slot();
    rec.cycles = runtime_guest_clock();
    rec.pc = g_cpu.R[15];
    rec.cpsr = g_cpu.cpsr;
    std::memcpy(rec.r, g_cpu.R, sizeof(rec.r));
    return g_fp_ring.count;
}

// Keeps the storage for the next recording; the old records merely become unreachable.
void runtime_insn_fp_reset(void)
{
    g_fp_ring.head = 0;
    g_fp_ring.count = 0;
}

uint32_t runtime_insn_fp_count(void)
{
    return g_fp_ring.count;
}

uint32_t runtime_insn_fp_save(const char* path)
{
    return runtime_insn_fp_save_file(path, nullptr);
}

}  // extern "C"

// Returns the number of records saved, 0 on failure or when there is nothing to save. With a null
// path or an empty ring *result is not written, so the caller should initialise it.
uint32_t runtime_insn_fp_save_file(const char* path, ostrel::ReplaceResult* result)
{
    if (!path || g_fp_ring.empty()) return 0;
    const uint32_t n = g_fp_ring.count;
    // Layout: 4 bytes of magic, 4 of record size, 8 of record count, 16 in all.
    unsigned char header[16];
    std::memcpy(header, "GFP1", 4);
    const uint32_t record_size = sizeof(InsnFingerprint);
    const uint64_t count = n;
    std::memcpy(header + 4, &record_size, 4);
    std::memcpy(header + 8, &count, 8);
    // Oldest first: the records from the oldest slot to the end of the
    // storage, then the wrapped part from slot 0.
    const uint32_t first = (g_fp_ring.head - n) & decltype(g_fp_ring)::kMask;
    // With 8 slots, all full, and head 3, first is 3 and span1 is 5: slots 3 to 7 go out, then
    // slots 0 to 2. Before the ring wraps, first is 0, span1 is n and the last part is empty.
    const uint32_t span1 = (first + n <= kInsnFpRingSize) ? n : kInsnFpRingSize - first;
    const ostrel::ReplacePart parts[] = {
        {header, sizeof(header)},
        {g_fp_ring.slots + first, size_t{span1} * sizeof(InsnFingerprint)},
        {g_fp_ring.slots, size_t{n - span1} * sizeof(InsnFingerprint)},
    };
    // Through a synced temporary, over a regular file only.
    const ostrel::ReplaceResult r = ostrel::replace_file_parts(path, parts, 3, ostrel::ReplaceTarget::kRegularOnly);
    if (result != nullptr) *result = r;
    return r.ok() ? n : 0;
}

extern "C" {

uint32_t runtime_insn_fp_write_csv(const char* path, uint32_t n)
{
    if (!path || g_fp_ring.empty()) return 0;
    // An n of 0, or one above what is held, means every record.
    const uint32_t m = (n == 0 || n > g_fp_ring.count) ? g_fp_ring.count : n;
    std::FILE* f = std::fopen(path, "w");
    if (!f) return 0;
    bool ok = std::fputs("idx,cycles,pc,cpsr,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12,sp,lr,r15\n", f) >= 0;
    for (uint32_t i = 0; ok && i < m; ++i) {
        const InsnFingerprint& rec = g_fp_ring.last(m, i);
        ok = std::fprintf(f, "%u,%llu,0x%08X,0x%08X", i, static_cast<unsigned long long>(rec.cycles), rec.pc,
                          rec.cpsr) > 0;
        for (uint32_t r = 0; ok && r < 16; ++r) ok = std::fprintf(f, ",0x%08X", rec.r[r]) > 0;
        if (ok) ok = std::fputc('\n', f) != EOF;
    }
    return finish_file(f, ok) ? m : 0;
}

// Fills out with the clock values of the first n records at pc, scanning from the oldest, so later
// matches are dropped when there are more. out needs room for n values.
uint32_t runtime_insn_fp_cycles_at(uint32_t pc, uint32_t n, uint64_t* out)
{
    if (n == 0 || !out || g_fp_ring.empty()) return 0;
    const uint32_t m = g_fp_ring.count;
    uint32_t found = 0;
    for (uint32_t i = 0; i < m && found < n; ++i) {
        const InsnFingerprint& rec = g_fp_ring.last(m, i);
        if (rec.pc == pc) out[found++] = rec.cycles;
    }
    return found;
}

uint32_t runtime_current_pc(void)
{
    return g_cpu.R[15];
}

void runtime_irq_log_record(uint64_t cycles, uint32_t src, uint32_t ret, uint32_t cpsr, uint32_t from_halt)
{
    // A failed allocation skips this record; the next interrupt tries again.
    if (!g_irq_ring.ensure()) return;
    IrqLogEntry& e = g_irq_ring.next_slot();
    e.cycles = cycles;
    e.src = src;
    e.ret = ret;
    e.cpsr = cpsr;
    e.from_halt = from_halt;
}

// Takes the clock and g_runtime_from_halt as they are at the call; runtime_irq_log_record leaves
// both to its caller.
void runtime_irq_log_append(uint32_t src, uint32_t ret, uint32_t cpsr)
{
    runtime_irq_log_record(runtime_guest_clock(), src, ret, cpsr, g_runtime_from_halt);
}

uint32_t runtime_irq_log_count(void)
{
    return g_irq_ring.count;
}

// Copies the newest records, oldest of them first: with 10 held and n 3, dst[0] is the eighth and
// dst[2] the tenth.
uint32_t runtime_irq_log_copy_last(IrqLogEntry* dst, uint32_t n)
{
    if (!dst || n == 0 || g_irq_ring.empty()) return 0;
    const uint32_t m = n < g_irq_ring.count ? n : g_irq_ring.count;
    for (uint32_t i = 0; i < m; ++i) dst[i] = g_irq_ring.last(m, i);
    return m;
}

// seq counts from the oldest record still held, so it starts at 0 even after the ring has wrapped.
// A return of 0 can also mean a failed write, which may leave an incomplete file.
uint32_t runtime_irq_log_write_csv(const char* path)
{
    if (!path || g_irq_ring.empty()) return 0;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    const uint32_t m = g_irq_ring.count;
    bool ok = std::fputs("seq,cycles,src,ret,cpsr,from_halt\n", f) >= 0;
    for (uint32_t i = 0; ok && i < m; ++i) {
        const IrqLogEntry& e = g_irq_ring.last(m, i);
        ok = std::fprintf(f, "%u,%llu,0x%04x,0x%08x,0x%08x,%u\n", i, static_cast<unsigned long long>(e.cycles), e.src,
                          e.ret, e.cpsr, e.from_halt) > 0;
    }
    return finish_file(f, ok) ? m : 0;
}

bool runtime_swi_log_enabled(void)
{
    // The environment is read once, at the first call; later changes to the variable have no
    // effect.
    static const bool wanted = ostrel::env_is_set("OSTREL_SWI_LOG");
    return wanted && !g_swi_log_failed;
}

void runtime_swi_log_append(uint32_t imm, uint32_t ret, uint32_t r0, uint32_t r1, uint32_t r2, uint32_t lr,
                            uint32_t iwflags)
{
    // Tested before ensure(), so a log nobody asked for takes no memory.
    if (!runtime_swi_log_enabled()) return;
    if (!g_swi_ring.ensure()) {
        g_swi_log_failed = true;
        return;
    }
    SwiLogEntry& e = g_swi_ring.next_slot();
    e.cycles = runtime_guest_clock();
    e.imm = imm;
    e.ret = ret;
    e.r0 = r0;
    e.r1 = r1;
    e.r2 = r2;
    e.lr = lr;
    e.iwflags = iwflags;
}

uint32_t runtime_swi_log_count(void)
{
    return g_swi_ring.count;
}

// Works like runtime_irq_log_write_csv; imm is written in decimal, the registers and flags in
// hexadecimal.
uint32_t runtime_swi_log_write_csv(const char* path)
{
    if (!path || g_swi_ring.empty()) return 0;
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return 0;
    const uint32_t m = g_swi_ring.count;
    bool ok = std::fputs("seq,cycles,imm,ret,r0,r1,r2,lr,iwflags\n", f) >= 0;
    for (uint32_t i = 0; ok && i < m; ++i) {
        const SwiLogEntry& e = g_swi_ring.last(m, i);
        ok = std::fprintf(f, "%u,%llu,%u,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x,0x%08x\n", i,
                          static_cast<unsigned long long>(e.cycles), e.imm, e.ret, e.r0, e.r1, e.r2, e.lr,
                          e.iwflags) > 0;
    }
    return finish_file(f, ok) ? m : 0;
}

}  // extern "C"
