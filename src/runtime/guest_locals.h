/* The locals of translated functions, and the single transfers of
 * generated text.
 * Belongs to the translated-code interface: runtime_arm.h includes it last;
 * include runtime_arm.h (generated text: generated_code.h), not this file.
 *
 * Every translated function begins with GUEST_FN_LOCALS(thumb). In
 * generated text compiled with the fast paths (OSTREL_GUEST_LOCAL_NAMES) it
 * declares _gl, which holds
 *   - the tick credit: the fast tick and the yield test work on this copy of
 *     g_runtime_tick_credit, so that it stays in a register;
 *   - the load latch: the bus's latches (latch_pc, latch_thumb,
 *     bios_readable) as the last load left them, not yet handed to the bus
 *     (0: nothing pending);
 *   - the function's instruction set;
 *   - the instructions run since the count last went out, added to
 *     g_runtime_translated_insns with the credit;
 *   - the region table its accesses look memory up in: the map, or while
 *     anything watches memory (a read override, the access observer, the
 *     trace ring; only host code changes them) a table that sends every
 *     access out of line;
 *   - whether the GamePak prefetcher is on, which only I/O writes (out of
 *     line) switch.
 * The credit and the latch go back to the runtime (guest_locals_out) before
 * every call out of the function, and the credit, the region table and the
 * prefetch switch come back (guest_locals_in) after it. Under the names generated text uses, every
 * such call does this; only the cost helpers, which read nothing but the
 * wait-state table, do without (runtime_mem_cycles, runtime_prefetch_adjust,
 * runtime_refill_cycles, runtime_exception_return_refill,
 * runtime_mul_cycles). Pushes and top returns of the call-return stack run
 * inline too (a return test that returns sends the locals out all the
 * same). Every return of a translated function comes right after such a
 * call or return test (a dispatch, the full yield test, a return test), so
 * whatever runs outside the function's own inline code sees the credit and
 * the latches whole.
 *
 * Single transfers (guest_load_*, guest_store_*): one region test reaches
 * plain memory (a second one, for stores, video memory, whose stores mark
 * their block), and the access charges its cycles into *cycles: 1 + the
 * region's wait (a load also its internal cycle to the prefetcher), with
 * the GamePak prefetch correction when pc lies in the GamePak ROM. Out of
 * line the same steps come in the same order; a store there also records
 * its trace event (the ring counts as watching, so plain stores have none).
 *
 * Anywhere else (C++ without the fast paths) GUEST_FN_LOCALS is empty and
 * the same names are built from the out-of-line forms. */
#ifndef OSTREL_RUNTIME_GUEST_LOCALS_H
#define OSTREL_RUNTIME_GUEST_LOCALS_H

/* Code in the GamePak ROM (the emitted prefetch correction applies). */
#define GUEST_PC_IN_ROM(pc) ((uint32_t)((pc) >> 24) - 0x08u <= 0x05u)

#ifdef OSTREL_GUEST_LOCAL_NAMES

typedef struct GuestLocals {
    int32_t tc;                       /* the tick credit */
    uint32_t lt;                      /* 0x80000000 | pc | thumb of the last load, or 0 */
    uint32_t t;                       /* 1 in a Thumb function */
    const GuestMemoryRegion* regions; /* see guest_memory_regions */
    uint32_t n;                       /* instructions that passed their yield test, not yet counted */
    uint32_t pf; /* 0x08000000 while the GamePak prefetcher is on, else 0 (see guest_prefetch_below) */
} GuestLocals;

/* Read overrides, the access observer and the trace ring (which records
 * stores) send every access out of line: then the region table is one
 * without limits. They change only outside translated code, so a function
 * reads them at its start and after every call out. */
OSTREL_GUEST_INLINE const GuestMemoryRegion* guest_memory_regions(void)
{
    /* All five in one test: every function entry and every call out pays it. */
    const void* observer;
    memcpy(&observer, g_runtime_memory_map.observer, sizeof observer);
    const uintptr_t any = (uintptr_t)g_runtime_read_hook | (uintptr_t)g_bus_rom_read16_hook |
                          (uintptr_t)g_bus_rom_read32_hook | (uintptr_t)(uint32_t)g_runtime_trace_on |
                          (uintptr_t)observer;
    return any != 0u ? g_runtime_out_of_line_regions : g_runtime_memory_map.region;
}

