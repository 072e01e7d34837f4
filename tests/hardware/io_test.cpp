/*
 * Drives the console's I/O register block through reads and writes of one, two and four bytes and
 * checks the result through another width, the raw byte image or the accessors. The same register
 * can act differently by width, so a write in one width says nothing about the others. Most cases
 * run in process on a fresh block, some with a PPU or APU attached. The unhandled-access warnings
 * and the write capture read the environment once, so those checks set the environment first, then
 * build a block inside a child process that reports by exit code. Snapshot checks fill a block
 * with distinct values, save it, and compare bytes, reloaded state and hash.
 */
#include "hardware/io/io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/apu/apu.h"
#include "hardware/ppu/ppu.h"
#include "hardware/snapshot_section.h"

namespace {

using gba::GbaIo;

// The block here has no PPU, no APU and no clock, so reads that would otherwise be computed from
// those parts fall back to whatever the block does alone.
class IoTest : public ::testing::Test {
protected:
    GbaIo io;
};

// The console's power-on values; every other register starts at 0.
TEST_F(IoTest, ConstructionSetsThePowerOnRegisters)
{
    struct Reg {
        uint32_t offset;
        uint16_t value;
    } const power_on[] = {
        {0x020, 0x0100},  // BG2PA: affine backgrounds start at scale 1.0
        {0x026, 0x0100},  // BG2PD
        {0x030, 0x0100},  // BG3PA
        {0x036, 0x0100},  // BG3PD
        {0x088, 0x0200},  // SOUNDBIAS
        {0x130, 0x03FF},  // KEYINPUT: no key pressed
    };
    // Starts as all zeros, so the byte loop below also proves that each register missing from the
    // table is 0. Values go in low byte first: 0x03FF at 0x130 becomes 0xFF at 0x130 and 0x03 at
    // 0x131.
    uint8_t expected[GbaIo::kSize] = {};
    for (const Reg& r : power_on) {
        expected[r.offset] = static_cast<uint8_t>(r.value);
        expected[r.offset + 1] = static_cast<uint8_t>(r.value >> 8);
        EXPECT_EQ(io.read16(r.offset), r.value) << std::hex << r.offset;
    }
    // The assertion stops at the first wrong byte; otherwise one shifted register could produce
    // hundreds of failures.
    for (uint32_t off = 0; off < GbaIo::kSize; ++off) ASSERT_EQ(io.regs[off], expected[off]) << off;
    // Keys are active low: a set bit means released, so ten set bits mean that nothing is held in
    // either source.
    EXPECT_EQ(io.host_keys, 0x3FF);
    EXPECT_EQ(io.aux_keys, 0x3FF);
    EXPECT_EQ(io.halted, 0);
    EXPECT_FALSE(io.irq_pending());
}

struct PlainCase {
    uint32_t offset;
    uint16_t value;
};

// GoogleTest finds this overload through the namespace of its argument and uses it when it prints
// a parameter. It has to stay in the same namespace as the struct, or failures show raw bytes
// instead.
void PrintTo(const PlainCase& c, std::ostream* os)
{
    *os << std::hex << "offset 0x" << c.offset << " value 0x" << c.value;
}

class IoPlainTest : public IoTest, public ::testing::WithParamInterface<PlainCase> {};

// Expects a register to be pure storage: what goes in as a halfword comes out whole and as two
// bytes, low byte at the lower address.
TEST_P(IoPlainTest, StoredImageReadsBackInEveryWidth)
{
    const PlainCase c = GetParam();
    io.write16(c.offset, c.value);
    EXPECT_EQ(io.read16(c.offset), c.value);
    EXPECT_EQ(io.read8(c.offset), c.value & 0xFF);
    EXPECT_EQ(io.read8(c.offset + 1), c.value >> 8);
    EXPECT_EQ(io.regs[c.offset], c.value & 0xFF);

    // A byte write must leave its neighbour alone. With 0x1F40 stored, writing 0x5A to the upper
    // byte gives 0x5A40.
    io.write8(c.offset + 1, 0x5A);
    EXPECT_EQ(io.read16(c.offset), (c.value & 0xFF) | 0x5A00);
}

// A register belongs here if it has no masking and no side effect in either width. SOUNDCNT_H, for
// instance, would fail, because a halfword of 0xFFFF reads back as 0x77FF. The last entry covers
// bytes 0x3FD and 0x3FE, so it still lies inside the window.
INSTANTIATE_TEST_SUITE_P(Registers, IoPlainTest,
                         ::testing::Values(PlainCase{0x000, 0x1F40},  // DISPCNT
                                           PlainCase{0x00C, 0xBEEF},  // BG2CNT
                                           PlainCase{0x028, 0x1234},  // BG2X, no PPU
                                           PlainCase{0x060, 0x007F},  // sound, no APU
                                           PlainCase{0x0B4, 0x4321},  // DMA0 DAD
                                           PlainCase{0x132, 0xC3FF},  // KEYCNT
                                           PlainCase{GbaIo::kIe, 0x3FFF}, PlainCase{GbaIo::kWaitcnt, 0x4317},
                                           PlainCase{GbaIo::kIme, 0x0003}, PlainCase{0x20A, 0xFFFF},
                                           PlainCase{0x3FC, 0xAAAA},
                                           PlainCase{0x3FD, 0x5555}));  // a misaligned halfword

TEST_F(IoTest, WordAccessSplitsIntoHalves)
{
    io.write32(0x010, 0x89ABCDEF);
    EXPECT_EQ(io.read16(0x010), 0xCDEF);
    EXPECT_EQ(io.read16(0x012), 0x89AB);
    EXPECT_EQ(io.read32(0x010), 0x89ABCDEFu);
    io.write32(0x3FC, 0x11223344);  // the last word: 0x3FC and 0x3FE
    EXPECT_EQ(io.read16(0x3FC), 0x3344);
    EXPECT_EQ(io.read16(0x3FE), 0x1122);
    EXPECT_EQ(io.read32(0x3FC), 0x11223344u);
    // The word at 0x3FC ends exactly on the last byte of the window, so it must not count as an
    // unhandled access.
    EXPECT_EQ(io.io_unhandled, 0u);
}

// ---- Computed registers -----------------------------------------------------

class IoPpuTest : public ::testing::Test {
protected:
    // Places the PPU at a position directly instead of stepping it there. The line and its VCOUNT
    // copy are set together, since a mismatch would be a state that the status checks are not
    // meant to cover.
    void at(uint32_t line, uint32_t dot)
    {
        ppu.line = line;
        ppu.dot = dot;
        ppu.vcount = static_cast<uint16_t>(line);
    }
    // Declared before the block because members are constructed in declaration order and destroyed
    // in reverse: the block receives this object's address and must not outlive it.
    gba::GbaPpu ppu;
    GbaIo io{&ppu};
};

// A halfword write replaces bits 3 to 15 and keeps bits 0 to 2 of the stored value. With 0x05
// stored, writing 0x1234 gives 0x1230 | 5 = 0x1235, and writing 0xFFFF gives 0xFFF8 | 5 = 0xFFFD.
// The byte write comes first because the halfword path could not have set those low bits.
TEST_F(IoPpuTest, DispstatWriteKeepsStoredStatusBits)
{
    io.write8(GbaIo::kDispstat, 0x05);  // a byte write stores the low bits as they are
    io.write16(GbaIo::kDispstat, 0x1234);
    EXPECT_EQ(io.dispstat(), 0x1235);
    io.write16(GbaIo::kDispstat, 0xFFFF);
    EXPECT_EQ(io.dispstat(), 0xFFFD);
}

// One PPU position, the line number to compare with, and the status bits expected there: bit 0 for
// vertical blank, bit 1 for horizontal blank, bit 2 for a line match.
struct StatusCase {
    uint32_t line;
    uint32_t dot;
    uint8_t compare;
    uint16_t status;  // bits 0-2
};

void PrintTo(const StatusCase& c, std::ostream* os)
{
    *os << "line " << c.line << " dot " << c.dot << " compare " << int(c.compare);
}

class IoDispstatTest : public IoPpuTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(IoDispstatTest, StatusBitsComeFromThePpu)
{
    const StatusCase c = GetParam();
    io.write16(GbaIo::kDispstat, static_cast<uint16_t>((c.compare << 8) | 0x38));
    at(c.line, c.dot);
    const uint16_t expected = static_cast<uint16_t>((c.compare << 8) | 0x38 | c.status);
    EXPECT_EQ(io.read16(GbaIo::kDispstat), expected);
    EXPECT_EQ(io.read8(GbaIo::kDispstat), expected & 0xFF);
    EXPECT_EQ(io.read8(GbaIo::kDispstat + 1), c.compare);
    // A word read here also carries VCOUNT in its upper half, which the mask removes.
    EXPECT_EQ(io.read32(GbaIo::kDispstat) & 0xFFFF, expected);
    EXPECT_EQ(io.dispstat(), (c.compare << 8) | 0x38);  // the scheduler sees the stored value
}

INSTANTIATE_TEST_SUITE_P(Lines, IoDispstatTest,
                         ::testing::Values(StatusCase{200, 10, 200, 0b101}, StatusCase{0, 0, 1, 0b000},
                                           StatusCase{159, 251, 0, 0b000}, StatusCase{159, 252, 0, 0b010},
                                           StatusCase{160, 0, 0, 0b001}, StatusCase{227, 307, 227, 0b111},
                                           StatusCase{5, 100, 5, 0b100}));

TEST_F(IoPpuTest, VcountReadsThePpuAndIgnoresWrites)
{
    at(123, 40);
    io.write16(GbaIo::kVcount, 0x55);
    EXPECT_EQ(io.read16(GbaIo::kVcount), 123);
    EXPECT_EQ(io.read8(GbaIo::kVcount), 123);
    EXPECT_EQ(io.read32(GbaIo::kDispstat) >> 16, 123u);
    EXPECT_EQ(io.regs[GbaIo::kVcount], 0);
}

TEST_F(IoTest, WithoutPpuDispstatAndVcountReadTheImage)
{
    io.write8(GbaIo::kDispstat, 0x07);
    io.write8(GbaIo::kVcount, 0x44);  // a byte write is plain storage
    EXPECT_EQ(io.read16(GbaIo::kDispstat), 0x0007);
    EXPECT_EQ(io.read8(GbaIo::kVcount), 0x44);
    // With no PPU the two widths differ: the byte read above returns the stored 0x44, while the
    // halfword read gives 0.
    EXPECT_EQ(io.read16(GbaIo::kVcount), 0);
}

// One write and the reload flag it should raise. A background of 0 means that neither flag of
// either background may be set, and the last field is then irrelevant.
struct AffineCase {
    int width;
    uint32_t offset;
    int bg;  // 2, 3, or 0 for none
    bool y;
};

void PrintTo(const AffineCase& c, std::ostream* os)
{
    *os << "width " << c.width << " offset 0x" << std::hex << c.offset;
}

class IoAffineTest : public IoPpuTest, public ::testing::WithParamInterface<AffineCase> {};

// Writing any part of a reference point must flag that coordinate for reload. All four flags are
// checked each time, so a write to the X of one background also proves that its Y and the other
// background stay unflagged.
TEST_P(IoAffineTest, ReferencePointWritesAskForReload)
{
    const AffineCase c = GetParam();
    if (c.width == 1)
        io.write8(c.offset, 0x12);
    else if (c.width == 2)
        io.write16(c.offset, 0x1234);
    else
        io.write32(c.offset, 0x12345678);
    for (int bg = 2; bg <= 3; ++bg) {
        const gba::PpuAffineLatch& l = ppu.affine[bg - 2];
        EXPECT_EQ(l.x_reload, (c.bg == bg && !c.y) ? 1 : 0) << "bg" << bg;
        EXPECT_EQ(l.y_reload, (c.bg == bg && c.y) ? 1 : 0) << "bg" << bg;
    }
    // The write must still reach the image. The first byte is 0x12 for a byte write, 0x34 (0x12 +
    // 0x22) for a halfword and 0x78 (0x12 + 0x66) for a word, the low byte of each value.
    EXPECT_EQ(io.regs[c.offset], 0x12 + (c.width == 1 ? 0 : c.width == 2 ? 0x22 : 0x66));
}

// Background 2 keeps X at 0x028 to 0x02B and Y at 0x02C to 0x02F; background 3 has the same layout
// from 0x038. Offsets 0x026, 0x030 and 0x040 lie just outside those ranges and must raise nothing.
INSTANTIATE_TEST_SUITE_P(Offsets, IoAffineTest,
                         ::testing::Values(AffineCase{2, 0x028, 2, false}, AffineCase{2, 0x02A, 2, false},
                                           AffineCase{2, 0x02C, 2, true}, AffineCase{2, 0x02E, 2, true},
                                           AffineCase{1, 0x02B, 2, false}, AffineCase{1, 0x02F, 2, true},
                                           AffineCase{4, 0x038, 3, false}, AffineCase{4, 0x03C, 3, true},
                                           AffineCase{1, 0x03D, 3, true}, AffineCase{2, 0x026, 0, false},
                                           AffineCase{2, 0x030, 0, false}, AffineCase{1, 0x040, 0, false}));

// The byte paths mask to bit 0 in both directions, the halfword paths do not. After a halfword
// store of 0x00FE the byte read gives 0xFE & 1 = 0, yet the halfword read still returns 0x00FE.
TEST_F(IoTest, PostflgByteKeepsBitZero)
{
    io.write8(GbaIo::kPostflg, 0xFF);
    EXPECT_EQ(io.regs[GbaIo::kPostflg], 1);
    io.write16(GbaIo::kPostflg, 0x00FE);  // halfword: plain store
    EXPECT_EQ(io.read8(GbaIo::kPostflg), 0);
    EXPECT_EQ(io.read16(GbaIo::kPostflg), 0x00FE);
    io.write16(GbaIo::kPostflg, 0x0003);
    EXPECT_EQ(io.read8(GbaIo::kPostflg), 1);
}

// One write and whether it should halt the CPU. The name becomes part of the test name, so it must
// be unique and made of letters, digits or underscores.
struct HaltCase {
    const char* name;
    int width;
    uint32_t offset;
    uint32_t value;
    bool halts;
};

void PrintTo(const HaltCase& c, std::ostream* os)
{
    *os << c.name;
}

class IoHaltTest : public IoTest, public ::testing::WithParamInterface<HaltCase> {};

// Wider writes that also cover 0x301 must not halt, even with all bits set; what matters is the
// width and the address, not the value. Routing a halfword through two byte writes would break
// this.
TEST_P(IoHaltTest, OnlyByteWriteToHaltcntHalts)
{
    const HaltCase c = GetParam();
    if (c.width == 1)
        io.write8(c.offset, static_cast<uint8_t>(c.value));
    else if (c.width == 2)
        io.write16(c.offset, static_cast<uint16_t>(c.value));
    else
        io.write32(c.offset, c.value);
    EXPECT_EQ(io.halted, c.halts ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, IoHaltTest,
    ::testing::Values(HaltCase{"Byte00", 1, 0x301, 0x00, true}, HaltCase{"Byte80", 1, 0x301, 0x80, true},
                      HaltCase{"BytePostflg", 1, 0x300, 0xFF, false}, HaltCase{"Half0000", 2, 0x300, 0x0000, false},
                      HaltCase{"HalfFFFF", 2, 0x300, 0xFFFF, false}, HaltCase{"Word", 4, 0x300, 0xFFFFFFFF, false}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

TEST_F(IoTest, HaltcntByteIsStoredWhateverItsValue)
{
    // The halt flag and the register byte are separate state: the write that halts also leaves its
    // value in the image.
    io.write8(GbaIo::kHaltcnt, 0x80);
    EXPECT_EQ(io.regs[GbaIo::kHaltcnt], 0x80);
}

// ---- Interrupts -------------------------------------------------------------

struct AckCase {
    // Flags are raised, then one write acknowledges some of them. The expected result is the old
    // value with the written ones cleared, where a byte at 0x203 acts on bits 8 to 15.
    const char* name;
    uint16_t before;
    int width;
    uint32_t offset;
    uint16_t value;
    uint16_t after;
};

void PrintTo(const AckCase& c, std::ostream* os)
{
    *os << c.name;
}

class IoAckTest : public IoTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(IoAckTest, WritingOnesClearsFlags)
{
    const AckCase c = GetParam();
    io.raise_irq(c.before);
    // Confirms the starting flags first, because a failed raise would make the clearing check
    // meaningless.
    ASSERT_EQ(io.if_flags(), c.before);
    if (c.width == 1)
        io.write8(c.offset, static_cast<uint8_t>(c.value));
    else
        io.write16(c.offset, c.value);
    EXPECT_EQ(io.if_flags(), c.after);
}

// In the high-byte case, 0x01 written at 0x203 stands for 0x0100, so 0x0F01 becomes 0x0E01 and the
// low flag survives. Writing zero clears nothing.
INSTANTIATE_TEST_SUITE_P(Flags, IoAckTest,
                         ::testing::Values(AckCase{"HalfAll", 0x0081, 2, 0x202, 0xFFFF, 0x0000},
                                           AckCase{"HalfOne", 0x0081, 2, 0x202, 0x0001, 0x0080},
                                           AckCase{"HalfZero", 0x0081, 2, 0x202, 0x0000, 0x0081},
                                           AckCase{"ByteHigh", 0x0F01, 1, 0x203, 0x01, 0x0E01},
                                           AckCase{"ByteLow", 0x0F81, 1, 0x202, 0x81, 0x0F00}),
                         [](const ::testing::TestParamInfo<AckCase>& info) { return std::string(info.param.name); });

// A word at IE spans two registers with different rules. The low half 0xABCD is stored in IE,
// while the high half 0x0101 acknowledges: 0x0303 & ~0x0101 leaves 0x0202.
TEST_F(IoTest, WordWriteToIeSetsIeAndAcknowledgesIf)
{
    io.raise_irq(0x0303);
    io.write32(GbaIo::kIe, 0x0101ABCD);
    EXPECT_EQ(io.ie(), 0xABCD);
    EXPECT_EQ(io.if_flags(), 0x0202);
}

// New requests are merged into the flags rather than replacing them, so an interrupt not yet
// acknowledged is kept.
TEST_F(IoTest, RaiseIrqAccumulates)
{
    io.raise_irq(0x0001);
    io.raise_irq(0x0800);
    EXPECT_EQ(io.if_flags(), 0x0801);
    EXPECT_EQ(io.read16(GbaIo::kIf), 0x0801);
}

struct PendingCase {
    uint16_t ie;
    uint16_t flags;
    uint16_t ime;
    bool pending;
};

void PrintTo(const PendingCase& c, std::ostream* os)
{
    *os << std::hex << "ie 0x" << c.ie << " if 0x" << c.flags << " ime 0x" << c.ime;
}

class IoPendingTest : public IoTest, public ::testing::WithParamInterface<PendingCase> {};

// An interrupt is pending when IE and IF share a set bit and bit 0 of IME is set. IME of 2
// therefore blocks and IME of 3 permits. IE is written as a halfword because a word write would
// acknowledge flags in IF as well.
TEST_P(IoPendingTest, PendingNeedsEnabledFlagAndImeBitZero)
{
    const PendingCase c = GetParam();
    io.write16(GbaIo::kIe, c.ie);
    io.raise_irq(c.flags);
    io.write16(GbaIo::kIme, c.ime);
    EXPECT_EQ(io.irq_pending(), c.pending);
    EXPECT_EQ(io.ime(), c.ime & 1u);
}

// The last entry raises all flags with none enabled, and the one before it pairs bit 13 with an
// IME whose upper bit is to be ignored.
INSTANTIATE_TEST_SUITE_P(Cases, IoPendingTest,
                         ::testing::Values(PendingCase{0x0001, 0x0001, 1, true}, PendingCase{0x0001, 0x0001, 2, false},
                                           PendingCase{0x0001, 0x0001, 0, false}, PendingCase{0x0002, 0x0001, 1, false},
                                           PendingCase{0x2000, 0x2000, 3, true}, PendingCase{0, 0xFFFF, 1, false}));

// ---- Keypad -----------------------------------------------------------------

TEST_F(IoTest, KeyinputIsTheAndOfBothSources)
{
    // With active-low bits, an AND of the sources reports a key as held if either one holds it:
    // 0x3FE & 0x3FD = 0x3FC, both A and B down.
    io.set_host_keys(0x3FE);  // A
    io.set_aux_keys(0x3FD);   // B
    EXPECT_EQ(io.read16(GbaIo::kKeyinput), 0x3FC);
    io.set_host_keys(0xFFFF);  // only ten bits count
    EXPECT_EQ(io.host_keys, 0x3FF);
    // Releasing all host keys leaves B down, since the other source still holds it. Each setter
    // recomputes the register from both sources.
    EXPECT_EQ(io.read16(GbaIo::kKeyinput), 0x3FD);
    io.set_aux_keys(0x3FF);
    EXPECT_EQ(io.read16(GbaIo::kKeyinput), 0x3FF);
}

// The register is read-only to the program in each width. The word write is the delicate one: its
// low half must be dropped without losing the high half, which belongs to the next register.
TEST_F(IoTest, KeyinputWritesChangeNothing)
{
    io.set_host_keys(0x3F0);
    io.write16(GbaIo::kKeyinput, 0x0000);
    io.write8(GbaIo::kKeyinput, 0x00);
    io.write8(GbaIo::kKeyinput + 1, 0x00);
    io.write32(GbaIo::kKeyinput, 0x12340000);
    EXPECT_EQ(io.read16(GbaIo::kKeyinput), 0x3F0);
    EXPECT_EQ(io.read16(GbaIo::kKeycnt), 0x1234);  // the high half still lands in KEYCNT
}

// ---- Sound registers --------------------------------------------------------

TEST_F(IoTest, SoundcntHHighByteIsMaskedByHalfwordNotByte)
{
    // A halfword write clears bits 11 and 15, the FIFO reset bits, which are commands and not
    // state: 0xFFFF & 0x77FF = 0x77FF. The byte write that follows stores 0xFF unchanged, so the
    // mask belongs to the halfword path.
    io.write16(GbaIo::kSoundcntH, 0xFFFF);
    EXPECT_EQ(io.read16(GbaIo::kSoundcntH), 0x77FF);
    io.write8(GbaIo::kSoundcntH + 1, 0xFF);
    EXPECT_EQ(io.read16(GbaIo::kSoundcntH), 0xFFFF);
    io.write32(0x080, 0xFFFFFFFF);  // no APU: split, the upper half masked as a halfword
    EXPECT_EQ(io.read32(0x080), 0x77FFFFFFu);
}

// With an APU attached, a word write must give the same image as the split write without one: byte
// 0x083 is stored as 0x77. A byte write to that address still keeps all eight bits.
TEST(IoApuTest, SoundWordWriteWithApuStoresWordMaskingByte083)
{
    // Declared before the block, which is handed its address, so that it is destroyed after the
    // block.
    gba::GbaApu apu;
    GbaIo io(nullptr, nullptr, &apu);
    io.write32(0x080, 0xFFFFFFFF);
    EXPECT_EQ(io.read32(0x080), 0x77FFFFFFu);
    io.write32(0x084, 0x000000FF);
    EXPECT_EQ(io.read32(0x084), 0x000000FFu);
    io.write8(0x083, 0xFF);
    EXPECT_EQ(io.regs[0x083], 0xFF);
    io.write16(0x062, 0xABCD);
    EXPECT_EQ(io.read16(0x062), 0xABCD);  // sound registers read back what was written
}

// ---- Window bounds and unhandled accesses ---------------------------------------

struct BoundsCase {
    const char* name;
    char kind;  // 'r' read, 'w' write
    int width;
    uint32_t offset;
    bool unhandled;
};

void PrintTo(const BoundsCase& c, std::ostream* os)
{
    *os << c.name;
}

class IoBoundsTest : public IoTest, public ::testing::WithParamInterface<BoundsCase> {};

// An access that does not fit entirely below 0x400 is counted once. A read then yields 0 and a
// write changes nothing, not even the bytes that would have fitted.
TEST_P(IoBoundsTest, OutOfWindowAccessesAreCountedAndReadZero)
{
    const BoundsCase c = GetParam();
    // Fills the last 16 bytes with a nonzero pattern, so a refused read that returns 0 differs
    // from one that reached memory, and a stray write becomes visible.
    std::memset(io.regs + 0x3F0, 0xA5, 0x10);
    uint32_t result = 0;
    if (c.kind == 'r') {
        result = c.width == 1 ? io.read8(c.offset) : c.width == 2 ? io.read16(c.offset) : io.read32(c.offset);
    } else if (c.width == 1) {
        io.write8(c.offset, 0x11);
    } else if (c.width == 2) {
        io.write16(c.offset, 0x1111);
    } else {
        io.write32(c.offset, 0x11111111);
    }
    EXPECT_EQ(io.io_unhandled, c.unhandled ? 1u : 0u);
    if (c.kind == 'r') {
        // One byte gives 0xFF and two give 0xFFFF. Four bytes need their own branch because
        // shifting a 32-bit value by 32 is undefined.
        const uint32_t mask = c.width == 4 ? 0xFFFFFFFFu : (1u << (8 * c.width)) - 1;
        EXPECT_EQ(result, c.unhandled ? 0u : (0xA5A5A5A5u & mask));
    } else if (c.unhandled) {
        // Checking the whole tail catches a partial store, such as a word at 0x3FD leaving three
        // bytes behind.
        for (uint32_t off = 0x3F0; off < 0x400; ++off) ASSERT_EQ(io.regs[off], 0xA5) << off;
    }
}

// Each width is tried at its last fitting offset or just past it. The word at 0x3FE must be
// refused as a unit although its low half would fit. The byte write at 0x410 is the exception: it
// lies outside the window but is ignored without being counted.
INSTANTIATE_TEST_SUITE_P(
    Edges, IoBoundsTest,
    ::testing::Values(BoundsCase{"Read8At3FF", 'r', 1, 0x3FF, false}, BoundsCase{"Read8At400", 'r', 1, 0x400, true},
                      BoundsCase{"Read16At3FE", 'r', 2, 0x3FE, false}, BoundsCase{"Read16At3FF", 'r', 2, 0x3FF, true},
                      BoundsCase{"Read32At3FC", 'r', 4, 0x3FC, false}, BoundsCase{"Read32At3FD", 'r', 4, 0x3FD, true},
                      BoundsCase{"Read32Far", 'r', 4, 0x00FFFFFC, true}, BoundsCase{"Write8At400", 'w', 1, 0x400, true},
                      BoundsCase{"Write8At410", 'w', 1, 0x410, false}, BoundsCase{"Write16At3FF", 'w', 2, 0x3FF, true},
                      BoundsCase{"Write32At3FD", 'w', 4, 0x3FD, true}, BoundsCase{"Write32At3FE", 'w', 4, 0x3FE, true}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

// The switches behind these checks are read once per process and the
// warning set and capture ring are process-wide, so each check runs in a
// fresh process (re-executed, not forked) that exits 0 when it holds.
int count_of(const std::string& text, const std::string& needle)
{
    // The search resumes one character after each match start, so overlapping matches count too.
    int n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Ends the child with the exit code the death test expects, 0 for success. It must not return,
// since a child that runs past its statement counts as a failed death test. The reason goes to
// stderr, which GoogleTest shows when the exit code is wrong.
[[noreturn]] void finish_child(bool ok, const std::string& why)
{
    if (!ok) std::fprintf(stderr, "child checks failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::exit(ok ? 0 : 1);
}

void child_DistinctKeysPrintUntilSixtyFourThenOneSuppressionLine()
{
    // Set before the block exists and before any access, because the value is read once and later
    // changes would have no effect.
    setenv("OSTREL_VERBOSE_IO_WARNINGS", "1", 1);
    const uint32_t pc = 0x08001234;
    const uint64_t cycles = 4242;
    GbaIo io;
    // The block gets pointers, cycle counter first and then program counter, and so sees their
    // values at the moment of each access. Both variables must live as long as the block is used.
    io.clock = {&cycles, &pc};
    ::testing::internal::CaptureStderr();
    io.write8(0x500, 0x7);
    io.write8(0x500, 0x9);                                   // same key: silent
    io.read16(0x3FF);                                        // a read: width 2, value 0
    for (uint32_t i = 0; i < 62; ++i) io.read8(0x1000 + i);  // 64 keys held
    io.read8(0x2000);                                        // 65th: suppression line
    io.read8(0x2001);                                        // later new keys: nothing
    // A new combination of width and address after the limit: it prints nothing but must still be
    // counted.
    io.write32(0x3FD, 1);
    // Ends the capture before the checks, so that the failure text written later reaches the real
    // stderr.
    const std::string out = ::testing::internal::GetCapturedStderr();
    std::string why;
    // Two writes at 0x500, one halfword read, 62 byte reads, two more reads and one word write
    // make 68. Repeated and suppressed accesses count as well.
    bool ok = io.io_unhandled == 68;
    if (!ok) why += "count ";
    if (count_of(out, "[gba:io] unhandled W1 @ 0x04000500 = 0x7 pc=0x08001234 cycles=4242\n") != 1) {
        ok = false;
        why += "first ";
    }
    if (count_of(out, "[gba:io] unhandled R2 @ 0x040003ff = 0x0 pc=0x08001234 cycles=4242\n") != 1) {
        ok = false;
        why += "read ";
    }
    // The suppression line starts with different words, so it does not match this prefix. Exactly
    // 64 also shows that the second write at 0x500 stayed silent although its value differed: the
    // value is not part of the key.
    if (count_of(out, "[gba:io] unhandled ") != 64) {
        ok = false;
        why += "lines ";
    }
    if (count_of(out,
                 "[gba:io] further unhandled-I/O warnings suppressed; the aggregate io_unhandled "
                 "counter remains available\n") != 1) {
        ok = false;
        why += "suppressed ";
    }
    finish_child(ok, why + out);
}

TEST(IoUnhandledWarningsDeathTest, DistinctKeysPrintUntilSixtyFourThenOneSuppressionLine)
{
    // The threadsafe style starts the test program again and runs this test up to the death
    // statement, so the child begins with unread switches and empty process-wide state. Anything
    // placed before the statement runs in both processes.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_DistinctKeysPrintUntilSixtyFourThenOneSuppressionLine(), ::testing::ExitedWithCode(0), "");
}

void child_QuietByDefault()
{
    // A child inherits the environment of its parent, so a variable set in the developer's shell
    // has to be removed here.
    unsetenv("OSTREL_VERBOSE_IO_WARNINGS");
    GbaIo io;
    ::testing::internal::CaptureStderr();
    io.read8(0x500);
    const std::string out = ::testing::internal::GetCapturedStderr();
    // Silence does not mean the access went unnoticed: the counter must still be 1. Any captured
    // output is passed on as the failure reason.
    finish_child(out.empty() && io.io_unhandled == 1, out);
}

TEST(IoUnhandledWarningsDeathTest, QuietByDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_QuietByDefault(), ::testing::ExitedWithCode(0), "");
}

// Checks the contents of single records first, then the limits of copying, and last the wrap of
// the ring. The order matters because the later steps rely on records 0 to 2 being the first
// writes of this process.
void child_RingKeepsTheNewestRecords()
{
    setenv("OSTREL_MMIO_CAP", "1", 1);
    GbaIo io;
    // Not constant, because both change between writes: record 0 must show the old pair and record
    // 1 the new one, which proves that the values are taken at write time.
    uint32_t pc = 0x03000100;
    uint64_t cycles = 7;
    io.clock = {&cycles, &pc};
    io.write16(0x000, 0x0403);  // record 0
    pc = 0x03000104;
    cycles = 9;
    io.write8(0x410, 0xFF);         // record 1: captured though ignored
    io.write32(0x010, 0xAABBCCDD);  // record 2: one record for the word
    io.write8(0x500, 1);            // unhandled: not captured
    std::string why;
    bool ok = gba::mmio_capture_enabled() && gba::mmio_capture_total() == 3 && gba::mmio_capture_first() == 0;
    gba::MmioCaptureRecord recs[4] = {};
    uint64_t first = 99;
    // Asks for four records and gets the three that exist. The start value 99 shows that the index
    // of the first copied record is really written.
    if (gba::mmio_capture_copy(0, 4, recs, &first) != 3 || first != 0) ok = false;
    if (recs[0].cycles != 7 || recs[0].addr != 0x04000000 || recs[0].value != 0x0403 || recs[0].width != 2 ||
        recs[0].pc != 0x03000100)
        ok = false, why += "rec0 ";
    if (recs[1].addr != 0x04000410 || recs[1].value != 0xFF || recs[1].width != 1 || recs[1].pc != 0x03000104 ||
        recs[1].cycles != 9)
        ok = false, why += "rec1 ";
    if (recs[2].addr != 0x04000010 || recs[2].value != 0xAABBCCDD || recs[2].width != 4) ok = false, why += "rec2 ";
    // Copying starts at an absolute record number, not a position in the ring. Starting at 3, one
    // past the newest, gives no records. A limit of 0 or a null buffer also gives none, yet the
    // start index is still reported each time.
    if (gba::mmio_capture_copy(2, 4, recs, &first) != 1 || first != 2) ok = false, why += "start2 ";
    if (gba::mmio_capture_copy(3, 4, recs, &first) != 0 || first != 3) ok = false, why += "start3 ";
    if (gba::mmio_capture_copy(0, 0, recs, &first) != 0 || first != 0) ok = false, why += "max0 ";
    if (gba::mmio_capture_copy(1, 4, nullptr, &first) != 0 || first != 1) ok = false, why += "null ";

    // Fill past the ring: 0x40001 records in all.
    for (uint32_t i = 3; i < 0x40001; ++i) io.write16(0x100 + 4 * (i & 3), static_cast<uint16_t>(i));
    // Records 3 to 0x40000 bring the total to 0x40001, one more than the 0x40000 the ring holds.
    // Record 0 is lost and the oldest one left is number 1.
    if (gba::mmio_capture_total() != 0x40001 || gba::mmio_capture_first() != 1) ok = false, why += "first ";
    std::vector<gba::MmioCaptureRecord> all(0x40000);
    first = 0;
    // A start of 0 now lies before the oldest kept record, so the copy moves forward to 1 and
    // reports that.
    if (gba::mmio_capture_copy(0, all.size(), all.data(), &first) != 0x40000 || first != 1) ok = false, why += "copy ";
    // Each filler write stored the low 16 bits of its own record number, so order can be read from
    // the values. Index 0 is record 1 and index 2 is record 3. The last is record 0x40000, whose
    // low 16 bits are 0.
    if (all[0].addr != 0x04000410 || all[1].value != 0xAABBCCDD || all[2].value != 3 || all.back().value != 0x0000)
        ok = false, why += "order ";
    finish_child(ok, why);
}

TEST(IoMmioCaptureDeathTest, RingKeepsTheNewestRecords)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_RingKeepsTheNewestRecords(), ::testing::ExitedWithCode(0), "");
}

void child_OffByDefault()
{
    // Either variable alone can turn capture on, so both must be removed.
    unsetenv("OSTREL_MMIO_CAP");
    unsetenv("OSTREL_MMIO_DUMP");
    GbaIo io;
    io.write16(0, 1);
    gba::MmioCaptureRecord rec{};
    // A nonzero start value shows that the copy writes the index even when nothing was captured.
    uint64_t first = 5;
    const bool ok = !gba::mmio_capture_enabled() && gba::mmio_capture_total() == 0 &&
                    gba::mmio_capture_copy(0, 1, &rec, &first) == 0 && first == 0;
    finish_child(ok, "");
}

TEST(IoMmioCaptureDeathTest, OffByDefault)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_OffByDefault(), ::testing::ExitedWithCode(0), "");
}

// Removes the other switch so that the dump path is the sole reason for capture being on.
void child_DumpPathAloneSwitchesCaptureOn()
{
    unsetenv("OSTREL_MMIO_CAP");
    setenv("OSTREL_MMIO_DUMP", "mmio.csv", 1);
    GbaIo io;
    io.write16(0, 1);
    finish_child(gba::mmio_capture_enabled() && gba::mmio_capture_total() == 1, "");
}

TEST(IoMmioCaptureDeathTest, DumpPathAloneSwitchesCaptureOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_DumpPathAloneSwitchesCaptureOn(), ::testing::ExitedWithCode(0), "");
}

// OSTREL_MMIO_CAP counts when set, non-empty and not beginning with '0';
// OSTREL_MMIO_DUMP when set and non-empty. Null = unset.
struct CaptureSwitchCase {
    const char* name;
    const char* cap;
    const char* dump;
    bool on;
};

// Null and an empty string are different cases here: null removes the variable, an empty string
// leaves it set with no content.
void set_or_unset(const char* name, const char* value)
{
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

// Two writes: both are recorded when capture is on, neither when it is off.
void child_CaptureSwitch(const CaptureSwitchCase& c)
{
    set_or_unset("OSTREL_MMIO_CAP", c.cap);
    set_or_unset("OSTREL_MMIO_DUMP", c.dump);
    GbaIo io;
    io.write16(0x000, 1);
    io.write16(0x002, 2);
    finish_child(gba::mmio_capture_enabled() == c.on && gba::mmio_capture_total() == (c.on ? 2u : 0u), c.name);
}

// Has no block as a member: the block is built in the child after the environment is prepared, and
// the parent needs none.
class IoMmioCaptureSwitchDeathTest : public ::testing::TestWithParam<CaptureSwitchCase> {};

TEST_P(IoMmioCaptureSwitchDeathTest, SwitchRule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_CaptureSwitch(GetParam()), ::testing::ExitedWithCode(0), "");
}

// The rule looks at the first character, not at a number: "yes" turns capture on, while "01"
// leaves it off. The last entry shows that the two switches are joined by OR, so a dump path wins
// over a "0".
INSTANTIATE_TEST_SUITE_P(Values, IoMmioCaptureSwitchDeathTest,
                         ::testing::Values(CaptureSwitchCase{"CapOne", "1", nullptr, true},
                                           CaptureSwitchCase{"CapWord", "yes", nullptr, true},
                                           CaptureSwitchCase{"CapZero", "0", nullptr, false},
                                           CaptureSwitchCase{"CapZeroPrefixed", "01", nullptr, false},
                                           CaptureSwitchCase{"CapEmpty", "", nullptr, false},
                                           CaptureSwitchCase{"DumpEmpty", nullptr, "", false},
                                           CaptureSwitchCase{"CapZeroDumpPath", "0", "m.csv", true}),
                         [](const ::testing::TestParamInfo<CaptureSwitchCase>& info) {
                             return std::string(info.param.name);
                         });

// A block nobody handed a clock records time 0 and pc 0, their values at reset.
void child_UnsetClockRecordsZeroTimeAndPc()
{
    setenv("OSTREL_MMIO_CAP", "1", 1);
    GbaIo io;
    io.write16(0x000, 0x0403);
    gba::MmioCaptureRecord rec{};
    // Preset to nonzero values, so the zeros checked below must come from the copied record.
    rec.cycles = 99;
    rec.pc = 99;
    uint64_t first = 5;
    const bool ok = gba::mmio_capture_copy(0, 1, &rec, &first) == 1 && rec.cycles == 0 && rec.pc == 0 &&
                    rec.addr == 0x04000000 && rec.value == 0x0403;
    finish_child(ok, "");
}

TEST(IoMmioCaptureDeathTest, UnsetClockRecordsZeroTimeAndPc)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(child_UnsetClockRecordsZeroTimeAndPc(), ::testing::ExitedWithCode(0), "");
}

// ---- IO_0 snapshot section --------------------------------------------------

// A block with every saved field holding a distinct value.
constexpr uint32_t kPrescalers[4] = {1, 64, 256, 1024};

// Gives the timers these counters and accumulated cycles, through a payload
// of the block's own state.
void set_timers(GbaIo& io, const uint16_t (&counter)[4], const uint32_t (&acc)[4])
{
    // Saves the current state, patches two fields in the bytes and loads the result back, so the
    // other saved fields pass through unchanged.
    std::vector<uint8_t> p;
    io.save_state(p);
    for (size_t i = 0; i < 4; ++i) {
        // Counters take two bytes each from 1105 and accumulators four bytes each from 1121, low
        // byte first. Timer 1 thus uses bytes 1107 and 1108, and 1125 to 1128. These offsets must
        // follow any change to the payload layout.
        p[1105 + 2 * i] = static_cast<uint8_t>(counter[i]);
        p[1106 + 2 * i] = static_cast<uint8_t>(counter[i] >> 8);
        for (size_t k = 0; k < 4; ++k) p[1121 + 4 * i + k] = static_cast<uint8_t>(acc[i] >> (8 * k));
    }
    ostrel::SectionReader in(p.data(), p.size());
    io.load_state(in);
}

// Gives saved fields recognisable values, so that a swapped, shifted or shortened field shows up
// in the payload. Registers are set directly in the image to avoid the side effects of real
// writes.
void fill_state(GbaIo& io)
{
    // Since 7 is odd, 256 successive bytes are all different, and neighbours that trade places are
    // noticed.
    for (uint32_t i = 0; i < GbaIo::kSize; ++i) io.regs[i] = static_cast<uint8_t>(i * 7 + 1);
    io.halted = 1;
    io.io_unhandled = 0x0102030405060708ull;
    uint16_t counter[4];
    uint32_t acc[4];
    for (int i = 0; i < 4; ++i) {
        // Larger than 32 bits, so a counter saved in four bytes would lose its top part.
        io.dma_runs[i] = 0x1000000000ull + static_cast<uint64_t>(i);
        io.dma_words[i] = 0x2000000000ull + static_cast<uint64_t>(i);
        io.timer_reload[i] = static_cast<uint16_t>(0x1100 + i);
        counter[i] = static_cast<uint16_t>(0x2200 + i);
        // The low two bits equal the timer number and select its prescaler, which gives
        // accumulators of 0, 62, 253 and 1020. Bit 7 is clear, so the timers are stopped and their
        // counters stay as loaded.
        io.timer_control[i] = static_cast<uint16_t>(0x3300 + i);
        // Below the prescaler of the control (1, 64, 256, 1024): a loaded
        // accumulator at or above it is cut back.
        acc[i] = kPrescalers[i] - 1 - static_cast<uint32_t>(i);
        io.dma_next_source[i] = 0x55000000u + static_cast<uint32_t>(i);
        io.dma_next_dest[i] = 0x66000000u + static_cast<uint32_t>(i);
    }
    // Has to come last: it saves and reloads the whole block, and the loaded accumulators are
    // limited by the controls set above.
    set_timers(io, counter, acc);
}

uint64_t le(const std::vector<uint8_t>& b, size_t at, int bytes)
{
    uint64_t v = 0;
    // The cast comes before the shift because a plain byte becomes an int, which cannot be shifted
    // by 32 or more. Bytes 08 07 at the start give 0x0708.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(b[at + static_cast<size_t>(i)]) << (8 * i);
    return v;
}

// Fixes the byte offsets of the section, so a reordered or resized field fails here even if saving
// and loading still agree with each other.
TEST(IoStateTest, PayloadLayout)
{
    GbaIo io;
    fill_state(io);
    std::vector<uint8_t> out = {0xEE};  // appended, not replaced
    io.save_state(out);
    // One byte already present plus 1024 for the image, 1 for halt, 8 for the unhandled count, 64
    // for DMA totals, 24 for timer halfwords, 16 for accumulators and 32 for DMA addresses.
    ASSERT_EQ(out.size(), 1u + 1169u);
    out.erase(out.begin());
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1023], static_cast<uint8_t>(1023 * 7 + 1));
    EXPECT_EQ(out[1024], 1);
    EXPECT_EQ(le(out, 1025, 8), 0x0102030405060708ull);
    for (int i = 0; i < 4; ++i) {
        const size_t k = static_cast<size_t>(i);
        EXPECT_EQ(le(out, 1033 + 8 * k, 8), 0x1000000000ull + k);
        EXPECT_EQ(le(out, 1065 + 8 * k, 8), 0x2000000000ull + k);
        EXPECT_EQ(le(out, 1097 + 2 * k, 2), 0x1100u + k);
        EXPECT_EQ(le(out, 1105 + 2 * k, 2), 0x2200u + k);
        EXPECT_EQ(le(out, 1113 + 2 * k, 2), 0x3300u + k);
        EXPECT_EQ(le(out, 1121 + 4 * k, 4), kPrescalers[k] - 1 - k);
        EXPECT_EQ(le(out, 1137 + 4 * k, 4), 0x55000000u + k);
        EXPECT_EQ(le(out, 1153 + 4 * k, 4), 0x66000000u + k);
    }
}

