// Guest memory map: region decode, mirrors, BIOS protection, open bus, the
// cartridge space and the BUS0 snapshot section.
#include "hardware/bus/gba_bus.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "platform/env_switch.h"

// load_le and store_le copy host bytes directly, while the wrapped paths of block_read and
// block_write assemble values low byte first. The two agree only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "guest memory is stored little-endian");

extern "C" {
// read_rom consults these hooks only after it has found a value in the image, and byte reads
// bypass both.
int (*g_bus_rom_read16_hook)(uint32_t addr, uint16_t value, uint16_t* out) = nullptr;
int (*g_bus_rom_read32_hook)(uint32_t addr, uint32_t value, uint32_t* out) = nullptr;
}

namespace gba {

void (*g_bus_current_changed_hook)() = nullptr;

namespace {

// Not owned. The destructor of the bus clears it, so it cannot point at a destroyed bus.
GbaBus* g_current_bus = nullptr;

void current_changed()
{
    if (g_bus_current_changed_hook != nullptr) g_bus_current_changed_hook();
}

constexpr uint32_t kVramWindowMask = 0x1FFFF;
// The 128 KiB VRAM window holds 96 KiB: offsets from 0x18000 repeat the last
// 32 KiB block (0x10000-0x17FFF), except that the bitmap modes leave
// 0x18000-0x1BFFF unconnected.
constexpr uint32_t kVramMirrorDistance = 0x8000;
constexpr uint32_t kVramBitmapMirrorStart = 0x1C000;
// Cannot clash with a real result, since valid offsets stay below 0x18000.
constexpr uint32_t kVramNone = 0xFFFFFFFFu;
// Where object tiles start; byte stores from there up are ignored.
constexpr uint32_t kVramObjStart = 0x10000;
constexpr uint32_t kVramObjStartBitmap = 0x14000;
constexpr uint32_t kWaitcntOffset = GbaIo::kWaitcnt;

// Going through memcpy allows any alignment of p, which misaligned guest reads need.
template <typename T>
T load_le(const uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <typename T>
void store_le(uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof(T));
}

// Stores v; true when that changed the bytes.
template <typename T>
bool store_changed(uint8_t* p, T v)
{
    if (load_le<T>(p) == v) return false;
    store_le<T>(p, v);
    return true;
}

// Access inside a power-of-two block whose offset is already masked. One
// that would run past the block end wraps byte by byte inside the block.
template <typename T>
T block_read(const uint8_t* base, uint32_t offset, uint32_t mask)
{
    // With a 32-bit read at EWRAM offset 0x3FFFE, the end 0x40002 exceeds 0x40000, so the loop
    // takes the bytes at 0x3FFFE, 0x3FFFF, 0 and 1.
    if (offset + sizeof(T) <= mask + 1) return load_le<T>(base + offset);
    uint32_t v = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i) v |= static_cast<uint32_t>(base[(offset + i) & mask]) << (8 * i);
    return static_cast<T>(v);
}

template <typename T>
void block_write(uint8_t* base, uint32_t offset, uint32_t mask, T value)
{
    if (offset + sizeof(T) <= mask + 1) {
        store_le<T>(base + offset, value);
        return;
    }
    for (uint32_t i = 0; i < sizeof(T); ++i)
        base[(offset + i) & mask] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

// Narrows a word-wide latch to the lane that a byte or halfword read sees.
uint32_t latch_lane(uint32_t value, uint32_t addr, uint32_t width)
{
    // For the latch 0x11223344, a byte read at an address ending in binary 01 sees 0x33, and a
    // halfword read at one ending in 10 sees 0x1122.
    if (width == 1) return (value >> (8 * (addr & 3))) & 0xFF;
    if (width == 2) return ((addr & 2) ? value >> 16 : value) & 0xFFFF;
    return value;
}

uint32_t width_mask(uint32_t width)
{
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined in C++.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// DISPCNT modes 3-5 use VRAM as frame buffers.
bool bitmap_mode(const GbaIo& io)
{
    const uint32_t mode = io.regs[0] & 7u;
    return mode >= 3 && mode <= 5;
}

// Offset into the 96 KiB VRAM array of an access in the VRAM window, or
// kVramNone when it reaches no memory.
uint32_t vram_offset(const GbaIo& io, uint32_t addr, uint32_t width)
{
    uint32_t off = addr & kVramWindowMask;
    if (off >= GbaBus::kVramSize) {
        if (off < kVramBitmapMirrorStart && bitmap_mode(io)) return kVramNone;
        // Window offset 0x1C010 becomes 0x14010 in every mode; 0x18010 becomes 0x10010, but only
        // outside the bitmap modes.
        off -= kVramMirrorDistance;
    }
    // Only a misaligned access can run past the end.
    return off + width <= GbaBus::kVramSize ? off : kVramNone;
}

bool log_unmapped_enabled()
{
    // The environment is looked up once, at the first unmapped access; later changes to the
    // variable have no effect.
    static const bool enabled = ostrel::env_is_set("OSTREL_LOG_UNMAPPED");
    return enabled;
}

}  // namespace

// io is declared before apu, so its constructor receives the address of an APU that does not exist
// yet and may store it but not use it. The marks and direct_words also keep pointers into this
// object, which is one reason the bus cannot be copied.
GbaBus::GbaBus(GbaPpu* ppu) : io(ppu, this, &apu)
{
    GbaWaitStates::reset(own_waits);
    io.video_marks = &video_marks;
    video_marks.io = io.regs;
    video_marks.vram = vram();
    video_marks.oam = oam();
    video_marks.palette = palette();
    io.direct_words.owner = this;
    io.direct_words.words = [](const void* owner, uint32_t addr, uint32_t bytes) -> const uint8_t* {
        const auto* bus = static_cast<const GbaBus*>(owner);
        // The observer is tested at each call, so attaching one later takes effect at once: null
        // then refuses the direct host pointer.
        return bus->access_observer == nullptr ? bus->plain_words(addr, bytes) : nullptr;
    };
}

GbaBus::~GbaBus()
{
    // The pointer is cleared before the hook runs, so a hook that asks for the current bus gets
    // null and not the one being destroyed.
    if (g_current_bus == this) {
        g_current_bus = nullptr;
        current_changed();
    }
}

// ---- Regions ---------------------------------------------------------------

uint32_t GbaBus::region_of(uint32_t addr)
{
    // The BIOS is the only region not decoded by its top byte: 0x4000 to 0x01FFFFFF falls through
    // to open bus, and so does everything from 0x10000000 up.
    if (addr < 0x4000) return kRegionBios;
    switch (addr >> 24) {
    case 0x02: return kRegionEwram;
    case 0x03: return kRegionIwram;
    case 0x04: return kRegionIo;
    case 0x05: return kRegionPalette;
    case 0x06: return kRegionVram;
    case 0x07: return kRegionOam;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: return kRegionRom;
    case 0x0E:
    case 0x0F: return kRegionSave;
    default: return kRegionOpenBus;
    }
}

const char* GbaBus::region_name(uint32_t region)
{
    static const char* const kNames[] = {"BIOS", "EWRAM", "IWRAM", "IO",      "PAL",    "VRAM",
                                         "OAM",  "ROM",   "SAVE",  "OPENBUS", "UNKNOWN"};
    return region < kRegionUnknown ? kNames[region] : kNames[kRegionUnknown];
}

// The result is not always an index into the array behind the region. VRAM keeps its 128 KiB
// window offset, which can reach past the 96 KiB held, and the save area keeps bit 24, so
// 0x0F000000 gives 0x1000000.
uint32_t GbaBus::region_offset(uint32_t addr, uint32_t region)
{
    switch (region) {
    case kRegionBios: return addr;
    case kRegionEwram: return addr & 0x3FFFF;
    case kRegionIwram: return addr & 0x7FFF;
    case kRegionIo: return addr - 0x04000000u;
    case kRegionPalette: return addr & 0x3FF;
    case kRegionVram: return addr & kVramWindowMask;
    case kRegionOam: return addr & 0x3FF;
    case kRegionRom: return addr & 0x1FFFFFF;
    case kRegionSave: return addr - 0x0E000000u;
    default: return 0;
    }
}

// ---- Reads -----------------------------------------------------------------

template <typename T>
T GbaBus::read_any(uint32_t addr)
{
    // Reads use the address as given: a misaligned one returns the bytes starting there, with no
    // alignment or rotation at this level. write_any, in contrast, aligns first.
    constexpr uint32_t w = sizeof(T);
    switch (addr >> 24) {
    case 0x00:
        if (addr < 0x4000) return static_cast<T>(read_bios(addr, w));
        return static_cast<T>(read_open_bus(addr, w));
    case 0x02: return block_read<T>(memory + kEwramBase, addr & 0x3FFFF, 0x3FFFF);
    case 0x03: return block_read<T>(memory + kIwramBase, addr & 0x7FFF, 0x7FFF);
    case 0x04: return static_cast<T>(read_io(addr, w));
    case 0x05: return block_read<T>(memory + kPaletteBase, addr & 0x3FF, 0x3FF);
    case 0x06: {
        const uint32_t off = vram_offset(io, addr, w);
        if (off == kVramNone) return 0;
        return load_le<T>(memory + kVramBase + off);
    }
    case 0x07: return block_read<T>(memory + kOamBase, addr & 0x3FF, 0x3FF);
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: return static_cast<T>(read_rom(addr, w));
    case 0x0E:
    case 0x0F: return static_cast<T>(read_save(addr, w));
    default: return static_cast<T>(read_open_bus(addr, w));
    }
}

uint8_t GbaBus::read8(uint32_t addr)
{
    return read_any<uint8_t>(addr);
}
uint16_t GbaBus::read16(uint32_t addr)
{
    return read_any<uint16_t>(addr);
}
uint32_t GbaBus::read32(uint32_t addr)
{
    return read_any<uint32_t>(addr);
}

uint32_t GbaBus::read_bios(uint32_t addr, uint32_t width)
{
    // While the BIOS is protected or absent, the guest sees bios_latch, cut to the lane it asked
    // for. last_bios_word changes only on a readable word read, so byte and halfword reads leave
    // it alone.
    if (bios == nullptr || !bios_readable) return latch_lane(bios_latch, addr, width);
    if (width == 1) return bios->read8(addr);
    if (width == 2) return bios->read16(addr);
    last_bios_word = bios->read32(addr);
    return last_bios_word;
}

uint32_t GbaBus::read_io(uint32_t addr, uint32_t width)
{
    // The observer is told before the register is read, so it sees the I/O state from before the
    // access.
    if (access_observer != nullptr && access_observer->io_read != nullptr)
        access_observer->io_read(access_observer->context, addr);
    const uint32_t offset = addr - 0x04000000u;
    // The mask drops the bits above 15, so this register repeats every 64 KiB through the I/O
    // region: 0x04010800 reaches it too. With memctl at 0x0D000020, a byte read at offset 0x803
    // gives 0x0D.
    if ((offset & 0xFFFC) == 0x800) return (memctl >> (8 * (offset & 3))) & width_mask(width);
    if (width == 1) return io.read8(offset);
    if (width == 2) return io.read16(offset);
    return io.read32(offset);
}

// There is no comparison with rom_size here: translate gets the width and decides whether the
// whole value exists and where it lies. When *found comes back false, the 0 returned is not data.
uint32_t GbaBus::rom_image_value(uint32_t offset, uint32_t width, bool* found) const
{
    uint32_t mapped = 0;
    *found = rom_data != nullptr && matrix_mapper.translate(offset, width, &mapped);
    if (!*found) return 0;
    const uint8_t* p = rom_data + mapped;
    if (width == 1) return *p;
    if (width == 2) return load_le<uint16_t>(p);
    return load_le<uint32_t>(p);
}

uint32_t GbaBus::read_rom(uint32_t addr, uint32_t width)
{
    const uint32_t offset = addr & 0x1FFFFFF;
    // The order of the tests is the priority: port, then EEPROM, then image. The port answers only
    // when the whole access lies in 0xC4 to 0xC9 and reading is enabled; otherwise those addresses
    // show the image.
    if (offset >= 0xC4 && offset + width <= 0xCA && gpio.read_enable && gpio.any_enabled()) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(gpio.read(offset + i)) << (8 * i);
        return v;
    }
    // With an EEPROM present, everything from 0x0D000000 up belongs to it, even where the image is
    // large enough to reach there.
    if (addr >= 0x0D000000u && save_memory.eeprom_present) return save_memory.eeprom_read_bit();

    bool found = false;
    uint32_t v = rom_image_value(offset, width, &found);
    if (found) {
        if (width == 2 && g_bus_rom_read16_hook != nullptr) {
            uint16_t out = 0;
            if (g_bus_rom_read16_hook(addr, static_cast<uint16_t>(v), &out)) v = out;
        } else if (width == 4 && g_bus_rom_read32_hook != nullptr) {
            uint32_t out = 0;
            if (g_bus_rom_read32_hook(addr, v, &out)) v = out;
        }
        return v;
    }
    // Past the image the cartridge bus returns the address lines.
    const uint32_t half = (offset >> 1) & 0xFFFF;
    // At offset 0x812346 half is 0x91A3, so a halfword read gives 0x91A3 and a byte read 0xA3; the
    // byte at 0x812347 is 0x91. A word read at 0x812344 gives 0x91A391A2, two consecutive halfword
    // addresses.
    if (width == 1) return (offset & 1) ? (offset >> 9) & 0xFF : half & 0xFF;
    if (width == 2) return half;
    return half | ((((offset >> 1) + 1) & 0xFFFF) << 16);
}

const uint8_t* GbaBus::plain_words(uint32_t addr, uint32_t bytes) const
{
    const uint32_t region = addr >> 24;
    // The last byte must share the top address byte with the first. A ROM run that crosses from
    // 0x08FFFFFF to 0x09000000 is therefore refused, although both sides are ROM.
    if (bytes == 0 || ((addr + bytes - 1) >> 24) != region) return nullptr;
    switch (region) {
    case 0x02: return (addr & 0x3FFFF) + bytes <= kEwramSize ? memory + kEwramBase + (addr & 0x3FFFF) : nullptr;
    case 0x03: return (addr & 0x7FFF) + bytes <= kIwramSize ? memory + kIwramBase + (addr & 0x7FFF) : nullptr;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: {
        // What read_rom would do other than read the image.
        const uint32_t offset = addr & 0x1FFFFFF;
        // Only the 32-bit hook matters, because the promise covers word reads alone. An active
        // mapper may place neighbouring offsets apart, so no single host pointer could serve them.
        if (offset + bytes > 0x2000000u || rom_data == nullptr || matrix_mapper.active ||
            g_bus_rom_read32_hook != nullptr)
            return nullptr;
        // Any overlap with the port is enough to refuse, since one of the word reads in the run
        // could land on it. A run from 0xC0 to 0xC7 is refused for its last four bytes.
        if (offset < 0xCA && offset + bytes > 0xC4 && gpio.read_enable && gpio.any_enabled()) return nullptr;
        if (addr + bytes - 1 >= 0x0D000000u && save_memory.eeprom_present) return nullptr;
        // The sum is taken in 64 bits to match rom_size. A run that is partly past the image is
        // refused whole, as read_rom answers there with address lines.
        if (offset + uint64_t{bytes} > rom_size) return nullptr;
        return rom_data + offset;
    }
    default: return nullptr;
    }
}

uint32_t GbaBus::read_save(uint32_t addr, uint32_t width)
{
    const uint32_t offset = addr - 0x0E000000u;
    uint32_t v;
    // SRAM takes precedence when both flags are set. It receives the full offset, whereas flash
    // gets only the low 16 bits and so repeats every 64 KiB.
    if (save_memory.sram_present) {
        v = save_memory.sram_read8(offset);
    } else if (save_memory.flash_present) {
        v = save_memory.flash_read8(static_cast<uint16_t>(offset));
    } else {
        // Nothing drives the data lines: they float high.
        const uint32_t floating = width_mask(width);
        report_unmapped(addr, floating, false, static_cast<uint8_t>(width));
        return floating;
    }
    // The 8-bit save bus repeats the byte on every lane.
    if (width == 2) return v * 0x0101u;
    // A stored byte 0x5A reads back as 0x5A5A5A5A; the halfword case above gives 0x5A5A.
    if (width == 4) return v * 0x01010101u;
    return v;
}

uint32_t GbaBus::read_open_bus(uint32_t addr, uint32_t width)
{
    const uint32_t v = open_bus_value(latch_pc, latch_thumb != 0);
    // The report carries the whole latch word, not the lane the guest receives.
    report_unmapped(addr, v, false, static_cast<uint8_t>(width));
    return latch_lane(v, addr, width);
}

uint32_t GbaBus::open_bus_value(uint32_t pc, bool thumb) const
{
    // The prefetch is two instructions ahead of pc: 4 bytes in Thumb, 8 in ARM.
    const uint32_t ahead = thumb ? 4 : 8;
    const uint32_t width = thumb ? 2 : 4;
    uint32_t v = 0;
    // The limits are moved to the pc side so that pc + ahead cannot wrap for a pc near the top of
    // the address space. In ARM state the last BIOS pc accepted is 0x3FF7, whose prefetch address
    // is 0x3FFF.
    if (pc <= 0x4000u - 1 - ahead) {
        if (bios != nullptr) v = thumb ? bios->read16(pc + ahead) : bios->read32(pc + ahead);
    } else if (pc >= 0x08000000u - ahead && pc <= 0x0DFFFFFFu - ahead) {
        bool found = false;
        v = rom_image_value((pc + ahead) & 0x1FFFFFF, width, &found);
    }
    // A Thumb opcode fills both halves of the bus: 0x4770 becomes 0x47704770.
    return thumb ? (v & 0xFFFF) * 0x10001u : v;
}

// ---- Writes ----------------------------------------------------------------

bool GbaBus::observe_write(uint32_t addr, uint32_t width, uint32_t value)
{
    const uint32_t region = region_of(addr);
    const uint32_t offset = region_offset(addr, region);
    MemoryWriteEvent ev{kMemoryOther, offset, addr, width, 0, value};
    const uint8_t* base = nullptr;
    uint32_t size = 0;
    switch (region) {
    case kRegionEwram:
        ev.kind = kMemoryEwram;
        base = ewram();
        size = kEwramSize;
        break;
    case kRegionIwram:
        ev.kind = kMemoryIwram;
        base = iwram();
        size = kIwramSize;
        break;
    case kRegionPalette:
        ev.kind = kMemoryPalette;
        base = palette();
        size = kPaletteSize;
        break;
    case kRegionVram:
        ev.kind = kMemoryVram;
        base = vram();
        size = kVramSize;
        break;
    case kRegionOam:
        ev.kind = kMemoryOam;
        base = oam();
        size = kOamSize;
        break;
    default: break;
    }
    // old_value is filled only when the bytes lie directly inside the array. A store through the
    // VRAM mirror, at window offset 0x18000 or above, therefore reports 0 as the old value.
    if (base != nullptr && offset + width <= size) {
        for (uint32_t i = 0; i < width; ++i) ev.old_value |= static_cast<uint32_t>(base[offset + i]) << (8 * i);
    }
    return access_observer->write(access_observer->context, ev) != 0;
}

template <typename T>
void GbaBus::write_any(uint32_t addr, T value)
{
    constexpr uint32_t w = sizeof(T);
    // The CPU puts a store's own address on the bus. The 16- and 32-bit
    // memories ignore its low bits; the 8-bit save bus takes it as it is.
    if constexpr (w > 1) {
        // The test matches 0x0E and 0x0F, the save area, where write_save needs the low bits to
        // choose a byte lane. Elsewhere a word store to 0x03000007 lands at 0x03000004.
        if ((addr >> 25) != 0x07) addr &= ~(w - 1);
    }
    // Comes after the alignment, so the observer sees the address really used, and before any
    // effect, so a dropped store leaves no trace in memory or marks.
    if (access_observer != nullptr && access_observer->write != nullptr && observe_write(addr, w, value)) return;
    switch (addr >> 24) {
    case 0x00:
        if (addr < 0x4000) return;  // BIOS is read-only
        report_unmapped(addr, value, true, w);
        return;
    case 0x02: block_write<T>(memory + kEwramBase, addr & 0x3FFFF, 0x3FFFF, value); return;
    case 0x03: block_write<T>(memory + kIwramBase, addr & 0x7FFF, 0x7FFF, value); return;
    case 0x04: write_io(addr, w, value); return;
    case 0x05: {
        // Video memory is 16 bits wide: a byte store lands in both halves.
        if constexpr (w == 1) {
            // Clearing bit 0 selects the halfword that holds the byte: storing 0x1F at 0x05000003
            // writes 0x1F1F at offset 2. Marks are set only when the bytes change, so repeated
            // equal stores cost no redraw information.
            const uint32_t off = addr & 0x3FE;
            if (store_changed<uint16_t>(memory + kPaletteBase + off, static_cast<uint16_t>(value * 0x0101u)))
                video_marks.mark_palette(off);
        } else {
            // Aligned: the bytes lie inside the palette.
            const uint32_t off = addr & 0x3FF;
            if (store_changed<T>(memory + kPaletteBase + off, value)) video_marks.mark_palette(off);
        }
        return;
    }
    case 0x06: {
        const uint32_t off = vram_offset(io, addr, w);
        if (off == kVramNone) return;
        if constexpr (w == 1) {
            // Byte stores reach background VRAM only, doubled as for palette.
            if (off >= (bitmap_mode(io) ? kVramObjStartBitmap : kVramObjStart)) return;
            if (store_changed<uint16_t>(memory + kVramBase + (off & ~1u), static_cast<uint16_t>(value * 0x0101u)))
                video_marks.mark_vram(off);
        } else {
            if (store_changed<T>(memory + kVramBase + off, value)) video_marks.mark_vram(off);
        }
        return;
    }
    case 0x07:
        // OAM ignores byte stores.
        if constexpr (w != 1) {
            if (store_changed<T>(memory + kOamBase + (addr & 0x3FF), value)) video_marks.mark_oam();
        }
        return;
    case 0x08:
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D: write_rom(addr, w, value); return;
    case 0x0E:
    case 0x0F: write_save(addr, w, value); return;
    default: report_unmapped(addr, value, true, w); return;
    }
}

void GbaBus::write8(uint32_t addr, uint8_t value)
{
    write_any<uint8_t>(addr, value);
}
void GbaBus::write16(uint32_t addr, uint16_t value)
{
    write_any<uint16_t>(addr, value);
}
void GbaBus::write32(uint32_t addr, uint32_t value)
{
    write_any<uint32_t>(addr, value);
}

void GbaBus::write_memctl(uint32_t offset, uint32_t width, uint32_t value)
{
    // Merges the written bytes into memctl one at a time and drops those past the fourth. The wait
    // states are applied again only if the top byte was written. A halfword 0x0E00 at offset 0x802
    // puts 0x00 in byte 2 and 0x0E in byte 3, turning 0x0D000020 into 0x0E000020.
    bool high_byte = false;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t b = (offset & 3) + i;
        if (b > 3) break;
        const uint32_t shift = 8 * b;
        memctl = (memctl & ~(0xFFu << shift)) | (((value >> (8 * i)) & 0xFF) << shift);
        high_byte |= b == 3;
    }
    if (high_byte) GbaWaitStates::apply_memctl(*active_waits, memctl);
}

