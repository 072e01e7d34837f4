// The upper bound for translated code: bench_loop's hot loop written by hand
// in C++ the way a translation would run it, with the guest registers and
// flags in a global struct, guest memory in arrays behind a region test, and
// a cycle test after every guest instruction (an out-of-line call when the
// budget to the next event runs out). Prints guest instructions per second.
//
//   reference_bench [--seconds S] [--repeat N]
//
// Before timing, a few passes of the loop are checked against the
// interpreter running the cartridge itself for the same number of
// instructions: registers, flags and the memory the loop writes must agree,
// so the figure is for the same guest work. Cycle costs are round figures
// for code in ROM at the boot wait states; they only drive the cycle test.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/interpreter/interp_loop.h"
#include "bench_loop_symbols.h"
#include "hardware/bus/gba_bus.h"

namespace {

constexpr uint32_t kWork = 0x03000100;
constexpr uint32_t kStackTop = 0x03007F00;
constexpr int32_t kEventCycles = 1232;  // one scanline between events

// Round cycle costs: a 32-bit or 16-bit fetch from ROM, a data access to
// IWRAM, a word from ROM, an internal cycle.
constexpr int32_t kArm = 6, kThumb = 3, kIw = 1, kRomWord = 6, kI = 1;

struct Guest {
    uint32_t r[16];
    uint32_t n, z, c, v;
    int32_t budget;
    uint64_t events;
    uint64_t insns;
};

Guest g;
uint8_t g_iwram[0x8000];
std::vector<uint8_t> g_rom;

[[gnu::noinline]] void budget_end()
{
    g.budget += kEventCycles;
    g.events += 1;
}

inline void tick(int32_t cycles)
{
    g.budget -= cycles;
    if (g.budget <= 0) [[unlikely]]
        budget_end();
}

[[gnu::noinline]] uint32_t unmapped_read(uint32_t addr)
{
    std::fprintf(stderr, "reference_bench: read of 0x%08x outside IWRAM and ROM\n", addr);
    std::exit(1);
}

[[gnu::noinline]] void unmapped_write(uint32_t addr)
{
    std::fprintf(stderr, "reference_bench: write of 0x%08x outside IWRAM\n", addr);
    std::exit(1);
}

inline uint32_t read_bytes(uint32_t addr, uint32_t size)
{
    uint32_t v = 0;
    if ((addr >> 24) == 0x03) {
        std::memcpy(&v, &g_iwram[addr & 0x7FFF & ~(size - 1)], size);
    } else if ((addr >> 24) == 0x08 && (addr & 0x00FFFFFF) + size <= g_rom.size()) {
        std::memcpy(&v, &g_rom[addr & 0x00FFFFFF & ~(size - 1)], size);
    } else {
        return unmapped_read(addr);
    }
    return v;
}

inline uint32_t load32(uint32_t addr)
{
    return read_bytes(addr, 4);
}

inline void store(uint32_t addr, uint32_t value, uint32_t size)
{
    if ((addr >> 24) != 0x03) [[unlikely]]
        unmapped_write(addr);
    std::memcpy(&g_iwram[addr & 0x7FFF & ~(size - 1)], &value, size);
}

inline void set_nz(uint32_t r)
{
    g.n = r >> 31;
    g.z = r == 0;
}

inline uint32_t adds(uint32_t a, uint32_t b)
{
    const uint32_t r = a + b;
    set_nz(r);
    g.c = r < a;
    g.v = ((a ^ r) & (b ^ r)) >> 31;
    return r;
}

inline uint32_t subs(uint32_t a, uint32_t b)
{
    const uint32_t r = a - b;
    set_nz(r);
    g.c = a >= b;
    g.v = ((a ^ b) & (a ^ r)) >> 31;
    return r;
}

inline uint32_t ror(uint32_t v, unsigned n)
{
    return (v >> n) | (v << (32 - n));
}

// arm_mix: r0 -> r0 through the stack.
void arm_mix()
{
    uint32_t* r = g.r;
    r[13] -= 8;  // stmdb sp!, {r4, lr}
    store(r[13], r[4], 4);
    store(r[13] + 4, r[14], 4);
    tick(kArm + 2 * kIw);
    r[4] = r[0] >> 16;  // mov r4, r0, lsr #16
    tick(kArm);
    store(r[13] - 4, r[4], 2);  // strh r4, [sp, #-4]
    tick(kArm + kIw);
    r[1] = static_cast<uint32_t>(static_cast<int16_t>(read_bytes(r[13] - 4, 2)));  // ldrsh
    tick(kArm + kIw + kI);
    store(r[13] - 8, r[0] & 0xFF, 1);  // strb r0, [sp, #-8]
    tick(kArm + kIw);
    r[2] = read_bytes(r[13] - 8, 1);  // ldrb r2, [sp, #-8]
    tick(kArm + kIw + kI);
    r[0] = r[1] + (r[2] << 8);  // add r0, r1, r2, lsl #8
    tick(kArm);
    r[4] = load32(r[13]);  // ldmia sp!, {r4, pc}
    r[15] = load32(r[13] + 4) & ~3u;
    r[13] += 8;
    tick(kArm + 2 * kIw + kI + 2 * kArm);
    g.insns += 8;
}

// thumb_sub: r0 = (r0 * 7) >> 5, plus one when that is below r0 * 7.
void thumb_sub()
{
    uint32_t* r = g.r;
    r[13] -= 8;  // push {r4, lr}
    store(r[13], r[4], 4);
    store(r[13] + 4, r[14], 4);
    tick(kThumb + 2 * kIw);
    r[4] = 7;  // movs r4, #7
    set_nz(r[4]);
    tick(kThumb);
    r[4] = r[0] * r[4];  // muls r4, r0, r4
    set_nz(r[4]);
    tick(kThumb + 4 * kI);
    g.c = (r[4] >> 4) & 1;  // lsrs r0, r4, #5
    r[0] = r[4] >> 5;
    set_nz(r[0]);
    tick(kThumb);
    subs(r[0], r[4]);  // cmp r0, r4
    tick(kThumb);
    g.insns += 7;  // push .. bhs, pop
    if (g.c) {     // bhs 3f
        tick(3 * kThumb);
    } else {
        tick(kThumb);
        r[0] = adds(r[0], 1);  // adds r0, #1
        tick(kThumb);
        g.insns += 1;
    }
    r[4] = load32(r[13]);  // pop {r4, pc}
    r[15] = load32(r[13] + 4) & ~1u;
    r[13] += 8;
    tick(kThumb + 2 * kIw + kI + 2 * kThumb);
}

// One pass of the loop, from outer to the branch back to it.
void outer_pass()
{
    uint32_t* r = g.r;
    r[0] = r[11];  // mov r0, r11
    tick(kArm);
    r[1] = r[12];  // mov r1, r12
    tick(kArm);
    r[9] = 8;  // mov r9, #8
    tick(kArm);
    g.insns += 3;
    do {
        r[2] = load32(r[0]);  // ldmia r0!, {r2-r5}
        r[3] = load32(r[0] + 4);
        r[4] = load32(r[0] + 8);
        r[5] = load32(r[0] + 12);
        r[0] += 16;
        tick(kArm + 4 * kRomWord);
        r[6] = r[2] + (r[3] << 1);  // add r6, r2, r3, lsl #1
        tick(kArm);
        r[7] = r[4] ^ ror(r[5], 7);  // eor r7, r4, r5, ror #7
        tick(kArm);
        r[8] = r[6] * r[7] + r[8];  // mla r8, r6, r7, r8
        tick(kArm + 5 * kI);
        set_nz(r[8] & 1);  // tst r8, #1
        tick(kArm);
        if (!g.z) r[8] = r[8] + r[6];  // addne r8, r8, r6
        tick(kArm);
        if (g.z) r[8] = r[8] - (r[7] >> 3);  // subeq r8, r8, r7, lsr #3
        tick(kArm);
        store(r[1], r[6], 4);  // stmia r1!, {r6-r8}
        store(r[1] + 4, r[7], 4);
        store(r[1] + 8, r[8], 4);
        r[1] += 12;
        tick(kArm + 3 * kIw);
        r[9] = subs(r[9], 1);  // subs r9, r9, #1
        tick(kArm);
        tick(g.z ? kArm : 3 * kArm);  // bne 1b
        g.insns += 10;
    } while (!g.z);
    r[0] = r[8];  // mov r0, r8
    tick(kArm);
    r[14] = kSym_arm_back - 8;  // bl arm_mix
    tick(3 * kArm);
    g.insns += 2;
    arm_mix();
    r[0] = kSym_thumb_block | 1;  // ldr r0, =thumb_block
    tick(kArm + kRomWord + kI);
    r[15] = r[0] & ~1u;  // bx r0
    tick(3 * kArm);
    g.insns += 2;

    r[0] = kWork;  // ldr r0, =WORK
    tick(kThumb + kRomWord + kI);
    r[1] = 16;  // movs r1, #16
    set_nz(r[1]);
    tick(kThumb);
    r[2] = 0;  // movs r2, #0
    set_nz(r[2]);
    tick(kThumb);
    g.insns += 3;
    do {
        r[3] = load32(r[0]);  // ldr r3, [r0]
        tick(kThumb + kIw + kI);
        r[2] = adds(r[2], r[3]);  // adds r2, r2, r3
        tick(kThumb);
        g.c = (r[2] >> 29) & 1;  // lsls r3, r2, #3
        r[3] = r[2] << 3;
        set_nz(r[3]);
        tick(kThumb);
        r[2] ^= r[3];  // eors r2, r3
        set_nz(r[2]);
        tick(kThumb);
        store(r[0] + 2, r[2] & 0xFFFF, 2);  // strh r2, [r0, #2]
        tick(kThumb + kIw);
        r[0] = adds(r[0], 4);  // adds r0, #4
        tick(kThumb);
        r[1] = subs(r[1], 1);  // subs r1, #1
        tick(kThumb);
        tick(g.z ? kThumb : 3 * kThumb);  // bne 2b
        g.insns += 8;
    } while (!g.z);
    r[0] = r[2];  // movs r0, r2
    set_nz(r[0]);
    tick(kThumb);
    r[14] = (kSym_thumb_sub - 4) | 1;  // bl thumb_sub (two halves)
    tick(kThumb);
    tick(3 * kThumb);
    g.insns += 3;
    thumb_sub();
    r[0] = kSym_arm_back;  // ldr r0, =arm_back
    tick(kThumb + kRomWord + kI);
    r[15] = r[0];  // bx r0
    tick(3 * kArm);
    g.insns += 2;

    store(r[12] + 0x80, r[8], 4);  // str r8, [r12, #0x80]
    tick(kArm + kIw);
    r[15] = kSym_outer;  // b outer
    tick(3 * kArm);
    g.insns += 2;
}

// The state at outer after the header's entry branch and the four set-up instructions.
void reset_guest()
{
    g = Guest{};
    std::memset(g_iwram, 0, sizeof g_iwram);
    g.r[13] = kStackTop;
    g.r[11] = kSym_table;
    g.r[12] = kWork;
    g.r[8] = 1;
    g.r[15] = kSym_outer;
    g.budget = kEventCycles;
    g.insns = 5;
}

// Runs `passes` passes here and as many instructions in the interpreter; the
// first difference, or an empty string.
std::string check_against_interpreter(int passes)
{
    reset_guest();
    for (int i = 0; i < passes; ++i) outer_pass();

    auto bus = std::make_unique<gba::GbaBus>();
    bus->attach_rom(g_rom.data(), g_rom.size());
    armv4t::InterpCpuState state;
    ostrel::set_cart_boot_state(state);
    const ostrel::InterpRun run = ostrel::run_interpreter(state, *bus, g.insns);
    if (run.steps != g.insns) return "the interpreter stopped early";
    char text[160];
    for (int i = 0; i < 16; ++i) {
        if (state.R[i] != g.r[i]) {
            std::snprintf(text, sizeof text, "r%d: interpreter 0x%08x, here 0x%08x", i, state.R[i], g.r[i]);
            return text;
        }
    }
    const uint32_t nzcv = (g.n << 3) | (g.z << 2) | (g.c << 1) | g.v;
    if (state.thumb != 0 || (state.cpsr() >> 28) != nzcv) {
        std::snprintf(text, sizeof text, "cpsr: interpreter 0x%08x, here flags %x", state.cpsr(), nzcv);
        return text;
    }
    for (uint32_t a = 0x03000000; a < 0x03008000; a += 4) {
        uint32_t mine = 0;
        std::memcpy(&mine, &g_iwram[a & 0x7FFF], 4);
        if (bus->read32(a) != mine) {
            std::snprintf(text, sizeof text, "IWRAM 0x%08x: interpreter 0x%08x, here 0x%08x", a, bus->read32(a), mine);
            return text;
        }
    }
    return "";
}

bool parse_number(const char* text, double lo, double hi, double* out)
{
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 0.5, repeat = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        double* target = arg == "--seconds" ? &seconds : arg == "--repeat" ? &repeat : nullptr;
        const double hi = target == &seconds ? 60.0 : 1000.0;
        if (!target || i + 1 >= argc || !parse_number(argv[++i], target == &seconds ? 0.01 : 1.0, hi, target)) {
            std::fprintf(stderr, "usage: reference_bench [--seconds S] [--repeat N]\n");
            return 2;
        }
    }