TEST(IoStateTest, SaveLoadSaveGivesIdenticalBytes)
{
    GbaIo a;
    fill_state(a);
    std::vector<uint8_t> first;
    a.save_state(first);

    GbaIo b;
    ostrel::SectionReader reader(first.data(), first.size());
    b.load_state(reader);
    EXPECT_TRUE(reader.ok);
    // Nothing may be left over: a field that is saved but not loaded would leave bytes behind.
    EXPECT_EQ(reader.remaining(), 0u);
    std::vector<uint8_t> second;
    b.save_state(second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(a.state_hash(), b.state_hash());
    EXPECT_EQ(b.timer_count(2), 0x2202);
    // The fill pattern put 0x39 and 0x40 at these two addresses, so 0x2202 shows that the read
    // returns the timer's counter and not those bytes.
    EXPECT_EQ(b.read16(0x108), 0x2202);  // the live counter, as loaded
}

// Host-side input, a running serial transfer and the clock link are not part of the section.
// Loading a snapshot into a live block must leave them as they were.
TEST(IoStateTest, LoadKeepsKeySourcesSerialStateAndStolenCycles)
{
    GbaIo a;
    std::vector<uint8_t> payload;
    a.save_state(payload);

    GbaIo b;
    uint32_t stolen = 0;
    b.clock.stolen = &stolen;
    b.set_host_keys(0x3F0);
    b.set_aux_keys(0x2FF);
    b.write16(GbaIo::kSiocnt, 0x0081);
    b.tick_serial(12);
    // Set after the writes and the serial tick, so whatever those did to it cannot be mistaken for
    // an effect of the load.
    stolen = 99;
    ostrel::SectionReader reader(payload.data(), payload.size());
    b.load_state(reader);
    EXPECT_EQ(b.host_keys, 0x3F0);
    EXPECT_EQ(b.aux_keys, 0x2FF);
    EXPECT_EQ(b.serial_active, 1);
    // The write to SIOCNT started the transfer, and the 12 ticked cycles have already been taken
    // off; the load must not restart or cancel it.
    EXPECT_EQ(b.serial_countdown, 500u);
    EXPECT_EQ(stolen, 99u);
    EXPECT_EQ(b.clock.stolen, &stolen);
    // The kept sources alone would give 0x3F0 & 0x2FF = 0x2F0. The load does not recompute the
    // register from them.
    EXPECT_EQ(b.read16(GbaIo::kKeyinput), 0x3FF);  // the image comes from the snapshot
}

struct ShortCase {
    size_t length;
};

void PrintTo(const ShortCase& c, std::ostream* os)
{
    *os << c.length << " bytes";
}

class IoShortStateTest : public ::testing::TestWithParam<ShortCase> {};

// A cut-off payload must overwrite the block and not leave old values in place. The image is taken
// whole or read as zeros; a later number that is cut keeps its low bytes. At length 1030, five of
// the eight bytes of the unhandled count are present and load as 0x0405060708.
TEST_P(IoShortStateTest, MissingFieldsReadZeroAndMarkReaderFailed)
{
    const size_t length = GetParam().length;
    GbaIo a;
    fill_state(a);
    std::vector<uint8_t> full;
    a.save_state(full);
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));

    GbaIo b;
    // The target starts full of nonzero values, so a field that the load skips would stand out
    // against the expected zeros. Halt starts at 0 instead, because the saved value is 1.
    fill_state(b);
    b.halted = 0;
    ostrel::SectionReader reader(cut.data(), cut.size());
    b.load_state(reader);
    EXPECT_FALSE(reader.ok);

    // The expected block: the saved bytes that were present, zeros for the rest.
    std::vector<uint8_t> expected(full.size(), 0);
    // Below 1024 bytes even the part of the image that is present is dropped, so the expected
    // block stays all zeros.
    if (length >= GbaIo::kSize) std::copy(cut.begin(), cut.end(), expected.begin());
    std::vector<uint8_t> got;
    b.save_state(got);
    EXPECT_EQ(got, expected);
}

