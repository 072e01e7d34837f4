/*
 * Drives the GBA bus through its guest-facing reads and writes and checks the results against host
 * memory, register state and access counters. BusTest gives a test a fresh bus with a patterned
 * BIOS image, and a patterned ROM on request, so that expected values can be worked out from an
 * address. Parameterised suites derived from it run one check over tables of addresses, modes and
 * widths. Later tests cover wait states, handing a shared timing table between buses, a write
 * observer, and saving and loading bus state, including truncated payloads. The read hooks, the
 * current bus and the host clock override are process-wide, so a test that sets one has to clear
 * it again.
 */
#include "hardware/bus/gba_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host_clock.h"

namespace {

using gba::GbaBus;

// The BIOS image is filled but not attached: a test that wants it sets bus->bios itself, so the
// other tests run with no image.
class BusTest : public ::testing::Test {
protected:
    // PlainWordsAreWhatWordReadsReturn also calls this by hand in the middle of a test to swap in
    // a new bus, so it must stay repeatable.
    void SetUp() override
    {
        bus = std::make_unique<GbaBus>();
        bios.loaded = true;
        // Byte i is 7i + 3 cut to eight bits. At 0x100 the product ends in 0x00, so the bytes
        // there are 03, 0A, 11, 18 and the little-endian word is 0x18110A03.
        for (size_t i = 0; i < bios.data.size(); ++i) bios.data[i] = static_cast<uint8_t>(i * 7 + 3);
    }

    // ROM byte i is 3i + 1: unlike the bus's out-of-image pattern.
    void attach_counting_rom(size_t size)
    {
        rom.resize(size);
        for (size_t i = 0; i < size; ++i) rom[i] = static_cast<uint8_t>(i * 3 + 1);
        // The pointer is taken after the resize because resize may move the storage. Resizing rom
        // again without a new attach would leave the bus with a stale address.
        bus->attach_rom(rom.data(), rom.size());
    }

