// High-level BIOS services on a real bus: results, guest memory and the
// cycles each call charges (read from the guest clock around the call).
#include "runtime/flow/bios_hle.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/flow/swi.h"
#include "scheduler_machine.h"

namespace {

constexpr uint32_t kEwram = 0x02000000;
constexpr uint32_t kVram = 0x06000000;
constexpr uint8_t kFill = 0xEE;  // destination bytes no service should touch

// Gives the register image of a signed value: the conversion is modulo 2^32, so u32(-2) is
// 0xFFFFFFFE.
uint32_t u32(int32_t v)
{
    return static_cast<uint32_t>(v);
}

// Shared set-up for the service tests. A test places its input with the poke helpers, loads R0-R3
// with regs, runs the call through swi and then reads g_cpu and guest memory. Poke and peek copy
// straight to and from the host arrays behind the bus, so they are not guest accesses. CPU state
// and the cycle counter are globals, so each case has to load the registers it depends on.
class BiosHle : public ::testing::Test {
protected:
    ostrel::test::Machine m;

    void SetUp() override
    {
        // With both memories full of 0xEE, a stray write shows up as any other byte.
        std::memset(m.bus->ewram(), kFill, gba::GbaBus::kEwramSize);
        std::memset(m.bus->vram(), kFill, gba::GbaBus::kVramSize);
    }

