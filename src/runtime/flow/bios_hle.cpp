// High-level BIOS services. Each service reads its arguments from g_cpu,
// works on guest memory through the bus functions (so I/O accesses see the
// devices up to date and every access counts as a guest access) and returns
// its estimated cost, which bios_hle_swi charges in one runtime_tick.
//
// Guest data drives the decompressors: every loop is bounded by the size in
// the stream header (or the tree table, for Huffman), and guest addresses
// simply wrap through the bus.
#include "runtime/flow/bios_hle.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>

#include "runtime/flow/swi.h"

namespace {

// Flat charge for services whose cost is not modelled, and for calls that stop early on parameters
// they cannot use.
constexpr uint64_t kDefaultCost = 45;

using Service = uint64_t (*)();

// runtime_tick takes 32 bits; huge decompressions may cost more.
void charge(uint64_t cycles)
{
    // The strict comparison leaves a remainder of 1 to UINT32_MAX for the last tick, so no empty
    // tick follows an exact multiple.
    while (cycles > UINT32_MAX) {
        runtime_tick(UINT32_MAX);
        cycles -= UINT32_MAX;
    }
    runtime_tick(static_cast<uint32_t>(cycles));
}

int32_t read_s32(uint32_t addr)
{
    return static_cast<int32_t>(bus_read_u32(addr));
}
int32_t read_s16(uint32_t addr)
{
    // The cast to int16_t makes the widening sign-extend: 0xFFFF reads as -1, not 65535.
    return static_cast<int16_t>(bus_read_u16(addr));
}

// 32 for 0.
uint32_t clz32(uint32_t v)
{
    return static_cast<uint32_t>(std::countl_zero(v));
}

// Truncation toward zero without the undefined out-of-range conversion.
int64_t trunc_to_i64(float v)
{
    // NaN fails both limit comparisons below, so without this test it would reach the cast, which
    // is undefined for it.
    if (std::isnan(v)) return 0;
    constexpr float kLimit = 9.2e18f;
    // kLimit lies slightly below 2^63 (about 9.223e18), so the few values between them saturate
    // too.
    if (v >= kLimit) return INT64_MAX;
    if (v <= -kLimit) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// ---- Arithmetic -------------------------------------------------------------

struct DivResult {
    uint32_t quotient;
    uint32_t remainder;
    uint32_t abs_quotient;
};

// Signed division as the guest sees it, with the results held as register bit patterns. It settles
// the two operand pairs that C++ leaves undefined before using the operators: a zero divisor, and
// INT32_MIN by -1.
DivResult bios_divide(int32_t num, int32_t den)
{
    // Dividing by zero yields a quotient of 1 with the sign of num, and num as the remainder: -5 /
    // 0 gives 0xFFFFFFFF, 0xFFFFFFFB and 1.
    if (den == 0) return {num < 0 ? 0xFFFFFFFFu : 1u, static_cast<uint32_t>(num), 1u};
    if (num == INT32_MIN && den == -1) return {0x80000000u, 0u, 0x80000000u};
    // Both operators truncate toward zero, so the remainder takes the sign of num: -7 / 2 gives
    // -3, remainder -1, absolute quotient 3.
    const int32_t q = num / den;
    const int32_t r = num % den;
    const uint32_t uq = static_cast<uint32_t>(q);
    return {uq, static_cast<uint32_t>(r), q < 0 ? 0u - uq : uq};
}

// Shared by both division calls, which differ only in the register that holds each operand. Writes
// R0, R1 and R3.
uint64_t divide_into_registers(uint32_t num, uint32_t den)
{
    const DivResult d = bios_divide(static_cast<int32_t>(num), static_cast<int32_t>(den));
    g_cpu.R[0] = d.quotient;
    g_cpu.R[1] = d.remainder;
    g_cpu.R[3] = d.abs_quotient;
    // The difference in leading zeros approximates the number of quotient bits, at 13 cycles each
    // and at least one. For 100 / 7 it is 29 - 25 = 4, so the cost is 63. The raw bits are
    // counted, so a negative operand has no leading zeros. Signed 64-bit arithmetic lets the
    // difference go below zero.
    const int64_t steps = static_cast<int64_t>(clz32(den)) - static_cast<int64_t>(clz32(num));
    return 13 * static_cast<uint64_t>(steps > 1 ? steps : 1) + 11;
}

uint64_t swi_div()
{
    return divide_into_registers(g_cpu.R[0], g_cpu.R[1]);
}
uint64_t swi_div_arm()
{
    // Operands swapped relative to swi_div: the numerator is in R1 and the denominator in R0.
    return divide_into_registers(g_cpu.R[1], g_cpu.R[0]);
}

// x / estimate by shift and subtract, as the BIOS loop runs it.
uint32_t shift_divide(uint32_t x, uint32_t estimate, uint64_t& cycles)
{
    // The estimate must not be 0, or d could never grow and the first loop would not end for x
    // above 1. swi_sqrt starts at 1 or more and its steps never reach 0. For x = 100 and estimate
    // = 8, d climbs to 64, then the way down builds the quotient bits 1, 1, 0, 0, which is 12.
    const uint32_t half = x >> 1;
    uint32_t d = estimate;
    uint32_t p;
    do {
        p = d;
        // Doubling only while d <= x / 2 keeps d at or below x, so the shift cannot lose its top
        // bit.
        if (d <= half) d <<= 1;
        cycles += 5;
    } while (p < half);
    uint32_t remainder = x;
    uint32_t bit = d <= x ? 1u : 0u;
    uint32_t quotient = bit;
    while (d != estimate) {
        // The subtraction belongs to the quotient bit found in the previous round, so it must use
        // d before d is halved.
        if (bit) remainder -= d;
        d >>= 1;
        cycles += 8;
        bit = remainder >= d ? 1u : 0u;
        quotient = (quotient << 1) | bit;
    }
    return quotient;
}

// Integer square root, rounded down, by Newton's method. The cycle count is gathered along the
// way, including the steps inside shift_divide, so it depends on the value.
uint64_t swi_sqrt()
{
    const uint32_t x = g_cpu.R[0];
    if (x == 0) return 53;  // R0 stays 0
    uint64_t cycles = 15;
    uint32_t estimate = 1;
    // Picks a power of two no lower than the rounded-down root, so the Newton steps can approach
    // from above. For x = 100, h runs 50, 25, 12, 6 while the estimate runs 2, 4, 8, 16. The steps
    // then give 11 and 10, and stop because the next value is 10 again.
    for (uint32_t h = x; estimate < h;) {
        h >>= 1;
        estimate <<= 1;
        cycles += 6;
    }
    for (;;) {  // Newton steps; the estimate falls strictly until it settles
        cycles += 14;
        const uint32_t q = shift_divide(x, estimate, cycles);
        const uint32_t next = static_cast<uint32_t>((static_cast<uint64_t>(q) + estimate) >> 1);
        if (next >= estimate) break;
        estimate = next;
    }
    g_cpu.R[0] = estimate;
    return cycles;
}

// Number of low bytes a multiplier occupies when the bits above them are all copies of the sign,
// which sets the multiply time on the ARM7. The limits are -256 and 255 rather than -128 and 127
// because only bits 8 to 31 need to be equal.
uint32_t signed_bytes(int32_t v)
{
    if (v >= -256 && v <= 255) return 1;
    if (v >= -65536 && v <= 65535) return 2;
    if (v >= -(1 << 24) && v < (1 << 24)) return 3;
    return 4;
}

// Same count where only leading zeros shorten the multiply, so a value with its top byte in use
// costs the full 4.
uint32_t unsigned_bytes(uint32_t v)
{
    if (v < (1u << 8)) return 1;
    if (v < (1u << 16)) return 2;
    if (v < (1u << 24)) return 3;
    return 4;
}

// Multiplies as unsigned so that overflow wraps to the low 32 bits; signed overflow would be
// undefined.
int32_t mul32(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Besides the angle it carries the intermediate values that the calls leave in R1 and R3, so guest
// code finds them there.
struct AtanCore {
    uint32_t result;  // angle in the low 16 bits
    int32_t r1;
    int32_t r3;
    uint64_t cycles;
};

// Polynomial arctangent of a tangent with 14 fractional bits.
AtanCore atan_core(uint32_t t)
{
    // Coefficients for Horner's scheme in r1, the negated square of the tangent, from the highest
    // power down. 169 comes before them and 0xA2F9 after them.
    static constexpr int32_t kCoefficients[] = {0x390, 0x91C, 0xFB6, 0x16AA, 0x2081, 0x3651};
    const uint32_t b = t * t;
    // Squaring gives 28 fractional bits and the shift returns to 14. The negation gives the series
    // its alternating signs.
    const int32_t r1 = static_cast<int32_t>(0u - static_cast<uint32_t>(static_cast<int32_t>(b) >> 14));
    int32_t a = mul32(r1, 169);
    uint64_t cycles = 37 + unsigned_bytes(b) + signed_bytes(a);
    for (int32_t k : kCoefficients) {
        a = mul32((a >> 14) + k, r1);
        cycles += signed_bytes(a);
    }
    // For t = 0x4000 (1.0), r1 is -0x4000 and the sum ends at 0x8000. The result is 0x4000 *
    // 0x8000 >> 16 = 0x2000, an eighth of a turn where 0x10000 is a full one.
    const int32_t r3 = (a >> 14) + 0xA2F9;
    return {(t * static_cast<uint32_t>(r3)) >> 16, r1, r3, cycles};
}

uint64_t swi_arctan()
{
    const AtanCore c = atan_core(g_cpu.R[0]);
    // The angle is signed here: a tangent of -1.0 gives 0xE000, which is stored as 0xFFFFE000.
    g_cpu.R[0] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(c.result & 0xFFFF)));
    g_cpu.R[1] = static_cast<uint32_t>(c.r1);
    g_cpu.R[3] = static_cast<uint32_t>(c.r3);
    return c.cycles;
}

int32_t shl14(int32_t v)
{
    // Gives the numerator the 14 fractional bits atan_core expects. Shifting as unsigned drops the
    // high bits of large coordinates instead of overflowing.
    return static_cast<int32_t>(static_cast<uint32_t>(v) << 14);
}

// Truncating division; den != 0. INT_MIN / -1 wraps to INT_MIN.
int32_t div_trunc(int32_t num, int32_t den)
{
    if (den == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(num));
    return num / den;
}

// Angle (0-0xFFFF) of the vector (x, y), both non-zero; `core` gets the
// arctangent evaluation it used.
uint32_t atan2_off_axis(int32_t x, int32_t y, AtanCore& core)
{
    // The octant tests negate the coordinates, and -INT32_MIN does not fit in 32 bits, so they
    // compare 64-bit copies.
    const int64_t wx = x;
    const int64_t wy = y;
    // Each branch calls this once, so core describes the evaluation behind the returned angle.
    auto atan_of = [&core](int32_t num, int32_t den) {
        core = atan_core(static_cast<uint32_t>(div_trunc(num, den)));
        return core.result & 0xFFFFu;
    };
    uint32_t angle;
    // The tests choose which coordinate to divide by, the one of larger magnitude, so the tangent
    // stays within -1.0 to 1.0. Dividing by x adds to 0 or a half turn; dividing by y subtracts
    // from a quarter or three-quarter turn. For (-1, 1) the tangent is -0x4000, and 0xE000 +
    // 0x8000 masks to 0x6000, which is 135 degrees.
    if (y > 0) {
        if (x > 0) {
            angle = wx >= wy ? atan_of(shl14(y), x) : 0x4000u - atan_of(shl14(x), y);
        } else {
            angle = wy <= -wx ? atan_of(shl14(y), x) + 0x8000u : 0x4000u - atan_of(shl14(x), y);
        }
    } else if (x > 0) {
        angle = wx >= -wy ? atan_of(shl14(y), x) : 0xC000u - atan_of(shl14(x), y);
    } else {
        angle = wy > wx ? atan_of(shl14(y), x) + 0x8000u : 0xC000u - atan_of(shl14(x), y);
    }
    return angle & 0xFFFFu;
}

uint64_t swi_arctan2()
{
    const int32_t x = static_cast<int32_t>(g_cpu.R[0]);
    const int32_t y = static_cast<int32_t>(g_cpu.R[1]);
    // Set on every path; unlike swi_arctan, the r3 of the evaluation is not passed on.
    g_cpu.R[3] = 0x170;
    // Handles the axes apart because the general path divides by either coordinate. y is tested
    // first, so (0, 0) yields angle 0.
    if (y == 0 || x == 0) {  // on an axis; R1 keeps y
        g_cpu.R[0] = y == 0 ? (x < 0 ? 0x8000u : 0u) : (y < 0 ? 0xC000u : 0x4000u);
        return 11;
    }
    AtanCore core{};
    g_cpu.R[0] = atan2_off_axis(x, y, core);
    g_cpu.R[1] = static_cast<uint32_t>(core.r1);
    return core.cycles;
}

uint64_t swi_checksum()
{
    // Fixed results; no guest memory is read.
    g_cpu.R[0] = 0xBAAE187F;
    g_cpu.R[1] = 1;
    g_cpu.R[3] = 0x4000;
    return kDefaultCost;
}

// ---- Copies ------------------------------------------------------------------

constexpr uint32_t kCopyCountMask = 0x1FFFFF;
// Fill mode: the source address stays put and is read again for every unit written.
constexpr uint32_t kCopyFill = 1u << 24;
constexpr uint32_t kCopyWords = 1u << 26;

// The count is in units, not bytes. Control 0x05000010 fills 16 words, 64 bytes, and costs 42.
// Units go one by one in ascending order, so an overlapping copy to a higher address reads data it
// has already written. R0 and R1 keep their values.
uint64_t swi_cpu_set()
{
    uint32_t src = g_cpu.R[0];
    uint32_t dst = g_cpu.R[1];
    const uint32_t control = g_cpu.R[2];
    const uint32_t count = control & kCopyCountMask;
    const bool words = (control & kCopyWords) != 0;
    const uint32_t width = words ? 4 : 2;
    const uint32_t src_step = (control & kCopyFill) ? 0 : width;
    for (uint32_t i = 0; i < count; ++i) {
        if (words) {
            bus_write_u32(dst, bus_read_u32(src));
        } else {
            bus_write_u16(dst, bus_read_u16(src));
        }
        dst += width;
        src += src_step;
    }
    return 2 * static_cast<uint64_t>(count) + 10;
}

// Moves words only; the width bit that swi_cpu_set tests is not consulted.
uint64_t swi_cpu_fast_set()
{
    uint32_t src = g_cpu.R[0];
    uint32_t dst = g_cpu.R[1];
    const uint32_t control = g_cpu.R[2];
    const uint32_t count = control & kCopyCountMask;
    const uint32_t src_step = (control & kCopyFill) ? 0 : 4;
    for (uint32_t i = 0; i < count; ++i) {
        bus_write_u32(dst, bus_read_u32(src));
        dst += 4;
        src += src_step;
    }
    return 2 * static_cast<uint64_t>(count) + 10;
}

// ---- Affine set-up -----------------------------------------------------------

struct AffineMatrix {
    float pa, pb, pc, pd;
};

// Scales as 8.8 fixed point; only the high byte of the angle counts.
AffineMatrix affine_matrix(int32_t scale_x, int32_t scale_y, uint32_t angle)
{
    constexpr float kPi = 3.14159265358979323846f;
    const float sx = static_cast<float>(scale_x) / 256.0f;
    const float sy = static_cast<float>(scale_y) / 256.0f;
    // The high byte divides the circle into 256 steps: 0x4000 becomes 64, and 64 * pi / 128 is a
    // quarter turn.
    const float theta = static_cast<float>((angle & 0xFFFF) >> 8) * kPi / 128.0f;
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    return {sx * c, -sx * s, sy * s, sy * c};
}

uint16_t fixed16(float v)
{
    // Back to 8.8 fixed point, truncated toward zero. Going through uint64_t keeps the low two's
    // complement bits, so -1.0 becomes 0xFF00.
    return static_cast<uint16_t>(static_cast<uint64_t>(trunc_to_i64(v * 256.0f)));
}
uint32_t fixed32(float v)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(trunc_to_i64(v * 256.0f)));
}

