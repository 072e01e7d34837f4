// The inline memory paths of translated code: loads, stores and access costs
// of plain memory agree with the bus, and every case the bus decides for
// itself (mirrors, cartridge registers, overrides, observers, another
// current bus) still gets the bus's answer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "runtime/core/trace.h"
#include "runtime/flow/dormant_modes.h"
#include "runtime/scheduler_machine.h"
#include "runtime/video_marks_check.h"

namespace {

using gba::GbaBus;
using ostrel::test::Machine;

// The last halfword, at 0x10000, is still in the image, but a word there would need bytes up to
// 0x10004. That splits the "ROM end of the image" row by width: bytes and halfwords come from the
// image, the word from the address lines.
constexpr uint32_t kRomSize = 0x10002;  // ends in the middle of a word

// i * 7 alone would repeat every 256 bytes; adding i >> 8 makes neighbouring 256-byte pages
// differ, so a read from the wrong page shows. pattern(0) is 1 and pattern(0x100) is 2.
uint8_t pattern(uint32_t i)
{
    return static_cast<uint8_t>(i * 7 + (i >> 8) + 1);
}

// Puts the value together byte by byte, lowest address in the lowest bits, so expectations depend
// neither on the host's byte order nor on alignment. Width is at most 4, which keeps the shift
// below 32.
uint32_t le(const uint8_t* p, uint32_t width)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

// Past the image the cartridge bus returns its address lines.
uint32_t rom_address_lines(uint32_t offset, uint32_t width)
{
    // The value is the halfword index, cut to 16 bits. Offset 0x10100 gives 0x8080, and a word
    // there gives 0x80818080: this index below, the next one above.
    const uint32_t half = (offset >> 1) & 0xFFFF;
    // An odd byte is the upper half of the same halfword: offset >> 9 is the index shifted down by
    // another 8 bits.
    if (width == 1) return (offset & 1) ? (offset >> 9) & 0xFF : half & 0xFF;
    if (width == 2) return half;
    // The mask comes after the + 1, so index 0xFFFF is followed by 0 and nothing carries out of
    // the halfword. Offset 0x1FFFFFC gives 0xFFFE and 0xFFFF, that is 0xFFFFFFFE.
    return half | ((((offset >> 1) + 1) & 0xFFFF) << 16);
}

// Goes through the bus_read functions that translated code calls, which are the side under test;
// bus_load below asks a GbaBus object directly for comparison. Widths other than 1 and 2 are read
// as words.
uint32_t load(uint32_t addr, uint32_t width)
{
    if (width == 1) return bus_read_u8(addr);
    if (width == 2) return bus_read_u16(addr);
    return bus_read_u32(addr);
}

// The value is cut to the width, so callers can pass one 32-bit constant for all widths:
// 0xA5C3B4D2 at width 2 stores 0xB4D2.
void store(uint32_t addr, uint32_t width, uint32_t value)
{
    if (width == 1)
        bus_write_u8(addr, static_cast<uint8_t>(value));
    else if (width == 2)
        bus_write_u16(addr, static_cast<uint16_t>(value));
    else
        bus_write_u32(addr, value);
}

uint32_t bus_load(GbaBus& bus, uint32_t addr, uint32_t width)
{
    if (width == 1) return bus.read8(addr);
    if (width == 2) return bus.read16(addr);
    return bus.read32(addr);
}

// The counterpart of store() for a bus given by the caller, current or not; the store test uses it
// on its reference bus.
void bus_store(GbaBus& bus, uint32_t addr, uint32_t width, uint32_t value)
{
    if (width == 1)
        bus.write8(addr, static_cast<uint8_t>(value));
    else if (width == 2)
        bus.write16(addr, static_cast<uint16_t>(value));
    else
        bus.write32(addr, value);
}

class GuestMemoryTest : public ::testing::Test {
protected:
    GuestMemoryTest() : rom(kRomSize)
    {
        // The shift by 0x55 keeps the image apart from bus memory at equal offsets: rom[0] is 0x54
        // while memory[0] is 1, so data from the wrong store is noticed.
        for (uint32_t i = 0; i < kRomSize; ++i) rom[i] = pattern(i + 0x55);
        // The index runs over the whole memory block, not over each region, so the first palette
        // byte is pattern(kPaletteBase), not pattern(0). Later expectations rely on this.
        for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) m.bus->memory[i] = pattern(i);
        // As the session does: the image first, then the bus made current.
        m.bus->attach_rom(rom.data(), rom.size());
        runtime_set_active_bus(m.bus);
    }

    // The bytes behind `offset` of the bus memory block.
    uint32_t memory_at(uint32_t block, uint32_t offset, uint32_t width) const
    {
        return le(m.bus->memory + block + offset, width);
    }

    Machine m;
    // The bus is handed a bare pointer into this vector. A test that changes bytes an attach looks
    // at has to attach again, and the vector must not be resized while attached.
    std::vector<uint8_t> rom;
};

// ---- Loads -----------------------------------------------------------------

enum Backing { kEwram, kIwram, kPalette, kVram, kOam, kRom, kRomLines, kZero };

// Each row is run at widths 1, 2 and 4, so its address, offset and counted flag have to hold for
// all three.
struct LoadCase {
    const char* what;
    uint32_t addr;
    Backing backing;
    uint32_t offset;  // into the backing store (the ROM offset for kRomLines)
    bool counted;     // the program could observe the load
};

