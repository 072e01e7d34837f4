// Line-renderer throughput: whole frames per second for a busy mode-0 scene (four text
// backgrounds, 128 objects), on the 240 x 160 screen and in an extended frame, and for
// a plain mode-3 bitmap (BG2 alone, unscaled). And the lines a PPU keeps from frame to
// frame: frames of that scene (without affine objects) drawn line by line from a bus's
// memories, with nothing written, with a write before every line that no line reads, and
// with a write before every line that changes what the line shows.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"

namespace {

struct Scene {
    std::vector<uint8_t> io = std::vector<uint8_t>(1024, 0);
    std::vector<uint8_t> vram = std::vector<uint8_t>(0x18000, 0);
    std::vector<uint8_t> oam = std::vector<uint8_t>(1024, 0);
    std::vector<uint8_t> palette = std::vector<uint8_t>(1024, 0);
    uint16_t dispcnt = 0x1F40;  // mode 0, BG0-BG3, objects, 1D mapping

    void reg(uint32_t off, uint16_t v)
    {
        io[off] = static_cast<uint8_t>(v);
        io[off + 1] = static_cast<uint8_t>(v >> 8);
    }
    void u16(std::vector<uint8_t>& m, uint32_t off, uint16_t v)
    {
        m[off] = static_cast<uint8_t>(v);
        m[off + 1] = static_cast<uint8_t>(v >> 8);
    }

