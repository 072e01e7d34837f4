/* Guest memory access from translated code, and its data access costs.
 * Belongs to the translated-code interface: runtime_arm.h includes it at this
 * point of its declarations; include runtime_arm.h, not this file.
 *
 * Plain memory (EWRAM, IWRAM, palette, VRAM, OAM and the ROM image) is reached
 * inline through g_runtime_memory_map; everything else, and any access while
 * a read override or an access observer is installed, takes the out-of-line
 * path (the *_slow functions), which forwards to the active bus. A store to
 * video memory (palette, VRAM, OAM) also marks its block for the PPU
 * (GuestVideoMarks), in line and out of line alike. */
#ifndef OSTREL_RUNTIME_GUEST_MEMORY_H
#define OSTREL_RUNTIME_GUEST_MEMORY_H

#include <string.h>

#if defined(__GNUC__) || defined(__clang__)
#define GUEST_MEMORY_LIKELY(cond) __builtin_expect(!!(cond), 1)
/* Out of the way of the common paths, in every unit that uses it. */
#define GUEST_MEMORY_COLD __attribute__((noinline, cold, unused))
#else
#define GUEST_MEMORY_LIKELY(cond) (cond)
#define GUEST_MEMORY_COLD
#endif

/* What a byte store does in a region. */
#define GUEST_BYTE_STORE_PLAIN 0u   /* stores the byte */
#define GUEST_BYTE_STORE_DOUBLED 1u /* 16-bit memory: the byte lands in both halves */
#define GUEST_BYTE_STORE_DROPPED 2u /* the memory ignores byte stores */
#define GUEST_BYTE_STORE_SLOW 3u    /* decided out of line */

/* One region (address bits 24-31) of the inline map. An access of up to four
 * bytes at region offset o = (addr & mask) is served inline when
 * o - first < read_limit (loads) or write_limit (stores); a limit of 0 sends
 * every access out of line. The mask is a power of two less one, and no
 * limit reaches past it: first + limit + 3 <= mask + 1. Video memory has no
 * store limit but a mark shift: its stores are served inline below read_limit
 * by a second test (guest_video_store), so that stores to RAM test nothing
 * for the marks. */
typedef struct GuestMemoryRegion {
    uint8_t* base;        /* host address of region offset `first` */
    uint32_t mask;        /* address bits that give the region offset */
    uint32_t first;       /* lowest region offset served inline */
    uint32_t read_limit;  /* offsets (less `first`) served inline for loads */
    uint32_t write_limit; /* the same for stores (0 in video memory) */
    uint8_t read_counts;  /* loads here are observable (g_runtime_observable_accesses) */
    uint8_t byte_store;   /* GUEST_BYTE_STORE_* */
    uint8_t rom;          /* 16- and 32-bit loads here are offered to the ROM read overrides */
    uint8_t mark_shift;   /* video memory: a store marks block mark_first + (offset >> mark_shift); 0: none */
    uint8_t mark_first;
    uint8_t unused[3];
} GuestMemoryRegion;

/* Marks of the stores to video memory, for the lines the PPU keeps from frame
 * to frame: each block holds the clock of its last store. The PPU moves the
 * clock on after every line it draws or keeps, so a line none of whose
 * blocks holds a later time than its own still shows what it showed. */
#define GUEST_VIDEO_BLOCKS 129u
typedef struct GuestVideoMarks {
    uint64_t clock;                     /* what a store stamps */
    uint64_t last;                      /* the clock of the last store to any block */
    uint64_t stamp[GUEST_VIDEO_BLOCKS]; /* VRAM by 1 KiB (0-95), palette by bank (96-127), OAM (128) */
} GuestVideoMarks;

/* Kept by the runtime for the active bus (all limits 0 while there is none). */
typedef struct GuestMemoryMap {
    GuestMemoryRegion region[256]; /* first, so that a region's address is map + 32 * index */
    uint8_t* bios_readable;        /* the bus's latches, which every load sets */
    uint32_t* latch_pc;
    uint8_t* latch_thumb;
    const void* observer;         /* address of the bus's access-observer pointer */
    GuestVideoMarks* video_marks; /* the bus's; stores reach it only in regions with a mark shift */
    uint32_t wait_regions;        /* regions below it take their costs from g_runtime_waits (0: another bus's table) */
    uint32_t unused;
} GuestMemoryMap;

extern GuestMemoryMap g_runtime_memory_map;
/* A region table without limits: every access through it goes out of line. */
extern const GuestMemoryRegion g_runtime_out_of_line_regions[256];
extern uint64_t g_runtime_observable_accesses;
extern int (*g_runtime_read_hook)(uint32_t pc, uint32_t addr, uint32_t width, uint32_t value, uint32_t* out);
extern int (*g_bus_rom_read16_hook)(uint32_t addr, uint16_t value, uint16_t* out);
extern int (*g_bus_rom_read32_hook)(uint32_t addr, uint32_t value, uint32_t* out);