// Mirrors follow from masking the address: 0x02FC0FFC & 0x3FFFF is 0x0FFC in EWRAM, and 0x0DFFFFFC
// & 0x1FFFFFF is 0x1FFFFFC in the cartridge space. Loads are not aligned down: the row at
// 0x02000011 expects the bytes from 0x11 on, unlike the stores in kStoreCases.
const LoadCase kLoadCases[] = {
    {"EWRAM", 0x02000010, kEwram, 0x10, false},
    {"EWRAM mirror", 0x02FC0FFC, kEwram, 0x0FFC, false},
    {"EWRAM last word", 0x0203FFFC, kEwram, 0x3FFFC, false},
    {"EWRAM odd halfword", 0x02000011, kEwram, 0x11, false},
    {"IWRAM top", 0x03007FFC, kIwram, 0x7FFC, false},
    {"IWRAM mirror", 0x03FF8000, kIwram, 0, false},
    {"palette", 0x050001FC, kPalette, 0x1FC, true},
    {"palette mirror", 0x05000400, kPalette, 0, true},
    {"VRAM", 0x06000020, kVram, 0x20, true},
    {"VRAM last word", 0x06017FFC, kVram, 0x17FFC, true},
    {"VRAM next 128 KiB", 0x06020010, kVram, 0x10, true},
    {"OAM", 0x070003FC, kOam, 0x3FC, true},
    {"OAM mirror", 0x07FFFC00, kOam, 0, true},
    {"ROM", 0x08000100, kRom, 0x100, false},
    {"ROM end of the image", 0x08010000, kRom, 0x10000, false},
    {"ROM WS1 mirror", 0x0A000400, kRom, 0x400, false},
    {"ROM WS2 mirror", 0x0C000400, kRom, 0x400, false},
    {"ROM last window", 0x0DFFFFFC, kRomLines, 0x1FFFFFC, false},
    {"ROM header", 0x080000B0, kRom, 0xB0, false},
    {"ROM GPIO offsets without a port", 0x080000C4, kRom, 0xC4, true},
    {"ROM past the image", 0x08010100, kRomLines, 0x10100, false},
    {"ROM upper half", 0x09000100, kRomLines, 0x1000100, false},
};

// The parameter is the mode: 0 changes no switch, 1 sets counting only, 2 turns the trace ring on.
class GuestLoadTest : public GuestMemoryTest, public ::testing::WithParamInterface<int> {};

// Each case in each width, plain, in counting-only mode and with the trace
// ring on: the value, the access count and the latches are the bus's.
TEST_P(GuestLoadTest, LoadsGiveTheBusValueCountAndLatches)
{
    const int mode = GetParam();
    if (mode == 1) runtime_set_counting_only(true);
    if (mode == 2) g_runtime_trace_on = 1;
    // The latches are checked against these two: latch_pc has to become this R15, and latch_thumb
    // 1 because the T bit is set.
    g_cpu.R[15] = 0x08000200;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    for (const LoadCase& c : kLoadCases) {
        for (uint32_t width : {1u, 2u, 4u}) {
            SCOPED_TRACE(::testing::Message() << c.what << " width " << width);
            uint32_t expected = 0;
            switch (c.backing) {
            case kEwram: expected = memory_at(GbaBus::kEwramBase, c.offset, width); break;
            case kIwram: expected = memory_at(GbaBus::kIwramBase, c.offset, width); break;
            case kPalette: expected = memory_at(GbaBus::kPaletteBase, c.offset, width); break;
            case kVram: expected = memory_at(GbaBus::kVramBase, c.offset, width); break;
            case kOam: expected = memory_at(GbaBus::kOamBase, c.offset, width); break;
            case kRom:
                // If even one byte lies past the image, the whole value comes from the address
                // lines, with no mix of the two. At offset 0x10000 a word is 0x80018000, while a
                // halfword is still read from the image.
                expected = c.offset + width <= kRomSize ? le(rom.data() + c.offset, width)
                                                        : rom_address_lines(c.offset, width);
                break;
            case kRomLines: expected = rom_address_lines(c.offset, width); break;
            case kZero: break;
            }
            // The latches start at values that differ from those expected below; otherwise the
            // results of the previous width or row would satisfy the checks.
            m.bus->latch_pc = 0;
            m.bus->latch_thumb = 0;
            m.bus->bios_readable = 1;
            // The counter runs on across rows, so only its difference means anything. It is
            // checked before bus_load, whose read must not enter the count.
            const uint64_t before = g_runtime_observable_accesses;
            EXPECT_EQ(load(c.addr, width), expected);
            EXPECT_EQ(g_runtime_observable_accesses - before, c.counted ? 1u : 0u);
            EXPECT_EQ(bus_load(*m.bus, c.addr, width), expected) << "the bus itself";
            EXPECT_EQ(m.bus->latch_pc, 0x08000200u);
            EXPECT_EQ(m.bus->latch_thumb, 1u);
            EXPECT_EQ(m.bus->bios_readable, 0u);
        }
    }
    // The counting mode and the trace flag are global and the fixture does not restore them, so
    // they are put back here for the tests that follow.
    runtime_set_counting_only(false);
    g_runtime_trace_on = 0;
    runtime_trace_reset();
}

