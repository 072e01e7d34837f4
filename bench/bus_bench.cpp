// Guest bus throughput by region: reads and writes per second through the
// armv4t::Bus interface (one virtual call per access, as the interpreter pays).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "hardware/bus/gba_bus.h"

namespace {

// Accesses step by four widths, so one iteration covers 16 KiB of offsets at width 1, 32 KiB at
// width 2 and 64 KiB at width 4 before masking; a smaller span wraps and a larger one is walked
// only in part.
constexpr uint32_t kAccessesPerIteration = 4096;

struct Region {
    const char* name;
    uint32_t base;
    // The span must be a power of two because span - 1 serves as the wrap mask.
    uint32_t span;  // bytes walked (power of two)
};

// The benchmarks take an index into this table as their argument, and write_regions names its
// entries by number, so reordering the rows changes what is written.
constexpr Region kRegions[] = {
    {"BIOS", 0x00000000, 0x4000},    {"EWRAM", 0x02000000, 0x40000}, {"IWRAM", 0x03000000, 0x8000},
    {"IO", 0x04000000, 0x400},       {"PAL", 0x05000000, 0x400},     {"VRAM", 0x06000000, 0x10000},
    {"OAM", 0x07000000, 0x400},      {"ROM", 0x08000000, 0x100000},  {"SAVE", 0x0E000000, 0x8000},
    {"OPENBUS", 0x10000000, 0x1000},
};

// I/O words that are plain storage, so writes have no side effects.
constexpr uint32_t kIoScratch = 0x04000010;  // BG0HOFS..BG1VOFS

// The bus is given the addresses of bios and of the ROM bytes, so a Machine must stay where it was
// built, and rom must not be resized while the bus is in use.
struct Machine {
    Machine() : bus(std::make_unique<gba::GbaBus>()), rom(16u << 20)
    {
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<uint8_t>(i * 3 + 1);
        bios.loaded = true;
        bus->bios = &bios;
        bus->attach_rom(rom.data(), rom.size());
    }

    std::unique_ptr<gba::GbaBus> bus;
    std::vector<uint8_t> rom;
    gba::GbaBiosImage bios;
};

template <int kWidth>
uint32_t read_width(armv4t::Bus& bus, uint32_t addr)
{
    if constexpr (kWidth == 1)
        return bus.read8(addr);
    else if constexpr (kWidth == 2)
        return bus.read16(addr);
    else
        return bus.read32(addr);
}

template <int kWidth>
void write_width(armv4t::Bus& bus, uint32_t addr, uint32_t value)
{
    if constexpr (kWidth == 1)
        bus.write8(addr, static_cast<uint8_t>(value));
    else if constexpr (kWidth == 2)
        bus.write16(addr, static_cast<uint16_t>(value));
    else
        bus.write32(addr, value);
}

template <int kWidth>
void BM_Read(benchmark::State& state)
{
    const Region& region = kRegions[state.range(0)];
    Machine m;
    armv4t::Bus& bus = *m.bus;
    // Clearing the low bits keeps offsets aligned: at width 4 a span of 0x400 gives 0x3FC, so i =
    // 64 (offset 0x400) wraps to 0.
    const uint32_t mask = (region.span - 1) & ~uint32_t(kWidth - 1);
    uint32_t sum = 0;
    for (auto _ : state) {
        for (uint32_t i = 0; i < kAccessesPerIteration; ++i)
            sum += read_width<kWidth>(bus, region.base + ((i * 4 * kWidth) & mask));
        // Makes the sum observable, so the compiler cannot drop the reads as unused.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kAccessesPerIteration);
    state.SetLabel(region.name);
}

template <int kWidth>
void BM_Write(benchmark::State& state)
{
    const Region& region = kRegions[state.range(0)];
    Machine m;
    armv4t::Bus& bus = *m.bus;
    const bool io = region.base == 0x04000000;
    const uint32_t base = io ? kIoScratch : region.base;
    // For I/O the offset stays within 16 bytes of kIoScratch: width 1 cycles through 0, 4, 8 and
    // 12, width 2 alternates between 0 and 8, and width 4 stays at 0.
    const uint32_t mask = io ? 0xF & ~uint32_t(kWidth - 1) : (region.span - 1) & ~uint32_t(kWidth - 1);
    for (auto _ : state) {
        for (uint32_t i = 0; i < kAccessesPerIteration; ++i)
            write_width<kWidth>(bus, base + ((i * 4 * kWidth) & mask), i);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kAccessesPerIteration);
    state.SetLabel(region.name);
}

void read_regions(benchmark::internal::Benchmark* b)
{
    for (int i = 0; i < int(std::size(kRegions)); ++i) b->Arg(i);
}

void write_regions(benchmark::internal::Benchmark* b)
{
    // EWRAM, IWRAM, IO, PAL, VRAM, OAM
    for (int i : {1, 2, 3, 4, 5, 6}) b->Arg(i);
}

BENCHMARK_TEMPLATE(BM_Read, 1)->Apply(read_regions);
BENCHMARK_TEMPLATE(BM_Read, 2)->Apply(read_regions);
BENCHMARK_TEMPLATE(BM_Read, 4)->Apply(read_regions);
BENCHMARK_TEMPLATE(BM_Write, 1)->Apply(write_regions);
BENCHMARK_TEMPLATE(BM_Write, 2)->Apply(write_regions);
BENCHMARK_TEMPLATE(BM_Write, 4)->Apply(write_regions);

}  // namespace

BENCHMARK_MAIN();