// Each 20-byte source entry holds the texture centre (two words), the screen centre (two
// halfwords), two scales and the angle, with the last two bytes unused. Each 16-byte result holds
// four matrix halfwords and two start words.
uint64_t swi_bg_affine_set()
{
    uint32_t src = g_cpu.R[0];
    uint32_t dst = g_cpu.R[1];
    const int32_t count = static_cast<int32_t>(g_cpu.R[2]);
    // The count is signed, so a value with the top bit set does nothing instead of running
    // billions of times.
    if (count <= 0) return 10;
    for (int32_t i = 0; i < count; ++i, src += 20, dst += 16) {
        const float cx = static_cast<float>(read_s32(src)) / 256.0f;
        const float cy = static_cast<float>(read_s32(src + 4)) / 256.0f;
        const float dx = static_cast<float>(read_s16(src + 8));
        const float dy = static_cast<float>(read_s16(src + 10));
        const AffineMatrix m = affine_matrix(read_s16(src + 12), read_s16(src + 14), bus_read_u16(src + 16));
        bus_write_u16(dst, fixed16(m.pa));
        bus_write_u16(dst + 2, fixed16(m.pb));
        bus_write_u16(dst + 4, fixed16(m.pc));
        bus_write_u16(dst + 6, fixed16(m.pd));
        // Chooses the start so that screen point (dx, dy) lands on the texture centre. With no
        // rotation, scale 1.0, centre 128 and dx 120, it is 8.0, stored as 0x800.
        bus_write_u32(dst + 8, fixed32(cx - (m.pa * dx + m.pb * dy)));
        bus_write_u32(dst + 12, fixed32(cy - (m.pc * dx + m.pd * dy)));
    }
    return 60 * static_cast<uint64_t>(count) + 10;
}