    std::unique_ptr<GbaBus> bus;
    gba::GbaBiosImage bios;
    std::vector<uint8_t> rom;
};

// ---- Regions ---------------------------------------------------------------

TEST(BusRegions, DecodeNameAndOffset)
{
    // Offsets fold by the size of each region's mirror: 0x02041234 drops to 0x1234 in 256 KB of
    // EWRAM. VRAM keeps its full 128 KB window (0x1FFFF) although only 96 KB exist, and I/O and
    // SAVE offsets are not folded to a register block or chip size. Open bus has offset 0 whatever
    // the address.
    struct Case {
        uint32_t addr;
        const char* name;
        uint32_t offset;
    } cases[] = {
        {0x00000000, "BIOS", 0x0},      {0x00003FFF, "BIOS", 0x3FFF},  {0x00004000, "OPENBUS", 0},
        {0x01FFFFFF, "OPENBUS", 0},     {0x02041234, "EWRAM", 0x1234}, {0x03FF8010, "IWRAM", 0x10},
        {0x04000204, "IO", 0x204},      {0x04010800, "IO", 0x10800},   {0x05000400, "PAL", 0x0},
        {0x0603FFFF, "VRAM", 0x1FFFF},  {0x070007FC, "OAM", 0x3FC},    {0x0A000010, "ROM", 0x10},
        {0x0DFFFFFF, "ROM", 0x1FFFFFF}, {0x0E001234, "SAVE", 0x1234},  {0x0FFFFFFF, "SAVE", 0x1FFFFFF},
        {0x10000000, "OPENBUS", 0},     {0xFFFFFFFF, "OPENBUS", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr);
        const uint32_t region = GbaBus::region_of(c.addr);
        EXPECT_STREQ(GbaBus::region_name(region), c.name);
        EXPECT_EQ(GbaBus::region_offset(c.addr, region), c.offset);
    }
    // Region numbers with no name must still give a printable string, not an index past the name
    // table.
    EXPECT_STREQ(GbaBus::region_name(gba::kRegionUnknown), "UNKNOWN");
    EXPECT_STREQ(GbaBus::region_name(99), "UNKNOWN");
}

// One row per RAM block. The byte store result is a column because it is the one step where the
// blocks differ.
struct RamCase {
    const char* name;
    uint32_t base;
    uint32_t mirror;  // another address of the same byte
    uint32_t host_base;
    uint32_t after_byte_store;  // the word after a byte store of 0xAB at byte 1
};

class RamRegion : public BusTest, public ::testing::WithParamInterface<RamCase> {};

// Writes and reads alternate between the base address and the mirror, so a fold applied on only
// one of the two paths fails here. Host memory is checked as well, which pins the byte order apart
// from the bus's own reads.
TEST_P(RamRegion, AllWidthsLittleEndianThroughMirrors)
{
    const RamCase& c = GetParam();
    bus->write32(c.base + 0x10, 0x11223344);
    EXPECT_EQ(bus->memory[c.host_base + 0x10], 0x44);
    EXPECT_EQ(bus->memory[c.host_base + 0x13], 0x11);
    EXPECT_EQ(bus->read32(c.mirror + 0x10), 0x11223344u);
    EXPECT_EQ(bus->read16(c.mirror + 0x12), 0x1122u);
    EXPECT_EQ(bus->read8(c.mirror + 0x13), 0x11u);

    bus->write8(c.mirror + 0x11, 0xAB);
    EXPECT_EQ(bus->read32(c.base + 0x10), c.after_byte_store);
    bus->write16(c.mirror + 0x12, 0xBEEF);
    // The halfword store replaces the upper half only, so the lower half must still hold what the
    // byte store left: EWRAM ends as 0xBEEFAB44, OAM as 0xBEEF3344.
    EXPECT_EQ(bus->read32(c.base + 0x10), 0xBEEF0000u | (c.after_byte_store & 0xFFFF));
    // Mirrored accesses and the byte store that OAM ignores are both mapped; neither may raise the
    // counter.
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

// The mirrors sit a whole number of block sizes above the base, near the top of the region: 256 KB
// steps for EWRAM, 32 KB for IWRAM, 1 KB for palette and OAM. VRAM steps by 128 KB, its window,
// and not by its 96 KB of storage.
INSTANTIATE_TEST_SUITE_P(Regions, RamRegion,
                         // Video memory takes a byte store in both halves of its halfword (palette,
                         // background VRAM) or not at all (OAM).
                         ::testing::Values(RamCase{"Ewram", 0x02000000, 0x02FC0000, GbaBus::kEwramBase, 0x1122AB44},
                                           RamCase{"Iwram", 0x03000000, 0x03FF8000, GbaBus::kIwramBase, 0x1122AB44},
                                           RamCase{"Palette", 0x05000000, 0x05000400, GbaBus::kPaletteBase, 0x1122ABAB},
                                           RamCase{"Vram", 0x06000000, 0x06FE0000, GbaBus::kVramBase, 0x1122ABAB},
                                           RamCase{"Oam", 0x07000000, 0x07FFFC00, GbaBus::kOamBase, 0x11223344}),
                         [](const ::testing::TestParamInfo<RamCase>& info) { return std::string(info.param.name); });

// A read that runs past the end of a block stays inside that block; a store
// is aligned first, so it never runs past it.
struct BlockEndCase {
    const char* name;
    uint32_t addr;   // last bytes of the block
    uint32_t first;  // host index of the block's first byte
    uint32_t last;   // host index of the block's last byte
};

class BlockEnd : public BusTest, public ::testing::WithParamInterface<BlockEndCase> {};

TEST_P(BlockEnd, WordWrapsToBlockStart)
{
    const BlockEndCase& c = GetParam();
    // addr is 2 bytes before the block end
    bus->memory[c.last - 1] = 0xD4;
    // The four marker bytes are laid out so that a wrapped read gives A1B2C3D4: D4 and C3 end the
    // block, B2 and A1 start it. A read that ran on into the next host block would pick up zeros
    // there instead.
    bus->memory[c.last] = 0xC3;
    bus->memory[c.first] = 0xB2;
    bus->memory[c.first + 1] = 0xA1;
    EXPECT_EQ(bus->read32(c.addr), 0xA1B2C3D4u);
    // One byte further on, the halfword takes C3 from the last byte and B2 from the first. The odd
    // address is used as it stands, not rounded down as a store's would be.
    EXPECT_EQ(bus->read16(c.addr + 1), 0xB2C3u);

    // The address ends in binary 10, so aligning moves it down by 2, to the byte at last - 3. For
    // EWRAM, 0x0203FFFE becomes 0x0203FFFC.
    bus->write32(c.addr, 0x11223344);  // lands on the block's last word
    EXPECT_EQ(bus->memory[c.last - 3], 0x44);
    EXPECT_EQ(bus->memory[c.last - 2], 0x33);
    EXPECT_EQ(bus->memory[c.last - 1], 0x22);
    EXPECT_EQ(bus->memory[c.last], 0x11);
    EXPECT_EQ(bus->memory[c.first], 0xB2) << "block start touched";
    EXPECT_EQ(bus->memory[c.first + 1], 0xA1) << "block start touched";
    // OAM is the last block in host memory, so for it there is no next byte to look at and the
    // check would read past the array.
    if (c.last + 1 < GbaBus::kMemorySize) {
        EXPECT_EQ(bus->memory[c.last + 1], 0) << "next block touched";
    }
}

// Each last index is the base of the following block minus one, so the table relies on the host
// blocks lying back to back in this order. VRAM has no row: the end of its storage is not the end
// of its window, and the mirror cases below cover that.
INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockEnd,
    ::testing::Values(BlockEndCase{"Ewram", 0x0203FFFE, GbaBus::kEwramBase, GbaBus::kIwramBase - 1},
                      BlockEndCase{"Iwram", 0x03007FFE, GbaBus::kIwramBase, GbaBus::kPaletteBase - 1},
                      BlockEndCase{"Palette", 0x050003FE, GbaBus::kPaletteBase, GbaBus::kVramBase - 1},
                      BlockEndCase{"Oam", 0x070003FE, GbaBus::kOamBase, GbaBus::kMemorySize - 1}),
    [](const ::testing::TestParamInfo<BlockEndCase>& info) { return std::string(info.param.name); });

// 0x06018000-0x0601FFFF repeat 0x06010000-0x06017FFF; in the bitmap modes
// 0x06018000-0x0601BFFF reach nothing instead.
struct VramMirrorCase {
    const char* name;
    uint16_t dispcnt;
    uint32_t addr;
    int width;
    bool mirrored;  // else reads 0 and drops the write
};

// Without this overload GoogleTest would print the parameter as raw bytes, including the pointer,
// which differs between runs and says nothing in a failure message.
void PrintTo(const VramMirrorCase& c, std::ostream* os)
{
    *os << c.name;
}

class VramMirror : public BusTest, public ::testing::WithParamInterface<VramMirrorCase> {};

TEST_P(VramMirror, UpperWindowRepeatsTheObjectBlock)
{
    const VramMirrorCase& c = GetParam();
    // Filled through the host pointer, so the expected bytes do not depend on the bus's store
    // path. The pattern 5i + 1 makes neighbouring bytes differ, which exposes a read that is off
    // by one.
    for (uint32_t i = 0; i < GbaBus::kVramSize; ++i) bus->vram()[i] = static_cast<uint8_t>(i * 5 + 1);
    // The low three bits select the mode, and modes 3 to 5 open the hole. The other bits set in
    // some rows must not affect the decision.
    bus->write16(0x04000000, c.dispcnt);
    // The address is folded to the 128 KB window first: 0x06F3A010 becomes 0x1A010, then 0x12010
    // in the object block. For a hole case the value is computed but not used.
    const uint32_t target = (c.addr & 0x1FFFF) - 0x8000;  // host offset of the mirrored byte
    uint32_t expected = 0;
    if (c.mirrored) {
        // For Mode0FirstWord the target is 0x10000, whose bytes are 01, 06, 0B, 10, so the word
        // must read 0x100B0601.
        for (int i = 0; i < c.width; ++i) expected |= static_cast<uint32_t>(bus->vram()[target + i]) << (8 * i);
    }
    if (c.width == 2) {
        EXPECT_EQ(bus->read16(c.addr), expected);
        bus->write16(c.addr, 0xC3D4);
    } else {
        EXPECT_EQ(bus->read32(c.addr), expected);
        bus->write32(c.addr, 0xA1B2C3D4);
    }

    std::vector<uint8_t> want(bus->vram(), bus->vram() + GbaBus::kVramSize);
    // The copy above serves only to size the vector. Its contents are replaced by the fill
    // pattern, because VRAM has already taken the write and would otherwise be compared with
    // itself.
    for (uint32_t i = 0; i < GbaBus::kVramSize; ++i) want[i] = static_cast<uint8_t>(i * 5 + 1);
    if (c.mirrored) {
        const uint32_t v = c.width == 2 ? 0xC3D4 : 0xA1B2C3D4;
        for (int i = 0; i < c.width; ++i) want[target + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bus->vram())) << "VRAM after the write";
    // A read or a dropped write in the hole counts as mapped: it is silent, unlike an access to
    // open bus.
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

// The rows pin both ends of the window and both edges of the hole, 0x0601BFFE and 0x0601C000. Mode
// 2 at 0x0601BFFC shows that the hole belongs to the bitmap modes and not to the address.
INSTANTIATE_TEST_SUITE_P(Bus, VramMirror,
                         ::testing::Values(VramMirrorCase{"Mode0FirstWord", 0x0000, 0x06018000, 4, true},
                                           VramMirrorCase{"Mode0LastHalfword", 0x0000, 0x0601FFFE, 2, true},
                                           VramMirrorCase{"Mode2BitmapHoleMirrors", 0x1002, 0x0601BFFC, 4, true},
                                           VramMirrorCase{"Mode0HigherWindowCopy", 0x0000, 0x06F3A010, 4, true},
                                           VramMirrorCase{"Mode3HoleFirstWord", 0x0403, 0x06018000, 4, false},
                                           VramMirrorCase{"Mode4HoleLastHalfword", 0x0404, 0x0601BFFE, 2, false},
                                           VramMirrorCase{"Mode5HoleInHigherWindow", 0x0405, 0x0603A000, 4, false},
                                           VramMirrorCase{"Mode3TopMirrors", 0x0403, 0x0601C000, 4, true},
                                           VramMirrorCase{"Mode5LastWordMirrors", 0x0405, 0x0601FFFC, 4, true}),
                         [](const ::testing::TestParamInfo<VramMirrorCase>& info) {
                             return std::string(info.param.name);
                         });

// A byte store to palette or background VRAM writes the byte into both halves
// of its halfword; one to OAM or object VRAM changes nothing. Background VRAM
// ends at 0x06010000, or at 0x06014000 in the bitmap modes.
struct ByteStoreCase {
    // In rows that are ignored, host is 0 and is not read.
    const char* name;
    uint16_t dispcnt;
    uint32_t addr;
    uint32_t host;  // host index of the halfword's low byte, when stored
    bool doubled;   // else ignored
};

void PrintTo(const ByteStoreCase& c, std::ostream* os)
{
    *os << c.name;
}

class VideoByteStore : public BusTest, public ::testing::WithParamInterface<ByteStoreCase> {};

TEST_P(VideoByteStore, DoubledOrIgnored)
{
    const ByteStoreCase& c = GetParam();
    bus->write16(0x04000000, c.dispcnt);
    // Fills palette, VRAM and OAM with a byte other than 0x5C, so that both a store that lands and
    // one that goes astray show up. The mode was set first and lives in the I/O registers, outside
    // this array.
    for (uint32_t i = GbaBus::kPaletteBase; i < GbaBus::kMemorySize; ++i) bus->memory[i] = 0x11;
    // The snapshot spans all host memory, EWRAM and IWRAM included, so the comparison also catches
    // a store that reaches the wrong block.
    std::vector<uint8_t> want(bus->memory, bus->memory + GbaBus::kMemorySize);
    // An odd address must not start the pair: 0x050007FF folds to 0x3FF, and the bytes that change
    // are 0x3FE and 0x3FF.
    if (c.doubled) want[c.host] = want[c.host + 1] = 0x5C;

    bus->write8(c.addr, 0x5C);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), bus->memory));
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

