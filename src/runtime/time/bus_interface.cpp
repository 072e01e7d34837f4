// C-linkage memory functions of translated code, over the active gba::GbaBus.
#include "runtime/time/bus_interface.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "hardware/bus/gba_bus.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/profilers.h"
#include "runtime/time/globals.h"
#include "runtime/time/scheduler.h"

namespace {

// Translated code reads the observer through the map whether or not a bus
// is current: without one, it reads this null pointer.
const void* const g_no_observer = nullptr;

// All limits 0, no bus's latches; a constant, so that the map is set
// before any constructor runs.
constexpr GuestMemoryMap runtime_empty_memory_map()
{
    GuestMemoryMap map{};
    map.observer = &g_no_observer;
    return map;
}

}  // namespace

extern "C" {

uint64_t g_runtime_observable_accesses = 0;
uint32_t g_runtime_last_io_pc = 0;
uint32_t g_runtime_last_io_width = 0;
uint32_t g_runtime_last_io_addr = 0;
RuntimeReadHook g_runtime_read_hook = nullptr;
uint32_t g_runtime_memory_map_generation = 0;
constinit GuestMemoryMap g_runtime_memory_map = runtime_empty_memory_map();
const GuestMemoryRegion g_runtime_out_of_line_regions[256] = {};

}  // extern "C"

namespace {

inline bool is_io(uint32_t addr)
{
    return (addr >> 24) == 0x04;
}

// Catch the devices up before a guest touches the I/O region.
inline void io_presync(uint32_t addr)
{
    if (!is_io(addr)) return;
    runtime_settle_ticks();
    if (g_runtime_pending_cycles != 0) runtime_flush_pending_cycles();
}

// RAM, BIOS and ROM reads are invisible to the program's state, except the
// cartridge GPIO registers, whose values change under it.
inline bool read_is_observable(uint32_t addr)
{
    if (addr < 0x4000) return false;
    if (addr >= 0x02000000 && addr <= 0x03FFFFFF) return false;
    if (addr >= 0x08000000 && addr <= 0x0DFFFFFF) {
        const uint32_t offset = addr & 0x1FFFFFCu;
        return offset == 0xC0 || offset == 0xC4 || offset == 0xC8;
    }
    return true;
}

template <typename T>
T read_from(gba::GbaBus& bus, uint32_t addr)
{
    if constexpr (sizeof(T) == 1)
        return bus.read8(addr);
    else if constexpr (sizeof(T) == 2)
        return bus.read16(addr);
    else
        return bus.read32(addr);
}

template <typename T>
void write_to(gba::GbaBus& bus, uint32_t addr, T value)
{
    if constexpr (sizeof(T) == 1)
        bus.write8(addr, value);
    else if constexpr (sizeof(T) == 2)
        bus.write16(addr, value);
    else
        bus.write32(addr, value);
}

template <typename T>
T bus_read(uint32_t addr)
{
    constexpr uint32_t width = sizeof(T);
    io_presync(addr);
    if (read_is_observable(addr)) ++g_runtime_observable_accesses;
    const uint32_t pc = g_cpu.R[15];
    if (is_io(addr)) {
        g_runtime_last_io_pc = pc;
        g_runtime_last_io_width = width;
        g_runtime_last_io_addr = addr;
    }
    T value = 0;
    if (gba::GbaBus* bus = g_runtime_active_bus) {
        bus->bios_readable = pc < 0x4000 ? 1 : 0;
        bus->latch_pc = pc;
        bus->latch_thumb = (g_cpu.cpsr & CPSR_T_BIT) ? 1 : 0;
        value = read_from<T>(*bus, addr);
    }
    if (g_runtime_read_hook) {
        uint32_t out = 0;
        if (g_runtime_read_hook(pc, addr, width, value, &out)) value = static_cast<T>(out);
    }
    if (addr >= 0x0E000000u && runtime_trace_enabled()) {
        runtime_trace_event(RUNTIME_TRACE_MEM_READ, pc, addr, value, width);
    }
    return value;
}

template <typename T>
void bus_write(uint32_t addr, T value)
{
    io_presync(addr);
    if (gba::GbaBus* bus = g_runtime_active_bus) write_to<T>(*bus, addr, value);
    ++g_runtime_observable_accesses;
    // The write may have started DMA, changed timers or moved the next PPU event.
    if (is_io(addr)) runtime_io_resync();
}

// A RAM region of `size` bytes repeated through its 16 MiB every
// bit_ceil(size) bytes: every offset where four bytes fit is inline.
void set_ram_region(GuestMemoryRegion& r, uint8_t* base, uint32_t size, uint8_t byte_store, bool read_counts)
{
    r.base = base;
    r.mask = std::bit_ceil(size) - 1;
    r.first = 0;
    r.read_limit = size - 3;
    r.write_limit = size - 3;
    r.read_counts = read_counts ? 1 : 0;
    r.byte_store = byte_store;
}

// Video memory: its stores go by the second test of the inline paths and
// mark block `first` + (offset >> shift) of the marks.
void set_video_region(GuestMemoryRegion& r, uint8_t* base, uint32_t size, uint8_t byte_store, uint32_t shift,
                      uint32_t first)
{
    set_ram_region(r, base, size, byte_store, true);
    r.write_limit = 0;
    r.mark_shift = static_cast<uint8_t>(shift);
    r.mark_first = static_cast<uint8_t>(first);
}

// ROM loads inside the image, away from the cartridge registers: the GPIO
// port (and its observable offsets 0xC0-0xCB) below 0xCC and, on an image
// large enough for the matrix mapper, the mapped aperture. The last window
// (0x0D) is EEPROM space on some cartridges and stays out of line, as do
// stores.
void set_rom_regions(GuestMemoryMap& map, const gba::GbaBus& bus)
{
    if (bus.rom_data == nullptr) return;
    const uint64_t first = bus.rom_size > gba::GbaMatrixMapper::kWindowSize ? gba::GbaMatrixMapper::kAperture : 0xCC;
    const uint64_t end = std::min<uint64_t>(bus.rom_size, gba::GbaMatrixMapper::kWindowSize);
    if (end < first + 4) return;
    for (uint32_t window = 0x08; window <= 0x0C; ++window) {
        GuestMemoryRegion& r = map.region[window];
        r.base = bus.rom_data + first;
        r.mask = 0x1FFFFFF;
        r.first = static_cast<uint32_t>(first);
        r.read_limit = static_cast<uint32_t>(end - first - 3);
        r.byte_store = GUEST_BYTE_STORE_SLOW;
        r.rom = 1;
    }
}

}  // namespace