uint64_t swi_obj_affine_set()
{
    uint32_t src = g_cpu.R[0];
    uint32_t dst = g_cpu.R[1];
    const int32_t count = static_cast<int32_t>(g_cpu.R[2]);
    // Distance in bytes between the four results. 2 packs them together; 8 puts them in the gaps
    // between OAM attributes, and the next matrix then starts 32 bytes on.
    const uint32_t stride = g_cpu.R[3];
    if (count <= 0) return 10;
    for (int32_t i = 0; i < count; ++i, src += 8, dst += 4 * stride) {
        const AffineMatrix m = affine_matrix(read_s16(src), read_s16(src + 2), bus_read_u16(src + 4));
        bus_write_u16(dst, fixed16(m.pa));
        bus_write_u16(dst + stride, fixed16(m.pb));
        bus_write_u16(dst + 2 * stride, fixed16(m.pc));
        bus_write_u16(dst + 3 * stride, fixed16(m.pd));
    }
    return 40 * static_cast<uint64_t>(count) + 10;
}

// ---- Bit unpacking -----------------------------------------------------------

bool valid_unpack_widths(uint32_t src_width, uint32_t dst_width)
{
    const bool src_ok = src_width == 1 || src_width == 2 || src_width == 4 || src_width == 8;
    // Clearing the lowest set bit leaves 0 only for a power of two. Such widths divide 32, so the
    // position in the output word reaches 32 exactly.
    const bool dst_ok = dst_width != 0 && dst_width <= 32 && (dst_width & (dst_width - 1)) == 0;
    return src_ok && dst_ok;
}