    Scene()
    {
        uint32_t seed = 1;
        auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
        // Tile data everywhere (about one texel in eight transparent), palettes filled.
        for (uint32_t a = 0; a < 0x18000; ++a) {
            const uint32_t r = next() >> 24;
            vram[a] = static_cast<uint8_t>((r & 0x0F) == 0 ? 0 : r);
        }
        for (uint32_t i = 0; i < 512; ++i) u16(palette, i * 2, static_cast<uint16_t>(next() >> 16));
        // BG0-BG3: char bases 0/1, screen blocks 28-31 (the last 8 KiB of BG VRAM), mixed depths.
        for (uint32_t n = 0; n < 4; ++n) {
            const uint16_t cnt = static_cast<uint16_t>(n | ((n & 1) << 2) | ((n == 2) ? 0x80 : 0) | ((28 + n) << 8));
            reg(0x08 + 2 * n, cnt);
            reg(0x10 + 4 * n, static_cast<uint16_t>(13 * n + 5));
            reg(0x12 + 4 * n, static_cast<uint16_t>(7 * n + 3));
            for (uint32_t e = 0; e < 1024; ++e) u16(vram, (28 + n) * 2048 + e * 2, static_cast<uint16_t>(next() >> 16));
        }
        // 128 objects spread over the screen: 16x16 and 32x32, every eighth one affine.
        for (uint32_t i = 0; i < 128; ++i) {
            const uint32_t x = (i * 37) % 240, y = (i * 53) % 160;
            uint16_t a0 = static_cast<uint16_t>(y | ((i & 3) == 0 ? 0x2000 : 0));
            if (i % 8 == 0) a0 = static_cast<uint16_t>(a0 | 0x0100);
            const uint16_t a1 = static_cast<uint16_t>(x | ((1 + (i & 1)) << 14) | ((i % 32) << 9));
            const uint16_t a2 = static_cast<uint16_t>((i * 8) % 1024 | ((i & 3) << 10) | ((i & 15) << 12));
            u16(oam, i * 8, a0);
            u16(oam, i * 8 + 2, a1);
            u16(oam, i * 8 + 4, a2);
        }
        for (uint32_t g = 0; g < 32; ++g) {
            u16(oam, g * 32 + 6, 0x0100);
            u16(oam, g * 32 + 14, static_cast<uint16_t>(g * 3));
            u16(oam, g * 32 + 22, static_cast<uint16_t>(-static_cast<int>(g * 3)));
            u16(oam, g * 32 + 30, 0x0100);
        }
        // Alpha blending of BG0 over the rest.
        reg(0x50, 0x3E41);
        reg(0x52, 0x0A06);
    }
};

// A full 240 x 160 mode-3 bitmap of varied colours, BG2 with the identity transform.
void make_mode3(Scene& scene)
{
    uint32_t seed = 7;
    for (uint32_t i = 0; i < 240 * 160; ++i) {
        seed = seed * 1664525u + 1013904223u;
        scene.u16(scene.vram, i * 2, static_cast<uint16_t>(seed >> 17));
    }
    for (uint32_t off = 0x08; off < 0x60; off += 2) scene.reg(off, 0);  // no blending, windows or mosaic
    scene.reg(0x20, 0x0100);                                            // BG2PA
    scene.reg(0x26, 0x0100);                                            // BG2PD
    scene.dispcnt = 0x0403;                                             // mode 3, BG2
}

void render_frames(benchmark::State& state, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom,
                   bool mode3 = false)
{
    Scene scene;
    if (mode3) make_mode3(scene);
    auto ppu = std::make_unique<gba::GbaPpu>();
    ppu->set_margins(left, right, top, bottom);
    std::vector<uint8_t> frame(gba::kPpuFrameBufferBytes);
    for (auto _ : state) {
        ppu->render_frame(frame.data(), scene.dispcnt, scene.io.data(), scene.vram.data(), scene.oam.data(),
                          scene.palette.data());
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Mode0BusyScreen(benchmark::State& state)
{
    render_frames(state, 0, 0, 0, 0);
}
BENCHMARK(BM_Mode0BusyScreen)->Unit(benchmark::kMicrosecond);

// Extended frame of 424 x 240 (the screen in the middle), margins drawn from the wrapped maps.
void BM_Mode0BusyWide(benchmark::State& state)
{
    render_frames(state, 92, 92, 40, 40);
}
BENCHMARK(BM_Mode0BusyWide)->Unit(benchmark::kMicrosecond);

void BM_Mode3Bitmap(benchmark::State& state)
{
    render_frames(state, 0, 0, 0, 0, true);
}
BENCHMARK(BM_Mode3Bitmap)->Unit(benchmark::kMicrosecond);

// What a write before every line of a kept-lines frame does.
enum class LineWrites { kNone, kUnread, kShown };

void kept_line_frames(benchmark::State& state, LineWrites writes)
{
    Scene scene;
    for (uint32_t i = 0; i < 128; ++i) scene.oam[i * 8 + 1] &= static_cast<uint8_t>(~0x01);  // no affine object
    scene.io[0x0C] &= static_cast<uint8_t>(~0x80);  // BG2 in 16 colours: 0xC000-0xDFFF holds nothing read
    auto machine = std::make_unique<gba::GbaMachine>();
    gba::GbaBus& bus = machine->bus;
    auto word = [](const std::vector<uint8_t>& m, uint32_t at) {
        uint32_t v;
        std::memcpy(&v, m.data() + at, sizeof v);
        return v;
    };
    for (uint32_t a = 0; a < 0x18000; a += 4) bus.write32(0x06000000u + a, word(scene.vram, a));
    for (uint32_t a = 0; a < 0x400; a += 4) {
        bus.write32(0x05000000u + a, word(scene.palette, a));
        bus.write32(0x07000000u + a, word(scene.oam, a));
    }
    for (uint32_t a = 0; a < 0x60; a += 4) bus.write32(0x04000000u + a, word(scene.io, a));
    bus.write16(0x04000000u, scene.dispcnt);
    gba::GbaPpu& ppu = machine->ppu;
    uint16_t flip = 0;
    for (auto _ : state) {
        flip ^= 1;
        for (uint32_t y = 0; y < 160; ++y) {
            if (writes == LineWrites::kUnread) {
                // VRAM below the maps, which no background and no object reads.
                bus.write16(0x0600C000u + 2 * y, static_cast<uint16_t>(y ^ flip));
            } else if (writes == LineWrites::kShown) {
                // BG0's map entry at the line's own map row (screen block 28, VOFS 3).
                const uint32_t row = ((y + 3) >> 3) & 31;
                const uint32_t at = 0x06000000u + 28 * 2048 + row * 64 + 2 * (y & 7);
                bus.write16(at, static_cast<uint16_t>(bus.read16(at) ^ 0x0001));
            }
            ppu.render_scanline(y, scene.dispcnt, bus.io.regs, bus.vram(), bus.oam(), bus.palette());
        }
        ppu.end_frame();
        benchmark::DoNotOptimize(ppu.front_buffer.data());
    }
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Every line kept: nothing was written.
void BM_KeptLinesUnchanged(benchmark::State& state)
{
    kept_line_frames(state, LineWrites::kNone);
}
BENCHMARK(BM_KeptLinesUnchanged)->Unit(benchmark::kMicrosecond);

// Every line kept, with memory no line reads written before each.
void BM_KeptLinesWrittenEveryLine(benchmark::State& state)
{
    kept_line_frames(state, LineWrites::kUnread);
}
BENCHMARK(BM_KeptLinesWrittenEveryLine)->Unit(benchmark::kMicrosecond);

// Every line drawn again: a map entry it shows changes before it.
void BM_KeptLinesChangedEveryLine(benchmark::State& state)
{
    kept_line_frames(state, LineWrites::kShown);
}
BENCHMARK(BM_KeptLinesChangedEveryLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