extern "C" {

uint32_t bus_read_u32_slow(uint32_t addr)
{
    return bus_read<uint32_t>(addr);
}
uint16_t bus_read_u16_slow(uint32_t addr)
{
    return bus_read<uint16_t>(addr);
}
uint8_t bus_read_u8_slow(uint32_t addr)
{
    return bus_read<uint8_t>(addr);
}
void bus_write_u32_slow(uint32_t addr, uint32_t value)
{
    bus_write<uint32_t>(addr, value);
}
void bus_write_u16_slow(uint32_t addr, uint16_t value)
{
    bus_write<uint16_t>(addr, value);
}
void bus_write_u8_slow(uint32_t addr, uint8_t value)
{
    bus_write<uint8_t>(addr, value);
}

uint32_t runtime_mem_cycles_slow(uint32_t addr, uint32_t width, uint32_t sequential)
{
    gba::GbaBus* bus = g_runtime_active_bus;
    return bus ? bus->access_cycles(addr, width, sequential != 0) : 1;
}

uint32_t(runtime_prefetch_adjust)(uint32_t cycles, uint32_t pc, uint32_t thumb)
{
    if (g_runtime_shadow_run) {
        // Margin rendering runs guest code on the side; it must not move the
        // real prefetch buffer.
        GbaWaitStates copy = g_runtime_waits;
        return GbaWaitStates::prefetch_adjust(copy, cycles, pc, thumb != 0) - cycles;
    }
    return GbaWaitStates::prefetch_adjust(g_runtime_waits, cycles, pc, thumb != 0) - cycles;
}

void runtime_memory_map_refresh(void)
{
    GuestMemoryMap& map = g_runtime_memory_map;
    map = runtime_empty_memory_map();
    ++g_runtime_memory_map_generation;
    gba::GbaBus* bus = g_runtime_active_bus;
    // Another bus made current, or this one being destroyed: out of line.
    if (bus == nullptr || gba::gba_bus_current() != bus || bus->active_waits != &g_runtime_waits) return;
    map.bios_readable = &bus->bios_readable;
    map.latch_pc = &bus->latch_pc;
    map.latch_thumb = &bus->latch_thumb;
    map.observer = &bus->access_observer;
    map.video_marks = &bus->video_marks.marks;
    map.wait_regions = 0x0E;  // SRAM has no sequential mode: out of line
    set_ram_region(map.region[0x02], bus->ewram(), gba::GbaBus::kEwramSize, GUEST_BYTE_STORE_PLAIN, false);
    set_ram_region(map.region[0x03], bus->iwram(), gba::GbaBus::kIwramSize, GUEST_BYTE_STORE_PLAIN, false);
    set_video_region(map.region[0x05], bus->palette(), gba::GbaBus::kPaletteSize, GUEST_BYTE_STORE_DOUBLED,
                     gba::kVideoPaletteShift, gba::kVideoPaletteFirst);
    // The window is 128 KiB; the mirrored part past the 96 KiB goes out of
    // line, and so do byte stores (their reach depends on the video mode).
    set_video_region(map.region[0x06], bus->vram(), gba::GbaBus::kVramSize, GUEST_BYTE_STORE_SLOW, gba::kVideoVramShift,
                     0);
    set_video_region(map.region[0x07], bus->oam(), gba::GbaBus::kOamSize, GUEST_BYTE_STORE_DROPPED, gba::kVideoOamShift,
                     gba::kVideoOamBlock);
    set_rom_regions(map, *bus);
}

void runtime_set_active_bus(gba::GbaBus* bus)
{
    // Cycles DMA took on another bus are not this one's.
    if (bus != g_runtime_active_bus) g_runtime_dma_stolen = 0;
    g_runtime_active_bus = bus;
    gba::g_bus_current_changed_hook = runtime_memory_map_refresh;
    if (bus) {
        // The I/O block's capture records and access reports carry the
        // runtime's time and pc; its DMA hands stolen cycles to the scheduler.
        bus->io.clock = gba::GbaIoClock{&g_runtime_cycles, &g_cpu.R[15], &g_runtime_dma_stolen};
        gba::gba_bus_make_current(bus, &g_runtime_waits);
    } else {
        if (gba::GbaBus* current = gba::gba_bus_current()) gba::gba_bus_make_current(current, nullptr);
        std::memset(&g_runtime_waits, 0, sizeof(g_runtime_waits));
        GbaWaitStates::reset(g_runtime_waits);
    }
    runtime_memory_map_refresh();
    // The sampling profiler starts with the first bus made current, once per
    // process, when OSTREL_SAMPLE is set (any value).
    ostrel::sampler_maybe_start();
}

void runtime_set_active_ppu(gba::GbaPpu* ppu)
{
    g_runtime_active_ppu = ppu;
}

gba::GbaBus* runtime_active_bus(void)
{
    return g_runtime_active_bus;
}

gba::GbaPpu* runtime_active_ppu(void)
{
    return g_runtime_active_ppu;
}

void runtime_flush_pending_cycles(void)
{
    if (g_runtime_counting_only || g_runtime_shadow_run) return;
    gba::GbaBus* bus = g_runtime_active_bus;
    gba::GbaPpu* ppu = g_runtime_active_ppu;
    if (bus && ppu) runtime_sync_pending(bus, ppu);
}

}  // extern "C"
