// Force-interpreted steps of one data-processing instruction: a loop of 255
// copies in IWRAM and a branch back, run through runtime_force_interpret_steps
// on a whole machine (the ticks and their device catch-up included).
// items_per_second counts steps; under callgrind, Ir over the steps counter
// is the host instructions of one step.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "hardware/machine.h"
#include "runtime/interp/interp_paths.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"

namespace {

struct Insn {
    const char* name;
    uint32_t word;
};

constexpr Insn kInsns[] = {
    {"add r0, r0, #1", 0xE2800001},
    {"adds r0, r0, #1", 0xE2900001},
    {"adds r0, r0, r1", 0xE0900001},
    {"movs r1, r2, lsl #3", 0xE1B01182},
};

void BM_ForceInterpretedAluStep(benchmark::State& bench)
{
    const Insn& insn = kInsns[bench.range(0)];
    bench.SetLabel(insn.name);
    auto machine = std::make_unique<gba::GbaMachine>();
    runtime_set_active_bus(&machine->bus);
    runtime_set_active_ppu(&machine->ppu);
    uint8_t* code = machine->bus.iwram();
    for (uint32_t i = 0; i < 255; ++i) std::memcpy(code + 4 * i, &insn.word, 4);
    const uint32_t back = 0xEA000000u | (static_cast<uint32_t>(-257) & 0xFFFFFFu);  // b 0x03000000
    std::memcpy(code + 4 * 255, &back, 4);
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[15] = 0x03000000;

    uint64_t steps = 0;
    for (auto _ : bench) steps += runtime_force_interpret_steps(uint64_t{1} << 20);
    bench.counters["steps"] = static_cast<double>(steps);
    bench.SetItemsProcessed(static_cast<int64_t>(steps));
    runtime_set_active_ppu(nullptr);
    runtime_set_active_bus(nullptr);
}

BENCHMARK(BM_ForceInterpretedAluStep)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