// Lengths fall on and beside field edges: 1023 and 1024 around the end of the image, 1025 just
// after the halt byte, 1030 and 1100 inside later fields, and 1168 one byte short of complete.
INSTANTIATE_TEST_SUITE_P(Lengths, IoShortStateTest,
                         ::testing::Values(ShortCase{0}, ShortCase{100}, ShortCase{1023}, ShortCase{1024},
                                           ShortCase{1025}, ShortCase{1030}, ShortCase{1100}, ShortCase{1168}));

// ---- Diagnostics --------------------------------------------------------------

uint64_t fnv1a(const std::vector<uint8_t>& bytes)
{
    // An independent copy of the hash: each byte is mixed in before the multiplication, which
    // wraps at 64 bits. The start value and the multiplier must equal those used by state_hash.
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 0x100000001B3ull;
    }
    return h;
}

TEST(IoStateTest, StateHashCoversImageHaltAndTimerDmaFields)
{
    GbaIo io;
    fill_state(io);
    std::vector<uint8_t> payload;
    io.save_state(payload);
    // Image and halt byte, then the payload from timer_reload on (the counters are not hashed).
    std::vector<uint8_t> hashed(payload.begin(), payload.begin() + 1025);
    // Skips bytes 1025 to 1096, the unhandled count and the DMA totals. The 72 bytes from 1097 to
    // the end include the live timer counters and accumulators.
    hashed.insert(hashed.end(), payload.begin() + 1097, payload.end());
    ASSERT_EQ(hashed.size(), 1024u + 1 + 72);
    EXPECT_EQ(io.state_hash(), fnv1a(hashed));

    const uint64_t before = io.state_hash();
    // Statistics may differ between two runs that are otherwise in the same state, so changing
    // them must not change the hash. Flipping one bit of the last hashed field must.
    io.dma_runs[0] += 1;
    io.io_unhandled += 1;
    EXPECT_EQ(io.state_hash(), before);
    io.dma_next_dest[3] ^= 1;
    EXPECT_NE(io.state_hash(), before);
}

