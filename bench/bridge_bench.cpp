// Interrupts through the BIOS's own handler, run by the interpreter bridge:
// the test BIOS image, a user handler in IWRAM that acknowledges the
// interrupt (bridged too) and runtime_irq from code at a spin address, on a
// whole machine (the ticks and their device catch-up included).
// items_per_second counts interrupts; under callgrind, Ir over the
// interrupts counter is the host instructions of one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "hardware/bios/bios_image.h"
#include "hardware/machine.h"
#include "runtime/interp/interrupts.h"
#include "runtime/runtime_arm.h"
#include "runtime/time/bus_interface.h"

namespace {

constexpr uint32_t kHandler = 0x03000000;
constexpr uint32_t kSpin = 0x03000100;
constexpr uint32_t kIrqVector = 0x03007FFC;

void put(gba::GbaMachine& m, uint32_t addr, uint32_t word)
{
    std::memcpy(m.bus.iwram() + (addr & 0x7FFF), &word, sizeof word);
}

void BM_BridgedBiosInterrupt(benchmark::State& bench)
{
    gba::GbaBiosImage bios;
    std::string error;
    if (!bios.load(OSTREL_TEST_BIOS, "", &error)) {
        bench.SkipWithError(error.c_str());
        return;
    }
    auto machine = std::make_unique<gba::GbaMachine>();
    machine->bus.bios = &bios;
    runtime_set_active_bus(&machine->bus);
    runtime_set_active_ppu(&machine->ppu);
    put(*machine, kHandler + 0, 0xE3A03301);   // mov  r3, #0x04000000
    put(*machine, kHandler + 4, 0xE2833C02);   // add  r3, r3, #0x200
    put(*machine, kHandler + 8, 0xE3A02001);   // mov  r2, #1
    put(*machine, kHandler + 12, 0xE1C320B2);  // strh r2, [r3, #2]   IF = vblank
    put(*machine, kHandler + 16, 0xE12FFF1E);  // bx   lr
    put(*machine, kSpin, 0xEAFFFFFE);          // b .
    put(*machine, kIrqVector, kHandler);
    machine->bus.io.write16(gba::GbaIo::kIe, 0x1);
    machine->bus.io.write16(gba::GbaIo::kIme, 0x1);
    g_cpu = GuestCpuState{};
    g_cpu.cpsr = CPU_MODE_SYS;
    g_cpu.R[13] = 0x03007F00;
    g_cpu.r13_bank[2] = 0x03007FA0;
    g_cpu.R[15] = kSpin;

    // The first misses print their notices once.
    std::fflush(stderr);
    uint64_t interrupts = 0;
    for (auto _ : bench) {
        machine->bus.io.raise_irq(0x1);
        runtime_irq(kSpin);
        ++interrupts;
    }
    bench.counters["interrupts"] = static_cast<double>(interrupts);
    bench.SetItemsProcessed(static_cast<int64_t>(interrupts));
    runtime_set_active_ppu(nullptr);
    runtime_set_active_bus(nullptr);
    machine->bus.bios = nullptr;
}

BENCHMARK(BM_BridgedBiosInterrupt);

}  // namespace

BENCHMARK_MAIN();