    // Maps a guest address to host memory by its top byte. EWRAM offsets are masked, so mirrored
    // addresses fold back, which needs a power-of-two size; VRAM offsets are not masked and must
    // lie inside the array. Any other region fails the test but still returns a valid pointer,
    // because the callers use the result at once.
    uint8_t* host(uint32_t addr)
    {
        if ((addr >> 24) == 0x02) return m.bus->ewram() + (addr & (gba::GbaBus::kEwramSize - 1));
        if ((addr >> 24) == 0x06) return m.bus->vram() + (addr - kVram);
        ADD_FAILURE() << "test address outside EWRAM/VRAM";
        return m.bus->ewram();
    }
    // Nothing checks the length: all the bytes must fit in the region that holds addr.
    void poke(uint32_t addr, const std::vector<uint8_t>& bytes) { std::memcpy(host(addr), bytes.data(), bytes.size()); }
    void poke16(uint32_t addr, uint16_t v) { poke(addr, {uint8_t(v), uint8_t(v >> 8)}); }
    // Stored byte by byte, least significant first, so the guest's little-endian order does not
    // depend on the host.
    void poke32(uint32_t addr, uint32_t v)
    {
        poke(addr, {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    }
    std::vector<uint8_t> peek(uint32_t addr, size_t n) { return {host(addr), host(addr) + n}; }
    uint16_t peek16(uint32_t addr) { return uint16_t(host(addr)[0] | host(addr)[1] << 8); }
    uint32_t peek32(uint32_t addr) { return peek16(addr) | uint32_t(peek16(addr + 2)) << 16; }

    // Runs SWI n through the hook; returns the cycles it charged.
    uint64_t swi(uint32_t n)
    {
        const uint64_t before = g_runtime_cycles;
        // A result of 1 means that the hook handled the number, even where the service then
        // rejects its parameters; declined numbers return 0 and need a direct call instead.
        EXPECT_EQ(bios_hle_swi(n), 1) << "SWI " << n;
        return g_runtime_cycles - before;
    }
    // Writes all four registers, so an omitted R2 or R3 becomes 0 and does not keep a value from
    // the previous case.
    void regs(uint32_t r0, uint32_t r1, uint32_t r2 = 0, uint32_t r3 = 0)
    {
        g_cpu.R[0] = r0;
        g_cpu.R[1] = r1;
        g_cpu.R[2] = r2;
        g_cpu.R[3] = r3;
    }
};

std::vector<uint8_t> bytes_of(const std::string& s)
{
    return {s.begin(), s.end()};
}
std::vector<uint8_t> filled(size_t n, uint8_t v = kFill)
{
    return std::vector<uint8_t>(n, v);
}

// ---- Arithmetic ---------------------------------------------------------------

TEST_F(BiosHle, DivisionTable)
{
    struct Case {
        uint32_t n, r0, r1;
        uint32_t quot, rem, abs;
        // The leading zeros are those of the raw register patterns, not of the absolute values.
        // For 100 / 7 that is 29 - 25 = 4, so 63 cycles; -100 has no leading zeros, so the same
        // divisor gives 29. For 0x80000000 / -1 both counts are 0, the difference is raised to 1
        // and the call costs 24.
        uint64_t cycles;  // 13 * max(1, clz(den) - clz(num)) + 11, clz(0) = 32
    };
    // The quotient truncates toward zero and the remainder takes the sign of the numerator: -100 /
    // 7 is -14 remainder -2. 0x80000000 / -1 does not fit a signed word and comes back as
    // 0x80000000, the same pattern as its absolute value in R3.
    const Case cases[] = {
        {6, 7, u32(-2), u32(-3), 1, 3, 24},
        {6, 100, 7, 14, 2, 14, 13 * 4 + 11},
        {6, u32(-100), 7, u32(-14), u32(-2), 14, 13 * 29 + 11},
        {6, 5, 0, 1, 5, 1, 13 * 3 + 11},                     // by zero, num >= 0
        {6, u32(-5), 0, u32(-1), u32(-5), 1, 13 * 32 + 11},  // by zero, num < 0
        {6, 0, 0, 1, 0, 1, 24},
        {6, 0x80000000u, u32(-1), 0x80000000u, 0, 0x80000000u, 24},
        {6, 0x80000000u, 1, 0x80000000u, 0, 0x80000000u, 13 * 31 + 11},
        {6, 3, 10, 0, 3, 0, 24},
        {7, u32(-2), 7, u32(-3), 1, 3, 24},  // operands swapped: den R0, num R1
        {7, 0, 9, 1, 9, 1, 13 * 4 + 11},
    };
    for (const Case& c : cases) {
        // R2 carries a marker, since the service may only change R0, R1 and R3.
        regs(c.r0, c.r1, 0xAAAA);
        EXPECT_EQ(swi(c.n), c.cycles) << c.n << ": " << int32_t(c.r0) << ", " << int32_t(c.r1);
        EXPECT_EQ(g_cpu.R[0], c.quot);
        EXPECT_EQ(g_cpu.R[1], c.rem);
        EXPECT_EQ(g_cpu.R[3], c.abs);
        EXPECT_EQ(g_cpu.R[2], 0xAAAAu);
    }
}

TEST_F(BiosHle, SquareRoot)
{
    struct Case {
        uint32_t x, root;
        uint64_t cycles;  // 0: not checked
    };
    // Roots round down and the input is unsigned. 65535 squared is 0xFFFE0001, so one less already
    // gives 65534 and everything above it, up to 0xFFFFFFFF, still gives 65535.
    const Case cases[] = {
        {0, 0, 53},
        {1, 1, 34},
        {16, 4, 67},  // cycles worked through the BIOS loop by hand
        {2, 1, 0},
        {3, 1, 0},
        {99, 9, 0},
        {100, 10, 0},
        {0x40000000u, 32768, 0},
        {0xFFFE0000u, 65534, 0},
        {0xFFFE0001u, 65535, 0},
        {0xFFFFFFFFu, 65535, 0},
    };
    for (const Case& c : cases) {
        // R1 to R3 hold distinct markers, so a clobbered or swapped register is noticed.
        regs(c.x, 0x11, 0x22, 0x33);
        const uint64_t cycles = swi(8);
        if (c.cycles) {
            EXPECT_EQ(cycles, c.cycles) << c.x;
        }
        EXPECT_EQ(g_cpu.R[0], c.root) << c.x;
        EXPECT_EQ(g_cpu.R[1], 0x11u);
        EXPECT_EQ(g_cpu.R[2], 0x22u);
        EXPECT_EQ(g_cpu.R[3], 0x33u);
    }
}

TEST_F(BiosHle, ArcTangent)
{
    struct Case {
        uint32_t tangent;
        // A full turn is 0x10000. R1 is minus the square of the tangent with 14 fraction bits, so
        // 0x4000 and -0x4000 share R1 and R3, and the sign only shows in R0. The expected values
        // fit R0 = tangent * R3 / 0x10000: 0x4000 * 0x8000 / 0x10000 = 0x2000.
        uint32_t r0, r1, r3;
        uint64_t cycles;
    };
    // tan = 1.0 (0x4000): b = 2^28, r1 = -0x4000, the polynomial ends at
    // r3 = 0x8000 and the angle is 0x2000 (45 degrees).
    const Case cases[] = {
        {0, 0, 0, 0xA2F9, 37 + 1 + 1 + 6},
        {0x4000, 0x2000, 0xFFFFC000u, 0x8000, 37 + 4 + 3 + 3 + 4 + 4 + 4 + 4 + 4},
        {u32(-0x4000), 0xFFFFE000u, 0xFFFFC000u, 0x8000, 37 + 4 + 3 + 3 + 4 + 4 + 4 + 4 + 4},
    };
    for (const Case& c : cases) {
        regs(c.tangent, 0, 0x55);
        EXPECT_EQ(swi(9), c.cycles) << c.tangent;
        EXPECT_EQ(g_cpu.R[0], c.r0);
        EXPECT_EQ(g_cpu.R[1], c.r1);
        EXPECT_EQ(g_cpu.R[3], c.r3);
        EXPECT_EQ(g_cpu.R[2], 0x55u);
    }
}

TEST_F(BiosHle, ArcTangent2Table)
{
    // The cost of an arctangent of 1.0 or -1.0, 67 cycles, as in the ArcTangent table. The
    // diagonal cases reduce to one of these two tangents, so they share it.
    constexpr uint64_t kTan1Cycles = 37 + 4 + 3 + 3 + 4 + 4 + 4 + 4 + 4;
    struct Case {
        int32_t x, y;
        uint32_t angle, r1;
        uint64_t cycles;
    };
    // The quadrants place the same 0x2000 around the circle: 0x8000 - 0x2000 = 0x6000, 0x8000 +
    // 0x2000 = 0xA000 and 0x10000 - 0x2000 = 0xE000. The extremes cost 45, the price of a zero
    // tangent: INT_MIN shifted left by 14 in 32 bits is 0, and 1 << 14 divided by INT_MIN
    // truncates to 0. Only the base angle of the quadrant is then left.
    const Case cases[] = {
        {0, -5, 0xC000, u32(-5), 11},  // on an axis R1 keeps y
        {0, 5, 0x4000, 5, 11},
        {-3, 0, 0x8000, 0, 11},
        {3, 0, 0, 0, 11},
        {0, 0, 0, 0, 11},
        {1, 1, 0x2000, 0xFFFFC000u, kTan1Cycles},
        {5, 5, 0x2000, 0xFFFFC000u, kTan1Cycles},
        {-1, 1, 0x6000, 0xFFFFC000u, kTan1Cycles},
        {-7, 7, 0x6000, 0xFFFFC000u, kTan1Cycles},
        {-1, -1, 0xA000, 0xFFFFC000u, kTan1Cycles},
        {1, -1, 0xE000, 0xFFFFC000u, kTan1Cycles},
        // Extremes: no overflow in the comparisons, 32-bit shifts wrap.
        {INT_MIN, 1, 0x8000, 0, 45},
        {1, INT_MIN, 0xC000, 0, 45},
        {INT_MIN, INT_MIN, 0xC000, 0, 45},
        {INT_MAX, INT_MIN, 0xC000, 0, 45},
    };
    for (const Case& c : cases) {
        regs(u32(c.x), u32(c.y), 0x77);
        EXPECT_EQ(swi(10), c.cycles) << c.x << ", " << c.y;
        EXPECT_EQ(g_cpu.R[0], c.angle) << c.x << ", " << c.y;
        EXPECT_EQ(g_cpu.R[1], c.r1) << c.x << ", " << c.y;
        // R3 ends as 0x170 for points on an axis too, where no polynomial is evaluated; SWI 9
        // leaves its last polynomial value there instead.
        EXPECT_EQ(g_cpu.R[3], 0x170u);
        EXPECT_EQ(g_cpu.R[2], 0x77u);
    }
}

TEST_F(BiosHle, ArcTangent2OctantsMirror)
{
    // Above the diagonal the angle is 0x4000 minus the mirrored one.
    auto angle = [this](int32_t x, int32_t y) {
        regs(u32(x), u32(y));
        swi(10);
        return g_cpu.R[0];
    };
    // With a > b > 0, the first point lies below the diagonal and its mirror image above it, so
    // both octants are used. The two calls share one arctangent, which cancels in the sum; that is
    // why the comparison can be exact although the angles are rounded.
    for (auto [a, b] : {std::pair{2, 1}, std::pair{7, 3}, std::pair{100, 1}}) {
        EXPECT_EQ(angle(a, b) + angle(b, a), 0x4000u) << a << ", " << b;
        // Below the axis: 0xC000 minus the mirrored (negative) angle, modulo 0x10000.
        EXPECT_EQ(angle(b, -a) + angle(a, -b), 0xC000u + 0x10000u) << a << ", " << b;
    }
}

TEST_F(BiosHle, Checksum)
{
    // R0, R1 and R3 start at 0, so the values found there afterwards come from the service; R2 is
    // a marker that must survive.
    regs(0, 0, 0x99, 0);
    EXPECT_EQ(swi(13), 45u);
    EXPECT_EQ(g_cpu.R[0], 0xBAAE187Fu);
    EXPECT_EQ(g_cpu.R[1], 1u);
    EXPECT_EQ(g_cpu.R[3], 0x4000u);
    EXPECT_EQ(g_cpu.R[2], 0x99u);
}

// ---- Copies ---------------------------------------------------------------------

TEST_F(BiosHle, CpuSetAndCpuFastSet)
{
    constexpr uint32_t kSrc = kEwram;
    constexpr uint32_t kDst = kEwram + 0x1000;
    const std::vector<uint8_t> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    struct Case {
        // In control, bits 0-20 are the count, bit 24 repeats the first unit and bit 26 selects
        // words. SWI 12 moves words whether or not bit 26 is set.
        uint32_t n, control;
        std::vector<uint8_t> expected;  // destination, then untouched bytes
    };
    // Four untouched bytes behind each result, so a copy that runs one unit too far fails.
    const std::vector<uint8_t> f = filled(4);
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {11, 3, cat({1, 2, 3, 4, 5, 6}, f)},                     // halfword copy
        {11, (1u << 24) | 3, cat({1, 2, 1, 2, 1, 2}, f)},        // halfword fill
        {11, (1u << 26) | 2, cat({1, 2, 3, 4, 5, 6, 7, 8}, f)},  // word copy
        {11, (1u << 26) | (1u << 24) | 3, cat({1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, f)},
        {11, 0, f},                                                // count 0
        {11, 0x00200002, cat({1, 2, 3, 4}, f)},                    // count is 21 bits
        {12, 3, cat({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, f)},  // no rounding to 8
        {12, (1u << 24) | 5, cat({1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4}, f)},
        {12, (1u << 26) | 1, cat({1, 2, 3, 4}, f)},  // always words
    };
    for (const Case& c : cases) {
        // Source and destination are written again for each case, because the results differ in
        // length and an earlier, longer one would spoil the guard bytes.
        poke(kSrc, source);
        poke(kDst, filled(32));
        regs(kSrc, kDst, c.control, 0x33);
        // The charge follows the masked count of units, not the bytes moved: three halfwords cost
        // 2 * 3 + 10 = 16, and so would three words. For 0x00200002 the mask leaves 2, so 14.
        EXPECT_EQ(swi(c.n), 2 * uint64_t(c.control & 0x1FFFFF) + 10) << c.n << " " << std::hex << c.control;
        EXPECT_EQ(peek(kDst, c.expected.size()), c.expected) << c.n << " " << std::hex << c.control;
        // The pointers come back as they were passed in, unlike those of the decompression
        // services, which end behind the data.
        EXPECT_EQ(g_cpu.R[0], kSrc);
        EXPECT_EQ(g_cpu.R[1], kDst);
        EXPECT_EQ(g_cpu.R[2], c.control);
    }
}

// ---- Affine set-up ----------------------------------------------------------

TEST_F(BiosHle, BgAffineSet)
{
    constexpr uint32_t kSrc = kEwram;
    constexpr uint32_t kDst = kEwram + 0x100;
    struct Entry {
        int32_t cx, cy;
        int16_t dx, dy, sx, sy;
        uint16_t angle;
        // The matrix is sx * cos, -sx * sin, sy * sin, sy * cos. At 0x40, a quarter turn, sx = 512
        // and sy = 256 give 0, -512, 256, 0. At 0x20, 256 * 0.7071 is 181.02, stored as 181.
        int16_t pa, pb, pc, pd;
        // The start is the centre minus the matrix applied to (dx, dy). In the first entry that is
        // 100 * 256 - 256 * 120 = -20 * 256; in the second, 100 * 256 + 512 * 80 = 260 * 256, as
        // pb is negative.
        int32_t start_x, start_y;
    };
    // 8.8 fixed point in and out; only the angle's high byte counts.
    const Entry entries[] = {
        {100 * 256, 50 * 256, 120, 80, 256, 256, 0x0000, 256, 0, 0, 256, -20 * 256, -30 * 256},
        {100 * 256, 50 * 256, 0, 80, 512, 256, 0x40FF, 0, -512, 256, 0, 260 * 256, 50 * 256},
        {-0x80, 0x180, 0, 0, 256, 256, 0x2000, 181, -181, 181, 181, -0x80, 0x180},  // cos 45 = 0.7071
    };
    const int32_t count = 3;
    uint32_t src = kSrc;
    for (const Entry& e : entries) {
        poke32(src, u32(e.cx));
        poke32(src + 4, u32(e.cy));
        poke16(src + 8, uint16_t(e.dx));
        poke16(src + 10, uint16_t(e.dy));
        poke16(src + 12, uint16_t(e.sx));
        poke16(src + 14, uint16_t(e.sy));
        poke16(src + 16, e.angle);
        // A source entry uses 18 bytes and is padded to 20, which keeps the 32-bit centre of the
        // next one aligned. A result takes 16 bytes without padding.
        src += 20;
    }
    regs(kSrc, kDst, count);
    EXPECT_EQ(swi(14), 60u * count + 10);
    uint32_t dst = kDst;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.angle);
        EXPECT_EQ(int16_t(peek16(dst)), e.pa);
        EXPECT_EQ(int16_t(peek16(dst + 2)), e.pb);
        EXPECT_EQ(int16_t(peek16(dst + 4)), e.pc);
        EXPECT_EQ(int16_t(peek16(dst + 6)), e.pd);
        EXPECT_EQ(int32_t(peek32(dst + 8)), e.start_x);
        EXPECT_EQ(int32_t(peek32(dst + 12)), e.start_y);
        dst += 16;
    }
    // The bytes behind the third result show that the count was respected.
    EXPECT_EQ(peek(dst, 4), filled(4));

    // The count is signed: zero and negative values write nothing and cost just the base of 10
    // cycles. Taken as unsigned, 0x80000000 would be a huge loop.
    for (uint32_t none : {0u, u32(-1), 0x80000000u}) {
        poke(kDst, filled(16));
        regs(kSrc, kDst, none);
        EXPECT_EQ(swi(14), 10u) << none;
        EXPECT_EQ(peek(kDst, 16), filled(16));
    }
}

TEST_F(BiosHle, ObjAffineSetStridesTheDestination)
{
    constexpr uint32_t kSrc = kEwram;
    constexpr uint32_t kDst = kEwram + 0x206;                      // like OAM's first pa slot
    // Each source entry is 8 bytes: sx, sy, the angle and a halfword of padding. The padding is
    // 0xAAAA so that reading it as data would change the results.
    poke(kSrc, {0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0xAA, 0xAA,    // sx 1.0, sy 2.0, angle 0
                0x00, 0x01, 0x00, 0x01, 0x00, 0x20, 0xAA, 0xAA});  // 1.0, 1.0, 45 degrees
    // A stride of 8 leaves gaps between the values, as OAM needs where other attributes lie
    // between them; 2 packs them together.
    for (uint32_t stride : {8u, 2u}) {
        SCOPED_TRACE(stride);
        // Eight values at stride 8 span 64 bytes, so 80 leaves room for the guard check at kDst +
        // 64.
        poke(kDst, filled(80));
        regs(kSrc, kDst, 2, stride);
        EXPECT_EQ(swi(15), 40u * 2 + 10);
        const int16_t expected[2][4] = {{256, 0, 0, 512}, {181, -181, 181, 181}};
        for (uint32_t entry = 0; entry < 2; ++entry) {
            for (uint32_t i = 0; i < 4; ++i) {
                // The stride applies to each value, not to each matrix. Entry 1, value 2 at stride
                // 8 is (4 * 1 + 2) * 8 = 48 bytes in.
                EXPECT_EQ(int16_t(peek16(kDst + (4 * entry + i) * stride)), expected[entry][i]) << entry << i;
            }
        }
        // At stride 2 the values adjoin, so there is no gap to look at.
        if (stride == 8) {
            EXPECT_EQ(peek(kDst + 2, 6), filled(6));  // between the slots
        }
        EXPECT_EQ(peek(kDst + 8 * stride, 2), filled(2));
        EXPECT_EQ(g_cpu.R[3], stride);
    }
    poke(kDst, filled(8));
    regs(kSrc, kDst, 0, 8);
    EXPECT_EQ(swi(15), 10u);
    EXPECT_EQ(peek(kDst, 8), filled(8));
}

// ---- Bit unpacking ------------------------------------------------------------

TEST_F(BiosHle, BitUnpackTable)
{
    constexpr uint32_t kSrc = kEwram;
    constexpr uint32_t kInfo = kEwram + 0x80;
    constexpr uint32_t kDst = kEwram + 0x100;
    struct Case {
        std::vector<uint8_t> source;
        uint16_t length;
        uint8_t src_width, dst_width;
        // The low 31 bits are added to each non-zero unit; bit 31 extends the addition to units
        // that are zero.
        uint32_t offset;
        std::vector<uint32_t> words;  // written words; the next one stays untouched
        // False for widths the service does not support. The call still counts as handled and
        // costs 45 cycles, but writes nothing and leaves both pointers where they were.
        bool performs;
    };
    // Units go from the low bits of a byte to the low bits of the word. With offset 1, 0x1B yields
    // 3, 2, 1, 0, which become 4, 3, 2, 0, and 0xE4 yields 0, 2, 3, 4; together they make
    // 0x43200234. With bit 31 set the zeros become 1, giving 0x43211234.
    const Case cases[] = {
        // 0x1B splits into 3,2,1,0 from bit 0 up; non-zero units get +1.
        {{0x1B, 0xE4}, 2, 2, 4, 1, {0x43200234}, true},
        {{0x1B, 0xE4}, 2, 2, 4, 0x80000001u, {0x43211234}, true},  // zero units too
        {{0x1B, 0xE4, 0xFF}, 3, 2, 4, 0, {0x32100123}, true},      // partial word dropped
        {{0xA5}, 1, 1, 8, 0, {0x00010001, 0x01000100}, true},
        {{0x05, 0x06}, 2, 8, 32, 0x10, {0x15, 0x16}, true},
        {{0x21, 0x43}, 2, 4, 8, 0, {0x04030201}, true},
        {{0x21}, 0, 4, 8, 0, {}, true},  // length 0
        {{0x21, 0x43}, 2, 3, 8, 0, {}, false},
        {{0x21, 0x43}, 2, 16, 32, 0, {}, false},
        {{0x21, 0x43}, 2, 4, 3, 0, {}, false},
        {{0x21, 0x43}, 2, 4, 64, 0, {}, false},
        {{0x21, 0x43}, 2, 0, 8, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.src_width) << "->" << int(c.dst_width) << " len " << c.length);
        poke(kSrc, c.source);
        // The parameter block holds the length at +0, the source width at +2, the destination
        // width at +3 and the offset at +4.
        poke16(kInfo, c.length);
        poke(kInfo + 2, {c.src_width, c.dst_width});
        poke32(kInfo + 4, c.offset);
        poke(kDst, filled(16));
        regs(kSrc, kDst, kInfo);
        EXPECT_EQ(swi(16), 45u);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(peek32(kDst + 4 * i), c.words[i]) << i;
        EXPECT_EQ(peek(kDst + 4 * c.words.size(), 4), filled(4));
        // R0 passes the whole source even if the last units are dropped: three bytes at 2 to 4
        // bits make 48 bits, so one word is stored and R1 moves by 4, while R0 moves by 3.
        EXPECT_EQ(g_cpu.R[0], c.performs ? kSrc + c.length : kSrc);
        EXPECT_EQ(g_cpu.R[1], kDst + 4 * c.words.size());
    }
}

// ---- LZ77 -----------------------------------------------------------------------

struct DecompressCase {
    const char* name;
    uint32_t src, dst;
    std::vector<uint8_t> stream;    // header included
    std::vector<uint8_t> expected;  // at dst, followed by untouched bytes in `tail`
    // How many fill bytes must follow the expected output.
    size_t tail;
    // R0 and R1 after the call. R1 can lie beyond the last byte written, as for VRAM output with
    // an unpaired byte, so it is listed and not derived from expected.
    uint32_t src_end, dst_end;
    uint64_t cycles;
};

// Builds the 4-byte stream header: the type byte, then the size in three little-endian bytes.
// header(0x10, 0x10000) is 10 00 00 01. Bits of size above 24 are dropped.
std::vector<uint8_t> header(uint8_t type, uint32_t size)
{
    return {type, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16)};
}