TEST(IoStatusTest, FormatsEveryFieldAndReturnsLength)
{
    GbaIo io;
    io.write16(GbaIo::kIe, 0x2001);
    io.raise_irq(0x0008);
    // Bit 1 is set on purpose: the status line prints the enable bit alone, so the expected text
    // says 1 and not 3.
    io.write16(GbaIo::kIme, 0x0003);
    io.write16(GbaIo::kDispstat, 0xA318);
    io.write16(GbaIo::kWaitcnt, 0x4317);
    io.write8(GbaIo::kHaltcnt, 0);
    // Running timers; timer 0's prescaler of 1 holds no cycles.
    const uint16_t counter[4] = {0xC0, 0xC1, 0xC2, 0xC3};
    // Each value lies below its timer's prescaler of 1, 64, 256 or 1024, so the load does not cut
    // it. The block has no clock, so time stands still and the running counters print as loaded.
    const uint32_t acc[4] = {0, 11, 12, 13};
    for (int i = 0; i < 4; ++i) {
        io.timer_reload[i] = static_cast<uint16_t>(0xF000 + i);
        io.timer_control[i] = static_cast<uint16_t>(0x80 + i);
        io.dma_next_source[i] = 0x08000000u + static_cast<uint32_t>(i);
        io.dma_next_dest[i] = 0x02000000u + static_cast<uint32_t>(i);
    }
    // Comes after the controls are set, because the load checks the accumulators against the
    // prescalers they select.
    set_timers(io, counter, acc);
    std::string expected = "ie 2001 if 0008 ime 1 dispstat a318 waitcnt 4317 halted 1";
    for (int i = 0; i < 4; ++i) {
        char piece[128];
        std::snprintf(piece, sizeof piece, " t%d_cnt %04x t%d_rld %04x t%d_ctl %04x t%d_acc %08x", i, 0xC0 + i, i,
                      0xF000 + i, i, 0x80 + i, i, acc[i]);
        expected += piece;
    }
    for (int i = 0; i < 4; ++i) {
        char piece[64];
        std::snprintf(piece, sizeof piece, " d%d_src %08x d%d_dst %08x", i, 0x08000000 + i, i, 0x02000000 + i);
        expected += piece;
    }
    expected += "\n";

    char buffer[1024];
    // The result is the number of characters without the terminator.
    EXPECT_EQ(io.format_status(buffer, sizeof buffer), static_cast<int>(expected.size()));
    EXPECT_EQ(std::string(buffer), expected);

    // A short buffer holds a cut, terminated text; the result is what it holds.
    char small[40];
    std::memset(small, 'x', sizeof small);
    // A size of 30 leaves room for 29 characters and the terminator. The result is 29, the length
    // actually stored, unlike snprintf, which would report the full length.
    const int n = io.format_status(small, 30);
    EXPECT_EQ(n, 29);
    EXPECT_EQ(std::string(small), expected.substr(0, 29));
    // The first byte past the given size must still hold the filler, although the array itself is
    // larger.
    EXPECT_EQ(small[30], 'x');
    // With size 0 there is no room even for a terminator, so nothing may be written.
    EXPECT_EQ(io.format_status(small, 0), 0);
    EXPECT_EQ(small[0], expected[0]);  // untouched
}

}  // namespace
