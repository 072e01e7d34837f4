// The guest memory map: RAM, I/O, cartridge ROM and save area, with the
// mirrors, BIOS read protection, open-bus values and wait-state costs.
//
// Usage: construct (with the PPU its I/O block reads, if any), set `bios` to a
// loaded GbaBiosImage, call attach_rom() with the ROM image (which must
// outlive the bus), then run guest code on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "armv4t/bus.h"
#include "hardware/apu/apu.h"
#include "hardware/bios/bios_image.h"
#include "hardware/bus/wait_states.h"
#include "hardware/cart/gpio.h"
#include "hardware/cart/matrix_mapper.h"
#include "hardware/cart/rtc.h"
#include "hardware/cart/save_memory.h"
#include "hardware/cart/sensors.h"
#include "hardware/io/io.h"
#include "hardware/ppu/video_marks.h"
#include "hardware/snapshot_section.h"

// Optional ROM read overrides (address, value read, out value); a non-zero
// result replaces the value. Nothing installs them by default.
extern "C" {
extern int (*g_bus_rom_read16_hook)(uint32_t addr, uint16_t value, uint16_t* out);
extern int (*g_bus_rom_read32_hook)(uint32_t addr, uint32_t value, uint32_t* out);
}

namespace gba {

class MemoryBus : public armv4t::Bus {
public:
    virtual void report_unmapped(uint32_t addr, uint32_t value, bool is_write, uint8_t width) = 0;
};

// Region indices of region_of().
enum BusRegion : uint32_t {
    kRegionBios = 0,
    kRegionEwram = 1,
    kRegionIwram = 2,
    kRegionIo = 3,
    kRegionPalette = 4,
    kRegionVram = 5,
    kRegionOam = 6,
    kRegionRom = 7,
    kRegionSave = 8,
    kRegionOpenBus = 9,
    kRegionUnknown = 10,
};

// Memory kinds reported to an access observer.
enum MemoryKind : uint32_t {
    kMemoryEwram = 0,
    kMemoryIwram = 1,
    kMemoryPalette = 2,
    kMemoryVram = 3,
    kMemoryOam = 4,
    kMemoryOther = 5,
};

struct MemoryWriteEvent {
    uint32_t kind;    // MemoryKind
    uint32_t offset;  // region offset
    uint32_t addr;
    uint32_t width;      // bytes
    uint32_t old_value;  // 0 outside RAM or out of bounds
    uint32_t new_value;
};

// Optional observer of guest accesses; either callback may be null.
struct MemoryAccessObserver {
    void* context = nullptr;
    void (*io_read)(void* context, uint32_t addr) = nullptr;
    // Non-zero drops the write.
    int (*write)(void* context, const MemoryWriteEvent& event) = nullptr;
};

class GbaBus final : public MemoryBus {
public:
    static constexpr uint32_t kEwramSize = 0x40000;
    static constexpr uint32_t kIwramSize = 0x8000;
    static constexpr uint32_t kPaletteSize = 0x400;
    static constexpr uint32_t kVramSize = 0x18000;
    static constexpr uint32_t kOamSize = 0x400;
    static constexpr uint32_t kEwramBase = 0;
    static constexpr uint32_t kIwramBase = kEwramBase + kEwramSize;
    static constexpr uint32_t kPaletteBase = kIwramBase + kIwramSize;
    static constexpr uint32_t kVramBase = kPaletteBase + kPaletteSize;
    static constexpr uint32_t kOamBase = kVramBase + kVramSize;
    static constexpr uint32_t kMemorySize = kOamBase + kOamSize;  // 0x60800
    static constexpr uint32_t kMemctlReset = 0x0D000020;

    // The I/O block is handed this bus (for DMA), its APU and `ppu`, which may
    // be null and need not be constructed yet.
    explicit GbaBus(GbaPpu* ppu = nullptr);
    ~GbaBus() override;
    GbaBus(const GbaBus&) = delete;
    GbaBus& operator=(const GbaBus&) = delete;

    uint8_t read8(uint32_t addr) override;
    uint16_t read16(uint32_t addr) override;
    uint32_t read32(uint32_t addr) override;
    void write8(uint32_t addr, uint8_t value) override;
    void write16(uint32_t addr, uint16_t value) override;
    void write32(uint32_t addr, uint32_t value) override;
    uint32_t access_cycles(uint32_t addr, uint32_t width, bool sequential) override;
    uint32_t wait_states(uint32_t addr, bool halfword, bool sequential) override;
    uint32_t prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb) override;
    void report_unmapped(uint32_t addr, uint32_t value, bool is_write, uint8_t width) override;

    static uint32_t region_of(uint32_t addr);
    static const char* region_name(uint32_t region);
    static uint32_t region_offset(uint32_t addr, uint32_t region);

    // The `bytes` bytes from `addr` on as host memory, when word reads of
    // them would return just those bytes and do nothing else (RAM, or ROM
    // image without a mapper, a port, EEPROM or a read hook in the way);
    // else null.
    const uint8_t* plain_words(uint32_t addr, uint32_t bytes) const;

    // The opcode the pipeline would have prefetched after the instruction at
    // pc (0 when it lies outside the BIOS and the ROM). Never reads RAM.
    uint32_t open_bus_value(uint32_t pc, bool thumb) const;