/* Data addresses below it take the GamePak prefetch correction: the
 * GamePak's first address while the prefetcher is on, else 0 (none). Only
 * calls out switch the prefetcher. */
OSTREL_GUEST_INLINE uint32_t guest_prefetch_below(void)
{
    return g_runtime_waits.prefetch_enabled != 0u ? 0x08000000u : 0u;
}

#define GUEST_FN_LOCALS(thumb) \
    GuestLocals _gl = {g_runtime_tick_credit, 0u, (thumb), guest_memory_regions(), 0u, guest_prefetch_below()}

OSTREL_GUEST_INLINE uint32_t guest_latch_word(uint32_t pc, uint32_t thumb)
{
    return 0x80000000u | pc | thumb;
}

OSTREL_GUEST_INLINE void guest_locals_out(GuestLocals* l)
{
    g_runtime_tick_credit = l->tc;
    g_runtime_translated_insns[0] += l->n;
    l->n = 0u;
    if (l->lt != 0u) {
        const uint32_t pc = l->lt & 0x7FFFFFFEu;
        *g_runtime_memory_map.latch_pc = pc;
        *g_runtime_memory_map.bios_readable = pc < 0x4000u ? 1u : 0u;
        *g_runtime_memory_map.latch_thumb = (uint8_t)(l->lt & 1u);
        l->lt = 0u;
    }
}

OSTREL_GUEST_INLINE void guest_locals_in(GuestLocals* l)
{
    l->tc = g_runtime_tick_credit;
    l->regions = guest_memory_regions();
    l->pf = guest_prefetch_below();
}

OSTREL_GUEST_INLINE uint32_t guest_locals_in_u32(GuestLocals* l, uint32_t value)
{
    guest_locals_in(l);
    return value;
}

/* A call out of translated code: void, or with a result up to 32 bits. */
#define GUEST_CALL_VOID(call) (guest_locals_out(&_gl), (call), guest_locals_in(&_gl))
#define GUEST_CALL_U32(call) guest_locals_in_u32(&_gl, (guest_locals_out(&_gl), (uint32_t)(call)))

/* ---- Time ---- */

OSTREL_GUEST_INLINE void guest_tick_at(GuestLocals* l, uint32_t cycles)
{
    /* The credit is at most 2^30 and a tick is smaller: one compare and
     * one subtraction. */
    if (OSTREL_GUEST_LIKELY(l->tc > (int32_t)cycles)) {
        l->tc -= (int32_t)cycles;
        /* What the yield test after it then knows. */
        OSTREL_GUEST_ASSUME(l->tc > 0);
        return;
    }
    /* The full tick counts the cycles itself. A tick of 0 (after a call
     * returns) charges nothing in any mode. */
    if (cycles != 0u) {
        guest_locals_out(l);
        (runtime_tick)(cycles);
        guest_locals_in(l);
    }
}

/* R15 has just been stored: a constant to the compiler. An instruction
 * that runs is counted. */
OSTREL_GUEST_INLINE bool guest_should_yield_at(GuestLocals* l)
{
    if (OSTREL_GUEST_LIKELY(l->tc > 0 && g_cpu.R[15] >= 0x4000u)) {
        ++l->n;
        return false;
    }
    guest_locals_out(l);
    const bool yield = (runtime_should_yield)();
    guest_locals_in(l);
    l->n += yield ? 0u : 1u;
    return yield;
}

/* A run of instructions that only compute (the code generator's emit_run):
 * while the credit exceeds the most the run can cost, each of them spends
 * its cycles without a test, as its tick would, and the yield tests between
 * them would all pass (the credit stays positive, R15 is outside the BIOS);
 * the run counts those instructions at its end. */
