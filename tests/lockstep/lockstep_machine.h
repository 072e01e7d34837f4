// The lockstep machine: bus, PPU, our test BIOS and a translated test
// cartridge, made current for the runtime, that runs guest code either
// translated (runtime_dispatch) or interpreted (runtime_force_interpret) and
// records every instruction's fingerprint and every store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "hardware/machine.h"
#include "hardware/ppu/ppu.h"
#include "runtime/core/exec_logs.h"
#include "runtime/runtime_arm.h"
#include "support/flag_mask.h"

namespace lockstep {

enum class Mode { kTranslated, kInterpreted };

const char* mode_name(Mode mode);

// One store as the bus saw it, with the guest pc at that moment.
struct StoreRecord {
    uint32_t pc;
    uint32_t addr;
    uint32_t width;
    uint32_t value;
};

struct RunResult {
    std::vector<InsnFingerprint> fingerprints;
    std::vector<StoreRecord> stores;
    GuestCpuState cpu{};   // at the end
    uint64_t cycles = 0;   // guest clock at the end
    uint64_t bridged = 0;  // instructions the interpreter bridge ran (translated runs)
    bool reached_stop = false;
    std::string error;  // set when the run could not be recorded
};

// Where a run starts and how it is set up.
struct RunSpec {
    uint32_t entry = 0;     // bit 0 set: Thumb
    uint32_t stop = 0;      // the run ends when R15 reaches it
    uint32_t r0 = 0;        // the first argument
    bool hle_bios = false;  // high-level BIOS calls, else every SWI runs the BIOS code
    bool record = true;     // fingerprints and stores
    uint64_t max_steps = 20000000;
};

// The cartridge and BIOS images, read once.
struct Images {
    std::vector<uint8_t> rom;
    std::vector<uint8_t> bios;
    bool ok() const { return rom.size() >= 0x200 && bios.size() == 0x4000; }
};

const Images& images();

class Machine {
public:
    Machine(const Images& images, bool hle_bios);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // Runs from spec.entry until R15 == spec.stop or the step limit.
    RunResult run(Mode mode, const RunSpec& spec);

private:
    void step();
    static int on_write(void* context, const gba::MemoryWriteEvent& event);

    std::unique_ptr<gba::GbaMachine> machine_;
    gba::GbaBus* bus_;
    gba::GbaPpu* ppu_;
    gba::GbaBiosImage bios_{};
    std::vector<uint8_t> rom_;
    gba::MemoryAccessObserver observer_{};
    std::vector<StoreRecord>* stores_ = nullptr;
};

// Reads a little-endian u32 of the cartridge at a guest address (0 outside it).
uint32_t rom_word(const Images& images, uint32_t address);

// Disassembly of the instruction at a guest address in the given state.
std::string disassemble_at(const Images& images, uint32_t pc, bool thumb);

// The emitted block of the instruction at pc as the translation units hold
// it, or a note when no unit has it.
std::string emitted_block(uint32_t pc);

// The flag mask of the cartridge's translation (guest_flag_mask.txt).
const ostrel_test::FlagMask& flag_mask();

// Compares two runs record by record, excusing only the NZCV bits that
// flag_mask's left-out computations explain (support/flag_mask.h); on the
// first difference the message
// names the index, the pc, its disassembly, the differing fields and the
// emitted block of the instruction that produced the state.
// `mask` null: every bit exact.
std::string first_difference(const Images& images, const RunResult& translated, const RunResult& interpreted,
                             const ostrel_test::FlagMask* mask = &flag_mask());

}  // namespace lockstep