    // Hands the ROM image to the bus and sets up the cartridge devices and
    // the MP2K shadow mixer from it. The image stays owned by the caller.
    void attach_rom(uint8_t* data, uint64_t size);
    // Host-side ROM write (a patch of the game shell, say): copies size bytes
    // to the image at offset; false, changing nothing, when they do not lie
    // wholly inside it. Counted in rom_write_count.
    bool patch_rom(uint64_t offset, const void* bytes, uint64_t size);

    // BUS0 snapshot section payload.
    void save_state(std::vector<uint8_t>& out) const;
    void load_state(ostrel::SectionReader& reader);
    // False when a field the payload holds lies outside what load_state can
    // take as it is (wait states, clock protocol); missing fields pass.
    static bool state_in_range(ostrel::SectionReader in);
    // Re-derives the wait states from WAITCNT in the I/O image and the EWRAM
    // entry of the active table.
    void reload_wait_states();

    // Appends a JSON dump of the live MP2K SoundInfo.
    void sound_info_json(std::string& out);

    uint8_t* ewram() { return memory + kEwramBase; }
    uint8_t* iwram() { return memory + kIwramBase; }
    uint8_t* palette() { return memory + kPaletteBase; }
    uint8_t* vram() { return memory + kVramBase; }
    uint8_t* oam() { return memory + kOamBase; }
    const uint8_t* ewram() const { return memory + kEwramBase; }
    const uint8_t* iwram() const { return memory + kIwramBase; }
    const uint8_t* palette() const { return memory + kPaletteBase; }
    const uint8_t* vram() const { return memory + kVramBase; }
    const uint8_t* oam() const { return memory + kOamBase; }

    // Fields, in this order.
    const GbaBiosImage* bios = nullptr;
    uint8_t* rom_data = nullptr;
    uint64_t rom_size = 0;
    uint8_t bios_readable = 1;  // R15 < 0x4000 at the last guest read
    uint8_t audio_shadow_requested = 0;
    uint32_t bios_latch = 0;  // what protected BIOS reads return
    uint32_t latch_pc = 0;
    uint8_t latch_thumb = 0;
    GbaWaitStates own_waits{};
    GbaWaitStates* active_waits = &own_waits;
    uint32_t memctl = kMemctlReset;
    alignas(8) uint8_t memory[kMemorySize] = {};
    GbaIo io;
    GbaApu apu;
    GbaSaveMemory save_memory;
    GbaMatrixMapper matrix_mapper;
    GbaRtc rtc;
    GbaGyro gyro;
    GbaGpioPort gpio;
    GbaSolarSensor solar;
    uint8_t solar_enabled = 0;
    uint32_t last_bios_word = 0;
    uint64_t unmapped_accesses = 0;
    MemoryAccessObserver* access_observer = nullptr;
    // Bumped by every host-side change of the ROM image (attach_rom,
    // patch_rom); a copy of the image is current while it stands still.
    uint64_t rom_write_count = 0;
    // Which blocks of palette, VRAM and OAM were written when. Every write
    // here marks them, and so do translated code's stores; a host-side
    // writer of those memories marks what it wrote.
    VideoMemoryMarks video_marks;

private:
    template <typename T>
    T read_any(uint32_t addr);
    template <typename T>
    void write_any(uint32_t addr, T value);
    uint32_t read_bios(uint32_t addr, uint32_t width);
    uint32_t read_io(uint32_t addr, uint32_t width);
    uint32_t read_rom(uint32_t addr, uint32_t width);
    uint32_t read_save(uint32_t addr, uint32_t width);
    uint32_t read_open_bus(uint32_t addr, uint32_t width);
    bool observe_write(uint32_t addr, uint32_t width, uint32_t value);
    void write_io(uint32_t addr, uint32_t width, uint32_t value);
    void write_memctl(uint32_t offset, uint32_t width, uint32_t value);
    void write_rom(uint32_t addr, uint32_t width, uint32_t value);
    void write_save(uint32_t addr, uint32_t width, uint32_t value);
    uint32_t rom_image_value(uint32_t offset, uint32_t width, bool* found) const;
};

inline uint32_t GbaBus::access_cycles(uint32_t addr, uint32_t width, bool sequential)
{
    if (addr > 0x0FFFFFFFu) return 1;
    const uint32_t r = addr >> 24;
    const GbaWaitStates& t = *active_waits;
    if (r >= 0x0E) return 1u + t.n16[r];  // the SRAM bus has no sequential mode
    if (width == 4) return 1u + (sequential ? t.s32[r] : t.n32[r]);
    return 1u + (sequential ? t.s16[r] : t.n16[r]);
}

inline uint32_t GbaBus::wait_states(uint32_t addr, bool halfword, bool sequential)
{
    if (addr > 0x0FFFFFFFu) return 0;
    const uint32_t r = addr >> 24;
    const GbaWaitStates& t = *active_waits;
    if (halfword) return sequential ? t.s16[r] : t.n16[r];
    return sequential ? t.s32[r] : t.n32[r];
}

// One bus at a time is current; its wait-state table then lives in `table`
// (for the runtime, the table translated code reads). A null table hands the
// bus its own table back and, if it was current, leaves no bus current.
void gba_bus_make_current(GbaBus* bus, GbaWaitStates* table);
GbaBus* gba_bus_current();

// Run, when set, after gba_bus_make_current, after attach_rom and when the
// current bus is destroyed: a view of the current bus's memory (the runtime's
// inline memory map) is rebuilt.
extern void (*g_bus_current_changed_hook)();

}  // namespace gba