    const std::string path = std::string(OSTREL_CART_DIR) + "/bench_loop.gba";
    std::ifstream in(path, std::ios::binary);
    g_rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (g_rom.empty()) {
        std::fprintf(stderr, "reference_bench: cannot read %s\n", path.c_str());
        return 1;
    }
    const std::string diff = check_against_interpreter(50);
    if (!diff.empty()) {
        std::fprintf(stderr, "reference_bench: the loop does not do bench_loop's work: %s\n", diff.c_str());
        return 1;
    }

    // Passes per timed round from a short first measure.
    reset_guest();
    auto start = std::chrono::steady_clock::now();
    uint64_t passes = 0;
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < 0.05) {
        for (int i = 0; i < 1000; ++i) outer_pass();
        passes += 1000;
    }
    const double per_second = static_cast<double>(passes) / 0.05;
    const uint64_t round_passes = static_cast<uint64_t>(per_second * seconds) + 1;

    double best = 0.0;
    uint64_t insns_per_round = 0;
    for (int r = 0; r < static_cast<int>(repeat); ++r) {
        reset_guest();
        start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < round_passes; ++i) outer_pass();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        insns_per_round = g.insns - 5;
        const double ips = static_cast<double>(insns_per_round) / s;
        if (ips > best) best = ips;
    }
    std::printf("reference=bench_loop passes=%llu insns_per_pass=%.1f repeats=%d guest_insns_per_second=%.4g\n",
                static_cast<unsigned long long>(round_passes),
                static_cast<double>(insns_per_round) / static_cast<double>(round_passes), static_cast<int>(repeat),
                best);
    return 0;
}