// Several rows sit right at a limit: 0x0600FFFF is stored and 0x06010000 ignored in mode 0, while
// 0x06013FFF is stored in mode 3 and 0x06014000 ignored in mode 5.
INSTANTIATE_TEST_SUITE_P(
    Bus, VideoByteStore,
    ::testing::Values(ByteStoreCase{"PaletteEvenByte", 0x0000, 0x05000010, GbaBus::kPaletteBase + 0x10, true},
                      ByteStoreCase{"PaletteOddByteInMirror", 0x0000, 0x050007FF, GbaBus::kPaletteBase + 0x3FE, true},
                      ByteStoreCase{"BackgroundVramOddByte", 0x0000, 0x06000123, GbaBus::kVramBase + 0x122, true},
                      ByteStoreCase{"BackgroundVramLastByte", 0x0000, 0x0600FFFF, GbaBus::kVramBase + 0xFFFE, true},
                      ByteStoreCase{"ObjectVramInTextMode", 0x0000, 0x06010000, 0, false},
                      ByteStoreCase{"ObjectVramMirrorInTextMode", 0x0000, 0x06018001, 0, false},
                      ByteStoreCase{"FrameBufferPastTextLimitMode3", 0x0403, 0x06013FFF, GbaBus::kVramBase + 0x13FFE,
                                    true},
                      ByteStoreCase{"FrameBufferPage1Mode4", 0x0404, 0x0600A001, GbaBus::kVramBase + 0xA000, true},
                      ByteStoreCase{"ObjectVramInBitmapMode", 0x0405, 0x06014000, 0, false},
                      ByteStoreCase{"BitmapHoleMode3", 0x0403, 0x06018000, 0, false},
                      ByteStoreCase{"ObjectMirrorInBitmapMode", 0x0403, 0x0601C001, 0, false},
                      ByteStoreCase{"Oam", 0x0000, 0x07000001, 0, false},
                      ByteStoreCase{"OamMirror", 0x0000, 0x07000402, 0, false}),
    [](const ::testing::TestParamInfo<ByteStoreCase>& info) { return std::string(info.param.name); });

// ---- BIOS --------------------------------------------------------------------

TEST_F(BusTest, BiosReadsImageWhileReadable)
{
    bus->bios = &bios;
    EXPECT_EQ(bus->read8(0x0003), 0x18u);  // 3 * 7 + 3
    EXPECT_EQ(bus->read16(0x0100), 0x0A03u);
    EXPECT_EQ(bus->read32(0x0100), 0x18110A03u);
    EXPECT_EQ(bus->last_bios_word, 0x18110A03u);
    EXPECT_EQ(bus->read32(0x3FFC), 0xFCF5EEE7u);
    EXPECT_EQ(bus->last_bios_word, 0xFCF5EEE7u);
    // Reading a different address at halfword width must leave the remembered word as it was, or
    // later uses of it would see a word the guest did not fetch as one.
    bus->read16(0x0000);
    EXPECT_EQ(bus->last_bios_word, 0xFCF5EEE7u) << "only word reads are remembered";
}

// With the BIOS protected the address no longer picks data from the image; its low two bits only
// pick a lane of the latch. For 0x3FFE that is lane 2, so 0xAABBCCDD gives 0xBB, and a halfword at
// 0x2002 gives 0xAABB.
TEST_F(BusTest, ProtectedBiosReturnsLatchLanes)
{
    bus->bios = &bios;
    bus->bios_readable = 0;
    bus->bios_latch = 0xAABBCCDD;
    struct Case {
        uint32_t addr;
        int width;
        uint32_t expected;
    } cases[] = {{0x0000, 1, 0xDD},   {0x1001, 1, 0xCC},   {0x3FFE, 1, 0xBB},       {0x0003, 1, 0xAA},
                 {0x0100, 2, 0xCCDD}, {0x2002, 2, 0xAABB}, {0x3FFC, 4, 0xAABBCCDD}, {0x0000, 4, 0xAABBCCDD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " width " << c.width);
        const uint32_t v = c.width == 1 ? bus->read8(c.addr) : c.width == 2 ? bus->read16(c.addr) : bus->read32(c.addr);
        EXPECT_EQ(v, c.expected);
    }
    // The protected word reads above must not count as BIOS fetches, so the remembered word keeps
    // its initial 0.
    EXPECT_EQ(bus->last_bios_word, 0u);
}

TEST_F(BusTest, NoBiosImageReadsLatchAndWritesAreIgnored)
{
    // No image is attached yet, and the bus still counts as readable. The missing image alone is
    // enough to fall back to the latch.
    bus->bios_latch = 0x12345678;
    EXPECT_EQ(bus->read32(0x0000), 0x12345678u);
    bus->bios = &bios;
    // Stores inside the word that is read back, with a value the image does not hold there, so a
    // write that reached the image would be seen.
    bus->write32(0x0100, 0xFFFFFFFF);
    bus->write8(0x0000, 0xFF);
    EXPECT_EQ(bus->read32(0x0100), 0x18110A03u);
    EXPECT_EQ(bus->unmapped_accesses, 0u) << "BIOS writes are dropped silently";
}

// ---- Open bus --------------------------------------------------------------