uint32_t bus_read_u32_slow(uint32_t addr);
uint16_t bus_read_u16_slow(uint32_t addr);
uint8_t bus_read_u8_slow(uint32_t addr);
void bus_write_u32_slow(uint32_t addr, uint32_t value);
void bus_write_u16_slow(uint32_t addr, uint16_t value);
void bus_write_u8_slow(uint32_t addr, uint8_t value);
uint32_t runtime_mem_cycles_slow(uint32_t addr, uint32_t width, uint32_t sequential);

/* The region record of addr: address bits 24-31 times the record's 32 bytes,
 * in two operations. */
static inline const GuestMemoryRegion* guest_region(uint32_t addr)
{
    return (const GuestMemoryRegion*)((const uint8_t*)g_runtime_memory_map.region + ((addr >> 19) & 0x1FE0u));
}

/* The bus's open-bus and BIOS-protection latches follow every load. */
static inline void guest_memory_latch(void)
{
    const uint32_t pc = g_cpu.R[15];
    *g_runtime_memory_map.latch_pc = pc;
    *g_runtime_memory_map.bios_readable = pc < 0x4000u ? 1u : 0u;
    *g_runtime_memory_map.latch_thumb = (uint8_t)((g_cpu.cpsr >> 5) & 1u);
}

/* Whether a store at region offset `off` is one to video memory served
 * inline. */
static inline bool guest_video_store(const GuestMemoryRegion* g, uint32_t off)
{
    return g->mark_shift != 0u && off < g->read_limit;
}

/* A store to video memory at region offset `off` stamps its block with the
 * clock. */
static inline void guest_memory_mark(const GuestMemoryRegion* g, uint32_t off)
{
    GuestVideoMarks* const m = g_runtime_memory_map.video_marks;
    const uint64_t now = m->clock;
    m->stamp[g->mark_first + (off >> g->mark_shift)] = now;
    m->last = now;
}

/* The host address of a block store of `bytes` bytes from region offset
 * `off` when they lie in video memory served inline, whose blocks they reach
 * are then marked; else NULL. Out of line, so that the test of RAM before it
 * stays as it is. */
static GUEST_MEMORY_COLD uint8_t* guest_video_block_host(const GuestMemoryRegion* g, uint32_t off, uint32_t bytes)
{
    if (g->mark_shift == 0u || (uint64_t)off + (bytes - 4u) >= g->read_limit) return NULL;
    GuestVideoMarks* const m = g_runtime_memory_map.video_marks;
    const uint64_t now = m->clock;
    const uint32_t last = g->mark_first + ((off + bytes - 1u) >> g->mark_shift);
    for (uint32_t b = g->mark_first + (off >> g->mark_shift); b <= last; ++b) m->stamp[b] = now;
    m->last = now;
    return g->base + off;
}

static inline bool guest_memory_observed(void)
{
    const void* observer;
    memcpy(&observer, g_runtime_memory_map.observer, sizeof observer);
    return observer != NULL;
}

static inline uint32_t bus_read_u32(uint32_t addr)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->read_limit && !g_runtime_read_hook && !(g->rom && g_bus_rom_read32_hook))) {
        uint32_t v;
        memcpy(&v, g->base + off, sizeof v);
        if (g->read_counts) ++g_runtime_observable_accesses;
        guest_memory_latch();
        return v;
    }
    return bus_read_u32_slow(addr);
}

static inline uint16_t bus_read_u16(uint32_t addr)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->read_limit && !g_runtime_read_hook && !(g->rom && g_bus_rom_read16_hook))) {
        uint16_t v;
        memcpy(&v, g->base + off, sizeof v);
        if (g->read_counts) ++g_runtime_observable_accesses;
        guest_memory_latch();
        return v;
    }
    return bus_read_u16_slow(addr);
}

static inline uint8_t bus_read_u8(uint32_t addr)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->read_limit && !g_runtime_read_hook)) {
        const uint8_t v = g->base[off];
        if (g->read_counts) ++g_runtime_observable_accesses;
        guest_memory_latch();
        return v;
    }
    return bus_read_u8_slow(addr);
}

/* Stores put their own address on the bus; the 16- and 32-bit memories
 * ignore its low bits. */