std::string mode_name(const ::testing::TestParamInfo<int>& info)
{
    // Indexed by the mode number, so a mode added to Values needs a name at the same position.
    // GoogleTest accepts only letters, digits and underscores in these names.
    static const char* const kNames[] = {"Plain", "CountingOnly", "TraceRing"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, GuestLoadTest, ::testing::Values(0, 1, 2), mode_name);

TEST_F(GuestMemoryTest, LoadsReachingPastAMemoryEndWrapOrReadNothing)
{
    // Palette and OAM wrap inside their 1 KiB; VRAM reads nothing past the
    // last byte of its 96 KiB.
    const uint8_t* pal = m.bus->palette();
    // Offset 0x3FE leaves two bytes before the end of the 1 KiB, so the upper half of the word
    // comes from offsets 0 and 1.
    EXPECT_EQ(bus_read_u32(0x050003FE), le(pal + 0x3FE, 2) | (le(pal, 2) << 16));
    const uint8_t* oam = m.bus->oam();
    EXPECT_EQ(bus_read_u16(0x070003FF), static_cast<uint32_t>(oam[0x3FF] | (oam[0] << 8)));
    // The word starts inside VRAM at 0x17FFE and ends two bytes past 0x18000. All of it reads 0,
    // even the half that lies inside.
    EXPECT_EQ(bus_read_u32(0x06017FFE), 0u);
    const uint8_t* ewram = m.bus->ewram();
    EXPECT_EQ(bus_read_u16(0x0203FFFF), static_cast<uint32_t>(ewram[0x3FFFF] | (ewram[0] << 8)));
}

// ---- VRAM mirror -------------------------------------------------------------

struct VramMirrorCase {
    uint32_t mode;  // DISPCNT bits 0-2
    uint32_t addr;
    // False means that the address leads nowhere in this mode: loads give 0 and stores change
    // nothing.
    bool connected;
    // For a row that is not connected, this is where the mirror would have led; the test checks
    // that those bytes stay as they were.
    uint32_t offset;  // VRAM offset reached
};

// GoogleTest finds this function by argument lookup and uses it to print the parameter; without it
// the struct would appear as raw bytes.
void PrintTo(const VramMirrorCase& c, std::ostream* os)
{
    *os << "mode " << c.mode << " at 0x" << std::hex << c.addr;
}

class VramMirrorTest : public GuestMemoryTest, public ::testing::WithParamInterface<VramMirrorCase> {};

TEST_P(VramMirrorTest, UpperWindowRepeatsTheLastBlockUnlessABitmapModeLeavesItOpen)
{
    const VramMirrorCase c = GetParam();
    // Written straight into the register bytes, so no bus write of DISPCNT comes before the access
    // under test.
    m.bus->io.regs[0] = static_cast<uint8_t>(c.mode);
    for (uint32_t width : {2u, 4u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " mode " << c.mode << " width " << width);
        EXPECT_EQ(load(c.addr, width), c.connected ? memory_at(GbaBus::kVramBase, c.offset, width) : 0u);
        // Read before the store, since a disconnected window has to leave exactly these bytes.
        const uint32_t before = memory_at(GbaBus::kVramBase, c.offset, width);
        store(c.addr, width, 0xA5C3B4D2u);
        const uint32_t stored = width == 2 ? 0xB4D2u : 0xA5C3B4D2u;
        EXPECT_EQ(memory_at(GbaBus::kVramBase, c.offset, width), c.connected ? stored : before);
    }
}

// The window from 0x18000 to 0x1FFFF repeats the 32 KiB below it: 0x0601BFFC is offset 0x1BFFC,
// less 0x8000 gives 0x13FFC. 0x0603FFFC first folds by 128 KiB to 0x1FFFC and then gives 0x17FFC.
// The rows of modes 3 and 4 lie in the open lower half of the window, the one of mode 5 in its
// upper half.
INSTANTIATE_TEST_SUITE_P(
    Modes, VramMirrorTest,
    ::testing::Values(VramMirrorCase{0, 0x06018000, true, 0x10000}, VramMirrorCase{0, 0x0601BFFC, true, 0x13FFC},
                      VramMirrorCase{0, 0x0601C010, true, 0x14010}, VramMirrorCase{0, 0x0603FFFC, true, 0x17FFC},
                      VramMirrorCase{3, 0x06018000, false, 0x10000}, VramMirrorCase{4, 0x0601BFFC, false, 0x13FFC},
                      VramMirrorCase{5, 0x0601C010, true, 0x14010}, VramMirrorCase{3, 0x06017FFC, true, 0x17FFC}));

// ---- Stores ------------------------------------------------------------------

struct StoreCase {
    const char* what;
    uint32_t mode;  // DISPCNT bits 0-2
    uint32_t addr;
    uint32_t width;
    Backing backing;
    uint32_t offset;    // first byte changed
    uint32_t expected;  // the bytes there afterwards, `changed` of them
    uint32_t changed;   // 0: the store changes nothing
};

// Halfwords and words are aligned down: a word at 0x02000023 changes 0x20 to 0x23. A byte in
// palette or background VRAM fills both halves of its halfword, so `changed` is 2 for width 1.
// Where object memory begins depends on the mode: the byte at 0x06010011 is ignored in mode 0 but
// stored in mode 3, and in mode 4 0x06014011 is ignored.
const StoreCase kStoreCases[] = {
    {"EWRAM byte", 0, 0x02000011, 1, kEwram, 0x11, 0xAB, 1},
    {"EWRAM odd halfword lands aligned", 0, 0x02000021, 2, kEwram, 0x20, 0xBEEF, 2},
    {"EWRAM unaligned word lands aligned", 0, 0x02000023, 4, kEwram, 0x20, 0xDEADBEEF, 4},
    {"EWRAM mirror", 0, 0x02FFFFFC, 4, kEwram, 0x3FFFC, 0xDEADBEEF, 4},
    {"IWRAM byte", 0, 0x03007FFF, 1, kIwram, 0x7FFF, 0xAB, 1},
    {"IWRAM word", 0, 0x03000100, 4, kIwram, 0x100, 0xDEADBEEF, 4},
    {"palette byte in both halves", 0, 0x05000011, 1, kPalette, 0x10, 0xABAB, 2},
    {"palette halfword", 0, 0x050003FE, 2, kPalette, 0x3FE, 0xBEEF, 2},
    {"palette mirror", 0, 0x05000404, 4, kPalette, 0x4, 0xDEADBEEF, 4},
    {"VRAM background byte in both halves", 0, 0x06000011, 1, kVram, 0x10, 0xABAB, 2},
    {"VRAM object byte ignored", 0, 0x06010011, 1, kVram, 0x10010, 0, 0},
    {"VRAM bitmap byte in both halves", 3, 0x06010011, 1, kVram, 0x10010, 0xABAB, 2},
    {"VRAM bitmap object byte ignored", 4, 0x06014011, 1, kVram, 0x14010, 0, 0},
    {"VRAM halfword", 0, 0x06017FFE, 2, kVram, 0x17FFE, 0xBEEF, 2},
    {"VRAM object word", 3, 0x06014000, 4, kVram, 0x14000, 0xDEADBEEF, 4},
    {"OAM byte ignored", 0, 0x07000011, 1, kOam, 0x10, 0, 0},
    {"OAM halfword", 0, 0x07000012, 2, kOam, 0x12, 0xBEEF, 2},
    {"OAM word", 0, 0x070003FC, 4, kOam, 0x3FC, 0xDEADBEEF, 4},
    {"ROM word goes nowhere", 0, 0x08000100, 4, kRom, 0x100, 0, 0},
};

// The default also catches the ROM backings, which have no block in bus memory, so the caller has
// to sort out kRom first.
uint32_t block_of(Backing b)
{
    switch (b) {
    case kEwram: return GbaBus::kEwramBase;
    case kIwram: return GbaBus::kIwramBase;
    case kPalette: return GbaBus::kPaletteBase;
    case kVram: return GbaBus::kVramBase;
    default: return GbaBus::kOamBase;
    }
}

// Each store changes exactly the bytes the memory's width rule names, the
// same bytes a store on a second bus changes, and counts once.
TEST_F(GuestMemoryTest, StoresFollowEachMemorysWidthRule)
{
    // This bus is not made current; it changes only through its own write methods and so shows
    // what the bus does by itself.
    auto reference = std::make_unique<GbaBus>();
    for (const StoreCase& c : kStoreCases) {
        SCOPED_TRACE(c.what);
        // Refilled for each row, so that no row sees the stores of an earlier one and the
        // comparisons can cover all of memory.
        for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) m.bus->memory[i] = pattern(i);
        std::memcpy(reference->memory, m.bus->memory, GbaBus::kMemorySize);
        // Both buses need the same mode, because the rule for byte stores to VRAM depends on it.
        m.bus->io.regs[0] = static_cast<uint8_t>(c.mode);
        reference->io.regs[0] = static_cast<uint8_t>(c.mode);
        // The `expected` column is built from these three values, so the two have to change
        // together.
        const uint32_t value = c.width == 1 ? 0xABu : c.width == 2 ? 0xBEEFu : 0xDEADBEEFu;

        const uint64_t before = g_runtime_observable_accesses;
        store(c.addr, c.width, value);
        bus_store(*reference, c.addr, c.width, value);
        // The difference spans both stores and is still 1: the one through bus_write counts, even
        // when the memory ignores it, and the one on the reference bus does not.
        EXPECT_EQ(g_runtime_observable_accesses - before, 1u);

        EXPECT_EQ(std::memcmp(m.bus->memory, reference->memory, GbaBus::kMemorySize), 0) << "as the bus stores";
        // The drawn rule, independently of either bus.
        std::vector<uint8_t> drawn(GbaBus::kMemorySize);
        // Built over the whole memory, so a stray write outside the named bytes fails as well, as
        // does a row with `changed` 0 that writes anything.
        for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) drawn[i] = pattern(i);
        if (c.backing != kRom) {
            for (uint32_t i = 0; i < c.changed; ++i)
                drawn[block_of(c.backing) + c.offset + i] = static_cast<uint8_t>(c.expected >> (8 * i));
        }
        EXPECT_EQ(std::memcmp(m.bus->memory, drawn.data(), GbaBus::kMemorySize), 0) << "as the rule says";
    }
    EXPECT_EQ(rom[0x100], pattern(0x155));
}