void GbaBus::write_io(uint32_t addr, uint32_t width, uint32_t value)
{
    const uint32_t offset = addr - 0x04000000u;
    // This register lives in the bus, not in io, so the access must be taken out before the I/O
    // block sees it.
    if ((offset & 0xFFFC) == 0x800) {
        write_memctl(offset, width, value);
        return;
    }
    if (width == 1)
        io.write8(offset, static_cast<uint8_t>(value));
    else if (width == 2)
        io.write16(offset, static_cast<uint16_t>(value));
    else
        io.write32(offset, value);

    // True when the store touches either byte of WAITCNT, including a word store that starts at
    // it. It has to follow the io write, because the value is read back from io.regs: a byte store
    // supplies only one half, and the table needs both.
    if (offset <= kWaitcntOffset + 1 && offset + width > kWaitcntOffset) {
        // Bits 13 and 15 of WAITCNT do not stick.
        const uint16_t raw = static_cast<uint16_t>(io.regs[kWaitcntOffset] | (io.regs[kWaitcntOffset + 1] << 8));
        // Writing 0xFFFF leaves 0x5FFF, both in the register image and in the value given to the
        // table.
        const uint16_t masked = raw & 0x5FFF;
        if (raw != masked) {
            io.regs[kWaitcntOffset] = static_cast<uint8_t>(masked);
            io.regs[kWaitcntOffset + 1] = static_cast<uint8_t>(masked >> 8);
        }
        GbaWaitStates::apply_waitcnt(*active_waits, masked);
    }
}