uint64_t swi_bit_unpack()
{
    const uint32_t info = g_cpu.R[2];
    const uint32_t length = bus_read_u16(info);
    const uint32_t src_width = bus_read_u8(info + 2);
    const uint32_t dst_width = bus_read_u8(info + 3);
    const uint32_t offset = bus_read_u32(info + 4);
    // A source width of 0 would never advance the shift loop, so unusable widths are turned away
    // before any output. R0 and R1 stay unchanged.
    if (!valid_unpack_widths(src_width, dst_width)) return kDefaultCost;

    const uint32_t add = offset & 0x7FFFFFFF;
    // Bit 31 is a flag, not part of the offset: when it is clear, zero units stay zero.
    const bool offset_zero_units = (offset & 0x80000000u) != 0;
    const uint32_t unit_mask = (1u << src_width) - 1;
    uint32_t src = g_cpu.R[0];
    uint32_t dst = g_cpu.R[1];
    uint32_t word = 0;
    uint32_t position = 0;
    for (uint32_t n = 0; n < length; ++n, ++src) {
        const uint32_t byte = bus_read_u8(src);
        for (uint32_t shift = 0; shift < 8; shift += src_width) {
            uint32_t unit = (byte >> shift) & unit_mask;
            if (unit != 0 || offset_zero_units) unit += add;
            word |= unit << position;
            position += dst_width;
            // Output leaves only as full words, so trailing units that do not fill one are not
            // stored. Going from 1 to 4 bits with offset 0, source byte 0x05 fills one word with
            // 0x00000101.
            if (position == 32) {
                bus_write_u32(dst, word);
                dst += 4;
                word = 0;
                position = 0;
            }
        }
    }
    g_cpu.R[0] = src;
    g_cpu.R[1] = dst;
    return kDefaultCost;
}