// ---- Costs -------------------------------------------------------------------

TEST_F(GuestMemoryTest, CyclesAreTheBusCostsUnderAnyWaitcntAndMemoryControl)
{
    bus_write_u16(0x04000204, 0x4317);                    // WS0 3/1, WS1 4/4, WS2 8/8, SRAM 8, prefetch on
    bus_write_u8(0x04000803, 0x0E);                       // EWRAM 1 wait
    // With one sequential wait in WS0, a word is two halfword accesses of 1 + 1 cycles, 4 in all;
    // EWRAM with one wait comes to the same. SRAM costs 1 + 8 = 9 whatever the width and the
    // sequential flag.
    EXPECT_EQ(runtime_mem_cycles(0x08000000, 2, 0), 4u);  // 1 + WS0 N
    EXPECT_EQ(runtime_mem_cycles(0x09000000, 4, 1), 4u);  // 1 + 2S + 1
    EXPECT_EQ(runtime_mem_cycles(0x0E000000, 4, 1), 9u);  // SRAM: never sequential, 8-bit
    EXPECT_EQ(runtime_mem_cycles(0x02000000, 4, 0), 4u);  // 1 + 2x + 1
    EXPECT_EQ(runtime_mem_cycles(0x03000000, 4, 1), 1u);
    EXPECT_EQ(runtime_mem_cycles(0x10000000, 4, 0), 1u);  // nothing above the map
    EXPECT_EQ(runtime_mem_cycles(0xFFFFFFFF, 2, 1), 1u);
    // The top address byte selects the region; 0x10 is the first one above the map.
    for (uint32_t r = 0; r <= 0x10; ++r) {
        for (uint32_t width : {1u, 2u, 4u}) {
            for (uint32_t seq : {0u, 1u}) {
                const uint32_t addr = r << 24;
                EXPECT_EQ(runtime_mem_cycles(addr, width, seq), m.bus->access_cycles(addr, width, seq != 0))
                    << std::hex << addr << " width " << width << " seq " << seq;
            }
        }
    }
}