void GbaBus::write_rom(uint32_t addr, uint32_t width, uint32_t value)
{
    const uint32_t offset = addr & 0x1FFFFFF;
    // Mapper registers come first and take halfwords and words; a byte store to one is counted as
    // unmapped and goes no further.
    if (matrix_mapper.active && GbaMatrixMapper::is_register(addr)) {
        if (width == 2)
            matrix_mapper.write16(addr, static_cast<uint16_t>(value));
        else if (width == 4)
            matrix_mapper.write32(addr, value);
        else
            report_unmapped(addr, value, true, static_cast<uint8_t>(width));
        return;
    }
    // Unlike read_rom, this does not ask for read_enable, so the guest can drive the port while
    // reads still show the image. The value is passed on whole instead of byte by byte.
    if (offset >= 0xC4 && offset + width <= 0xCA && gpio.any_enabled()) {
        gpio.write(offset, value);
        return;
    }
    if (addr >= 0x0D000000u && save_memory.eeprom_present) {
        save_memory.eeprom_write_bit(static_cast<uint16_t>(value));
        return;
    }
    report_unmapped(addr, value, true, static_cast<uint8_t>(width));
}

void GbaBus::write_save(uint32_t addr, uint32_t width, uint32_t value)
{
    const uint32_t offset = addr - 0x0E000000u;
    // The 8-bit save bus takes the byte lane that the address selects.
    const uint32_t lane = width == 4 ? (addr & 3) : width == 2 ? (addr & 1) : 0;
    // For the word 0x11223344 stored at 0x0E000002 the lane is 2, so the chip receives 0x22. This
    // works only because write_any left the address unaligned.
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * lane));
    if (save_memory.sram_present) {
        save_memory.sram_write8(offset, byte);
    } else if (save_memory.flash_present) {
        save_memory.flash_write8(static_cast<uint16_t>(offset), byte);
    } else {
        report_unmapped(addr, value, true, static_cast<uint8_t>(width));
    }
}