// ---- Decompression -----------------------------------------------------------

uint32_t header_size(uint32_t header)
{
    // The low byte describes the format and the upper 24 bits give the unpacked size in bytes:
    // 0x00100010 means 0x1000.
    return header >> 8;
}

// Destination of the decompressors. VRAM takes no byte writes, so there a
// byte at an even address is held until its odd partner completes the
// halfword; bytes read back come from the halfword at their aligned address.
struct ByteSink {
    // Address of the next byte. Callers use it for back references and store it in R1 at the end.
    uint32_t dst;
    bool vram;
    uint8_t held = 0;

    void put(uint8_t value)
    {
        if (!vram) {
            bus_write_u8(dst, value);
        } else if ((dst & 1) == 0) {
            held = value;
        } else {
            // Memory is little-endian, so the held byte from the even address goes in the low
            // half.
            bus_write_u16(dst & ~1u, static_cast<uint16_t>(held | (value << 8)));
        }
        ++dst;
    }

    // Reads memory only, so a byte still in held is not seen. In VRAM, a back reference of
    // distance 1 from an odd address gets what memory contained before.
    uint8_t read_back(uint32_t addr) const
    {
        if (!vram) return bus_read_u8(addr);
        return static_cast<uint8_t>(bus_read_u16(addr & ~1u) >> ((addr & 1) * 8));
    }
};

// Cycle costs per block. A copy costs copy_base plus copy_per_length for each byte beyond the
// minimum of 3: in byte mode, length 8 costs 62 + 5 * 10 = 112.
struct Lz77Costs {
    uint64_t literal;
    uint64_t copy_base;
    uint64_t copy_per_length;
};

constexpr Lz77Costs kLz77ByteCosts{32, 62, 10};
constexpr Lz77Costs kLz77VramCosts{32, 74, 14};