// While another bus is current the active bus answers from its own table,
// and loads and stores still reach the active bus.
TEST_F(GuestMemoryTest, AnotherCurrentBusSendsEverythingOutOfLine)
{
    auto other = std::make_unique<GbaBus>();
    GbaWaitStates table{};
    gba::gba_bus_make_current(other.get(), &table);
    // Makes the two tables disagree: the active bus's own gives 1 + 1 = 2 cycles, while the 4
    // still in g_runtime_waits would give 5. The index 8 is the top byte of the address.
    m.bus->own_waits.n16[8] = 1;
    EXPECT_EQ(runtime_mem_cycles(0x08000000, 2, 0), 2u);
    EXPECT_EQ(g_runtime_waits.n16[8], 4u);

    const uint64_t before = g_runtime_observable_accesses;
    // The store and the load that follows count 1 together, as EWRAM loads are not counted.
    bus_write_u32(0x02000100, 0x01020304);
    EXPECT_EQ(bus_read_u32(0x02000100), 0x01020304u);
    EXPECT_EQ(le(m.bus->ewram() + 0x100, 4), 0x01020304u);
    EXPECT_EQ(le(other->ewram() + 0x100, 4), 0u);
    EXPECT_EQ(g_runtime_observable_accesses - before, 1u);

    // `other` and `table` both end with this test, so the table is detached and m.bus made active
    // again first. The cost of 2 then shows that the 1 put into own_waits is in use.
    gba::gba_bus_make_current(other.get(), nullptr);
    runtime_set_active_bus(m.bus);
    EXPECT_EQ(runtime_mem_cycles(0x08000000, 2, 0), 2u) << "the bus's table came back";
}

TEST_F(GuestMemoryTest, ANewImageOnTheCurrentBusIsSeen)
{
    // Only 0x400 bytes long, so 0x08000400 is the first address past it and reads its halfword
    // index, 0x200.
    std::vector<uint8_t> second(0x400, 0x77);
    m.bus->attach_rom(second.data(), second.size());
    EXPECT_EQ(bus_read_u32(0x08000100), 0x77777777u);
    EXPECT_EQ(bus_read_u16(0x08000400), rom_address_lines(0x400, 2)) << "past the shorter image";
    // Detaches `second` before it goes out of scope. With no image even offset 0x100 gives address
    // lines, 0x00810080.
    m.bus->attach_rom(nullptr, 0);
    EXPECT_EQ(bus_read_u32(0x08000100), rom_address_lines(0x100, 4));
}

// ---- Cartridge registers -------------------------------------------------------

TEST_F(GuestMemoryTest, GpioPortReadsComeFromThePort)
{
    std::memcpy(rom.data() + 0x1000, "SIIRTC_V", 8);
    // The constructor attached the image before the marker was in it, so it has to be attached
    // again for the port to appear; the assertion below stops the test if it did not.
    m.bus->attach_rom(rom.data(), rom.size());
    ASSERT_TRUE(m.bus->gpio.any_enabled());
    bus_write_u16(0x080000C8, 1);  // reads enabled
    bus_write_u16(0x080000C6, 0);  // every pin an input
    for (uint32_t offset : {0xC4u, 0xC6u, 0xC8u}) {
        // The expected halfword is put together from two byte reads of the port itself, before the
        // counter is sampled.
        const uint32_t port = m.bus->gpio.read(offset) | (m.bus->gpio.read(offset + 1) << 8);
        const uint64_t before = g_runtime_observable_accesses;
        EXPECT_EQ(bus_read_u16(0x08000000 + offset), port) << std::hex << offset;
        EXPECT_EQ(g_runtime_observable_accesses - before, 1u);
    }
    EXPECT_EQ(bus_read_u8(0x080000CA), rom[0xCA]) << "past the port";
}

TEST_F(GuestMemoryTest, EepromWindowReadsTheEeprom)
{
    m.bus->save_memory.init_eeprom(512);
    EXPECT_EQ(bus_read_u16(0x0D000000), 1u) << "an idle EEPROM reads 1";
    EXPECT_EQ(bus_read_u16(0x0DFFFF00), 1u);
    // Only the window at 0x0D is taken over; 0x0C still mirrors the start of the image.
    EXPECT_EQ(bus_read_u16(0x0C000000), le(rom.data(), 2)) << "the other windows are the image";
}

TEST(GuestMemoryMapper, ApertureOfALargeImageIsMapped)
{
    Machine m;
    // One window plus 1 KiB, so there are image bytes that only a changed page can show.
    std::vector<uint8_t> image(gba::GbaMatrixMapper::kWindowSize + 0x400);
    // The shifted terms make 512-byte pages differ: byte 0 is 0 and byte 0x200 is 1. Without i >>
    // 9 the page swap below would go unnoticed.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ (i >> 9) ^ (i >> 17));
    image[0xAC] = 'M';
    // What attach_rom sets up, without its image scans.
    m.bus->rom_data = image.data();
    m.bus->rom_size = image.size();
    m.bus->matrix_mapper.init(image.data(), image.size());
    // The fields above were set by hand, so the inline memory map has to be rebuilt after them.
    runtime_memory_map_refresh();
    ASSERT_TRUE(m.bus->matrix_mapper.active);
    // Page 1 covers window offsets 0x200 to 0x3FF, so 0x08000210 reads the image at kWindowSize +
    // 0x10. No refresh follows, so reads have to notice a page change by themselves.
    m.bus->matrix_mapper.pages[1] = gba::GbaMatrixMapper::kWindowSize;  // window 0x200 shows the last page
    EXPECT_EQ(bus_read_u32(0x08000210), le(image.data() + gba::GbaMatrixMapper::kWindowSize + 0x10, 4));
    EXPECT_EQ(bus_read_u16(0x0A000200), le(image.data() + gba::GbaMatrixMapper::kWindowSize, 2));
    EXPECT_EQ(bus_read_u32(0x08002000), le(image.data() + 0x2000, 4)) << "past the aperture";
    EXPECT_EQ(bus_read_u32(0x09FFFFFC), le(image.data() + 0x1FFFFFC, 4)) << "last word of the window";
    // The image is destroyed before the Machine, which was declared first, so the bus must let go
    // of the pointer here.
    m.bus->rom_data = nullptr;
    m.bus->rom_size = 0;
}