// ---- Costs -----------------------------------------------------------------

uint32_t GbaBus::prefetch_adjust(uint32_t cycles, uint32_t pc, bool thumb)
{
    return GbaWaitStates::prefetch_adjust(*active_waits, cycles, pc, thumb);
}

void GbaBus::report_unmapped(uint32_t addr, uint32_t value, bool is_write, uint8_t width)
{
    // Counted whether or not logging is on; the total is part of the snapshot.
    ++unmapped_accesses;
    if (log_unmapped_enabled())
        std::fprintf(stderr, "[gba:bus] UNMAPPED %s%u @ 0x%08x = 0x%x\n", is_write ? "W" : "R",
                     static_cast<unsigned>(width), addr, value);
}

// ---- Cartridge -------------------------------------------------------------

void GbaBus::attach_rom(uint8_t* data, uint64_t size)
{
    // The fields are set before the devices, which are all initialised from them; null data forces
    // the size to 0. solar_enabled and audio_shadow_requested are read during this call, so they
    // must be set before it.
    rom_data = data;
    rom_size = data != nullptr ? size : 0;
    ++rom_write_count;
    matrix_mapper.init(rom_data, rom_size);
    rtc.detect(rom_data, static_cast<size_t>(rom_size));
    gpio.add_device(&rtc);
    gyro.init(rom_data, static_cast<size_t>(rom_size));
    gpio.add_device(&gyro);
    solar.init(solar_enabled != 0);
    gpio.add_device(&solar);
    const std::vector<SoundInfoCandidate> candidates = find_sound_info(rom_data, static_cast<size_t>(rom_size));
    apu.arm_shadow(candidates, rom_data, rom_size, ewram(), kEwramSize, iwram(), kIwramSize,
                   audio_shadow_requested != 0);
    // Comes last so that the hook finds the new image in place. It runs even when this bus is not
    // the current one.
    current_changed();
}