// The left side is taken by value, so the operands stay as they are and a chain can start from a
// temporary. Ordinary lookup in this namespace finds the operator; vector arguments alone would
// not bring it in elsewhere.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(BiosHle, Lz77Table)
{
    constexpr uint32_t s = kEwram;
    constexpr uint32_t w = kEwram + 0x1000;
    constexpr uint32_t v = kVram + 0x100;
    // Flags 0x10: three literals, a back-reference (length 3 + 3, distance 2 + 1), a literal.
    const std::vector<uint8_t> abcd = std::vector<uint8_t>{0x10, 'A', 'B', 'C', 0x30, 0x02, 'D'};
    // The cycles add up as 20 for the call, 14 per flag byte and 32 per literal. A back-reference
    // with length code k (k + 3 bytes) costs 10 * k + 62 in work RAM and 14 * k + 74 in VRAM. The
    // first case has one flag byte, four literals and k = 3: 20 + 14 + 4 * 32 + 92 = 254. The size
    // is tested between blocks, so a copy may run past it: size 5 ends with 9 bytes.
    const DecompressCase cases[] = {
        {"wram", s, w, header(0x10, 10) + abcd, bytes_of("ABCABCABCD"), 4, s + 11, w + 10,
         20 + 14 + 3 * 32 + (10 * 3 + 62) + 32},
        {"block past the size is copied whole", s, w, header(0x10, 5) + abcd, bytes_of("ABCABCABC"), 4, s + 10, w + 9,
         20 + 14 + 3 * 32 + (10 * 3 + 62)},
        {"size 0", s, w, header(0x10, 0) + abcd, {}, 8, s + 4, w, 20},
        {"second flag byte", s, w,
         header(0x10, 9) + std::vector<uint8_t>{0, '1', '2', '3', '4', '5', '6', '7', '8', 0, '9'},
         bytes_of("123456789"), 4, s + 15, w + 9, 20 + 14 + 8 * 32 + 14 + 32},
        // VRAM: halfword writes, back-references read halves of written halfwords.
        {"vram", s, v, header(0x10, 6) + std::vector<uint8_t>{0x10, 'A', 'B', 'C', 0x00, 0x02}, bytes_of("ABCABC"), 4,
         s + 10, v + 6, 20 + 14 + 3 * 32 + 74},
        {"vram longer copy", s, v, header(0x10, 8) + std::vector<uint8_t>{0x20, 'x', 'y', 0x30, 0x01},
         bytes_of("xyxyxyxy"), 4, s + 9, v + 8, 20 + 14 + 2 * 32 + (14 * 3 + 74)},
        {"vram odd end keeps the last byte", s, v, header(0x10, 3) + std::vector<uint8_t>{0x00, 'A', 'B', 'C'},
         bytes_of("AB"), 4, s + 8, v + 3, 20 + 14 + 3 * 32},
        // Truncated: the header promises more than the stream holds; the
        // following zero bytes decode as literal zeros, up to the size.
        {"truncated", s, w, header(0x10, 64) + std::vector<uint8_t>(80, 0), filled(64, 0), 4, s + 4 + 72, w + 64,
         20 + 8 * 14 + 64 * 32},
    };
    for (const DecompressCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The range covers the source and the destination at +0x1000, so neither an old stream nor
        // an old result reaches the next case.
        std::memset(m.bus->ewram(), kFill, 0x3000);
        std::memset(m.bus->vram(), kFill, 0x400);
        poke(c.src, c.stream);
        regs(c.src, c.dst, 0x55, 0x66);
        // The destination picks the service: 18 writes halfwords for VRAM, 17 writes bytes.
        EXPECT_EQ(swi(c.dst >= kVram ? 18 : 17), c.cycles);
        EXPECT_EQ(peek(c.dst, c.expected.size() + c.tail), c.expected + filled(c.tail));
        EXPECT_EQ(g_cpu.R[0], c.src_end);
        EXPECT_EQ(g_cpu.R[1], c.dst_end);
        EXPECT_EQ(g_cpu.R[2], 0x55u);
        // R3 went in as 0x66 and must come back as 0, while R2 keeps its marker.
        EXPECT_EQ(g_cpu.R[3], 0u);
    }
}