// ---- Overrides and observers ---------------------------------------------------

struct RomHookLog {
    std::vector<uint32_t> addrs;
};
// The hooks are plain functions without a context argument, so they share this global log; each
// test that reads it clears it first.
RomHookLog g_rom_hook_log;

// Logs the address as it arrives and returns 1, which makes the value in *out the result of the
// read.
int rom16_hook(uint32_t addr, uint16_t, uint16_t* out)
{
    g_rom_hook_log.addrs.push_back(addr);
    *out = 0x1616;
    return 1;
}

int rom32_hook(uint32_t addr, uint32_t, uint32_t* out)
{
    g_rom_hook_log.addrs.push_back(addr);
    *out = 0x32323232u;
    return 1;
}

TEST_F(GuestMemoryTest, RomReadOverridesSeeEveryRomReadOfTheirWidth)
{
    g_rom_hook_log.addrs.clear();
    g_bus_rom_read16_hook = rom16_hook;
    EXPECT_EQ(bus_read_u16(0x08000100), 0x1616u);
    // With only the 16-bit hook set, a word read is not split into two halfwords that the hook
    // would see.
    EXPECT_EQ(bus_read_u32(0x08000100), le(rom.data() + 0x100, 4));
    EXPECT_EQ(bus_read_u8(0x08000100), rom[0x100]) << "byte reads are not offered";
    EXPECT_EQ(bus_read_u16(0x02000100), le(m.bus->ewram() + 0x100, 2)) << "nor RAM reads";
    g_bus_rom_read32_hook = rom32_hook;
    // The hook gets the address as the program gave it: the log holds 0x0A000104, not its equal in
    // the first window.
    EXPECT_EQ(bus_read_u32(0x0A000104), 0x32323232u);
    g_bus_rom_read16_hook = nullptr;
    g_bus_rom_read32_hook = nullptr;
    EXPECT_EQ(bus_read_u32(0x08000100), le(rom.data() + 0x100, 4));
    // Exactly two entries: the halfword and the word read that had a hook of their width. The
    // other reads must leave no trace here.
    EXPECT_EQ(g_rom_hook_log.addrs, (std::vector<uint32_t>{0x08000100, 0x0A000104}));
}

struct ObservedStore {
    uint32_t kind, offset, width, old_value, new_value;
};

// The observer holds a pointer to this object as its context, so the object must not be copied or
// moved while it is installed, and has to be taken off the bus before it goes out of scope.
struct StoreObserver {
    std::vector<ObservedStore> seen;
    // Returned from the write callback: 0 lets the store through, anything else drops it.
    int drop = 0;
    gba::MemoryAccessObserver observer;

    StoreObserver()
    {
        observer.context = this;
        // The lambda captures nothing, so it can be stored as a plain function pointer and gets
        // the object back through ctx.
        observer.write = [](void* ctx, const gba::MemoryWriteEvent& ev) {
            auto* self = static_cast<StoreObserver*>(ctx);
            self->seen.push_back({ev.kind, ev.offset, ev.width, ev.old_value, ev.new_value});
            return self->drop;
        };
    }
};

TEST_F(GuestMemoryTest, AccessObserverSeesEveryStoreAndMayDropIt)
{
    StoreObserver obs;
    m.bus->access_observer = &obs.observer;
    const uint32_t old_word = le(m.bus->iwram() + 0x10, 4);
    bus_write_u32(0x03000010, 0x11223344);
    // From here on stores are dropped, so only the IWRAM word before this line reaches memory.
    obs.drop = 1;
    bus_write_u8(0x05000021, 0x5A);
    bus_write_u16(0x07000008, 0x1234);
    const uint64_t before = g_runtime_observable_accesses;
    bus_write_u32(0x02000000, 0xFFFFFFFF);
    EXPECT_EQ(g_runtime_observable_accesses - before, 1u) << "a dropped store still counts";
    m.bus->access_observer = nullptr;

    ASSERT_EQ(obs.seen.size(), 4u);
    EXPECT_EQ(obs.seen[0].kind, gba::kMemoryIwram);
    EXPECT_EQ(obs.seen[0].old_value, old_word);
    EXPECT_EQ(obs.seen[0].new_value, 0x11223344u);
    EXPECT_EQ(obs.seen[1].kind, gba::kMemoryPalette);
    // The event carries the byte address and width the program used, 0x21 and 1, not the aligned
    // halfword at 0x20 that a palette byte would fill.
    EXPECT_EQ(obs.seen[1].offset, 0x21u);
    EXPECT_EQ(obs.seen[1].width, 1u);
    EXPECT_EQ(obs.seen[2].kind, gba::kMemoryOam);
    EXPECT_EQ(obs.seen[3].kind, gba::kMemoryEwram);
    EXPECT_EQ(le(m.bus->iwram() + 0x10, 4), 0x11223344u);
    EXPECT_EQ(m.bus->palette()[0x20], pattern(GbaBus::kPaletteBase + 0x20)) << "dropped";
    EXPECT_EQ(le(m.bus->oam() + 8, 2), pattern(GbaBus::kOamBase + 8) | (pattern(GbaBus::kOamBase + 9) << 8u))
        << "dropped";
    EXPECT_EQ(m.bus->ewram()[0], pattern(0)) << "dropped";

    // Without the observer the same store lands.
    bus_write_u32(0x02000000, 0xFFFFFFFF);
    EXPECT_EQ(le(m.bus->ewram(), 4), 0xFFFFFFFFu);
}