bool GbaBus::patch_rom(uint64_t offset, const void* bytes, uint64_t size)
{
    // The size is compared with the room left, because offset + size could wrap. With a 0x100 byte
    // image, offset 0xFC leaves 4 bytes, so a size of 8 is refused. Size 0 succeeds and still
    // raises the count.
    if (rom_data == nullptr || offset > rom_size || size > rom_size - offset) return false;
    if (size != 0) std::memcpy(rom_data + offset, bytes, static_cast<size_t>(size));
    ++rom_write_count;
    return true;
}

void GbaBus::sound_info_json(std::string& out)
{
    mp2k_sound_info_json(*this, out);
}

// ---- BUS0 snapshot section -------------------------------------------------

void GbaBus::save_state(std::vector<uint8_t>& out) const
{
    // The order and widths here are the format: load_state reads the fields back in this order and
    // state_in_range skips by the same sizes, so the three must change together.
    out.insert(out.end(), memory + kEwramBase, memory + kEwramBase + kEwramSize);
    out.insert(out.end(), memory + kIwramBase, memory + kIwramBase + kIwramSize);
    out.insert(out.end(), memory + kPaletteBase, memory + kPaletteBase + kPaletteSize);
    out.insert(out.end(), memory + kVramBase, memory + kVramBase + kVramSize);
    out.insert(out.end(), memory + kOamBase, memory + kOamBase + kOamSize);
    ostrel::snapshot_put_u32(out, last_bios_word);
    out.push_back(bios_readable);
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(unmapped_accesses));
    ostrel::snapshot_put_u32(out, static_cast<uint32_t>(unmapped_accesses >> 32));
    rtc.save_state(out);
    matrix_mapper.save_state(out);
    ostrel::snapshot_put_u32(out, memctl);
    // Of the wait-state table, only the EWRAM entry and prefetch_head are stored; load_state
    // rebuilds from WAITCNT.
    ostrel::snapshot_put_u32(out, active_waits->n16[2]);
    ostrel::snapshot_put_u32(out, active_waits->prefetch_head);
}