#define guest_run_fits(bound) OSTREL_GUEST_LIKELY(_gl.tc > (int32_t)(bound))
#define guest_run_spend(cycles) ((void)(_gl.tc -= (int32_t)(cycles)))
OSTREL_GUEST_INLINE void guest_run_done_at(GuestLocals* l, uint32_t insns)
{
    l->n += insns;
    OSTREL_GUEST_ASSUME(l->tc > 0);
}
#define guest_run_done(insns) guest_run_done_at(&_gl, (insns))

#define runtime_tick(cycles) guest_tick_at(&_gl, (cycles))
#define runtime_should_yield() guest_should_yield_at(&_gl)
/* The yield flag stays set while the trace is on: a positive credit answers no. */
#define g_runtime_insn_trace (_gl.tc <= 0 && g_runtime_insn_trace != 0)

/* The trace ring counts as watching memory: while nothing watches, it is off. */
#define runtime_trace_enabled() \
    (!OSTREL_GUEST_LIKELY(_gl.regions == g_runtime_memory_map.region) && g_runtime_trace_on != 0)
/* The data-access correction of block transfers, with the prefetch switch of
 * the locals. */
#undef runtime_prefetch_adjust
#define runtime_prefetch_adjust(cycles, data_addr, pc, thumb) \
    (!OSTREL_GUEST_LIKELY((uint32_t)(data_addr) >= _gl.pf) ? (runtime_prefetch_adjust)((cycles), (pc), (thumb)) : 0u)

/* ---- The call-return stack ---- */

/* What runtime_call_push_return and runtime_call_should_return do while the
 * trace ring is off, inline for the common cases: a push onto a stack with
 * room, and a return to the top entry. After that return the function
 * returns, so its locals go out first. Anything else calls out. */
OSTREL_GUEST_INLINE void guest_call_push_at(GuestLocals* l, uint32_t ret)
{
    const uint32_t depth = g_runtime_call_depth;
    if (OSTREL_GUEST_LIKELY(depth < RUNTIME_CALL_STACK_SIZE && g_runtime_trace_on == 0)) {
        g_runtime_call_stack[depth] = ret & ~1u;
        g_runtime_call_depth = depth + 1u;
        return;
    }
    guest_locals_out(l);
    (runtime_call_push_return)(ret);
    guest_locals_in(l);
}

OSTREL_GUEST_INLINE uint32_t guest_call_should_return_at(GuestLocals* l, uint32_t pc)
{
    const uint32_t depth = g_runtime_call_depth;
    guest_locals_out(l);
    if (OSTREL_GUEST_LIKELY(depth > g_runtime_call_base && g_runtime_call_stack[depth - 1u] == (pc & ~1u) &&
                            g_runtime_trace_on == 0)) {
        g_runtime_call_depth = depth - 1u;
        if (g_runtime_call_host_mark > depth - 1u) g_runtime_call_host_mark = depth - 1u;
        return 1u;
    }
    const uint32_t back = (runtime_call_should_return)(pc) ? 1u : 0u;
    guest_locals_in(l);
    return back;
}

/* ---- Calls out of translated code ---- */