// ---- Block transfers -------------------------------------------------------

// What the text of an ldm or stm does: the whole list through one host
// address when guest_block_host gives one, else word by word.
struct BlockRun {
    bool fused = false;
    // Filled by block_load only; a store leaves it empty.
    std::vector<uint32_t> words;
    uint64_t counted = 0;
};

BlockRun block_load(uint32_t addr, uint32_t n)
{
    BlockRun r;
    const uint64_t before = g_runtime_observable_accesses;
    // The size is in bytes; the last argument is 0 for a load and 1 for a store. A null result
    // means the list cannot go through one host address.
    const uint8_t* host = guest_block_host(addr, 4 * n, 0);
    r.fused = host != nullptr;
    // Called once for the whole list; on the other path each bus_read_u32 does its own accounting.
    // The count and the latches have to come out the same either way.
    if (host) guest_block_loaded(addr, n);
    for (uint32_t i = 0; i < n; ++i)
        r.words.push_back(host ? guest_block_word(host + 4 * i) : bus_read_u32(addr + 4 * i));
    r.counted = g_runtime_observable_accesses - before;
    return r;
}

BlockRun block_store(uint32_t addr, const std::vector<uint32_t>& words)
{
    BlockRun r;
    const uint64_t before = g_runtime_observable_accesses;
    const auto n = static_cast<uint32_t>(words.size());
    uint8_t* host = guest_block_host(addr, 4 * n, 1);
    r.fused = host != nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        if (host)
            guest_block_put(host + 4 * i, words[i]);
        else
            bus_write_u32(addr + 4 * i, words[i]);
    }
    // Only for the fused path: the words written through bus_write_u32 have been counted one by
    // one already, and calling this too would count them twice.
    if (host) guest_block_stored(n);
    r.counted = g_runtime_observable_accesses - before;
    return r;
}

// The flags follow from where a list ends. Four words at 0x02FFFFF8 run on into 0x03000000, four
// at 0x0800FFF8 go past the image end at 0x10002, and four at 0x080000C0 cover the port offsets
// from 0xC4. Loads and stores have separate flags because ROM can be read at once but not written.
struct BlockCase {
    const char* what;
    uint32_t addr;
    uint32_t words;
    bool fused_load;
    bool fused_store;
};

// Lists that stay in one stretch of plain memory go at once; a list that
// wraps at a mirror, crosses into the next region or reaches memory the
// inline map leaves out goes word by word.
const BlockCase kBlockCases[] = {
    {"EWRAM", 0x02000010, 4, true, true},
    {"EWRAM mirror", 0x02FC0FF0, 4, true, true},
    {"EWRAM end into IWRAM", 0x02FFFFF8, 4, false, false},
    {"IWRAM", 0x03000100, 16, true, true},
    {"IWRAM top wraps", 0x03007FF8, 4, false, false},
    {"palette", 0x05000100, 3, true, true},
    {"VRAM into its upper window", 0x06017FF8, 4, false, false},
    {"OAM", 0x07000000, 8, true, true},
    {"ROM", 0x08000100, 4, true, false},
    {"ROM over the image end", 0x0800FFF8, 4, false, false},
    {"ROM GPIO offsets", 0x080000C0, 4, false, false},
};

TEST_F(GuestMemoryTest, BlockTransfersDoWhatTheirWordsDoOneByOne)
{
    g_cpu.R[15] = 0x08000200;
    g_cpu.cpsr = CPU_MODE_SYS | CPSR_T_BIT;
    for (const BlockCase& c : kBlockCases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> expected;
        uint64_t counted = 0;
        // Reads the list one word at a time first, for both the values and the count that
        // block_load must match. It has to come before the store below, which changes these words.
        for (uint32_t i = 0; i < c.words; ++i) {
            const uint64_t before = g_runtime_observable_accesses;
            expected.push_back(bus_read_u32(c.addr + 4 * i));
            counted += g_runtime_observable_accesses - before;
        }
        m.bus->latch_pc = 0;
        m.bus->latch_thumb = 0;
        m.bus->bios_readable = 1;
        const BlockRun loaded = block_load(c.addr, c.words);
        EXPECT_EQ(loaded.fused, c.fused_load);
        EXPECT_EQ(loaded.words, expected);
        EXPECT_EQ(loaded.counted, counted);
        EXPECT_EQ(m.bus->latch_pc, 0x08000200u);
        EXPECT_EQ(m.bus->latch_thumb, 1u);
        EXPECT_EQ(m.bus->bios_readable, 0u);

        std::vector<uint32_t> words;
        // Each word differs from its neighbours in three bytes, so swapped or repeated words show
        // up.
        for (uint32_t i = 0; i < c.words; ++i) words.push_back(0xA5000000u + 0x10101u * i);
        const BlockRun stored = block_store(c.addr, words);
        EXPECT_EQ(stored.fused, c.fused_store);
        EXPECT_EQ(stored.counted, c.words);
        // Only fused lists are read back; a ROM row, for one, does not hold what was stored.
        if (!c.fused_store) continue;
        for (uint32_t i = 0; i < c.words; ++i) EXPECT_EQ(m.bus->read32(c.addr + 4 * i), words[i]) << i;
    }
}