TEST_F(BiosHle, Lz77HostileStreamIsBoundedByItsSize)
{
    // Every flag bit set, every block the longest copy (18 bytes) from 4096
    // bytes back, reaching before the destination: stops after the block
    // that uses up the size.
    constexpr uint32_t kSrc = kEwram;
    // Far enough above the source that neither the copies from 4096 bytes back nor the output
    // touch the stream.
    constexpr uint32_t kDst = kEwram + 0x20000;
    constexpr uint32_t kSize = 0x10000;
    // Rounded up: 65536 / 18 needs 3641 blocks, which write 65538 bytes, two more than the size.
    // At eight blocks per flag byte that takes 456 flag bytes.
    constexpr uint64_t kBlocks = (kSize + 17) / 18;
    constexpr uint64_t kFlagBytes = (kBlocks + 7) / 8;
    // Flags and blocks are all 0xFF, so they need not be interleaved by hand. A block FF FF has
    // length code 15, so 18 bytes, and distance 4095 + 1.
    poke(kSrc, header(0x10, kSize) + std::vector<uint8_t>(kFlagBytes + 2 * kBlocks, 0xFF));
    regs(kSrc, kDst);
    // Each block costs 10 * 15 + 62 = 212 cycles, so the whole call charges 20 + 6384 + 771892 =
    // 778296.
    EXPECT_EQ(swi(17), 20 + 14 * kFlagBytes + kBlocks * (10 * 15 + 62));
    EXPECT_EQ(g_cpu.R[0], kSrc + 4 + kFlagBytes + 2 * kBlocks);
    EXPECT_EQ(g_cpu.R[1], kDst + 18 * kBlocks);
}