namespace {

// A memory block the payload cannot hold is zero-filled. Everything after it
// is missing too: reading on from the same position would load one block's
// bytes into the next.
void read_memory_block(ostrel::SectionReader& reader, uint8_t* dst, size_t n)
{
    // Must be computed before the block is read, since reading changes what remains.
    const bool fits = reader.remaining() >= n;
    reader.block(dst, n);
    if (!fits) reader.cur = reader.end;
}

}  // namespace

void GbaBus::load_state(ostrel::SectionReader& reader)
{
    read_memory_block(reader, memory + kEwramBase, kEwramSize);
    read_memory_block(reader, memory + kIwramBase, kIwramSize);
    read_memory_block(reader, memory + kPaletteBase, kPaletteSize);
    read_memory_block(reader, memory + kVramBase, kVramSize);
    read_memory_block(reader, memory + kOamBase, kOamSize);
    // The blocks were filled without going through write_any, so nothing has marked them yet.
    video_marks.mark_all();
    last_bios_word = reader.u32();
    bios_readable = reader.u8();
    unmapped_accesses = reader.u64();
    if (reader.remaining() > 0) rtc.load_state(reader);
    if (reader.remaining() > 0) matrix_mapper.load_state(reader);

    // The defaults go in first, so a payload that ends before these fields leaves reset timing
    // instead of that of the session being replaced.
    GbaWaitStates::reset(*active_waits);
    memctl = kMemctlReset;
    if (reader.remaining() > 0) {
        memctl = reader.u32();
        const uint32_t ewram_n16 = reader.u32();
        // An entry outside 1 to 15 is ignored and the reset value stays.
        if (ewram_n16 >= 1 && ewram_n16 <= 15) active_waits->n16[2] = static_cast<uint8_t>(ewram_n16);
        active_waits->prefetch_head = reader.u32();
    }
    // Uses whatever WAITCNT io.regs holds at this moment. If the I/O image is restored afterwards,
    // reload_wait_states has to be called again.
    reload_wait_states();
}