// A block transfer inside one region's limit is one run of host bytes: no
// limit reaches past the region's mirror.
TEST_F(GuestMemoryTest, NoRegionLimitReachesPastItsMirror)
{
    for (uint32_t r = 0; r < 256; ++r) {
        const GuestMemoryRegion& g = g_runtime_memory_map.region[r];
        for (const uint32_t limit : {g.read_limit, g.write_limit}) {
            if (limit == 0) continue;
            // The mask has to be a run of low one bits, so that masking an address gives an offset
            // within a mirror of 2^k bytes.
            EXPECT_EQ(g.mask & (g.mask + 1u), 0u) << r;
            // Taking the limit as the first start offset not allowed, the last word begins at
            // first + limit - 1 and ends 4 bytes later, hence the + 3. With a mask of 0x7FFF and
            // first 0, the limit can be at most 0x7FFD. The sum is done in 64 bits so that it
            // cannot wrap.
            EXPECT_LE(uint64_t{g.first} + limit + 3u, uint64_t{g.mask} + 1u) << r;
        }
    }
}

TEST_F(GuestMemoryTest, BlockTransfersGoWordByWordWhileAnythingWatches)
{
    StoreObserver obs;
    m.bus->access_observer = &obs.observer;
    EXPECT_TRUE(block_load(0x02000000, 4).fused) << "an observer sees stores only";
    // Has to go word by word, since the observer is owed an event for each of the four stores.
    EXPECT_FALSE(block_store(0x02000000, {1, 2, 3, 4}).fused);
    EXPECT_EQ(obs.seen.size(), 4u);
    m.bus->access_observer = nullptr;

    // This hook returns 0 for every read, yet its mere presence keeps loads from being fused.
    // Stores do not pass through it and stay fused.
    g_runtime_read_hook = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return 0; };
    EXPECT_FALSE(block_load(0x02000000, 4).fused);
    EXPECT_TRUE(block_store(0x02000000, {1, 2, 3, 4}).fused);
    g_runtime_read_hook = nullptr;

    g_bus_rom_read32_hook = rom32_hook;
    g_rom_hook_log.addrs.clear();
    const BlockRun rom_words = block_load(0x08000100, 2);
    EXPECT_FALSE(rom_words.fused);
    EXPECT_EQ(rom_words.words, (std::vector<uint32_t>{0x32323232u, 0x32323232u}));
    EXPECT_TRUE(block_load(0x03000000, 2).fused) << "RAM reads are not offered";
    g_bus_rom_read32_hook = nullptr;
    // Each word of the ROM list was offered with its own address, and the IWRAM list added
    // nothing.
    EXPECT_EQ(g_rom_hook_log.addrs, (std::vector<uint32_t>{0x08000100, 0x08000104}));
}

// ---- Marks of video memory -----------------------------------------------------

// What a store leaves in the bus's write marks: the blocks it reached (first .. last; none
// when first is -1) hold the clock, `last` too, and every other block is as it was.
struct MarkCase {
    const char* what;
    uint32_t addr;
    uint32_t width;  // bytes of a single store; 0: a block store of `words` words
    uint32_t words;
    int first, last;
};

// The numbers fit VRAM in blocks of 1 KiB from 0, palette in banks of 32 bytes from 96, and OAM as
// the single block 128. Palette offset 0x21 gives 96 + 1 = 97; 16 words from 0xF0 end at 0x12F and
// reach banks 7 to 9, so 103 to 105. VRAM 0x18010 is first mirrored to 0x10010, block 64.
const MarkCase kMarkCases[] = {
    {"EWRAM word", 0x02000010, 4, 0, -1, -1},
    {"IWRAM byte", 0x03000011, 1, 0, -1, -1},
    {"palette halfword", 0x050003FE, 2, 0, 127, 127},
    {"palette byte in both halves", 0x05000021, 1, 0, 97, 97},
    {"palette mirror", 0x05000404, 4, 0, 96, 96},
    {"VRAM word", 0x06004400, 4, 0, 17, 17},
    {"VRAM background byte (out of line)", 0x06000411, 1, 0, 1, 1},
    {"VRAM mirror (out of line)", 0x06018010, 2, 0, 64, 64},
    {"OAM word", 0x070003FC, 4, 0, 128, 128},
    {"EWRAM block", 0x02000100, 0, 8, -1, -1},
    {"palette block over three banks", 0x050000F0, 0, 16, 103, 105},
    {"VRAM block over two kilobytes", 0x060003F0, 0, 8, 0, 1},
    {"OAM block", 0x07000100, 0, 4, 128, 128},
};

TEST_F(GuestMemoryTest, StoresMarkTheVideoBlocksTheyReach)
{
    GuestVideoMarks& marks = m.bus->video_marks.marks;
    uint64_t clock = 1000;
    for (const MarkCase& c : kMarkCases) {
        SCOPED_TRACE(c.what);
        // A new clock value for each row tells its marks from those that earlier rows left in the
        // same blocks.
        marks.clock = ++clock;
        // Copied after the clock is set and before the store, so that the check can compare the
        // untouched blocks with it.
        const GuestVideoMarks before = marks;
        if (c.width != 0) {
            store(c.addr, c.width, 0x5AA5C33Cu);
        } else {
            std::vector<uint32_t> words(c.words);
            for (uint32_t i = 0; i < c.words; ++i) words[i] = 0x5AA5C33Cu + i;
            // Block rows have to take the fused path; otherwise they would only test the marks of
            // single word stores again.
            EXPECT_TRUE(block_store(c.addr, words).fused);
        }
        ostrel::test::expect_marked(marks, before, c.first, c.last, clock);
    }
}

}  // namespace
