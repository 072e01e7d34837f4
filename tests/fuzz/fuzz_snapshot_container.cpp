// The snapshot container loader and the mod-state sidecar reader. The first
// byte picks what the rest is: bits 0-1 the mode, bit 2 whether the context
// has a registry with two mod-state providers (one of them refuses odd
// payloads) or none.
//   mode 0: a container as it is;
//   mode 1: edits of a container this harness saved (4 bytes each: a 24-bit
//           offset and a value to store; a byte left over cuts the container
//           to that many 256ths);
//   mode 2: the same with bit flips (the value is XORed in);
//   mode 3: a sidecar file.
// After a load that succeeds the machine runs a little; then what it saves
// must load again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_container_edits.h"
#include "fuzz_temp_file.h"
#include "hardware/machine.h"
#include "runtime/runtime_arm.h"
#include "tools/snapshot/mod_state_sidecar.h"
#include "tools/snapshot/snapshot.h"

namespace {

struct Providers {
    uint32_t counter = 7;
    uint8_t flag = 2;
};
Providers g_providers;

bool save_counter(void* user, std::vector<uint8_t>* out, std::string*)
{
    ostrel::snapshot_put_u32(*out, static_cast<Providers*>(user)->counter);
    return true;
}
bool validate_counter(void*, ostrel::SectionReader* in, std::string*)
{
    in->u32();
    return true;
}
void load_counter(void* user, ostrel::SectionReader* in)
{
    static_cast<Providers*>(user)->counter = in->u32();
}
bool save_flag(void* user, std::vector<uint8_t>* out, std::string*)
{
    out->push_back(static_cast<Providers*>(user)->flag);
    return true;
}
bool validate_flag(void*, ostrel::SectionReader* in, std::string* err)
{
    if ((in->u8() & 1) == 0) return true;
    if (err != nullptr) *err = "flag: odd payload refused";
    return false;
}
void load_flag(void* user, ostrel::SectionReader* in)
{
    static_cast<Providers*>(user)->flag = in->u8();
}

ostrel::ModStateRegistry* registry_with_providers()
{
    static ostrel::ModStateRegistry* registry = [] {
        auto* r = new ostrel::ModStateRegistry;
        ostrel::ModStateProvider counter{"counter", 1, &g_providers, &save_counter, &validate_counter, &load_counter};
        ostrel::ModStateProvider flag{"flag.b", 2, &g_providers, &save_flag, &validate_flag, &load_flag};
        if (!r->add(counter, nullptr) || !r->add(flag, nullptr)) std::abort();
        return r;
    }();
    return registry;
}

struct Target {
    gba::GbaMachine machine;
    uint64_t steps = 0, cycles = 0, frames = 0;
    ostrel::SnapshotContext ctx;

    explicit Target(bool with_providers)
    {
        ctx.bus = &machine.bus;
        ctx.ppu = &machine.ppu;
        ctx.rom_sha1 = "";
        ctx.steps = &steps;
        ctx.cycles = &cycles;
        ctx.frames = &frames;
        ctx.mod_state_registry = with_providers ? registry_with_providers() : nullptr;
    }
};

Target& target(bool with_providers)
{
    static Target* plain = new Target(false);
    static Target* mods = new Target(true);
    return with_providers ? *mods : *plain;
}

// A container of a machine that has run a little.
const std::vector<uint8_t>& base(bool with_providers)
{
    static std::vector<uint8_t> saved[2];
    std::vector<uint8_t>& b = saved[with_providers ? 1 : 0];
    if (b.empty()) {
        Target& t = target(with_providers);
        // A CPU state the loader takes: system mode in IWRAM (no ROM here).
        g_cpu = GuestCpuState{};
        g_cpu.cpsr = 0x1F;
        g_cpu.R[15] = 0x03000000;
        t.machine.bus.write16(0x04000100, 0xFF00);
        t.machine.bus.write16(0x04000102, 0x00C0);
        t.machine.bus.io.tick_timers(1000);
        if (!ostrel::snapshot_serialize(&b, t.ctx, nullptr)) std::abort();
    }
    return b;
}

void run_a_little(gba::GbaMachine& m)
{
    m.bus.io.tick_timers(70000);
    m.bus.apu.tick(3 * gba::GbaApu::kSliceCycles);
    gba::PpuEvents ev;
    for (int i = 0; i < 4; ++i) m.ppu.step(&ev, m.ppu.cycles_until_event(), 100);
    m.ppu.step(&ev, 280896, 100);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const unsigned mode = data[0] & 3;
    const bool with_providers = (data[0] & 4) != 0;
    if (mode == 3) {
        static ostrel_fuzz::TempFile file("fuzz-sidecar", ".mods");
        const std::string& path = file.write(data + 1, size - 1);
        std::vector<uint8_t> out;
        const int found = ostrel::mod_state_sidecar_read_file(path, "fuzz-identity", &out);
        if (found < 0 || found > 3 || (found != 0 && !out.empty())) std::abort();
        return 0;
    }
    std::vector<uint8_t> input = mode == 0 ? std::vector<uint8_t>(data + 1, data + size)
                                           : ostrel_fuzz::edited(base(with_providers), data + 1, size - 1, mode == 2);
    Target& t = target(with_providers);
    if (!ostrel::snapshot_deserialize(input.data(), input.size(), t.ctx, nullptr)) return 0;
    run_a_little(t.machine);
    std::vector<uint8_t> again;
    std::string err;
    if (!ostrel::snapshot_serialize(&again, t.ctx, &err)) std::abort();
    if (!ostrel::snapshot_deserialize(again.data(), again.size(), t.ctx, &err)) std::abort();
    return 0;
}