// The reader is taken by value, so checking does not move the caller's position.
bool GbaBus::state_in_range(ostrel::SectionReader in)
{
    const size_t memories = kEwramSize + kIwramSize + kPaletteSize + kVramSize + kOamSize;
    // The added 4, 1 and 8 bytes are last_bios_word, bios_readable and unmapped_accesses, which
    // are accepted with any value.
    if (in.remaining() < memories + 4 + 1 + 8) return true;
    in.cur += memories + 4 + 1 + 8;
    if (in.remaining() > 0 && !GbaRtc::state_in_range(in)) return false;
    if (in.remaining() > 0) in.cur += std::min(in.remaining(), GbaMatrixMapper::kSnapshotSize);
    if (in.remaining() == 0) return true;
    in.u32();
    const uint32_t ewram_n16 = in.u32();
    // A field cut off by the end of the payload clears ok and passes as missing; only a complete
    // value outside 1 to 15 fails.
    return !(in.ok && (ewram_n16 < 1 || ewram_n16 > 15));
}

void GbaBus::reload_wait_states()
{
    const uint16_t waitcnt = static_cast<uint16_t>(io.regs[kWaitcntOffset] | (io.regs[kWaitcntOffset + 1] << 8));
    GbaWaitStates::apply_waitcnt(*active_waits, waitcnt);
    // Rebuilds the top byte of memctl from the table entry: 2 gives ~2 & 0xF = 0xD, so 0x0D000000,
    // the same top byte as kMemctlReset. The memctl field itself is not changed.
    GbaWaitStates::apply_memctl(*active_waits, static_cast<uint32_t>(~active_waits->n16[2] & 0xF) << 24);
}