uint64_t lz77(bool vram)
{
    const uint32_t header = bus_read_u32(g_cpu.R[0]);
    uint32_t src = g_cpu.R[0] + 4;
    g_cpu.R[3] = 0;
    uint32_t remaining = header_size(header);
    if (remaining == 0) {
        g_cpu.R[0] = src;
        return 20;
    }
    const Lz77Costs& costs = vram ? kLz77VramCosts : kLz77ByteCosts;
    ByteSink out{g_cpu.R[1], vram};
    uint64_t cycles = 20;
    while (remaining > 0) {  // every block yields at least one byte
        const uint32_t flags = bus_read_u8(src++);
        cycles += 14;
        // Flags are used from the top bit down. The second condition ends the stream in the middle
        // of a flag byte once the size is reached.
        for (uint32_t bit = 0x80; bit != 0 && remaining > 0; bit >>= 1) {
            if ((flags & bit) == 0) {
                out.put(bus_read_u8(src++));
                --remaining;
                cycles += costs.literal;
                continue;
            }
            const uint32_t b0 = bus_read_u8(src++);
            const uint32_t b1 = bus_read_u8(src++);
            // Bytes 0x12 0x34 mean length 1 + 3 = 4 and distance 0x234 + 1 = 565.
            const uint32_t length = (b0 >> 4) + 3;
            const uint32_t distance = (((b0 & 0xF) << 8) | b1) + 1;
            // Must go byte by byte: out.dst moves with each put, and a distance shorter than the
            // length repeats bytes this same copy has just written.
            for (uint32_t i = 0; i < length; ++i) out.put(out.read_back(out.dst - distance));
            // The last copy may run up to 17 bytes past the size. Clamping keeps the unsigned
            // counter from wrapping around.
            remaining = remaining > length ? remaining - length : 0;  // the block is copied whole
            cycles += costs.copy_per_length * (b0 >> 4) + costs.copy_base;
        }
    }
    g_cpu.R[0] = src;
    g_cpu.R[1] = out.dst;
    return cycles;
}

uint64_t swi_lz77_wram()
{
    return lz77(false);
}
uint64_t swi_lz77_vram()
{
    return lz77(true);
}

// Huffman code tree of one stream. Node byte: child offset in bits 0-5, bit 7
// "left child is data", bit 6 "right child is data"; the children of the node
// at p sit at (p & ~1) + 2 * offset + 2 (+1 for the right one). Offsets are
// kept relative to the 4-aligned stream base so wrapping addresses stay sound.
struct HuffmanTree {
    uint32_t base;
    uint32_t table_end;  // offset of the bit stream: valid nodes lie below it
};

// The table's size byte is at offset 4, right after the header, and the root node follows it.
constexpr uint32_t kHuffmanRoot = 5;

// Walks from the root with bits from `next_bit` to a data leaf. False when the
// walk leaves the tree table (a corrupt stream): the nodes' offsets only move
// forward, so a valid code reaches a leaf inside the table.
template <typename NextBit>
bool huffman_decode(const HuffmanTree& tree, NextBit next_bit, uint32_t& value)
{
    uint32_t node_offset = kHuffmanRoot;
    for (;;) {
        const uint32_t node = bus_read_u8(tree.base + node_offset);
        const uint32_t bit = next_bit();
        // The bit selects the left or right child. For a root byte of 0x80, bit 0 leads to offset
        // 6, a data leaf, and bit 1 to offset 7, another node.
        const uint32_t child = (node_offset & ~1u) + 2 * (node & 0x3F) + 2 + bit;
        if (child >= tree.table_end) return false;
        if (node & (bit ? 0x40u : 0x80u)) {
            value = bus_read_u8(tree.base + child);
            return true;
        }
        node_offset = child;
    }
}

uint64_t swi_huffman()
{
    const uint32_t base = g_cpu.R[0] & ~3u;
    const uint32_t header = bus_read_u32(base);
    uint32_t width = header & 0xF;
    if (width == 0) width = 8;
    // Leaves widths 2, 4 and 8. They divide 32, so the output word fills exactly.
    if (width == 1 || 32 % width != 0) return kDefaultCost;

    // The size byte counts halfwords minus one, from offset 4: a value of 3 means 8 bytes, so the
    // bit stream starts at offset 12.
    const HuffmanTree tree{base, 2 * static_cast<uint32_t>(bus_read_u8(base + 4)) + 6};
    uint32_t stream = base + tree.table_end;
    uint32_t bits = 0;
    uint32_t bits_left = 0;
    // Takes bits from the top of each 32-bit word. A word is fetched only when a bit is needed, so
    // the stream is not read ahead.
    auto next_bit = [&]() {
        if (bits_left == 0) {
            bits = bus_read_u32(stream);
            stream += 4;
            bits_left = 32;
        }
        --bits_left;
        return (bits >> bits_left) & 1u;
    };

    uint32_t dst = g_cpu.R[1];
    // Signed because whole words are written: a size of 5 goes 5, 1, -3 and produces 8 bytes.
    int64_t remaining = header_size(header);
    uint32_t word = 0;
    uint32_t position = 0;
    const uint32_t mask = (1u << width) - 1;
    uint32_t value = 0;
    // A failed decode ends the output here. The unfinished word is dropped, and R0 and R1 report
    // how far the call got.
    while (remaining > 0 && huffman_decode(tree, next_bit, value)) {
        word |= (value & mask) << position;
        position += width;
        if (position == 32) {
            bus_write_u32(dst, word);
            dst += 4;
            remaining -= 4;
            word = 0;
            position = 0;
        }
    }
    g_cpu.R[0] = stream;
    g_cpu.R[1] = dst;
    return kDefaultCost;
}