// ---- Huffman ---------------------------------------------------------------------

// Codes of the test tree: 'A' = 0, 'B' = 10, 'C' = 11.
class HuffmanStream {
public:
    // The low four bits of header_byte give the width of a value and size is the output length in
    // bytes. The tree size byte 3 stands for (3 + 1) * 2 = 8 table bytes, itself included, which
    // is what puts the bit stream at +12; a longer tree would move it.
    explicit HuffmanStream(uint8_t header_byte, uint32_t size) : bytes_(header(header_byte, size))
    {
        // Tree size byte 3: table +4..+11, bit stream at +12. Root at +5: left
        // child data (+6), right child a node (+7) whose children are data (+8, +9).
        bytes_ = bytes_ + std::vector<uint8_t>{3, 0x80, 'A', 0xC0, 'B', 'C', 0, 0};
    }
    // Appends the codes of text, one vector element per bit. Characters other than A, B and C add
    // nothing. Returning the object allows chained calls.
    HuffmanStream& put(const std::string& text)
    {
        for (char c : text) {
            if (c == 'A') bits_.push_back(0);
            if (c == 'B') bits_.insert(bits_.end(), {1, 0});
            if (c == 'C') bits_.insert(bits_.end(), {1, 1});
        }
        return *this;
    }
    // Words of the bit stream, most significant bit first.
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out = bytes_;
        for (size_t i = 0; i < bits_.size(); i += 32) {
            uint32_t word = 0;
            // Bits past the end are filled with 0, so the tail of the last word would decode as
            // more 'A's; the size in the header is what stops the decoder. "ABCA" is 0 10 11 0,
            // which makes the word 0x58000000, stored as 00 00 00 58.
            for (size_t j = 0; j < 32; ++j) word |= (i + j < bits_.size() ? bits_[i + j] : 0u) << (31 - j);
            out =
                out + std::vector<uint8_t>{uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)};
        }
        return out;
    }
    // Rounds up to whole words: 64 bits need two, 65 need three.
    size_t words() const { return (bits_.size() + 31) / 32; }

    // Header and tree, complete after construction; bytes() works on a copy, so it can be called
    // more than once.
    std::vector<uint8_t> bytes_;
    std::vector<uint32_t> bits_;
};