#define runtime_host_call(call) GUEST_CALL_VOID(call)
#define runtime_dispatch(target) GUEST_CALL_VOID(runtime_dispatch_fast(target))
#define runtime_dispatch_with_exchange(target) GUEST_CALL_VOID(runtime_dispatch_with_exchange_fast(target))
#define runtime_has_native_entry(pc, thumb) GUEST_CALL_U32((runtime_has_native_entry)((pc), (thumb)))
#define runtime_call_push_return(ret) guest_call_push_at(&_gl, (ret))
#define runtime_call_should_return(pc) guest_call_should_return_at(&_gl, (pc))
#define runtime_call_cancel_return(ret) GUEST_CALL_VOID((runtime_call_cancel_return)(ret))
#define runtime_idle_backedge(target) GUEST_CALL_VOID((runtime_idle_backedge)(target))
#define runtime_swi(comment) GUEST_CALL_VOID((runtime_swi)(comment))
#define runtime_irq(ret) GUEST_CALL_VOID((runtime_irq)(ret))
#define runtime_mrs_cpsr() GUEST_CALL_U32((runtime_mrs_cpsr)())
#define runtime_mrs_spsr() GUEST_CALL_U32((runtime_mrs_spsr)())
#define runtime_msr_cpsr(value, mask) GUEST_CALL_VOID((runtime_msr_cpsr)((value), (mask)))
#define runtime_msr_spsr(value, mask) GUEST_CALL_VOID((runtime_msr_spsr)((value), (mask)))
#define runtime_read_user_reg(n) GUEST_CALL_U32((runtime_read_user_reg)(n))
#define runtime_write_user_reg(n, value) GUEST_CALL_VOID((runtime_write_user_reg)((n), (value)))
#define runtime_restore_cpsr_from_spsr() GUEST_CALL_VOID((runtime_restore_cpsr_from_spsr)())
#define runtime_exception_return(target) GUEST_CALL_VOID((runtime_exception_return)(target))
#define runtime_note_irq_return(mode) GUEST_CALL_VOID((runtime_note_irq_return)(mode))
#define runtime_insn_fp() GUEST_CALL_U32((runtime_insn_fp)())
#define runtime_trace_event(kind, pc, addr, value, aux) \
    GUEST_CALL_VOID((runtime_trace_event)((kind), (pc), (addr), (value), (aux)))
#define runtime_unimplemented_op(name, pc) GUEST_CALL_VOID((runtime_unimplemented_op)((name), (pc)))
#define gba_mod_function_entry(pc, thumb, cpu) GUEST_CALL_U32((gba_mod_function_entry)((pc), (thumb), (cpu)))

/* ---- Memory ---- */

/* The prefetch switch first: with the prefetcher off a data access pays one
 * test of a local for it. */
OSTREL_GUEST_INLINE void guest_charge_access(const GuestLocals* l, uint32_t* cycles, uint32_t mc, uint32_t internal,
                                             uint32_t addr, uint32_t pc, uint32_t thumb)
{
    *cycles += mc;
    if (GUEST_PC_IN_ROM(pc) && !OSTREL_GUEST_LIKELY(addr >= l->pf))
        *cycles += (runtime_prefetch_adjust)(mc + internal, pc, thumb);
}

/* guest_charge_access of plain memory with its wait: the access's cycles
 * are formed only where the correction needs them. */
OSTREL_GUEST_INLINE void guest_charge_plain(const GuestLocals* l, uint32_t* cycles, uint32_t wait, uint32_t internal,
                                            uint32_t addr, uint32_t pc, uint32_t thumb)
{
    *cycles += wait + 1u;
    if (GUEST_PC_IN_ROM(pc) && !OSTREL_GUEST_LIKELY(addr >= l->pf))
        *cycles += (runtime_prefetch_adjust)(wait + 1u + internal, pc, thumb);
}

/* Plain memory: the region's wait comes from g_runtime_waits (a plain
 * region lies below 0x0E and the map is only filled while that table is the
 * bus's). Widths are constants after inlining. */
OSTREL_GUEST_INLINE uint32_t guest_plain_wait(uint32_t addr, uint32_t width)
{
    return width == 4u ? g_runtime_waits.n32[addr >> 24] : g_runtime_waits.n16[addr >> 24];
}

/* The region record of addr in the locals' table. */
OSTREL_GUEST_INLINE const GuestMemoryRegion* guest_region_at(const GuestLocals* l, uint32_t addr)
{
    return (const GuestMemoryRegion*)((const uint8_t*)l->regions + ((addr >> 19) & 0x1FE0u));
}

/* The one region test of plain memory: offset `off` lies below the limit. */
OSTREL_GUEST_INLINE bool guest_plain(uint32_t off, uint32_t limit)
{
    return OSTREL_GUEST_LIKELY(off < limit);
}

OSTREL_GUEST_INLINE uint32_t guest_plain_value(const uint8_t* at, uint32_t width)
{
    if (width == 4u) {
        uint32_t v;
        memcpy(&v, at, sizeof v);
        return v;
    }
    if (width == 2u) {
        uint16_t v;
        memcpy(&v, at, sizeof v);
        return v;
    }
    return *at;
}