static inline void bus_write_u32(uint32_t addr, uint32_t value)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & ~3u & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->write_limit && !guest_memory_observed())) {
        memcpy(g->base + off, &value, sizeof value);
        ++g_runtime_observable_accesses;
        return;
    }
    if (guest_video_store(g, off) && !guest_memory_observed()) {
        memcpy(g->base + off, &value, sizeof value);
        guest_memory_mark(g, off);
        ++g_runtime_observable_accesses;
        return;
    }
    bus_write_u32_slow(addr, value);
}

static inline void bus_write_u16(uint32_t addr, uint16_t value)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & ~1u & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->write_limit && !guest_memory_observed())) {
        memcpy(g->base + off, &value, sizeof value);
        ++g_runtime_observable_accesses;
        return;
    }
    if (guest_video_store(g, off) && !guest_memory_observed()) {
        memcpy(g->base + off, &value, sizeof value);
        guest_memory_mark(g, off);
        ++g_runtime_observable_accesses;
        return;
    }
    bus_write_u16_slow(addr, value);
}

/* A byte store the region serves inline (not GUEST_BYTE_STORE_SLOW). */
static inline void guest_byte_store(const GuestMemoryRegion* g, uint32_t off, uint8_t value)
{
    if (g->byte_store == GUEST_BYTE_STORE_PLAIN) {
        g->base[off] = value;
    } else if (g->byte_store == GUEST_BYTE_STORE_DOUBLED) {
        const uint16_t both = (uint16_t)(value * 0x0101u);
        memcpy(g->base + (off & ~1u), &both, sizeof both);
    }
}

static inline void bus_write_u8(uint32_t addr, uint8_t value)
{
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & g->mask) - g->first;
    if (GUEST_MEMORY_LIKELY(off < g->write_limit && g->byte_store != GUEST_BYTE_STORE_SLOW &&
                            !guest_memory_observed())) {
        guest_byte_store(g, off, value);
        ++g_runtime_observable_accesses;
        return;
    }
    if (guest_video_store(g, off) && g->byte_store != GUEST_BYTE_STORE_SLOW && !guest_memory_observed()) {
        guest_byte_store(g, off, value);
        guest_memory_mark(g, off);
        ++g_runtime_observable_accesses;
        return;
    }
    bus_write_u8_slow(addr, value);
}

/* Block transfers (ldm, stm): the host address of `bytes` bytes of words at
 * the word address addr when every one of them is served inline and they
 * lie one after the other in host memory; NULL sends the transfer word by
 * word through the functions above. */
static inline uint8_t* guest_block_host(uint32_t addr, uint32_t bytes, uint32_t store)
{
    const uint32_t last = addr + bytes - 4u;
    const GuestMemoryRegion* g = guest_region(addr);
    const uint32_t off = (addr & g->mask) - g->first;
    const uint32_t limit = store ? g->write_limit : g->read_limit;
    /* Inside one region and its limit, the words lie one after the other: a
     * region's first + limit never reaches past its mirror (mask + 1). */
    if (((addr ^ last) >> 24) != 0u) return NULL;
    if (off >= limit || off + bytes - 4u >= limit)
        return store && !guest_memory_observed() ? guest_video_block_host(g, off, bytes) : NULL;
    if (store ? guest_memory_observed() : (g_runtime_read_hook != NULL || (g->rom && g_bus_rom_read32_hook != NULL)))
        return NULL;
    return g->base + off;
}

static inline uint32_t guest_block_word(const uint8_t* at)
{
    uint32_t v;
    memcpy(&v, at, sizeof v);
    return v;
}

static inline void guest_block_put(uint8_t* at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

/* What the loads of a block do besides reading: count them where loads are
 * observable and set the latches (the same for every word). */
static inline void guest_block_loaded(uint32_t addr, uint32_t words)
{
    if (guest_region(addr)->read_counts) g_runtime_observable_accesses += words;
    guest_memory_latch();
}

static inline void guest_block_stored(uint32_t words)
{
    g_runtime_observable_accesses += words;
}

/* Cycles of a data access: 1 + the wait states of the region. */
static inline uint32_t runtime_mem_cycles(uint32_t addr, uint32_t width, uint32_t sequential)
{
    const uint32_t r = addr >> 24;
    /* SRAM (which has no sequential mode), unmapped addresses and a wait
     * table of another bus go out of line. */
    if (!GUEST_MEMORY_LIKELY(r < g_runtime_memory_map.wait_regions))
        return runtime_mem_cycles_slow(addr, width, sequential);
    const uint32_t i = r & 0x0Fu; /* r itself: wait_regions is at most 0x0E */
    if (width == 4u) return 1u + (sequential ? g_runtime_waits.s32[i] : g_runtime_waits.n32[i]);
    return 1u + (sequential ? g_runtime_waits.s16[i] : g_runtime_waits.n16[i]);
}

#endif /* OSTREL_RUNTIME_GUEST_MEMORY_H */