TEST_F(BusTest, OpenBusReturnsPrefetchedOpcode)
{
    attach_counting_rom(0x1000);
    bus->bios = &bios;
    struct Case {
        const char* what;
        uint32_t pc;
        bool thumb;
        uint32_t expected;  // open_bus_value
    } cases[] = {
        {"thumb rom", 0x08000100, true, 0x100D100D},  // halfword at 0x104 is 0x100D
        {"arm rom", 0x08000100, false, 0x221F1C19},   // word at 0x108
        {"thumb rom mirror", 0x0A000100, true, 0x100D100D},
        {"thumb first rom fetch", 0x07FFFFFC, true, 0x04010401},  // halfword 0 of the image
        {"thumb bios", 0x0100, true, 0x261F261F},                 // bios halfword at 0x104
        {"arm bios", 0x0100, false, 0x5049423B},                  // bios word at 0x108
        {"thumb bios end", 0x3FFC, true, 0},
        {"arm bios end", 0x3FF8, false, 0},
        {"thumb past rom image", 0x08000FFC, true, 0},
        {"iwram", 0x03000100, true, 0},
        {"past gamepak", 0x0DFFFFFC, true, 0},
        {"wrapping pc", 0xFFFFFFFE, true, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bus->open_bus_value(c.pc, c.thumb), c.expected) << c.what;
}

TEST_F(BusTest, UnmappedReadTakesOpenBusLaneAndCounts)
{
    attach_counting_rom(0x1000);
    // A guest read carries no program counter, so the bus takes pc and the instruction set from
    // these two latch fields. They must be set before the read.
    bus->latch_pc = 0x08000100;
    bus->latch_thumb = 1;
    EXPECT_EQ(bus->read32(0x01000000), 0x100D100Du);
    EXPECT_EQ(bus->unmapped_accesses, 1u);

    bus->latch_thumb = 0;  // ARM: 0x221F1C19
    // The low address bits pick the lane of 0x221F1C19: offset 2 gives the upper halfword, offset
    // 0 the lower one, byte 3 gives 0x22 and byte 1 gives 0x1C.
    EXPECT_EQ(bus->read16(0x10000002), 0x221Fu);
    EXPECT_EQ(bus->read16(0x00004000), 0x1C19u);
    EXPECT_EQ(bus->read8(0xFFFFFFFF), 0x22u);
    EXPECT_EQ(bus->read8(0x10000001), 0x1Cu);
    // One count per access whatever its width: the word read, two halfwords and two bytes make 5,
    // and the two stores below bring it to 7.
    EXPECT_EQ(bus->unmapped_accesses, 5u);
    bus->write32(0x10000000, 1);
    bus->write8(0x00004000, 1);
    EXPECT_EQ(bus->unmapped_accesses, 7u);
}

TEST_F(BusTest, UnmappedAccessLogLine)
{
    // The threadsafe style runs the test binary anew for the child, so the statement executes in a
    // process where no earlier test has used a bus with the variable unset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("OSTREL_LOG_UNMAPPED", "0", 1);  // any value switches it on
            GbaBus local;
            local.write16(0x10000010, 0xBEEF);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[gba:bus\\] UNMAPPED W2 @ 0x10000010 = 0xbeef");
}

// ---- ROM -------------------------------------------------------------------

TEST_F(BusTest, RomReadsInsideImageAndMirrors)
{
    attach_counting_rom(0x1000);
    // The bases are 32 MB apart, one for each ROM window, and all must show the same image. At
    // 0x204 the bytes are 0D, 10, 13, 16, which make 0x1613100D as a word.
    for (uint32_t base : {0x08000000u, 0x0A000000u, 0x0C000000u}) {
        SCOPED_TRACE(::testing::Message() << std::hex << base);
        EXPECT_EQ(bus->read8(base + 0x204), 0x0Du);
        EXPECT_EQ(bus->read16(base + 0x204), 0x100Du);
        EXPECT_EQ(bus->read32(base + 0x204), 0x1613100Du);
        EXPECT_EQ(bus->read32(base + 0xFFC), 0xFEFBF8F5u) << "last word of the image";
    }
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

// Beyond the image a halfword reads as its offset divided by two, cut to 16 bits: offset 0x812344
// gives 0x91A2, and a word adds the next halfword, 0x91A3, on top. A word that is only partly
// inside the image uses the pattern for both halves, so at 0x7FFFFE the lower half is 0xFFFF and
// not the image's 0xFEFB.
TEST_F(BusTest, RomPastImageReturnsAddressPattern)
{
    attach_counting_rom(8u << 20);
    struct Case {
        uint32_t addr;
        int width;
        uint32_t expected;
    } cases[] = {
        {0x08FFFFFF, 1, 0xFF},  // odd byte: (offset >> 9) & 0xFF
        {0x08812344, 2, 0x91A2},     {0x08812344, 4, 0x91A391A2},
        {0x08812344, 1, 0xA2},  // even byte: low byte of the halfword
        {0x08812345, 1, 0x91},       {0x0DFFFFFE, 2, 0xFFFF},
        {0x0DFFFFFC, 4, 0xFFFFFFFE}, {0x087FFFFE, 4, 0x0000FFFF},  // straddles the image end: the upper half wraps to 0
        {0x087FFFFE, 2, 0xFEFB},                                   // inside: image bytes (3i + 1)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.addr << " width " << c.width);
        const uint32_t v = c.width == 1 ? bus->read8(c.addr) : c.width == 2 ? bus->read16(c.addr) : bus->read32(c.addr);
        EXPECT_EQ(v, c.expected);
    }
}

TEST_F(BusTest, NoRomReadsAddressPattern)
{
    EXPECT_EQ(bus->read16(0x08000010), 0x0008u);
    // The address pattern does not feed open bus. The fetch at 0x08000004 would give 0x00020002 if
    // it did, but with no image the result is 0.
    EXPECT_EQ(bus->open_bus_value(0x08000000, true), 0u);
}

// Stands in for a ROM read hook: it stores its own value through out and returns 1, upon which the
// bus returns that value in place of the image's.
int replace_with_ones(uint32_t, uint16_t, uint16_t* out)
{
    *out = 0x1111;
    return 1;
}

TEST_F(BusTest, RomReadOverrideReplacesImageValue)
{
    attach_counting_rom(0x1000);
    // The hook is a global that outlives this test's bus. The checks up to the reset are EXPECT
    // and not ASSERT, so a failing one cannot return early and leave the hook set for later tests.
    g_bus_rom_read16_hook = replace_with_ones;
    EXPECT_EQ(bus->read16(0x08000010), 0x1111u);
    EXPECT_EQ(bus->read8(0x08000010), 0x31u) << "byte reads are not offered";
    EXPECT_EQ(bus->read16(0x08100000), 0x0000u) << "out-of-image values are not offered";
    g_bus_rom_read16_hook = nullptr;
    // With the hook cleared the image shows through again: bytes 0x31 and 0x34 at offset 0x10.
    EXPECT_EQ(bus->read16(0x08000010), 0x3431u);
}

TEST_F(BusTest, RomWritesAndGpioOffsetsWithoutDevices)
{
    attach_counting_rom(0x1000);
    EXPECT_EQ(bus->gpio.device_count, 3) << "clock, gyro and light sensor are registered";
    EXPECT_EQ(bus->read8(0x080000C4), 0x4Du) << "GPIO offsets read as ROM while no device is on";
    EXPECT_EQ(bus->read16(0x080000C8), 0x5C59u);
    bus->write16(0x080000C8, 1);
    bus->write16(0x08000000, 0x1234);
    bus->write8(0x0D000000, 1);
    // Includes the store at 0xC8: a GPIO offset with no device switched on is treated like any
    // other ROM write.
    EXPECT_EQ(bus->unmapped_accesses, 3u);
    EXPECT_EQ(rom[0xC8], 0x59u) << "ROM writes never reach the image";
}

// Spans of memory that word reads take as they are, handed out as host
// memory; anything in the way of a plain read (a port, EEPROM, the mapper,
// a read hook, the image's end, a mirror's end) keeps the span on the bus.
TEST_F(BusTest, PlainWordsAreWhatWordReadsReturn)
{
    // Each span is 16 bytes. The rows at 0x0203FFF0 and 0x03007FF0 end exactly on the block's end
    // and pass; those starting 8 or 12 bytes later would wrap and are refused. With a device on,
    // the span at 0xC0 covers the port at 0xC4 to 0xC9, while the one at 0xCC starts after it.
    struct Case {
        const char* name;
        uint32_t addr;
        bool plain;
        void (*setup)(GbaBus&);
    } cases[] = {
        {"EWRAM", 0x02000100, true, nullptr},
        {"EWRAM mirror", 0x02840100, true, nullptr},
        {"EWRAM up to its end", 0x0203FFF0, true, nullptr},
        {"EWRAM past its end", 0x0203FFF8, false, nullptr},
        {"IWRAM", 0x03007FF0, true, nullptr},
        {"IWRAM past its end", 0x03007FF4, false, nullptr},
        {"IWRAM into I/O", 0x03FFFFF8, false, nullptr},
        {"ROM", 0x08000100, true, nullptr},
        {"ROM mirror", 0x0C000FF0, true, nullptr},
        {"ROM past the image", 0x08000FF8, false, nullptr},
        {"ROM over an idle GPIO port", 0x080000C0, true, nullptr},
        {"ROM over the GPIO port", 0x080000C0, false,
         [](GbaBus& b) {
             b.rtc.enabled_flag = true;
             b.gpio.read_enable = 1;
         }},
        {"ROM after the GPIO port", 0x080000CC, true,
         [](GbaBus& b) {
             b.rtc.enabled_flag = true;
             b.gpio.read_enable = 1;
         }},
        {"ROM under EEPROM", 0x0D000100, false, [](GbaBus& b) { b.save_memory.eeprom_present = 1; }},
        {"ROM below EEPROM", 0x0C000100, true, [](GbaBus& b) { b.save_memory.eeprom_present = 1; }},
        {"ROM behind the mapper", 0x08000100, false, [](GbaBus& b) { b.matrix_mapper.active = true; }},
        {"I/O", 0x04000000, false, nullptr},
        {"VRAM", 0x06000000, false, nullptr},
        {"BIOS", 0x00000000, false, nullptr},
        {"SRAM", 0x0E000000, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bus for each row, so that an enabled clock, EEPROM or mapper does not carry over
        // to the next one. The ROM has to be attached again since the new bus has none.
        SetUp();
        attach_counting_rom(0x1000);
        for (uint32_t i = 0; i < 0x100; i += 4) {
            // Puts words that name their block and offset under every RAM span in the table:
            // 0x0203FFF0 holds 0xB60000F0. Left at zero, a pointer to the wrong place could still
            // compare equal.
            bus->write32(0x02000100 + i, 0xA5000000u | i);
            bus->write32(0x0203FF00 + i, 0xB6000000u | i);
            bus->write32(0x03007F00 + i, 0xC7000000u | i);
        }
        // Runs after the stores and the attach, just before the query, so the device state it sets
        // is what plain_words sees.
        if (c.setup != nullptr) c.setup(*bus);
        const uint8_t* words = bus->plain_words(c.addr, 16);
        ASSERT_EQ(words != nullptr, c.plain);
        // A refused span gives a null pointer, in which case the loop body must not run.
        for (uint32_t i = 0; words != nullptr && i < 16; i += 4) {
            uint32_t v;
            // Takes the four bytes in the host's own order, so the comparison with the bus's
            // little-endian word holds on a little-endian host.
            std::memcpy(&v, words + i, 4);
            EXPECT_EQ(v, bus->read32(c.addr + i)) << "word " << i / 4;
        }
    }
    // The same address passed in the loop, so the refusal comes from the hook being installed. It
    // is refused even though the hook has not been called, since host memory would bypass it.
    g_bus_rom_read32_hook = [](uint32_t, uint32_t, uint32_t* out) {
        *out = 0;
        return 1;
    };
    EXPECT_EQ(bus->plain_words(0x08000100, 16), nullptr) << "with a ROM read hook";
    g_bus_rom_read32_hook = nullptr;
    // An empty span gives no pointer, even where a longer one would.
    EXPECT_EQ(bus->plain_words(0x08000100, 0), nullptr);
}

// ---- SAVE region -----------------------------------------------------------

// With no chip on the save bus its data lines float high.
TEST_F(BusTest, SaveRegionWithoutChipReadsAllOnesAndIsUnmapped)
{
    EXPECT_EQ(bus->read8(0x0E000000), 0xFFu);
    EXPECT_EQ(bus->read16(0x0E001232), 0xFFFFu);
    EXPECT_EQ(bus->read32(0x0FFFFFFC), 0xFFFFFFFFu);
    bus->write8(0x0E000000, 0x12);
    bus->write32(0x0E000004, 0x12345678);
    EXPECT_EQ(bus->read8(0x0E000000), 0xFFu) << "writes reach nothing";
    // Four reads and two writes, each counted once. Reading all ones does not make the region
    // mapped.
    EXPECT_EQ(bus->unmapped_accesses, 6u);
}

TEST_F(BusTest, SaveRegionWithEepromIsUnmapped)
{
    bus->save_memory.eeprom_present = 1;
    bus->write8(0x0E000000, 0x12);
    EXPECT_EQ(bus->read8(0x0E000000), 0xFFu);
    EXPECT_EQ(bus->read16(0x0E000000), 0xFFFFu);
    EXPECT_EQ(bus->read32(0x0E000000), 0xFFFFFFFFu);
    EXPECT_EQ(bus->unmapped_accesses, 4u);
    // The EEPROM answers in the upper ROM window instead; an idle chip reads ready.
    EXPECT_EQ(bus->read16(0x0D000000), 1u);
    bus->write16(0x0DFFFF00, 1);
    // Still 4: the EEPROM takes both the read and the write at 0x0D, so neither is an unmapped ROM
    // access.
    EXPECT_EQ(bus->unmapped_accesses, 4u);
}

TEST_F(BusTest, SaveRegionWithSramRepeatsByteOnEveryLane)
{
    // Sets the presence flag without init_sram. The region then counts as mapped even with nothing
    // stored behind it.
    bus->save_memory.sram_present = 1;  // no backing bytes: the chip reads erased
    EXPECT_EQ(bus->read8(0x0E000001), 0xFFu);
    EXPECT_EQ(bus->read16(0x0E000002), 0xFFFFu);
    EXPECT_EQ(bus->read32(0x0E008004), 0xFFFFFFFFu);
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

// A halfword or word store on the 8-bit save bus writes one byte, at the
// address itself, taken from the lane that the address selects.
struct SaveLaneCase {
    const char* name;
    bool flash;  // else SRAM
    int width;
    uint32_t addr;
    uint32_t value;
    uint8_t stored;  // the byte expected at addr
};

void PrintTo(const SaveLaneCase& c, std::ostream* os)
{
    *os << c.name;
}

class SaveByteLane : public BusTest, public ::testing::WithParamInterface<SaveLaneCase> {};

TEST_P(SaveByteLane, StoresTheAddressedByteOnly)
{
    const SaveLaneCase& c = GetParam();
    if (c.flash) {
        // The three command stores prepare the chip to program a single byte, and the store under
        // test is the one that does it. Nothing else may be written to the region in between.
        bus->save_memory.init_flash(65536);
        bus->write8(0x0E005555, 0xAA);  // program one byte
        bus->write8(0x0E002AAA, 0x55);
        bus->write8(0x0E005555, 0xA0);
    } else {
        bus->save_memory.init_sram(32768);
    }
    if (c.width == 2)
        bus->write16(c.addr, static_cast<uint16_t>(c.value));
    else
        bus->write32(c.addr, c.value);

    const std::vector<uint8_t> bytes = c.flash ? bus->save_memory.flash_bytes() : bus->save_memory.sram_bytes();
    // Folds to 32 KB, so 0x0FFF8023 is checked at 0x23. The flash chip is twice that size, but its
    // cases lie below 0x8000 and the mask does not alter them; a higher flash address would need a
    // wider one.
    const uint32_t offset = (c.addr - 0x0E000000u) & 0x7FFF;
    // Scanning the whole chip shows that the other lanes were not stored at their own addresses,
    // and for flash that the command stores left no bytes at 0x5555 and 0x2AAA.
    for (size_t i = 0; i < bytes.size(); ++i) {
        ASSERT_EQ(bytes[i], i == offset ? c.stored : 0xFF) << "offset " << i;
    }
    // Reads repeat the byte on every lane.
    EXPECT_EQ(bus->read16(c.addr & ~1u), c.addr & 1 ? 0xFFFFu : c.stored * 0x0101u);
    // The word read keeps its low address bits: at 0x0E000021 it must give 0xCCCCCCCC. The
    // halfword read above was rounded down to 0x0E000020, an erased neighbour, and so gave 0xFFFF.
    EXPECT_EQ(bus->read32(c.addr), c.stored * 0x01010101u);
    EXPECT_EQ(bus->unmapped_accesses, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bus, SaveByteLane,
    ::testing::Values(SaveLaneCase{"SramHalfwordEven", false, 2, 0x0E000010, 0xAABB, 0xBB},
                      SaveLaneCase{"SramHalfwordOdd", false, 2, 0x0E000011, 0xAABB, 0xAA},
                      SaveLaneCase{"SramWordLane0", false, 4, 0x0E000020, 0xAABBCCDD, 0xDD},
                      SaveLaneCase{"SramWordLane1", false, 4, 0x0E000021, 0xAABBCCDD, 0xCC},
                      SaveLaneCase{"SramWordLane2", false, 4, 0x0E000022, 0xAABBCCDD, 0xBB},
                      SaveLaneCase{"SramWordLane3InMirror", false, 4, 0x0FFF8023, 0xAABBCCDD, 0xAA},
                      SaveLaneCase{"FlashHalfwordOdd", true, 2, 0x0E000101, 0x5A3C, 0x5A},
                      SaveLaneCase{"FlashWordLane2", true, 4, 0x0E000202, 0x11223344, 0x22}),
    [](const ::testing::TestParamInfo<SaveLaneCase>& info) { return std::string(info.param.name); });

// ---- I/O, memory control and WAITCNT ----------------------------------------

TEST_F(BusTest, MemctlReadsAtEveryWidthAndMirror)
{
    // The bus is untouched here, so this is the reset value. The register repeats 64 KB higher,
    // which the last read checks.
    EXPECT_EQ(bus->read32(0x04000800), 0x0D000020u);
    EXPECT_EQ(bus->read16(0x04000802), 0x0D00u);
    EXPECT_EQ(bus->read8(0x04000803), 0x0Du);
    EXPECT_EQ(bus->read8(0x04000800), 0x20u);
    EXPECT_EQ(bus->read32(0x04010800), 0x0D000020u);
}

// The low nibble of the top byte sets the halfword waits as 15 minus the nibble, so 0x0E gives 1
// and 0x0C gives 3. A word is two halfword accesses, 2 * (1 + 1) - 1 = 3 waits, or 4 cycles in
// all.
TEST_F(BusTest, MemctlHighByteSetsEwramWaits)
{
    bus->write8(0x04000803, 0x0E);
    EXPECT_EQ(bus->memctl, 0x0E000020u);
    EXPECT_EQ(bus->active_waits->n16[2], 1);
    EXPECT_EQ(bus->active_waits->s16[2], 1);
    EXPECT_EQ(bus->active_waits->n32[2], 3);
    EXPECT_EQ(bus->active_waits->s32[2], 3);
    EXPECT_EQ(bus->access_cycles(0x02000000, 4, false), 4u);

    // A nibble of 15 would mean no waits. The register still stores it, but the timing table keeps
    // the previous setting.
    bus->write32(0x04000800, 0x0F000020);  // 15 is ignored
    EXPECT_EQ(bus->memctl, 0x0F000020u);
    EXPECT_EQ(bus->active_waits->n32[2], 3);

    bus->write16(0x04000800, 0x0021);  // low half only: waits stay
    EXPECT_EQ(bus->memctl, 0x0F000021u);
    // The upper halfword contains the wait nibble, so this store does update the table, unlike the
    // one to the lower half.
    bus->write16(0x04000802, 0x0C00);
    EXPECT_EQ(bus->active_waits->n16[2], 3);
}

TEST_F(BusTest, WaitcntWritesReachTheTable)
{
    struct Case {
        const char* how;
        void (*write)(GbaBus&);
    } cases[] = {
        {"halfword", [](GbaBus& b) { b.write16(0x04000204, 0x4317); }},
        {"word", [](GbaBus& b) { b.write32(0x04000204, 0x00004317); }},
        {"bytes",
         [](GbaBus& b) {
             b.write8(0x04000204, 0x17);
             b.write8(0x04000205, 0x43);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A bus of its own for each way of writing, so that the table checked was produced by that
        // write and not by the one before.
        GbaBus b;
        c.write(b);
        const GbaWaitStates& t = *b.active_waits;
        EXPECT_EQ(t.n16[8], 3);
        // In 0x4317 the low byte gives 3 first and 1 sequential wait for the first ROM window.
        // Words add up two halfwords: 3 + 1 + 1 = 5 when not sequential, 1 + 1 + 1 = 3 when
        // sequential.
        EXPECT_EQ(t.s16[9], 1);
        EXPECT_EQ(t.n32[8], 5);
        EXPECT_EQ(t.s32[8], 3);
        EXPECT_EQ(t.n16[0xE], 8);
        EXPECT_EQ(t.prefetch_enabled, 1u);
        EXPECT_EQ(b.access_cycles(0x08000000, 2, false), 4u);
        // The third ROM window keeps its slow sequential setting of 8 waits, so a sequential word
        // costs 8 + 8 + 1 = 17.
        EXPECT_EQ(b.wait_states(0x0C000000, false, true), 17u);
    }
}

TEST_F(BusTest, WaitcntStoresOnlyWritableBits)
{
    bus->write16(0x04000204, 0xFFFF);
    // Bits 13 and 15 do not stick, which turns 0xFFFF into 0x5FFF.
    EXPECT_EQ(bus->io.regs[0x204] | (bus->io.regs[0x205] << 8), 0x5FFF);
    EXPECT_EQ(bus->active_waits->prefetch_enabled, 1u);
    EXPECT_EQ(bus->active_waits->n16[8], 8);
}

TEST_F(BusTest, WriteNextToWaitcntLeavesTable)
{
    bus->write16(0x04000204, 0x4317);
    // Changed directly in the register array, so the bus is not told. If a neighbouring store
    // rebuilt the table, the entry for 0x08 would go back to 4 and the final check would fail.
    bus->io.regs[0x204] = 0;  // would change the waits if re-read
    bus->write32(0x04000200, 0);
    bus->write16(0x04000206, 0);
    EXPECT_EQ(bus->active_waits->n16[8], 3);
}

// ---- Costs -------------------------------------------------------------------

TEST_F(BusTest, AccessCyclesAndFetchWaitsAtReset)
{
    // A cost is one cycle plus the waits. A non-sequential ROM word takes 4 + 2 + 1 = 7 waits, so
    // 8 cycles; a sequential one in the third window takes 8 + 8 + 1 = 17, so 18. The save region
    // costs 5 at any width tested, and unmapped addresses cost 1.
    struct Case {
        uint32_t addr;
        uint32_t width;
        bool seq;
        uint32_t cycles;
    } data[] = {{0x02000000, 4, false, 6}, {0x02000000, 2, true, 3},  {0x03000000, 4, false, 1},
                {0x06000000, 4, true, 2},  {0x06000000, 2, false, 1}, {0x08000000, 2, false, 5},
                {0x08000000, 2, true, 3},  {0x09000000, 4, false, 8}, {0x08000000, 4, true, 6},
                {0x0D000000, 4, true, 18}, {0x0E000000, 4, true, 5},  {0x0F000000, 1, false, 5},
                {0x10000000, 4, false, 1}, {0xFFFFFFFF, 2, true, 1}};
    for (const Case& c : data)
        EXPECT_EQ(bus->access_cycles(c.addr, c.width, c.seq), c.cycles)
            << std::hex << c.addr << " width " << c.width << " seq " << c.seq;

    struct Fetch {
        uint32_t addr;
        bool halfword;
        bool seq;
        uint32_t waits;
    } fetches[] = {{0x08000000, true, false, 4}, {0x08000000, true, true, 2},   {0x08000000, false, false, 7},
                   {0x08000000, false, true, 5}, {0x03000000, false, false, 0}, {0x02000000, true, true, 2},
                   {0x10000000, false, false, 0}};
    for (const Fetch& f : fetches)
        EXPECT_EQ(bus->wait_states(f.addr, f.halfword, f.seq), f.waits) << std::hex << f.addr;
}

TEST_F(BusTest, PrefetchAdjustUsesActiveTable)
{
    EXPECT_EQ(bus->prefetch_adjust(1, 0x08000100, true), 1u) << "prefetch off at reset";
    bus->write16(0x04000204, 0x4000);
    // The adjustment is unsigned, so a saving wraps: 1 - 3 is 0xFFFFFFFE, and adding that to a
    // 32-bit cycle count takes 2 away.
    EXPECT_EQ(bus->prefetch_adjust(1, 0x08000100, true), 1u - 3u);
    EXPECT_EQ(bus->active_waits->prefetch_head, 0x08000104u);
}

// ---- Current bus -------------------------------------------------------------

TEST(BusCurrent, TableMovesWithTheCurrentBus)
{
    // Declared before the buses so that it is destroyed after them. A bus that is current has
    // active_waits pointing at this table.
    GbaWaitStates table{};
    auto a = std::make_unique<GbaBus>();
    auto b = std::make_unique<GbaBus>();
    // B is not current yet, so this write goes to its own table and is only seen in the shared one
    // once B is switched in.
    b->write16(0x04000204, 0x0003);  // B's SRAM waits: 8

    gba::gba_bus_make_current(a.get(), &table);
    EXPECT_EQ(gba::gba_bus_current(), a.get());
    EXPECT_EQ(a->active_waits, &table);
    a->write16(0x04000204, 0x4317);
    EXPECT_EQ(table.n16[8], 3) << "guest WAITCNT writes land in the shared table";
    // While A is current its own table is out of date; it still has the reset value of 4. Code
    // that needs A's timing must go through active_waits.
    EXPECT_EQ(a->own_waits.n16[8], 4);
    table.prefetch_head = 0x08001234;

    // Switching has to save A's values from the shared table before B's overwrite them. The checks
    // below cover both directions, and the prefetch head as well as the waits.
    gba::gba_bus_make_current(b.get(), &table);
    EXPECT_EQ(gba::gba_bus_current(), b.get());
    EXPECT_EQ(a->active_waits, &a->own_waits);
    EXPECT_EQ(a->own_waits.n16[8], 3) << "A's table was copied back";
    EXPECT_EQ(a->own_waits.prefetch_head, 0x08001234u);
    EXPECT_EQ(a->own_waits.prefetch_enabled, 1u);
    EXPECT_EQ(table.n16[0xE], 8) << "B's table was copied in";
    EXPECT_EQ(table.prefetch_enabled, 0u);

    // With no table to share, the bus passed in does not become current. B is detached instead,
    // taking its values back into its own table.
    gba::gba_bus_make_current(b.get(), nullptr);
    EXPECT_EQ(gba::gba_bus_current(), nullptr);
    EXPECT_EQ(b->active_waits, &b->own_waits);
    EXPECT_EQ(b->own_waits.n16[0xE], 8);

    // Makes A current again so that its destruction happens while the global pointer still refers
    // to it.
    gba::gba_bus_make_current(a.get(), &table);
    a.reset();
    EXPECT_EQ(gba::gba_bus_current(), nullptr) << "destroying the current bus clears it";
}

// ---- Access observer -------------------------------------------------------

struct ObserverLog {
    std::vector<gba::MemoryWriteEvent> writes;
    std::vector<uint32_t> io_reads;
    int drop = 0;
};

TEST_F(BusTest, ObserverSeesWritesWithOldValuesAndMayDropThem)
{
    ObserverLog log;
    gba::MemoryAccessObserver observer;
    observer.context = &log;
    observer.io_read = [](void* ctx, uint32_t addr) { static_cast<ObserverLog*>(ctx)->io_reads.push_back(addr); };
    observer.write = [](void* ctx, const gba::MemoryWriteEvent& ev) {
        auto* l = static_cast<ObserverLog*>(ctx);
        l->writes.push_back(ev);
        return l->drop;
    };
    bus->access_observer = &observer;

    bus->write32(0x03000010, 0x11111111);
    bus->write16(0x03000010, 0x2222);
    // From here on the writes are recorded but cancelled. The two before it went through, which is
    // why the second one finds 0x1111 as the old value.
    log.drop = 1;
    bus->write8(0x05000001, 0x33);
    bus->write32(0x08000000, 5);
    bus->read16(0x04000006);

    ASSERT_EQ(log.writes.size(), 4u);
    EXPECT_EQ(log.writes[1].kind, gba::kMemoryIwram);
    EXPECT_EQ(log.writes[1].offset, 0x10u);
    EXPECT_EQ(log.writes[1].width, 2u);
    // The old value is cut to the width of the store: the halfword at 0x10 and not the whole
    // 0x11111111.
    EXPECT_EQ(log.writes[1].old_value, 0x1111u);
    EXPECT_EQ(log.writes[1].new_value, 0x2222u);
    EXPECT_EQ(log.writes[2].kind, gba::kMemoryPalette);
    EXPECT_EQ(bus->palette()[1], 0) << "dropped";
    EXPECT_EQ(log.writes[3].kind, gba::kMemoryOther);
    // A ROM address has no RAM block behind it, so the event carries the catch-all kind and 0 as
    // the old value.
    EXPECT_EQ(log.writes[3].old_value, 0u);
    EXPECT_EQ(bus->unmapped_accesses, 0u) << "a dropped write goes nowhere";
    EXPECT_EQ(log.io_reads, std::vector<uint32_t>{0x04000006});
    // The observer is local to this test body, while the bus belongs to the fixture and is
    // destroyed later; detaching avoids leaving it a dangling pointer.
    bus->access_observer = nullptr;
}

// ---- BUS0 snapshot section ---------------------------------------------------

class BusSnapshot : public BusTest {
protected:
    void SetUp() override
    {
        BusTest::SetUp();
        // The clock sub-block holds a reading of the host clock: pin it.
        ostrel::host_clock_override(&host);
        // The product alone repeats every 256 bytes. The shifted term changes every 2 KB, so a
        // block loaded from the wrong offset does not look right by chance.
        for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) bus->memory[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
        bus->last_bios_word = 0xDEADBEEF;
        bus->bios_readable = 0;
        // Needs more than 32 bits, so a counter saved or loaded as a 32-bit value would come back
        // as 2.
        bus->unmapped_accesses = 0x100000002ull;
        bus->write8(0x04000803, 0x0E);  // EWRAM 1/1/3/3
        bus->active_waits->prefetch_head = 0x08000222;
    }

    // Runs before the fixture's members are destroyed, so the global clock override does not
    // outlive the host object it points to.
    void TearDown() override { ostrel::host_clock_override(nullptr); }

    std::vector<uint8_t> save(const GbaBus& b)
    {
        std::vector<uint8_t> out;
        b.save_state(out);
        return out;
    }

    ostrel::HostClockOverride host;
    static constexpr size_t kSubBlocks = gba::GbaRtc::kSnapshotSize + gba::GbaMatrixMapper::kSnapshotSize;
    // The layout in order: memory, the last BIOS word (4), the readable flag (1), the unmapped
    // counter (8), the two device sub-blocks, then 4 bytes each for memctl, the EWRAM halfword
    // wait and the prefetch head.
    static constexpr size_t kFixedSize = GbaBus::kMemorySize + 4 + 1 + 8 + kSubBlocks + 12;
};

TEST_F(BusSnapshot, RoundTripIsByteIdentical)
{
    const std::vector<uint8_t> first = save(*bus);
    ASSERT_EQ(first.size(), kFixedSize);

    GbaBus fresh;
    ostrel::SectionReader reader(first.data(), first.size());
    fresh.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);
    // Saving again and comparing whole payloads also covers the device sub-blocks, which have no
    // checks of their own below. It depends on the pinned clock, as the two saves happen at
    // different moments.
    EXPECT_EQ(save(fresh), first);

    EXPECT_EQ(fresh.last_bios_word, 0xDEADBEEFu);
    EXPECT_EQ(fresh.bios_readable, 0);
    EXPECT_EQ(fresh.unmapped_accesses, 0x100000002ull);
    EXPECT_EQ(fresh.memctl, 0x0E000020u);
    EXPECT_EQ(fresh.active_waits->n16[2], 1);
    EXPECT_EQ(fresh.active_waits->s32[2], 3) << "EWRAM waits rebuilt from n16";
    EXPECT_EQ(fresh.active_waits->prefetch_head, 0x08000222u);
    EXPECT_EQ(fresh.read32(0x07000000), bus->read32(0x07000000));
}

TEST_F(BusSnapshot, WaitcntComesFromIoImage)
{
    const std::vector<uint8_t> payload = save(*bus);
    GbaBus fresh;
    // WAITCNT is not part of the payload: loading derives the ROM and save waits from the I/O
    // registers already in place. The I/O state therefore has to be restored before the bus state.
    fresh.io.regs[0x204] = 0x17;
    fresh.io.regs[0x205] = 0x43;
    ostrel::SectionReader reader(payload.data(), payload.size());
    fresh.load_state(reader);
    EXPECT_EQ(fresh.active_waits->n16[8], 3);
    EXPECT_EQ(fresh.active_waits->prefetch_enabled, 1u);

    fresh.io.regs[0x204] = 0;
    fresh.io.regs[0x205] = 0;
    // Rebuilds the entries that WAITCNT governs after the registers were changed directly. The
    // EWRAM waits come from memctl and the payload, so they must survive.
    fresh.reload_wait_states();
    EXPECT_EQ(fresh.active_waits->n16[8], 4);
    EXPECT_EQ(fresh.active_waits->n16[2], 1) << "EWRAM entry kept";
}

TEST_F(BusSnapshot, EwramWaitOutsideRangeIsNotApplied)
{
    for (uint32_t bad : {0u, 16u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> payload = save(*bus);
        // The last 8 bytes are the EWRAM wait and the prefetch head, so this is where the wait
        // field starts.
        const size_t at = payload.size() - 8;
        for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<uint8_t>(bad >> (8 * i));
        GbaBus fresh;
        ostrel::SectionReader reader(payload.data(), payload.size());
        fresh.load_state(reader);
        EXPECT_TRUE(reader.ok);
        // The payload's memctl still asks for 1 wait, so the 2 shows that the reset default is
        // kept and that memctl is not used to repair a bad field. The reader stays ok: the value
        // is rejected, not the section.
        EXPECT_EQ(fresh.active_waits->n16[2], 2) << bad;
        EXPECT_EQ(fresh.active_waits->n32[2], 5) << bad;
    }
}

struct ShortCase {
    const char* name;
    size_t length;
    bool ok;
    size_t memory_kept;  // leading host bytes loaded from the payload
    uint32_t memctl;
};

class BusSnapshotShort : public BusSnapshot, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(BusSnapshotShort, MissingPartsReadAsZeroOrDefaults)
{
    const ShortCase& c = GetParam();
    const std::vector<uint8_t> full = save(*bus);
    ASSERT_LE(c.length, full.size());

    GbaBus fresh;
    for (uint32_t i = 0; i < GbaBus::kMemorySize; ++i) fresh.memory[i] = 0x5A;  // must be overwritten
    // Moves memctl and the EWRAM waits off their reset values, so the checks below prove that
    // loading restores the defaults and does not merely leave them alone.
    fresh.write8(0x04000803, 0x00);
    ostrel::SectionReader reader(full.data(), c.length);
    fresh.load_state(reader);

    EXPECT_EQ(reader.ok, c.ok);
    EXPECT_TRUE(std::equal(full.begin(), full.begin() + c.memory_kept, fresh.memory));
    for (size_t i = c.memory_kept; i < GbaBus::kMemorySize; ++i) {
        if (fresh.memory[i] != 0) {
            ADD_FAILURE() << "memory byte " << std::hex << i << " not zero-filled";
            // One report is enough; a block left unfilled would otherwise add thousands of
            // failures.
            break;
        }
    }
    EXPECT_EQ(fresh.memctl, c.memctl);
    // Skipped for the cut inside memctl, which keeps the bytes 20 00 and yields 0x0020, and for
    // the cut after it, where the full value was present.
    if (c.memctl == GbaBus::kMemctlReset) {
        EXPECT_EQ(fresh.active_waits->n16[2], 2) << "defaults when memctl is missing";
        EXPECT_EQ(fresh.active_waits->prefetch_head, 0u);
    }
}

// Repeated at namespace scope because the instantiation below is outside the fixture and cannot
// reach its protected constants.
constexpr size_t kEwramEnd = GbaBus::kEwramSize;
constexpr size_t kMemEnd = GbaBus::kMemorySize;
constexpr size_t kDeviceBlocks = gba::GbaRtc::kSnapshotSize + gba::GbaMatrixMapper::kSnapshotSize;

// A memory block is loaded whole or zeroed: one byte short of OAM discards all 0x400 bytes of it.
// A payload that ends right after the counter, 13 bytes past memory, is accepted as complete,
// while one that ends inside a field or straight after memory sets the reader's error.
INSTANTIATE_TEST_SUITE_P(
    Lengths, BusSnapshotShort,
    ::testing::Values(ShortCase{"Empty", 0, false, 0, GbaBus::kMemctlReset},
                      // IWRAM does not fit: it and everything after it are zero,
                      // not filled from the leftover EWRAM-sized tail.
                      ShortCase{"CutInIwram", kEwramEnd + 0x100, false, kEwramEnd, GbaBus::kMemctlReset},
                      ShortCase{"CutInOam", kMemEnd - 1, false, kMemEnd - 0x400, GbaBus::kMemctlReset},
                      ShortCase{"MemoryOnly", kMemEnd, false, kMemEnd, GbaBus::kMemctlReset},
                      ShortCase{"NoWaitFields", kMemEnd + 13, true, kMemEnd, GbaBus::kMemctlReset},
                      ShortCase{"CutInMemctl", kMemEnd + 13 + kDeviceBlocks + 2, false, kMemEnd, 0x0020},
                      ShortCase{"CutInPrefetchHead", kMemEnd + 13 + kDeviceBlocks + 10, false, kMemEnd, 0x0E000020}),
    [](const ::testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// Single fields behave differently from memory blocks: the bytes that are present are kept and the
// missing upper ones read as zero. The cut leaves 4 + 1 + 1 bytes after memory, so the counter
// 0x100000002 loads as 2.
TEST_F(BusSnapshot, ShortFieldsKeepPresentBytes)
{
    const std::vector<uint8_t> full = save(*bus);
    GbaBus fresh;
    ostrel::SectionReader reader(full.data(), kMemEnd + 6);  // cut after one byte of the counter
    fresh.load_state(reader);
    EXPECT_FALSE(reader.ok);
    EXPECT_EQ(fresh.last_bios_word, 0xDEADBEEFu);
    EXPECT_EQ(fresh.bios_readable, 0);
    EXPECT_EQ(fresh.unmapped_accesses, 0x02u) << "low byte present, the rest missing";
}

}  // namespace