TEST_F(BiosHle, HuffmanTable)
{
    constexpr uint32_t kBase = kEwram;
    constexpr uint32_t kStream = kBase + 12;
    constexpr uint32_t kDst = kEwram + 0x1000;
    const std::string long_text = "CCCCCCCCCCCCCCCCABBAABACCABAAABBBCCCAA";  // crosses word boundaries
    struct Case {
        const char* name;
        uint32_t r0;
        std::vector<uint8_t> stream;
        std::vector<uint8_t> expected;
        uint32_t src_end;
    };
    HuffmanStream abca(0x28, 4);
    abca.put("ABCA");
    // The text has 38 characters, and the size is cut to 36 to end on a whole output word. Those
    // 36 take exactly 64 bits; the last two 'A's spill into a third word that the decoder must not
    // consume.
    HuffmanStream longer(0x28, uint32_t(long_text.size()) & ~3u);
    longer.put(long_text);
    HuffmanStream width0(0x20, 4);  // width 0 means 8
    width0.put("ABCA");
    HuffmanStream truncated(0x28, 20);  // stream ends early; zero bits decode as 'A'
    // Sixteen 'C's fill one word exactly, so the remaining four of the 20 output bytes come from
    // the zero bytes appended in the table below.
    truncated.put("CCCCCCCCCCCCCCCC");
    // Width 4: data bytes masked to 4 bits ('A' 0x41 -> 1, 'B' -> 2, 'C' -> 3).
    HuffmanStream nibbles(0x24, 4);
    // Earlier values land in the lower bits: 1, 2, 3, 1 pack to the bytes 0x21, 0x13 when the next
    // value is 1 and the one after it 3... in full, 1 2 3 1 1 3 2 2 becomes 21 13 31 22.
    nibbles.put("ABCAACBB");
    HuffmanStream crumbs(0x22, 4);  // width 2: 'A' -> 1, 'B' -> 2, 'C' -> 3
    crumbs.put("ABCAACBBCCCCAAAA");

    const Case cases[] = {
        {"abca", kBase, abca.bytes(), bytes_of("ABCA"), kStream + 4},
        {"unaligned r0", kBase + 3, abca.bytes(), bytes_of("ABCA"), kStream + 4},
        {"long", kBase, longer.bytes(), bytes_of(long_text.substr(0, long_text.size() & ~size_t(3))),
         kStream + 8},  // the last value ends a word: no third word is read
        {"width 0", kBase, width0.bytes(), bytes_of("ABCA"), kStream + 4},
        {"truncated", kBase, truncated.bytes() + std::vector<uint8_t>(8, 0), bytes_of("CCCCCCCCCCCCCCCCAAAA"),
         kStream + 8},
        {"width 4", kBase, nibbles.bytes(), {0x21, 0x13, 0x31, 0x22}, kStream + 4},
        {"width 2", kBase, crumbs.bytes(), {0b01111001, 0b10101101, 0b11111111, 0b01010101}, kStream + 4},
    };
    // Makes sure that the "long" case really offers a third word; otherwise its end address of
    // kStream + 8 would prove nothing.
    ASSERT_EQ(longer.words(), 3u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(m.bus->ewram(), kFill, 0x2000);
        poke(kBase, c.stream);
        regs(c.r0, kDst, 0x55, 0x66);
        EXPECT_EQ(swi(19), 45u);
        EXPECT_EQ(peek(kDst, c.expected.size() + 4), c.expected + filled(4));
        EXPECT_EQ(g_cpu.R[0], c.src_end);
        EXPECT_EQ(g_cpu.R[1], kDst + c.expected.size());
        EXPECT_EQ(g_cpu.R[2], 0x55u);
        // Unlike the LZ77 services, this one leaves R3 alone.
        EXPECT_EQ(g_cpu.R[3], 0x66u);
    }
}

TEST_F(BiosHle, HuffmanDeclinedWidthsDoNothing)
{
    constexpr uint32_t kDst = kEwram + 0x1000;
    // The width is the low four bits of the header byte; 2, 4, 8 and 0 are the ones decoded in
    // HuffmanTable.
    for (uint8_t width : {1, 3, 5, 6, 7, 9, 15}) {
        HuffmanStream s(uint8_t(0x20 | width), 4);
        s.put("ABCA");
        poke(kEwram, s.bytes());
        // R0 is deliberately unaligned. A call that got as far as aligning its source would return
        // another value, so the check on R0 below also covers that.
        regs(kEwram + 1, kDst);
        EXPECT_EQ(swi(19), 45u) << int(width);
        EXPECT_EQ(peek(kDst, 4), filled(4)) << int(width);
        EXPECT_EQ(g_cpu.R[0], kEwram + 1) << int(width);
        EXPECT_EQ(g_cpu.R[1], kDst) << int(width);
    }
}