// ---- Current bus -----------------------------------------------------------

void gba_bus_make_current(GbaBus* bus, GbaWaitStates* table)
{
    if (table == nullptr) {
        if (bus == nullptr) return;
        // The values are copied back before the pointer moves, so the bus keeps its timing once
        // the shared table is gone. This also works for a bus that is not current, and the current
        // one then stays so.
        if (bus->active_waits != &bus->own_waits) {
            bus->own_waits = *bus->active_waits;
            bus->active_waits = &bus->own_waits;
        }
        if (g_current_bus == bus) g_current_bus = nullptr;
        current_changed();
        return;
    }
    GbaBus* previous = g_current_bus;
    // The outgoing bus must take its values out first, because the copy below may overwrite the
    // very table it was using. When the same bus moves to another table this step is skipped, and
    // the copy below carries its values straight across.
    if (previous != nullptr && previous != bus && previous->active_waits != &previous->own_waits) {
        previous->own_waits = *previous->active_waits;
        previous->active_waits = &previous->own_waits;
    }
    // A bus that already uses this table is left alone. A null bus with a table only detaches the
    // previous one and leaves no bus current.
    if (bus != nullptr && bus->active_waits != table) {
        *table = *bus->active_waits;
        bus->active_waits = table;
    }
    g_current_bus = bus;
    current_changed();
}

GbaBus* gba_bus_current()
{
    return g_current_bus;
}

}  // namespace gba