// Zero padding of the run-length output up to a multiple of 4 of the size.
void run_length_padding(ByteSink& out, uint32_t size)
{
    const uint32_t pad = (0u - size) & 3;
    if (!out.vram) {
        for (uint32_t i = 0; i < pad; ++i) out.put(0);
        return;
    }
    // Rounding an odd address up already uses one padding byte. For size 5 from an even address,
    // pad is 3 and k is 2, so one zero halfword brings the end to 8.
    int32_t k = static_cast<int32_t>(pad) - static_cast<int32_t>(out.dst & 1);
    out.dst = (out.dst + 1) & ~1u;  // an unpaired last byte is never written
    for (; k > 0; k -= 2, out.dst += 2) bus_write_u16(out.dst, 0);
}

uint64_t run_length(bool vram)
{
    const uint32_t size = header_size(bus_read_u32(g_cpu.R[0] & ~3u));
    uint32_t src = g_cpu.R[0] + 4;
    ByteSink out{g_cpu.R[1], vram};
    uint32_t remaining = size;
    while (remaining > 0) {
        const uint32_t flag = bus_read_u8(src++);
        if (flag & 0x80) {
            // A run byte stands for 3 to 130 copies. Unlike lz77, the run is cut at the remaining
            // size.
            const uint32_t n = std::min((flag & 0x7F) + 3, remaining);
            const uint8_t value = bus_read_u8(src++);
            for (uint32_t i = 0; i < n; ++i) out.put(value);
            remaining -= n;
        } else {
            // A literal flag stands for 1 to 128 bytes: 0x02 copies three.
            const uint32_t n = std::min((flag & 0x7F) + 1, remaining);
            for (uint32_t i = 0; i < n; ++i) out.put(bus_read_u8(src++));
            remaining -= n;
        }
    }
    run_length_padding(out, size);
    g_cpu.R[0] = src;
    g_cpu.R[1] = out.dst;
    return kDefaultCost;
}

uint64_t swi_rl_wram()
{
    return run_length(false);
}
uint64_t swi_rl_vram()
{
    return run_length(true);
}

// Names the source unit and the write width. The middle kind exists because VRAM takes no byte
// writes.
enum class DiffKind { kBytesToBytes, kBytesToHalfwords, kHalfwords };

void diff_bytes(uint32_t& src, uint32_t& dst, uint32_t size)
{
    uint8_t sum = 0;
    for (uint32_t i = 0; i < size; ++i) {
        // The running sum wraps at 8 bits: source bytes 0xF0, 0x20 become 0xF0, 0x10.
        sum = static_cast<uint8_t>(sum + bus_read_u8(src++));
        bus_write_u8(dst++, sum);
    }
}

void diff_bytes_to_halfwords(uint32_t& src, uint32_t& dst, uint32_t size)
{
    // Signed because an odd size ends at -1.
    int64_t remaining = size;
    uint8_t sum = 0;
    uint16_t pending = 0;
    while (remaining > 0) {  // the size drops by 2 at every odd source address
        const uint32_t addr = src++;
        sum = static_cast<uint8_t>(sum + bus_read_u8(addr));
        // Works as a two-byte shift register: the previous sum moves to the low half and the new
        // one enters on top. Source bytes 0x10, 0x01 give 0x1110. The source starts 4-aligned, so
        // the even byte comes first.
        pending = static_cast<uint16_t>((pending >> 8) | (sum << 8));
        if (addr & 1) {
            bus_write_u16(dst, pending);
            dst += 2;
            remaining -= 2;
        }
    }
}

void diff_halfwords(uint32_t& src, uint32_t& dst, uint32_t size)
{
    uint16_t sum = 0;
    // The size is in bytes and rounds up, so 5 bytes produce three halfwords.
    for (uint32_t i = 0; i < (size + 1) / 2; ++i, src += 2, dst += 2) {
        sum = static_cast<uint16_t>(sum + bus_read_u16(src));
        bus_write_u16(dst, sum);
    }
}