TEST_F(BiosHle, HuffmanCorruptTreeStopsInsteadOfWalkingMemory)
{
    constexpr uint32_t kDst = kEwram + 0x1000;
    struct Case {
        const char* name;
        std::vector<uint8_t> table;  // tree size byte, root, nodes
    };
    // In the first tree the root's offset of 0x3F leads more than 100 bytes ahead, though the
    // table ends at +11. In the second no node marks a child as data, so each step moves one pair
    // further until it leaves the table.
    const Case cases[] = {
        {"child offset beyond the table", {3, 0x3F, 'A', 0xC0, 'B', 'C', 0, 0}},
        {"no data leaves", {3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(m.bus->ewram(), 0, 0x1000);
        poke(kDst, filled(8));
        // The size is the largest the header can hold, so it does not end the decoding early; the
        // bad tree has to.
        poke(kEwram, header(0x28, 0xFFFFFF) + c.table + filled(8, 0xFF));
        regs(kEwram, kDst);
        EXPECT_EQ(swi(19), 45u);
        EXPECT_EQ(peek(kDst, 8), filled(8));
        EXPECT_EQ(g_cpu.R[1], kDst);
    }
}

// ---- Run length ------------------------------------------------------------------

TEST_F(BiosHle, RunLengthTable)
{
    constexpr uint32_t s = kEwram;
    constexpr uint32_t w = kEwram + 0x1000;
    constexpr uint32_t v = kVram + 0x100;
    // Three literals, then 'Q' repeated 1 + 3 times.
    const std::vector<uint8_t> xyzq = {0x02, 'X', 'Y', 'Z', 0x81, 'Q'};
    const std::vector<uint8_t> f2 = filled(2);
    // A flag below 0x80 introduces flag + 1 literals; otherwise the low seven bits plus 3 are the
    // repeat count, so 0x81 gives four. Output is padded with zeros to a multiple of 4, and R1
    // counts the padding: size 5 ends at w + 8. In VRAM size 5 stores "XYZQ", leaves the halfword
    // with the unpaired fifth byte untouched and pads only the last halfword.
    const DecompressCase cases[] = {
        {"wram, one pad byte", s, w, header(0x30, 7) + xyzq, bytes_of("XYZQQQQ") + filled(1, 0), 4, s + 10, w + 8, 45},
        {"wram, run clamped to the size", s, w, header(0x30, 5) + xyzq, bytes_of("XYZQQ") + filled(3, 0), 4, s + 10,
         w + 8, 45},
        {"wram, literals clamped", s, w, header(0x30, 2) + xyzq, bytes_of("XY") + filled(2, 0), 4, s + 7, w + 4, 45},
        {"wram, no padding", s, w, header(0x30, 8) + std::vector<uint8_t>{0x02, 'X', 'Y', 'Z', 0x82, 'Q'},
         bytes_of("XYZQQQQQ"), 4, s + 10, w + 8, 45},
        {"wram, size 0", s, w, header(0x30, 0) + xyzq, {}, 4, s + 4, w, 45},
        {"data follows r0 + 4", s + 1, w, header(0x30, 3) + std::vector<uint8_t>{0x00, 0x80, 'K'},
         bytes_of("KKK") + filled(1, 0), 4, s + 7, w + 4, 45},
        // VRAM: an unpaired last byte is never written; the padding is whole halfwords.
        {"vram size 7", s, v, header(0x30, 7) + xyzq, bytes_of("XYZQQQ") + f2, 4, s + 10, v + 8, 45},
        {"vram size 5", s, v, header(0x30, 5) + xyzq, bytes_of("XYZQ") + f2 + filled(2, 0), 4, s + 10, v + 8, 45},
        {"vram size 6", s, v, header(0x30, 6) + xyzq, bytes_of("XYZQQQ") + filled(2, 0), 4, s + 10, v + 8, 45},
        {"vram size 4", s, v, header(0x30, 4) + xyzq, bytes_of("XYZQ"), 4, s + 10, v + 4, 45},
        {"truncated", s, w, header(0x30, 300) + std::vector<uint8_t>(600, 0), filled(300, 0), 4, s + 604, w + 300, 45},
    };
    for (const DecompressCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(m.bus->ewram(), kFill, 0x2000);
        std::memset(m.bus->vram(), kFill, 0x400);
        // The stream goes to the aligned address, since the header is read from there. The data,
        // however, starts at the unaligned R0 + 4: with R0 = s + 1 the byte at s + 4 is skipped
        // and 0x80 is the first flag, repeating 'K' three times.
        poke(c.src & ~3u, c.stream);
        regs(c.src, c.dst, 0x55, 0x66);
        // Service 21 writes halfwords for VRAM, 20 writes bytes.
        EXPECT_EQ(swi(c.dst >= kVram ? 21 : 20), c.cycles);
        EXPECT_EQ(peek(c.dst, c.expected.size() + c.tail), c.expected + filled(c.tail));
        EXPECT_EQ(g_cpu.R[0], c.src_end);
        EXPECT_EQ(g_cpu.R[1], c.dst_end);
    }
}

// ---- Difference unfilters ------------------------------------------------------

TEST_F(BiosHle, DifferenceUnfilterTable)
{
    constexpr uint32_t b = kEwram;
    constexpr uint32_t w = kEwram + 0x1000;
    constexpr uint32_t v = kVram + 0x100;
    struct Case {
        const char* name;
        uint32_t n, r0, dst;
        std::vector<uint8_t> stream;
        std::vector<uint8_t> expected;
        uint32_t src_end, dst_end;
    };
    // Each output is the running sum of the inputs, wrapped to the unit's width: 1, 2, 3, 250 give
    // 1, 3, 6 and 256, which is 0 in a byte. In the 16-bit case 3 + 0xFFFF wraps to 2. A header
    // below 0x100 has size 0, so nothing is written, but R0 still ends behind the header.
    const Case cases[] = {
        {"8-bit bytes", 22, b, w, header(0x81, 4) + std::vector<uint8_t>{1, 2, 3, 250}, {1, 3, 6, 0}, b + 8, w + 4},
        {"8-bit halfwords", 23, b, v, header(0x81, 4) + std::vector<uint8_t>{1, 2, 3, 4}, {1, 3, 6, 10}, b + 8, v + 4},
        // Odd size: the size only drops at odd source addresses, so the last
        // pair is completed from the following byte.
        {"8-bit halfwords, odd size",
         23,
         b,
         v,
         header(0x81, 3) + std::vector<uint8_t>{1, 2, 3, 4},
         {1, 3, 6, 10},
         b + 8,
         v + 4},
        {"16-bit",
         24,
         b,
         v,
         header(0x82, 6) + std::vector<uint8_t>{1, 0, 2, 0, 0xFF, 0xFF},
         {1, 0, 3, 0, 2, 0},
         b + 10,
         v + 6},
        {"16-bit, odd size",
         24,
         b,
         v,
         header(0x82, 5) + std::vector<uint8_t>{1, 0, 2, 0, 0xFF, 0xFF},
         {1, 0, 3, 0, 2, 0},
         b + 10,
         v + 6},
        {"unaligned r0", 22, b + 3, w, header(0x81, 2) + std::vector<uint8_t>{9, 9}, {9, 18}, b + 6, w + 2},
        {"header below 0x100", 22, b + 3, w, std::vector<uint8_t>{0x81, 0, 0, 0, 9, 9}, {}, b + 4, w},
        {"header below 0x100, 16-bit", 24, b + 2, v, std::vector<uint8_t>{0x82, 0, 0, 0, 9, 9}, {}, b + 4, v},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::memset(m.bus->ewram(), kFill, 0x2000);
        std::memset(m.bus->vram(), kFill, 0x400);
        // The stream sits at the aligned base even when R0 is b + 2 or b + 3, because the services
        // round R0 down before they read the header.
        poke(b, c.stream);
        regs(c.r0, c.dst, 0x55, 0x66);
        EXPECT_EQ(swi(c.n), 45u);
        EXPECT_EQ(peek(c.dst, c.expected.size() + 4), c.expected + filled(4));
        EXPECT_EQ(g_cpu.R[0], c.src_end);
        EXPECT_EQ(g_cpu.R[1], c.dst_end);
    }
}

// ---- Sound ------------------------------------------------------------------------

TEST_F(BiosHle, SoundBias)
{
    for (auto [r0, expected] : {std::pair{1u, 0x200u}, std::pair{0u, 0u}, std::pair{0x80000000u, 0x200u}}) {
        // The register starts at a level that is neither of the two results, so a call that does
        // nothing fails in each case.
        bus_write_u16(0x04000088, 0x3FF);
        // Any non-zero R0 selects 0x200; 0x80000000 shows that the whole word is tested, not just
        // bit 0 or the sign.
        regs(r0, 0);
        EXPECT_EQ(swi(25), 45u);
        EXPECT_EQ(bus_read_u16(0x04000088), expected) << r0;
    }
}

TEST_F(BiosHle, MidiKeyToFrequency)
{
    struct Case {
        // Twelve keys are one octave, so key 168 halves the base: 1001 becomes 500.5 and is cut to
        // 500. fine counts 1/256 of a key and may exceed one key: 3072 / 256 = 12 doubles the
        // result. A base of 0 stays 0 even where other bases saturate.
        uint32_t base, key, fine, expected;
    };
    // R0 = base / 2^((180 - key - fine / 256) / 12)
    const Case cases[] = {
        {0x10000, 180, 0, 0x10000},
        {0x10000, 168, 0, 0x8000},
        {0x10000, 192, 0, 0x20000},
        {0x10000, 156, 0, 0x4000},
        {0x10000, 180, 3072, 0x20000},
        {1001, 168, 0, 500},                   // truncates
        {0x10000, 0xFFFFFFFF, 0, 0xFFFFFFFF},  // out of range: saturates
        {0, 0xFFFFFFFF, 0, 0},
    };
    for (const Case& c : cases) {
        // The service takes R0 as a pointer and reads the base frequency from the word at offset
        // 4.
        poke32(kEwram + 4, c.base);
        regs(kEwram, c.key, c.fine, 0x66);
        EXPECT_EQ(swi(31), 45u);
        EXPECT_EQ(g_cpu.R[0], c.expected) << c.base << " " << c.key << " " << c.fine;
        EXPECT_EQ(g_cpu.R[3], 0x66u);
    }
}

// ---- Declined calls, SWI entry and direct boot -------------------------------

TEST_F(BiosHle, DeclinedNumbersTouchNothing)
{
    // 0x106 shows that the number is not cut to 8 bits, which would turn it into SWI 6, a
    // division.
    for (uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 26u, 27u, 28u, 29u, 30u, 32u, 42u, 255u, 0x106u}) {
        regs(0x02000000, 0x02000100, 0x04000010, 0x77);
        const uint64_t before = g_runtime_cycles;
        EXPECT_EQ(bios_hle_swi(n), 0) << n;
        // A declined call charges nothing, so whoever handles it instead starts from an unchanged
        // clock.
        EXPECT_EQ(g_runtime_cycles, before) << n;
        EXPECT_EQ(g_cpu.R[0], 0x02000000u);
        EXPECT_EQ(g_cpu.R[1], 0x02000100u);
        EXPECT_EQ(g_cpu.R[2], 0x04000010u);
        EXPECT_EQ(g_cpu.R[3], 0x77u);
    }
    EXPECT_EQ(peek(kEwram, 0x200), filled(0x200));
}

TEST_F(BiosHle, SwiEntryRunsTheServiceAndChargesTheFetchWait)
{
    // The mode is global. The checks in this test are EXPECTs, which do not return early, so the
    // restore at the end is reached even after a failure.
    const int saved_mode = runtime_bios_mode();
    runtime_set_bios_mode(1);
    struct Case {
        uint32_t cpsr, ret, comment, wait;
    };
    // The wait comes from the region of the return address, its top byte: 8 for 0x08000102, 3 for
    // 0x03000102. Thumb code uses the 16-bit table, ARM code the 32-bit one. ARM also carries the
    // number 6 in bits 16-23, hence 0x060000.
    const Case cases[] = {
        {CPU_MODE_SYS | CPSR_T_BIT, 0x08000102, 0x06, g_runtime_waits.s16[8]},
        {CPU_MODE_SYS, 0x08000104, 0x060000, g_runtime_waits.s32[8]},  // ARM: bits 16-23
        {CPU_MODE_SYS | CPSR_T_BIT, 0x03000102, 0x06, g_runtime_waits.s16[3]},
    };
    for (const Case& c : cases) {
        g_cpu.cpsr = c.cpsr;
        g_cpu.R[15] = c.ret;
        regs(7, u32(-2));
        const uint64_t before = g_runtime_cycles;
        runtime_swi(c.comment);
        // 7 / -2 costs 24 cycles as in DivisionTable; the entry adds the fetch wait and one more
        // cycle.
        EXPECT_EQ(g_runtime_cycles - before, 24u + c.wait + 1) << std::hex << c.comment;
        EXPECT_EQ(g_cpu.R[0], u32(-3));
        EXPECT_EQ(g_cpu.R[1], 1u);
        EXPECT_EQ(g_cpu.R[3], 3u);
        // Execution resumes at the return address in the caller's mode and instruction set, so
        // both R15 and the status register must match what went in.
        EXPECT_EQ(g_cpu.R[15], c.ret);
        EXPECT_EQ(g_cpu.cpsr, c.cpsr);
    }
    runtime_set_bios_mode(saved_mode);
}

TEST_F(BiosHle, DirectBootLeavesTheBiosRegisterState)
{
    // Each register and bank slot gets its own value, so a register that is kept, cleared or
    // copied from the wrong place can be told apart.
    for (uint32_t i = 0; i < 16; ++i) g_cpu.R[i] = 0x1000 + i;
    g_cpu.cpsr = CPU_MODE_SVC | CPSR_I_BIT;
    for (uint32_t i = 0; i < 6; ++i) {
        g_cpu.r13_bank[i] = 0xA0 + i;
        g_cpu.r14_bank[i] = 0xB0 + i;
        g_cpu.spsr_bank[i] = 0xC0 + i;
    }
    const GuestCpuState before = g_cpu;
    // A non-zero word at the top of internal RAM, so the final check shows that the boot clears
    // it.
    bus_write_u32(0x03007FFC, 0x08001234);
    runtime_direct_boot(0x08000000);

    for (uint32_t i = 0; i < 13; ++i) EXPECT_EQ(g_cpu.R[i], 0u) << i;
    EXPECT_EQ(g_cpu.R[13], 0x03007F00u);
    EXPECT_EQ(g_cpu.R[14], 0u);
    EXPECT_EQ(g_cpu.R[15], 0x08000000u);
    EXPECT_EQ(g_cpu.cpsr, 0x1Fu);
    // Slots 0, 2 and 3 receive new stack pointers, and slot 0 agrees with the live R13. The others
    // keep their 0xA0 series values.
    const uint32_t r13[6] = {0x03007F00, 0xA1, 0x03007FA0, 0x03007FE0, 0xA4, 0xA5};
    // Only slots 2 and 3 are cleared. Slot 0 keeps 0xB0 although the live R14 becomes 0, so the
    // two differ here, unlike R13.
    const uint32_t r14[6] = {0xB0, 0xB1, 0, 0, 0xB4, 0xB5};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(g_cpu.r13_bank[i], r13[i]) << i;
        EXPECT_EQ(g_cpu.r14_bank[i], r14[i]) << i;
        EXPECT_EQ(g_cpu.spsr_bank[i], before.spsr_bank[i]) << i;
    }
    // The banked copies of R8-R12 are left as they were, even though the live registers are
    // zeroed.
    EXPECT_EQ(std::memcmp(g_cpu.r8_r12_usr, before.r8_r12_usr, sizeof(before.r8_r12_usr)), 0);
    EXPECT_EQ(std::memcmp(g_cpu.r8_r12_fiq, before.r8_r12_fiq, sizeof(before.r8_r12_fiq)), 0);
    EXPECT_EQ(bus_read_u32(0x03007FFC), 0u);
}

}  // namespace