OSTREL_GUEST_INLINE uint32_t guest_read_slow(uint32_t addr, uint32_t width)
{
    if (width == 4u) return bus_read_u32_slow(addr);
    if (width == 2u) return bus_read_u16_slow(addr);
    return bus_read_u8_slow(addr);
}

/* A load that keeps its latch in _gl. */
OSTREL_GUEST_INLINE uint32_t guest_load_at(GuestLocals* l, uint32_t* cycles, uint32_t addr, uint32_t width, uint32_t pc,
                                           uint32_t thumb)
{
    const GuestMemoryRegion* g = guest_region_at(l, addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (guest_plain(off, g->read_limit)) {
        guest_charge_plain(l, cycles, guest_plain_wait(addr, width), 1u, addr, pc, thumb);
        const uint32_t v = guest_plain_value(g->base + off, width);
        if (g->read_counts) ++g_runtime_observable_accesses;
        l->lt = guest_latch_word(pc, thumb);
        return v;
    }
    guest_charge_access(l, cycles, runtime_mem_cycles(addr, width, 0u), 1u, addr, pc, thumb);
    guest_locals_out(l);
    const uint32_t v = guest_read_slow(addr, width);
    guest_locals_in(l);
    return v;
}

/* The bytes of a plain store; false sends it to the bus (the region decides
 * byte stores out of line). */
OSTREL_GUEST_INLINE bool guest_plain_store(const GuestMemoryRegion* g, uint32_t off, uint32_t value, uint32_t width)
{
    if (width == 4u) {
        memcpy(g->base + off, &value, 4u);
    } else if (width == 2u) {
        const uint16_t h = (uint16_t)value;
        memcpy(g->base + off, &h, 2u);
    } else if (g->byte_store == GUEST_BYTE_STORE_PLAIN) {
        g->base[off] = (uint8_t)value;
    } else if (g->byte_store == GUEST_BYTE_STORE_DOUBLED) {
        const uint16_t both = (uint16_t)((value & 0xFFu) * 0x0101u);
        memcpy(g->base + (off & ~1u), &both, sizeof both);
    } else if (g->byte_store == GUEST_BYTE_STORE_SLOW) {
        return false;
    }
    return true;
}

OSTREL_GUEST_INLINE void guest_write_slow(uint32_t addr, uint32_t value, uint32_t width)
{
    if (width == 4u) {
        bus_write_u32_slow(addr, value);
    } else if (width == 2u) {
        bus_write_u16_slow(addr, (uint16_t)value);
    } else {
        bus_write_u8_slow(addr, (uint8_t)value);
    }
}

/* The address the memory stores at: the 16- and 32-bit memories ignore the
 * low bits. */
OSTREL_GUEST_INLINE uint32_t guest_store_address(uint32_t addr, uint32_t width)
{
    return width == 4u ? addr & ~3u : width == 2u ? addr & ~1u : addr;
}

OSTREL_GUEST_INLINE void guest_trace_store(GuestLocals* l, uint32_t pc, uint32_t addr, uint32_t value, uint32_t width)
{
    if (g_runtime_trace_on == 0) return;
    guest_locals_out(l);
    (runtime_trace_event)(RUNTIME_TRACE_MEM_WRITE, pc, addr, value, width);
    guest_locals_in(l);
}

/* A store: the cost and the trace event first, then the bytes and the
 * access count. */
OSTREL_GUEST_INLINE void guest_store_at(GuestLocals* l, uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t width,
                                        uint32_t pc, uint32_t thumb)
{
    const GuestMemoryRegion* g = guest_region_at(l, addr);
    /* The low bits go with the mask, so that the stored-at address is
     * only formed out of line. */
    const uint32_t off = (addr & (g->mask & ~(width - 1u))) - g->first;
    if (guest_plain(off, g->write_limit)) {
        /* No trace event: the ring is off while memory is plain. */
        guest_charge_plain(l, cycles, guest_plain_wait(addr, width), 0u, addr, pc, thumb);
        if (OSTREL_GUEST_LIKELY(guest_plain_store(g, off, value, width))) {
            ++g_runtime_observable_accesses;
            return;
        }
    } else if (guest_video_store(g, off)) {
        guest_charge_plain(l, cycles, guest_plain_wait(addr, width), 0u, addr, pc, thumb);
        if (OSTREL_GUEST_LIKELY(guest_plain_store(g, off, value, width))) {
            guest_memory_mark(g, off);
            ++g_runtime_observable_accesses;
            return;
        }
    } else {
        const uint32_t traced = width == 4u ? value : width == 2u ? value & 0xFFFFu : value & 0xFFu;
        guest_charge_access(l, cycles, runtime_mem_cycles(addr, width, 0u), 0u, addr, pc, thumb);
        guest_trace_store(l, pc, guest_store_address(addr, width), traced, width);
    }
    guest_locals_out(l);
    guest_write_slow(addr, value, width);
    guest_locals_in(l);
}

/* The bus functions under their own names (swaps, block transfers word by
 * word): the latch waits in _gl like that of the loads above. */
OSTREL_GUEST_INLINE uint32_t guest_bus_read(GuestLocals* l, uint32_t addr, uint32_t width)
{
    const GuestMemoryRegion* g = guest_region_at(l, addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (guest_plain(off, g->read_limit)) {
        const uint32_t v = guest_plain_value(g->base + off, width);
        if (g->read_counts) ++g_runtime_observable_accesses;
        l->lt = guest_latch_word(g_cpu.R[15], l->t);
        return v;
    }
    guest_locals_out(l);
    const uint32_t v = guest_read_slow(addr, width);
    guest_locals_in(l);
    return v;
}

OSTREL_GUEST_INLINE void guest_bus_write(GuestLocals* l, uint32_t addr, uint32_t value, uint32_t width)
{
    const GuestMemoryRegion* g = guest_region_at(l, addr);
    const uint32_t off = (guest_store_address(addr, width) & g->mask) - g->first;
    if (guest_plain(off, g->write_limit) && guest_plain_store(g, off, value, width)) {
        ++g_runtime_observable_accesses;
        return;
    }
    guest_locals_out(l);
    guest_write_slow(addr, value, width);
    guest_locals_in(l);
}

/* guest_block_host with the region table of _gl. */
OSTREL_GUEST_INLINE uint8_t* guest_block_host_at(const GuestLocals* l, uint32_t addr, uint32_t bytes, uint32_t store)
{
    const GuestMemoryRegion* g = guest_region_at(l, addr);
    const uint32_t off = (addr & g->mask) - g->first;
    const uint32_t limit = store ? g->write_limit : g->read_limit;
    /* The first and the last word in one test: in 64 bits, so that an
     * offset below `first` does not wrap round to a small one. */
    if (((addr ^ (addr + bytes - 4u)) >> 24) != 0u) return NULL;
    if (!OSTREL_GUEST_LIKELY((uint64_t)off + (bytes - 4u) < limit))
        return store ? guest_video_block_host(g, off, bytes) : NULL;
    uint8_t* const at = g->base + off;
    /* A region with a limit has its memory. */
    OSTREL_GUEST_ASSUME(at != NULL);
    return at;
}

OSTREL_GUEST_INLINE void guest_block_loaded_at(GuestLocals* l, uint32_t addr, uint32_t words)
{
    if (guest_region_at(l, addr)->read_counts) g_runtime_observable_accesses += words;
    l->lt = guest_latch_word(g_cpu.R[15], l->t);
}

#define guest_load_u32(cycles, addr, pc, thumb) guest_load_at(&_gl, (cycles), (addr), 4u, (pc), (thumb))
#define guest_load_u16(cycles, addr, pc, thumb) ((uint16_t)guest_load_at(&_gl, (cycles), (addr), 2u, (pc), (thumb)))
#define guest_load_u8(cycles, addr, pc, thumb) ((uint8_t)guest_load_at(&_gl, (cycles), (addr), 1u, (pc), (thumb)))
#define guest_store_u32(cycles, addr, value, pc, thumb) \
    guest_store_at(&_gl, (cycles), (addr), (value), 4u, (pc), (thumb))
#define guest_store_u16(cycles, addr, value, pc, thumb) \
    guest_store_at(&_gl, (cycles), (addr), (value), 2u, (pc), (thumb))
#define guest_store_u8(cycles, addr, value, pc, thumb) \
    guest_store_at(&_gl, (cycles), (addr), (value), 1u, (pc), (thumb))
#define bus_read_u32(addr) guest_bus_read(&_gl, (addr), 4u)
#define bus_read_u16(addr) ((uint16_t)guest_bus_read(&_gl, (addr), 2u))
#define bus_read_u8(addr) ((uint8_t)guest_bus_read(&_gl, (addr), 1u))
#define bus_write_u32(addr, value) guest_bus_write(&_gl, (addr), (value), 4u)
#define bus_write_u16(addr, value) guest_bus_write(&_gl, (addr), (value), 2u)
#define bus_write_u8(addr, value) guest_bus_write(&_gl, (addr), (value), 1u)
#define guest_block_loaded(addr, words) guest_block_loaded_at(&_gl, (addr), (words))
#define guest_block_host(addr, bytes, store) guest_block_host_at(&_gl, (addr), (bytes), (store))

#else /* !OSTREL_GUEST_LOCAL_NAMES */

#define GUEST_FN_LOCALS(thumb)
#define runtime_host_call(call) (call)
/* Runs of computing instructions always take their instruction-by-instruction path. */
#define guest_run_fits(bound) ((void)(bound), 0)
#define guest_run_spend(cycles) runtime_tick(cycles)
#define guest_run_done(insns) ((void)(insns))

static inline void guest_charge_access(uint32_t* cycles, uint32_t mc, uint32_t internal, uint32_t addr, uint32_t pc,
                                       uint32_t thumb)
{
    *cycles += mc;
    if (GUEST_PC_IN_ROM(pc)) *cycles += runtime_prefetch_adjust(mc + internal, addr, pc, thumb);
}

static inline uint32_t guest_load_u32(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 4u, 0u), 1u, addr, pc, thumb);
    return bus_read_u32(addr);
}

