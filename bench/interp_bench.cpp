// Reference interpreter throughput: runs the bench_loop cartridge on a GbaBus
// (fetch, decode, execute with cycle costs) and reports interpreted guest
// instructions per second as items_per_second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "armv4t/interpreter/interp_loop.h"
#include "hardware/bus/gba_bus.h"

namespace {

constexpr uint64_t kStepsPerIteration = 100'000;

std::vector<uint8_t> load_cart(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_InterpreterBenchLoop(benchmark::State& bench)
{
    const std::string path = std::string(OSTREL_CART_DIR) + "/bench_loop.gba";
    std::vector<uint8_t> rom = load_cart(path);
    if (rom.empty()) {
        bench.SkipWithError(("cannot read " + path).c_str());
        return;
    }
    auto bus = std::make_unique<gba::GbaBus>();
    bus->attach_rom(rom.data(), rom.size());
    armv4t::InterpCpuState state;
    ostrel::set_cart_boot_state(state);

    uint64_t steps = 0;
    uint64_t cycles = 0;
    for (auto _ : bench) {
        // The cartridge loops forever; each iteration continues where the last stopped.
        ostrel::InterpRun run = ostrel::run_interpreter(state, *bus, kStepsPerIteration);
        if (run.stop != ostrel::InterpStop::StepLimit) {
            bench.SkipWithError(ostrel::interp_stop_name(run.stop));
            return;
        }
        steps += run.steps;
        cycles += run.cycles;
    }
    bench.SetItemsProcessed(int64_t(steps));
    bench.counters["guest_cycles_per_insn"] = steps ? double(cycles) / double(steps) : 0.0;
}

BENCHMARK(BM_InterpreterBenchLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