uint64_t diff_unfilter(DiffKind kind)
{
    const uint32_t base = g_cpu.R[0] & ~3u;
    const uint32_t size = header_size(bus_read_u32(base));
    uint32_t src = base + 4;
    // Stored before the size test, so an empty stream still leaves R0 past its header.
    g_cpu.R[0] = src;
    if (size == 0) return kDefaultCost;
    uint32_t dst = g_cpu.R[1];
    switch (kind) {
    case DiffKind::kBytesToBytes: diff_bytes(src, dst, size); break;
    case DiffKind::kBytesToHalfwords: diff_bytes_to_halfwords(src, dst, size); break;
    case DiffKind::kHalfwords: diff_halfwords(src, dst, size); break;
    }
    g_cpu.R[0] = src;
    g_cpu.R[1] = dst;
    return kDefaultCost;
}

uint64_t swi_diff8_wram()
{
    return diff_unfilter(DiffKind::kBytesToBytes);
}
uint64_t swi_diff8_vram()
{
    return diff_unfilter(DiffKind::kBytesToHalfwords);
}
uint64_t swi_diff16()
{
    return diff_unfilter(DiffKind::kHalfwords);
}

// ---- Sound -------------------------------------------------------------------

constexpr uint32_t kSoundBias = 0x04000088;

uint64_t swi_sound_bias()
{
    // Any non-zero argument selects the 0x200 level, written in one step.
    bus_write_u16(kSoundBias, g_cpu.R[0] != 0 ? 0x200 : 0);
    return kDefaultCost;
}

uint64_t swi_midi_key_to_freq()
{
    const float base = static_cast<float>(bus_read_u32(g_cpu.R[0] + 4));
    const float key = static_cast<float>(g_cpu.R[1]);
    const float fine = static_cast<float>(g_cpu.R[2]) / 256.0f;
    // Key 180 with no fine part returns the base frequency, and every 12 keys lower halves it: key
    // 168 gives base / 2.
    const float freq = base / std::exp2((180.0f - key - fine) / 12.0f);
    const int64_t t = trunc_to_i64(freq);
    // Very high keys make the divisor 0 and the quotient infinite, which ends at 0xFFFFFFFF. A
    // base of 0 then gives NaN, which trunc_to_i64 turns into 0.
    g_cpu.R[0] = t <= 0 ? 0u : (t >= INT64_C(0xFFFFFFFF) ? 0xFFFFFFFFu : static_cast<uint32_t>(t));
    return kDefaultCost;
}

// ---- Table -------------------------------------------------------------------

// Indexed by call number; null: left to the BIOS code.
// clang-format off
constexpr Service kServices[32] = {
    nullptr,              // 0
    nullptr,              // 1
    nullptr,              // 2
    nullptr,              // 3
    nullptr,              // 4
    nullptr,              // 5
    swi_div,              // 6
    swi_div_arm,          // 7
    swi_sqrt,             // 8
    swi_arctan,           // 9
    swi_arctan2,          // 10
    swi_cpu_set,          // 11
    swi_cpu_fast_set,     // 12
    swi_checksum,         // 13
    swi_bg_affine_set,    // 14
    swi_obj_affine_set,   // 15
    swi_bit_unpack,       // 16
    swi_lz77_wram,        // 17
    swi_lz77_vram,        // 18
    swi_huffman,          // 19
    swi_rl_wram,          // 20
    swi_rl_vram,          // 21
    swi_diff8_wram,       // 22
    swi_diff8_vram,       // 23
    swi_diff16,           // 24
    swi_sound_bias,       // 25
    nullptr,              // 26
    nullptr,              // 27
    nullptr,              // 28
    nullptr,              // 29
    nullptr,              // 30
    swi_midi_key_to_freq, // 31
};
// clang-format on

}  // namespace

extern "C" {

// Returns 1 when a service ran and 0 when the BIOS code has to handle the call; in that case no
// register or cycle count has changed. The cost is charged after the service, so its memory
// accesses come before that tick.
int bios_hle_swi(uint32_t number)
{
    if (number >= sizeof(kServices) / sizeof(kServices[0])) return 0;
    const Service service = kServices[number];
    if (!service) return 0;
    charge(service());
    return 1;
}

// Sets the state a program expects when it starts without the BIOS boot code. Stack banks other
// than 0, 2 and 3 are left as they were, and the last write goes through the bus, so guest memory
// must be ready.
void runtime_direct_boot(uint32_t entry)
{
    for (uint32_t i = 0; i < 13; ++i) g_cpu.R[i] = 0;
    g_cpu.R[13] = 0x03007F00;
    g_cpu.R[14] = 0;
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = entry;
    // Same value as the live R13, so bank 0 and the running mode agree on the stack.
    g_cpu.r13_bank[0] = 0x03007F00;
    g_cpu.r13_bank[2] = 0x03007FA0;  // IRQ
    g_cpu.r13_bank[3] = 0x03007FE0;  // SVC
    g_cpu.r14_bank[2] = 0;
    g_cpu.r14_bank[3] = 0;
    bus_write_u32(0x03007FFC, 0);  // user interrupt vector
}

}  // extern "C"