static inline uint16_t guest_load_u16(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 2u, 0u), 1u, addr, pc, thumb);
    return bus_read_u16(addr);
}

static inline uint8_t guest_load_u8(uint32_t* cycles, uint32_t addr, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 1u, 0u), 1u, addr, pc, thumb);
    return bus_read_u8(addr);
}

static inline void guest_store_u32(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 4u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr & ~3u, value, 4u);
    bus_write_u32(addr, value);
}

static inline void guest_store_u16(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 2u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr & ~1u, value & 0xFFFFu, 2u);
    bus_write_u16(addr, (uint16_t)value);
}

static inline void guest_store_u8(uint32_t* cycles, uint32_t addr, uint32_t value, uint32_t pc, uint32_t thumb)
{
    guest_charge_access(cycles, runtime_mem_cycles(addr, 1u, 0u), 0u, addr, pc, thumb);
    if (runtime_trace_enabled()) runtime_trace_event(RUNTIME_TRACE_MEM_WRITE, pc, addr, value & 0xFFu, 1u);
    bus_write_u8(addr, (uint8_t)value);
}

#endif /* OSTREL_GUEST_LOCAL_NAMES */

/* The cycles of a block transfer of `words` words that guest_block_host
 * served: one non-sequential access, the rest sequential, all in one plain
 * region, whose costs come from g_runtime_waits. */
static inline uint32_t guest_block_cycles(uint32_t addr, uint32_t words)
{
    const uint32_t r = (addr >> 24) & 0x0Fu;
    return 1u + g_runtime_waits.n32[r] + (words - 1u) * (1u + (uint32_t)g_runtime_waits.s32[r]);
}

#endif /* OSTREL_RUNTIME_GUEST_LOCALS_H */
