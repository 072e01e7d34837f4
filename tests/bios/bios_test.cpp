// Runs our test BIOS in the reference interpreter on a GbaBus, entering SVC
// and IRQ mode on the CPU record the way the runtime does, and checks the
// reset path, the SWI dispatcher, the BIOS calls it implements and the IRQ
// dispatcher against the documented GBA BIOS behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "armv4t/decoder.h"
#include "armv4t/interpreter/interpreter.h"
#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"

namespace {

using armv4t::DecodedInsn;
using armv4t::InterpCpuState;
using armv4t::InterpResult;

// These are the low five bits of the CPSR. The bits above them are ORed in separately, so kModeSys
// | kPsrI is 0x9F: SYS mode with IRQs masked.
constexpr uint32_t kModeUsr = 0x10;
constexpr uint32_t kModeIrq = 0x12;
constexpr uint32_t kModeSvc = 0x13;
constexpr uint32_t kModeSys = 0x1F;
constexpr uint32_t kPsrT = 0x20;
constexpr uint32_t kPsrF = 0x40;
constexpr uint32_t kPsrI = 0x80;
constexpr uint32_t kPsrN = 1u << 31;
constexpr uint32_t kPsrZ = 1u << 30;
constexpr uint32_t kPsrC = 1u << 29;
constexpr uint32_t kPsrV = 1u << 28;
// Index of the mode's slot in the CPU record's r13_bank, r14_bank and spsr_bank arrays, not a mode
// number.
constexpr uint32_t kBankIrq = 2;
constexpr uint32_t kBankSvc = 3;

// All three stack tops lie in the top 0x200 bytes of IWRAM, so a RegisterRamReset that clears
// IWRAM must stop at kIwramReserved or it would wipe the stack it runs on.
constexpr uint32_t kStackSys = 0x03007F00;
constexpr uint32_t kStackIrq = 0x03007FA0;
constexpr uint32_t kStackSvc = 0x03007FE0;
constexpr uint32_t kIwramReserved = 0x7E00;  // IWRAM offset of the top 0x200 bytes
// The boot flag, the interrupt flags and the user vector also sit in the reserved IWRAM area, so a
// reset clears them along with the stacks.
constexpr uint32_t kBootFlag = 0x03007FFA;
constexpr uint32_t kBiosFlags = 0x03007FF8;
constexpr uint32_t kUserVector = 0x03007FFC;

constexpr uint32_t kIoIe = 0x04000200;
constexpr uint32_t kIoIme = 0x04000208;

// The same bit positions serve IE, IF and the halfword at kBiosFlags, so one constant can enable
// an interrupt, raise it and check its flag.
constexpr uint16_t kIrqVblank = 0x0001;
constexpr uint16_t kIrqVcount = 0x0004;
constexpr uint16_t kIrqTimer0 = 0x0008;

// Fixed offsets of bios_test_rom.s.
constexpr uint32_t kRomBase = 0x08000000;
// prepare_swi overwrites the instruction at these two call sites, so the ROM's own contents there
// do not matter to the tests.
constexpr uint32_t kArmSwi = kRomBase + 0x100;
constexpr uint32_t kThumbSwi = kRomBase + 0x140;
constexpr uint32_t kArmSpin = kRomBase + 0x180;
constexpr uint32_t kThumbSpin = kRomBase + 0x1C0;
constexpr uint32_t kArmHandler = kRomBase + 0x200;
constexpr uint32_t kThumbHandler = kRomBase + 0x300;
constexpr uint32_t kHandlerCalls = 0x03001000;  // counted by the handlers

// A file that cannot be opened gives an empty vector rather than an error, because the iterator
// over a failed stream is at its end from the start.
std::vector<uint8_t> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loaded once, on first use, and shared by all machines. It has to be static because each bus
// keeps using it through a pointer. A failed load is recorded as a test failure, but the image is
// still returned so that the caller can go on.
const gba::GbaBiosImage& bios_image()
{
    static const gba::GbaBiosImage image = [] {
        gba::GbaBiosImage loaded;
        std::string error;
        if (!loaded.load(OSTREL_TEST_BIOS, "", &error)) ADD_FAILURE() << "loading the test BIOS: " << error;
        return loaded;
    }();
    return image;
}

// A GbaBus with our BIOS and the test ROM, and a CPU record stepped by the
// interpreter. SWIs enter SVC mode and pending interrupts enter IRQ mode
// after each instruction, as the runtime does; a halted CPU runs nothing
// until an interrupt can be taken (on_halt stands in for the devices).
class BiosMachine {
public:
    // prepare_swi later patches rom_ in place and counts on the bus reading that same buffer, so
    // rom_ must not be resized once it is attached.
    BiosMachine() : bus_(std::make_unique<gba::GbaBus>()), rom_(read_file(OSTREL_BIOS_TEST_ROM))
    {
        bus_->bios = &bios_image();
        bus_->attach_rom(rom_.data(), rom_.size());
    }

    gba::GbaBus& bus() { return *bus_; }
    const gba::GbaBus& bus() const { return *bus_; }
    gba::GbaIo& io() { return bus_->io; }

    // Between steps R[15] is the address of the next instruction to run, with no pipeline offset
    // added. Tests compare it directly with ROM and BIOS addresses.
    InterpCpuState cpu;
    // Called while halted with no interrupt that could be taken.
    std::function<void(BiosMachine&)> on_halt;
    // Called before each instruction; returning true means it changed the
    // CPU (took an interrupt) and the instruction is fetched again.
    std::function<bool(BiosMachine&, const DecodedInsn&)> before_step;
    // Raised just before on_halt is called, so the callback sees 1 on the first wait and can
    // choose a different interrupt for each wake-up.
    int halt_waits = 0;
    int irqs_taken = 0;
    std::string failure;

    // The mask is tested through the record's flags with kFlagI, not through the CPSR constant
    // kPsrI.
    bool irq_takeable() const { return bus_->io.irq_pending() && (cpu.flags & armv4t::kFlagI) == 0; }

    void take_irq()
    {
        bus_->io.halted = 0;
        // R[15] is the instruction that has not run yet, so that is where the handler's return has
        // to resume.
        cpu.enter_irq(cpu.R[15]);
        ++irqs_taken;
    }

    // Returns false only through fail(), which leaves the reason in `failure`. A true result does
    // not mean an instruction ran: taking an interrupt out of halt, a halt wait, or a before_step
    // that returns true each use up one step.
    bool step()
    {
        if (bus_->io.halted) {
            if (irq_takeable()) {
                take_irq();
                return true;
            }
            // Without a callback nothing could end the halt, so this stops at once with a clear
            // reason instead of idling up to the step limit.
            if (!on_halt) return fail("halted with no interrupt to come");
            // If the callback raises nothing, the CPU stays halted and the next step counts
            // another wait. An interrupt it does raise is taken on the following step, not in this
            // one.
            ++halt_waits;
            on_halt(*this);
            return true;
        }
        const uint32_t pc = cpu.R[15];
        // Must be set before the fetch below, which itself goes through the bus: BIOS code can be
        // read only while the PC is inside the 16 KiB image. Setting it for each instruction
        // closes the image again when control returns to the ROM.
        bus_->bios_readable = pc < 0x4000;
        const DecodedInsn insn =
            cpu.thumb ? armv4t::decode_thumb(bus_->read16(pc), pc) : armv4t::decode_arm(bus_->read32(pc), pc);
        // The hook may have moved R[15], so the decoded instruction is dropped and the next step
        // fetches from the new address.
        if (before_step && before_step(*this, insn)) return true;
        uint32_t cycles = 0;
        const InterpResult result = armv4t::interpreter_step(cpu, *bus_, insn, &cycles);
        if (result == InterpResult::Undefined || result == InterpResult::NotImplemented) {
            char text[96];
            std::snprintf(text, sizeof text, "%s at 0x%08X", armv4t::interp_result_name(result), pc);
            return fail(text);
        }
        if (result == InterpResult::Swi) {
            // The interpreter leaves R[15] on the SWI itself. Stepping past it gives enter_svc the
            // return address: a Thumb call at 0x08000140 returns to 0x08000142, an ARM call at
            // 0x08000100 to 0x08000104. The width must be taken from cpu.thumb before enter_svc
            // changes the CPU state.
            cpu.R[15] += cpu.thumb ? 2 : 4;
            cpu.enter_svc(cpu.R[15]);
        }
        // Checked after the instruction, so an interrupt raised in before_step lands behind the
        // instruction the hook was shown. If that instruction halted the CPU while an interrupt
        // was takeable, the halt ends here and halt_waits does not count it.
        if (irq_takeable()) take_irq();
        return true;
    }

    // The condition is tested before each step, so one that already holds runs nothing. It is not
    // tested again after the last step: with a limit of 60 it must become true within 59 steps.
    bool run_until(const std::function<bool(const BiosMachine&)>& done, int limit = 3'000'000)
    {
        for (int i = 0; i < limit; ++i) {
            if (done(*this)) return true;
            if (!step()) return false;
        }
        return fail("step limit reached");
    }

    // Stops before the instruction at `pc` runs, and looks at the address alone, not at the mode
    // or the ARM/Thumb state. Started with R[15] already at `pc`, it succeeds without running
    // anything.
    bool run_to(uint32_t pc, int limit = 3'000'000)
    {
        return run_until([pc](const BiosMachine& m) { return m.cpu.R[15] == pc; }, limit);
    }

    // Power-on: SVC mode, interrupts masked, at the reset vector; the other
    // registers keep whatever the record holds.
    bool boot()
    {
        cpu.set_cpsr_bits(kPsrI | kPsrF | kModeSvc);
        cpu.R[15] = 0;
        // Stops on arrival at the cartridge entry, so no ROM instruction has run and the state the
        // BIOS handed over can be examined as it is.
        return run_to(kRomBase, 10'000);
    }

    // Puts "swi n" at the ARM or Thumb call site (ARM: the number in bits
    // 16-23, with `arm_low` in the low bits of the comment) and enters it
    // with the given CPSR. Returns the address after the SWI.
    uint32_t prepare_swi(uint32_t number, bool thumb, uint32_t caller_cpsr, uint32_t arm_low = 0)
    {
        uint32_t at;
        if (thumb) {
            at = kThumbSwi;
            // The Thumb encoding has room for an 8-bit number only: call 0x05 becomes 0xDF05, and
            // arm_low is ignored.
            poke_rom16(at, static_cast<uint16_t>(0xDF00 | (number & 0xFF)));
        } else {
            at = kArmSwi;
            // Condition "always", number in bits 16-23: call 0x05 with arm_low 0x00FF becomes
            // 0xEF0500FF. A dispatcher that read the low byte would see 0xFF instead of 5.
            poke_rom32(at, 0xEF000000u | ((number & 0xFF) << 16) | (arm_low & 0xFFFF));
        }
        // Switching the mode can swap in another r13 and r14, so tests call prepare_swi first,
        // then fill the registers, then take the snapshot to compare with.
        cpu.write_cpsr(caller_cpsr | (thumb ? kPsrT : 0));
        cpu.R[15] = at;
        return at + (thumb ? 2 : 4);
    }

    // Reads the stored register bytes directly, not through the bus, so write-only registers such
    // as BG2PA can be checked too.
    uint8_t io_reg8(uint32_t offset) const { return bus_->io.regs[offset]; }
    uint16_t io_reg16(uint32_t offset) const
    {
        // Little-endian: bytes 0x00 at 0x134 and 0x80 at 0x135 give 0x8000.
        return static_cast<uint16_t>(bus_->io.regs[offset] | (bus_->io.regs[offset + 1] << 8));
    }

private:
    // Always returns false, so a caller can record the reason and give up in one statement. The PC
    // and CPSR are those at the moment of the failure.
    bool fail(const std::string& why)
    {
        char where[64];
        std::snprintf(where, sizeof where, " (pc=0x%08X cpsr=0x%08X)", cpu.R[15], cpu.cpsr());
        failure = why + where;
        return false;
    }

    // `addr` is a cartridge address that has to lie inside the loaded ROM image. The bytes are
    // stored low one first, as the CPU fetches them.
    void poke_rom16(uint32_t addr, uint16_t value)
    {
        const uint32_t o = addr - kRomBase;
        rom_[o] = static_cast<uint8_t>(value);
        rom_[o + 1] = static_cast<uint8_t>(value >> 8);
    }
    void poke_rom32(uint32_t addr, uint32_t value)
    {
        poke_rom16(addr, static_cast<uint16_t>(value));
        poke_rom16(addr + 2, static_cast<uint16_t>(value >> 16));
    }

    std::unique_ptr<gba::GbaBus> bus_;
    std::vector<uint8_t> rom_;
};

// A caller's registers and CPSR just before a BIOS call.
struct CallerView {
    uint32_t regs[16];
    // Includes the mode, the interrupt mask and the condition flags, so a call that returns in the
    // wrong mode or with changed flags is caught by one comparison.
    uint32_t cpsr;
    bool thumb;
};

// Take this after the last change to the registers and before the first step, or the later
// comparison is against the wrong values.
CallerView caller_view(const InterpCpuState& cpu)
{
    CallerView v{};
    std::copy(std::begin(cpu.R), std::end(cpu.R), std::begin(v.regs));
    v.cpsr = cpu.cpsr();
    v.thumb = cpu.thumb != 0;
    return v;
}

// Gives r0-r12 and r14 values that differ from each other, so a swapped or lost register shows up:
// seed 0x40404040 puts 0x42424242 in r2. r13 is left alone because the caller's stack pointer must
// stay usable.
void fill_caller_registers(InterpCpuState& cpu, uint32_t seed)
{
    for (int r = 0; r <= 12; ++r) cpu.R[r] = seed + 0x01010101u * static_cast<uint32_t>(r);
    cpu.R[14] = seed ^ 0x0BADF00Du;
}

// `first_kept` is the lowest register the call must preserve: 4 where r0-r3 may change, 0 where
// nothing may. The loop runs up to r14, so the caller's stack pointer and link register are always
// compared.
void expect_returned_to_caller(const BiosMachine& m, const CallerView& before, uint32_t return_pc, int first_kept)
{
    EXPECT_EQ(m.cpu.R[15], return_pc);
    EXPECT_EQ(m.cpu.cpsr(), before.cpsr);
    EXPECT_EQ(m.cpu.thumb != 0, before.thumb);
    for (int r = first_kept; r <= 14; ++r) EXPECT_EQ(m.cpu.R[r], before.regs[r]) << "r" << r;
    // For a caller in SVC mode the SVC stack pointer is the live r13, which the loop above has
    // already compared, so the banked slot is checked only for other modes.
    if ((before.cpsr & 0x1F) != kModeSvc) {
        EXPECT_EQ(m.cpu.r13_bank[kBankSvc], kStackSvc) << "SVC stack left unbalanced";
    }
}

class BiosTest : public ::testing::Test {
protected:
    // Each test body starts from a completed boot: SYS mode, the BIOS stacks set up and the CPU at
    // the cartridge entry. If the boot fails, the fatal assertion keeps the body from running.
    void SetUp() override { ASSERT_TRUE(m.boot()) << m.failure; }

    // Bit 0 of `addr` selects the handler's state, so a Thumb handler is passed as kThumbHandler |
    // 1. The vector lies in the area a reset clears, so it must be set after the boot.
    void set_user_handler(uint32_t addr) { m.bus().write32(kUserVector, addr); }
    uint32_t handler_calls() { return m.bus().read32(kHandlerCalls); }
    uint16_t bios_flags() { return m.bus().read16(kBiosFlags); }

    BiosMachine m;
};

// --- The image --------------------------------------------------------------

TEST(BiosImage, IsExactly16KiBAndLoadsWithAStandardVectorTable)
{
    EXPECT_EQ(std::filesystem::file_size(OSTREL_TEST_BIOS), 16384u);
    const gba::GbaBiosImage& image = bios_image();
    ASSERT_TRUE(image.loaded);
    std::printf("[bios] %s sha1=%s\n", OSTREL_TEST_BIOS, image.sha1.c_str());
    ::testing::Test::RecordProperty("sha1", image.sha1);

    // Eight ARM branches at 0x00-0x1C, each into the image past the table.
    for (uint32_t vector = 0; vector < 0x20; vector += 4) {
        // Decoded with its own address, so branch_target is absolute. A branch word 0xEA000006 at
        // address 0 goes to 0 + 8 + 6 * 4 = 0x20, the lowest target accepted here.
        const DecodedInsn insn = armv4t::decode_arm(image.read32(vector), vector);
        EXPECT_EQ(insn.op, armv4t::kOpB) << "vector 0x" << std::hex << vector;
        EXPECT_EQ(insn.cond, armv4t::kCondAl) << "vector 0x" << std::hex << vector;
        EXPECT_LT(insn.branch_target, 0x4000u) << "vector 0x" << std::hex << vector;
        EXPECT_GE(insn.branch_target, 0x20u) << "vector 0x" << std::hex << vector;
    }
}

// --- Reset and SoftReset ----------------------------------------------------

void expect_boot_state(BiosMachine& m, uint32_t entry, uint32_t kept_iwram_word)
{
    EXPECT_EQ(m.cpu.R[15], entry);
    EXPECT_EQ(m.cpu.cpsr(), kModeSys);  // SYS, ARM, interrupts enabled, flags clear
    EXPECT_EQ(m.cpu.thumb, 0);
    EXPECT_EQ(m.cpu.R[13], kStackSys);
    // The IRQ and SVC registers can be read from their bank slots because the CPU is in SYS mode
    // by now.
    EXPECT_EQ(m.cpu.r13_bank[kBankIrq], kStackIrq);
    EXPECT_EQ(m.cpu.r13_bank[kBankSvc], kStackSvc);
    EXPECT_EQ(m.cpu.r14_bank[kBankIrq], 0u);
    EXPECT_EQ(m.cpu.r14_bank[kBankSvc], 0u);
    EXPECT_EQ(m.cpu.spsr_bank[kBankIrq], 0u);
    EXPECT_EQ(m.cpu.spsr_bank[kBankSvc], 0u);
    for (int r = 0; r <= 12; ++r) EXPECT_EQ(m.cpu.R[r], 0u) << "r" << r;
    EXPECT_EQ(m.cpu.R[14], 0u);
    const uint8_t* iwram = m.bus().iwram();
    EXPECT_TRUE(std::all_of(iwram + kIwramReserved, iwram + 0x8000, [](uint8_t b) { return b == 0; }))
        << "reserved top of IWRAM not cleared";
    // 0x03007DFC is the word directly below 0x03007E00, so a clear loop that starts even one word
    // too low is caught.
    EXPECT_EQ(m.bus().read32(0x03007DFC), kept_iwram_word) << "cleared below the reserved area";
}

TEST(BiosReset, EntersTheCartridgeInSysModeWithTheBiosStacks)
{
    // A separate machine hides the fixture's, which has already booted: here memory and registers
    // have to be dirtied before the first instruction of the reset path runs.
    BiosMachine m;
    std::fill(m.bus().iwram() + kIwramReserved, m.bus().iwram() + 0x8000, 0xA5);
    m.bus().write32(0x03007DFC, 0x12345678);
    fill_caller_registers(m.cpu, 0x11111111);
    // Non-zero values in the banked registers show that the BIOS clears them itself, rather than
    // the test finding zeros that were there from the start.
    m.cpu.r14_bank[kBankIrq] = m.cpu.spsr_bank[kBankIrq] = 0x5555;
    m.cpu.r14_bank[kBankSvc] = m.cpu.spsr_bank[kBankSvc] = 0x6666;
    ASSERT_TRUE(m.boot()) << m.failure;
    expect_boot_state(m, kRomBase, 0x12345678);
}

struct SoftResetCase {
    // Zero selects the cartridge and any other tested value EWRAM. Both 0x01 and 0x80 are among
    // the cases, so a check of bit 0 alone would fail.
    uint8_t boot_flag;
    bool thumb;
    uint32_t caller_cpsr;
    uint32_t entry;
};

// GoogleTest calls this to describe the parameter in its output. The flag is cast to int because a
// uint8_t would be printed as a character.
void PrintTo(const SoftResetCase& c, std::ostream* os)
{
    *os << "flag " << int(c.boot_flag) << (c.thumb ? " thumb" : " arm") << " cpsr 0x" << std::hex << c.caller_cpsr
        << " -> 0x" << c.entry;
}

class SoftResetTest : public BiosTest, public ::testing::WithParamInterface<SoftResetCase> {};

TEST_P(SoftResetTest, RestartsAtTheEntryTheFlagSelects)
{
    const SoftResetCase& c = GetParam();
    std::fill(m.bus().iwram() + kIwramReserved, m.bus().iwram() + 0x8000, 0xA5);
    m.bus().write32(0x03007DFC, 0xCAFEF00D);
    // Must come after the 0xA5 fill, which covers this byte as well and would otherwise select
    // EWRAM in all the cases.
    m.bus().write8(kBootFlag, c.boot_flag);
    m.cpu.r14_bank[kBankIrq] = m.cpu.spsr_bank[kBankIrq] = 0x5555;
    m.prepare_swi(0x00, c.thumb, c.caller_cpsr);
    fill_caller_registers(m.cpu, 0x22222222);
    // The run stops on reaching the entry without fetching from it, so the EWRAM cases need no
    // code at 0x02000000.
    ASSERT_TRUE(m.run_to(c.entry, 10'000)) << m.failure;
    expect_boot_state(m, c.entry, 0xCAFEF00D);
}

INSTANTIATE_TEST_SUITE_P(Entries, SoftResetTest,
                         ::testing::Values(SoftResetCase{0x00, false, kModeSys, 0x08000000},
                                           SoftResetCase{0x01, true, kModeUsr, 0x02000000},
                                           SoftResetCase{0x80, false, kModeSys | kPsrI, 0x02000000},
                                           SoftResetCase{0x00, true, kModeSys, 0x08000000}));

// --- RegisterRamReset: memories -------------------------------------------

struct MemoryArea {
    uint32_t flag;
    const char* name;
    // A function instead of a pointer, because the table is built before any bus exists and each
    // test has its own.
    uint8_t* (*base)(gba::GbaBus&);
    uint32_t size;
};

// The IWRAM entry ends at kIwramReserved, since the call must keep the 0x200 bytes above it
// whatever the flags.
const MemoryArea kAreas[] = {
    {0x01, "EWRAM", [](gba::GbaBus& b) { return b.ewram(); }, 0x40000},
    {0x02, "IWRAM", [](gba::GbaBus& b) { return b.iwram(); }, kIwramReserved},
    {0x04, "palette", [](gba::GbaBus& b) { return b.palette(); }, 0x400},
    {0x08, "VRAM", [](gba::GbaBus& b) { return b.vram(); }, 0x18000},
    {0x10, "OAM", [](gba::GbaBus& b) { return b.oam(); }, 0x400},
};

struct RamResetCase {
    uint32_t flags;
    bool thumb;
    uint32_t caller_cpsr;
};

void PrintTo(const RamResetCase& c, std::ostream* os)
{
    *os << "flags 0x" << std::hex << c.flags << (c.thumb ? " thumb" : " arm") << " cpsr 0x" << c.caller_cpsr;
}

class RamResetMemoryTest : public BiosTest, public ::testing::WithParamInterface<RamResetCase> {};

TEST_P(RamResetMemoryTest, ClearsTheNamedMemoriesAndReturnsToTheCaller)
{
    const RamResetCase& c = GetParam();
    for (const MemoryArea& area : kAreas) std::fill(area.base(m.bus()), area.base(m.bus()) + area.size, 0x5A);
    m.bus().write32(0x03007E00, 0x600DF00D);  // the reserved top is kept
    m.bus().write16(0x04000000, 0x1234);      // DISPCNT

    // N and C are set so that a call which returns with its own condition flags fails the CPSR
    // comparison.
    const uint32_t after = m.prepare_swi(0x01, c.thumb, c.caller_cpsr | kPsrN | kPsrC);
    fill_caller_registers(m.cpu, 0x30303030);
    // Written after the registers are filled, since r0 carries the flags and the fill would
    // overwrite them.
    m.cpu.R[0] = c.flags;
    const CallerView before = caller_view(m.cpu);
    ASSERT_TRUE(m.run_to(after)) << m.failure;

    expect_returned_to_caller(m, before, after, 4);
    for (const MemoryArea& area : kAreas) {
        // Checks both directions: with flags 0x04 the palette must be all 0x00 while EWRAM, IWRAM,
        // VRAM and OAM must still hold 0x5A.
        const uint8_t want = (c.flags & area.flag) ? 0x00 : 0x5A;
        const uint8_t* p = area.base(m.bus());
        EXPECT_TRUE(std::all_of(p, p + area.size, [want](uint8_t b) { return b == want; }))
            << area.name << " should be " << (want == 0 ? "cleared" : "kept");
    }
    EXPECT_EQ(m.bus().read32(0x03007E00), 0x600DF00Du);
    EXPECT_EQ(m.bus().read16(0x04000000), 0x0080) << "DISPCNT: forced blank whatever the flags";
}

INSTANTIATE_TEST_SUITE_P(Flags, RamResetMemoryTest,
                         ::testing::Values(RamResetCase{0x00, false, kModeSys}, RamResetCase{0x01, false, kModeSys},
                                           RamResetCase{0x02, true, kModeSys}, RamResetCase{0x04, false, kModeUsr},
                                           RamResetCase{0x08, true, kModeUsr},
                                           RamResetCase{0x10, false, kModeIrq | kPsrI},
                                           RamResetCase{0x1F, true, kModeSys}));

// --- RegisterRamReset: register groups -----------------------------------

struct IoReg {
    uint32_t flag;     // 0x20 SIO, 0x40 sound, 0x80 everything else
    uint32_t offset;   // from 0x04000000
    uint16_t written;  // stored before the call
    uint16_t reset;    // after a reset of its group
};

// A written value must be one the register stores unchanged and that differs from its reset value.
// Groups not named in the flags are expected to read back exactly `written`, and an equal pair
// could not tell a reset from no reset.
const IoReg kIoRegs[] = {
    {0x20, 0x120, 0x1111, 0x0000},  // SIODATA32 / SIOMULTI0
    {0x20, 0x12A, 0x2222, 0x0000},  // SIODATA8
    {0x20, 0x134, 0x0005, 0x8000},  // RCNT: general-purpose mode
    {0x20, 0x140, 0x0040, 0x0000},  // JOYCNT
    {0x20, 0x150, 0x3333, 0x0000},  // JOY_RECV
    {0x20, 0x158, 0x0030, 0x0000},  // JOYSTAT
    {0x40, 0x062, 0xF0F0, 0x0000},  // SOUND1CNT_H
    {0x40, 0x078, 0x0F0F, 0x0000},  // SOUND4CNT_L
    {0x40, 0x080, 0x1177, 0x0000},  // SOUNDCNT_L
    {0x40, 0x082, 0x330E, 0x0000},  // SOUNDCNT_H
    {0x40, 0x084, 0x0080, 0x0000},  // SOUNDCNT_X: master off
    {0x40, 0x094, 0x5678, 0x0000},  // wave RAM
    {0x80, 0x008, 0x1F1F, 0x0000},  // BG0CNT
    {0x80, 0x020, 0x0123, 0x0100},  // BG2PA: identity
    {0x80, 0x022, 0x0456, 0x0000},  // BG2PB
    {0x80, 0x026, 0x0789, 0x0100},  // BG2PD
    {0x80, 0x030, 0x0ABC, 0x0100},  // BG3PA
    {0x80, 0x036, 0x0DEF, 0x0100},  // BG3PD
    {0x80, 0x050, 0x3F3F, 0x0000},  // BLDCNT
    {0x80, 0x0D4, 0x4000, 0x0000},  // DMA3SAD
    {0x80, 0x0DC, 0x0010, 0x0000},  // DMA3CNT_L
    {0x80, 0x132, 0xC3FF, 0x0000},  // KEYCNT
    {0x80, 0x200, 0x3FFF, 0x0000},  // IE
    {0x80, 0x204, 0x4317, 0x0000},  // WAITCNT
    {0x80, 0x208, 0x0001, 0x0000},  // IME
};

class RamResetIoTest : public BiosTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(RamResetIoTest, ResetsTheNamedRegisterGroups)
{
    const uint32_t flags = GetParam();
    m.bus().write16(0x04000084, 0x0080);  // sound master on, so the PSG registers take writes
    // Goes in table order, after the sound master has been switched on, as the PSG registers would
    // not take their values otherwise. The IE and IME entries are live from here on, which is why
    // the call below is made with IRQs masked.
    for (const IoReg& reg : kIoRegs) m.bus().write16(0x04000000 + reg.offset, reg.written);
    m.bus().write16(0x04000100, 0x1234);  // timer 0 reload
    m.bus().write16(0x04000102, 0x0080);  // timer 0 on
    // Puts bits 0 and 7 into IF. With the caller masking IRQs no handler runs to acknowledge them,
    // so only the reset itself can clear them.
    m.io().raise_irq(0x0081);

    // Interrupts masked by the caller: IE, IF and IME are set up to fire.
    const uint32_t after = m.prepare_swi(0x01, false, kModeSys | kPsrI);
    m.cpu.R[0] = flags;
    ASSERT_TRUE(m.run_to(after)) << m.failure;

    for (const IoReg& reg : kIoRegs) {
        const uint16_t want = (flags & reg.flag) ? reg.reset : reg.written;
        EXPECT_EQ(m.io_reg16(reg.offset), want) << "register 0x" << std::hex << reg.offset;
    }
    const bool other = (flags & 0x80) != 0;
    // Read from the device state because a read of 0x04000100 gives the running counter, not the
    // reload value that was written.
    EXPECT_EQ(m.io().timer_reload[0], other ? 0 : 0x1234);
    EXPECT_EQ(m.io().timer_control[0], other ? 0 : 0x0080);
    EXPECT_EQ(m.io_reg16(0x202), other ? 0 : 0x0081) << "IF";
    EXPECT_EQ(m.io().halted, 0) << "the reset must not touch HALTCNT";
    EXPECT_EQ(m.io_reg16(0x000), 0x0080) << "DISPCNT";
}

// 0xE0 names the three register groups together. 0xFF adds the memory bits, which must make no
// difference to the registers checked here.
INSTANTIATE_TEST_SUITE_P(Flags, RamResetIoTest, ::testing::Values(0x00u, 0x20u, 0x40u, 0x80u, 0xE0u, 0xFFu));

// --- Calls the BIOS does not implement ------------------------------------

class UnimplementedCallTest : public BiosTest, public ::testing::WithParamInterface<std::tuple<uint32_t, bool>> {};

TEST_P(UnimplementedCallTest, ReturnsAtOnceWithEveryRegisterKept)
{
    const auto [number, thumb] = GetParam();
    // ARM: the low comment bits would read as Halt if the number were taken
    // from there.
    const uint32_t after = m.prepare_swi(number, thumb, kModeSys | kPsrN | kPsrZ | kPsrC | kPsrV, 0x0002);
    fill_caller_registers(m.cpu, 0x40404040);
    const CallerView before = caller_view(m.cpu);
    // The limit of 60 steps covers entering the dispatcher and leaving again, so a number that
    // started a long service would fail here.
    ASSERT_TRUE(m.run_to(after, 60)) << m.failure;
    expect_returned_to_caller(m, before, after, 0);
    EXPECT_EQ(m.io().halted, 0);
}

INSTANTIATE_TEST_SUITE_P(Numbers, UnimplementedCallTest,
                         ::testing::Combine(::testing::Values(0x06u, 0x0Bu, 0x19u, 0x1Au, 0x1Fu, 0x2Au, 0x30u, 0xFFu),
                                            ::testing::Bool()));

// --- Halt and Stop ----------------------------------------------------------

struct HaltCase {
    uint32_t number;
    bool thumb;
    // The byte expected at 0x04000301: 0x00 for Halt and 0x80 for Stop.
    uint8_t haltcnt;
};

void PrintTo(const HaltCase& c, std::ostream* os)
{
    *os << "swi " << c.number << (c.thumb ? " thumb" : " arm");
}

class HaltTest : public BiosTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(HaltTest, WritesHaltcntAndReturnsAfterAnInterrupt)
{
    const HaltCase& c = GetParam();
    set_user_handler(kArmHandler);
    m.bus().write16(kIoIe, kIrqVblank);
    m.bus().write16(kIoIme, 1);
    // ARM: low comment bits that name no call, so only bits 16-23 select it.
    const uint32_t after = m.prepare_swi(c.number, c.thumb, kModeSys, 0x00FF);
    fill_caller_registers(m.cpu, 0x50505050);
    const CallerView before = caller_view(m.cpu);

    // No interrupt has been raised and on_halt is not set, so the run ends on the step that stores
    // to HALTCNT, with the CPU still inside the BIOS.
    ASSERT_TRUE(m.run_until([](const BiosMachine& mm) { return mm.bus().io.halted != 0; }, 60)) << m.failure;
    EXPECT_EQ(m.io_reg8(0x301), c.haltcnt);
    EXPECT_LT(m.cpu.R[15], 0x4000u) << "halted inside the BIOS";

    // Set only now that the halt has been examined. The next step calls it and raises vblank, and
    // the one after that takes the interrupt, which gives exactly one halt wait.
    m.on_halt = [](BiosMachine& mm) { mm.io().raise_irq(kIrqVblank); };
    ASSERT_TRUE(m.run_to(after, 200)) << m.failure;
    EXPECT_EQ(m.halt_waits, 1);
    EXPECT_EQ(handler_calls(), 1u);
    EXPECT_EQ(m.io().halted, 0);
    expect_returned_to_caller(m, before, after, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, HaltTest,
                         ::testing::Values(HaltCase{0x02, false, 0x00}, HaltCase{0x02, true, 0x00},
                                           HaltCase{0x03, false, 0x80}, HaltCase{0x03, true, 0x80}));

// --- IRQ dispatcher ---------------------------------------------------------

class IrqTest : public BiosTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

// The parameters are the state of the interrupted code and the state of the handler. All four
// pairs matter because the dispatcher must enter the handler in its own state and then restore the
// other one.
TEST_P(IrqTest, CallsTheUserHandlerAndReturnsToTheInterruptedInstruction)
{
    const bool interrupted_thumb = std::get<0>(GetParam());
    const bool handler_thumb = std::get<1>(GetParam());
    const uint32_t handler = handler_thumb ? kThumbHandler : kArmHandler;
    set_user_handler(handler | (handler_thumb ? 1 : 0));
    // Two sources are enabled but one is raised, so the flags halfword must end up holding the
    // timer bit alone.
    m.bus().write16(kIoIe, kIrqTimer0 | kIrqVblank);
    m.bus().write16(kIoIme, 1);
    m.io().raise_irq(kIrqTimer0);

    const uint32_t spin = interrupted_thumb ? kThumbSpin : kArmSpin;
    m.cpu.write_cpsr(kModeSys | kPsrN | kPsrV | (interrupted_thumb ? kPsrT : 0));
    fill_caller_registers(m.cpu, 0x60606060);
    m.cpu.R[15] = spin;
    const CallerView before = caller_view(m.cpu);

    bool handler_seen = false;
    // Only watches: it returns false, so execution is unchanged. The checks run at the handler's
    // first instruction, before the handler can alter its mode or link register.
    m.before_step = [&](BiosMachine& mm, const DecodedInsn&) {
        if (mm.cpu.R[15] == handler) {
            handler_seen = true;
            EXPECT_EQ(mm.cpu.mode & 0x1F, kModeIrq);
            EXPECT_EQ(mm.cpu.thumb != 0, handler_thumb) << "handler entered in the wrong state";
            EXPECT_LT(mm.cpu.R[14], 0x4000u) << "return address into the BIOS";
        }
        return false;
    };
    m.cpu.enter_irq(spin);  // as the runtime does: return to the instruction at spin
    // enter_irq has already moved R[15] away from `spin`, so this ends on the return from the
    // interrupt and not before the first step.
    ASSERT_TRUE(m.run_until([spin](const BiosMachine& mm) { return mm.cpu.R[15] == spin; }, 200)) << m.failure;

    EXPECT_TRUE(handler_seen);
    EXPECT_EQ(handler_calls(), 1u);
    EXPECT_EQ(m.io_reg16(0x202), 0) << "the handler acknowledged IF";
    EXPECT_EQ(bios_flags(), kIrqTimer0);
    expect_returned_to_caller(m, before, spin, 0);  // r0-r3 and r12 restored too
    EXPECT_EQ(m.cpu.r13_bank[kBankIrq], kStackIrq) << "IRQ stack left unbalanced";
}

INSTANTIATE_TEST_SUITE_P(States, IrqTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// A service runs with the caller's interrupt mask, so an interrupt can come
// in the middle of it; the call must then carry on and finish.
class IrqDuringCallTest : public BiosTest {};

TEST_F(IrqDuringCallTest, InterruptInTheMiddleReturnsIntoTheCall)
{
    set_user_handler(kThumbHandler | 1);
    m.bus().write16(kIoIe, kIrqTimer0);
    m.bus().write16(kIoIme, 1);
    std::fill(m.bus().ewram(), m.bus().ewram() + 0x40000, 0x77);
    const uint32_t after = m.prepare_swi(0x01, true, kModeUsr);
    fill_caller_registers(m.cpu, 0x90909090);
    m.cpu.R[0] = 0x01;  // EWRAM
    const CallerView before = caller_view(m.cpu);

    int steps = 0;
    uint32_t interrupted_at = 0;
    m.before_step = [&](BiosMachine& mm, const DecodedInsn&) {
        // Raised once, before the 5000th instruction, while the EWRAM clear is in progress. That
        // instruction still runs, and step() takes the interrupt behind it.
        if (++steps == 5000) {
            interrupted_at = mm.cpu.R[15];
            mm.io().raise_irq(kIrqTimer0);
        }
        return false;
    };
    ASSERT_TRUE(m.run_to(after)) << m.failure;
    EXPECT_LT(interrupted_at, 0x4000u) << "the interrupt should land inside the BIOS call";
    EXPECT_EQ(m.irqs_taken, 1);
    EXPECT_EQ(handler_calls(), 1u);
    // The handler has used the CPU in the middle of the clear. A pointer or count lost by the
    // dispatcher would leave some bytes at 0x77.
    EXPECT_TRUE(std::all_of(m.bus().ewram(), m.bus().ewram() + 0x40000, [](uint8_t b) { return b == 0; }));
    expect_returned_to_caller(m, before, after, 4);
    EXPECT_EQ(m.cpu.r13_bank[kBankIrq], kStackIrq);
}

// --- IntrWait and VBlankIntrWait -------------------------------------------

class VBlankIntrWaitTest : public BiosTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VBlankIntrWaitTest, WaitsForANewVblankWithInterruptsOn)
{
    set_user_handler(kArmHandler);
    m.bus().write16(kIoIe, kIrqVblank | kIrqTimer0);
    m.bus().write16(kIoIme, 0);               // IntrWait sets IME itself
    m.bus().write16(kBiosFlags, kIrqVblank);  // an old vblank, discarded
    // Interrupts masked by the caller: IntrWait enables them while it waits.
    const uint32_t after = m.prepare_swi(0x05, GetParam(), kModeSys | kPsrI | kPsrZ);
    fill_caller_registers(m.cpu, 0x70707070);
    const CallerView before = caller_view(m.cpu);

    // The first wake-up is a timer, which must not end the wait.
    m.on_halt = [](BiosMachine& mm) { mm.io().raise_irq(mm.halt_waits == 1 ? kIrqTimer0 : kIrqVblank); };
    ASSERT_TRUE(m.run_to(after, 2000)) << m.failure;

    // The first halt ends with the timer, whose flag is not the one waited for, so the BIOS must
    // halt again. The second ends with vblank.
    EXPECT_EQ(m.halt_waits, 2);
    EXPECT_EQ(handler_calls(), 2u);
    EXPECT_EQ(bios_flags(), kIrqTimer0) << "vblank flag acknowledged, timer flag kept";
    EXPECT_EQ(m.bus().read16(kIoIme), 1) << "IME stays set";
    // The CPSR comparison also covers the mask: the caller had IRQs disabled, so they must be
    // disabled again on return although the wait enabled them.
    expect_returned_to_caller(m, before, after, 4);
}

INSTANTIATE_TEST_SUITE_P(CallerState, VBlankIntrWaitTest, ::testing::Bool());

struct IntrWaitCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must be unique in the list.
    const char* name;
    // Passed in r0: 0 accepts a wanted flag that is already set, 1 drops it first and waits for a
    // new one.
    uint32_t discard;
    uint16_t flags_before;
    uint16_t wanted;
    uint16_t raised;  // by each simulated wake-up
    int halts;
    uint16_t flags_after;
};

void PrintTo(const IntrWaitCase& c, std::ostream* os)
{
    *os << c.name;
}

class IntrWaitTest : public BiosTest, public ::testing::WithParamInterface<IntrWaitCase> {};

TEST_P(IntrWaitTest, EndsOnAWantedFlagAndAcknowledgesIt)
{
    const IntrWaitCase& c = GetParam();
    set_user_handler(kThumbHandler | 1);
    m.bus().write16(kIoIe, kIrqVblank | kIrqVcount | kIrqTimer0);
    m.bus().write16(kBiosFlags, c.flags_before);
    const uint32_t after = m.prepare_swi(0x04, false, kModeSys);
    fill_caller_registers(m.cpu, 0x80808080);
    m.cpu.R[0] = c.discard;
    m.cpu.R[1] = c.wanted;
    const CallerView before = caller_view(m.cpu);
    // `raised` is stored in the callback by value. In the case that expects no halt it is 0, so a
    // mistaken halt would never end and the step limit would report it.
    m.on_halt = [raised = c.raised](BiosMachine& mm) { mm.io().raise_irq(raised); };

    ASSERT_TRUE(m.run_to(after, 2000)) << m.failure;
    EXPECT_EQ(m.halt_waits, c.halts);
    EXPECT_EQ(bios_flags(), c.flags_after);
    EXPECT_EQ(m.bus().read16(kIoIme), 1);
    expect_returned_to_caller(m, before, after, 4);
}

// In the second case the flags start as 0x0006: the old vcount bit is dropped, one halt brings a
// new one, and acknowledging it leaves 0x0002. In the last case 0x000C is raised with 0x0004
// wanted, so 0x0008 must remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntrWaitTest,
    ::testing::Values(
        IntrWaitCase{"OldFlagKeptReturnsAtOnce", 0, 0x0006, kIrqVcount, 0, 0, 0x0002},
        IntrWaitCase{"OldFlagDiscardedWaitsForANewOne", 1, 0x0006, kIrqVcount, kIrqVcount, 1, 0x0002},
        IntrWaitCase{"AnyWantedFlagEndsTheWait", 0, 0x0000, kIrqVblank | kIrqVcount, kIrqVblank, 1, 0x0000},
        IntrWaitCase{"UnwantedFlagsAreLeftAlone", 1, 0x0000, kIrqVcount, kIrqTimer0 | kIrqVcount, 1, kIrqTimer0}),
    [](const ::testing::TestParamInfo<IntrWaitCase>& info) { return std::string(info.param.name); });

// Address of an immediate-offset single transfer.
uint32_t transfer_address(const InterpCpuState& cpu, const DecodedInsn& insn)
{
    // Uses the base register as it is before the transfer, so call this from before_step, while
    // the instruction has not run.
    const uint32_t base = cpu.R[insn.xfer_rn];
    // Post-indexed transfers access the base address itself and apply the offset afterwards.
    if (!insn.xfer_pre) return base;
    return insn.xfer_up ? base + insn.offset_imm : base - insn.offset_imm;
}

// The two ends of the window between testing the flags and halting: right behind the load of the
// flags, and right in front of the store to HALTCNT.
enum class Arrival { AfterFlagLoad, BeforeHaltStore };

void PrintTo(Arrival a, std::ostream* os)
{
    *os << (a == Arrival::AfterFlagLoad ? "after the flag load" : "before the halt store");
}

class IntrWaitRaceTest : public BiosTest, public ::testing::WithParamInterface<Arrival> {};

// An interrupt that arrives after IntrWait has read the flags but before it
// halts must still end the wait: nothing else is coming to wake it.
TEST_P(IntrWaitRaceTest, InterruptJustBeforeTheHaltEndsTheWait)
{
    const Arrival arrival = GetParam();
    set_user_handler(kArmHandler);
    m.bus().write16(kIoIe, kIrqVblank);
    const uint32_t after = m.prepare_swi(0x05, false, kModeSys);

    bool armed = false;
    bool injected = false;
    m.before_step = [&](BiosMachine& mm, const DecodedInsn& insn) {
        // Injects once, and only where a real interrupt could be taken. take_irq() does not check
        // the mask itself, so without this test the interrupt could land in code that has IRQs
        // disabled.
        if (injected || (mm.cpu.flags & armv4t::kFlagI) != 0) return false;
        const bool flag_load = !insn.undefined && insn.op == armv4t::kOpLdrh && !insn.offset_is_reg &&
                               (transfer_address(mm.cpu, insn) & 0x7FFF) == (kBiosFlags & 0x7FFF);
        const bool halt_store = !insn.undefined && insn.op == armv4t::kOpStrb && !insn.offset_is_reg &&
                                transfer_address(mm.cpu, insn) == 0x04000301;
        // Evaluated before `armed` is updated below, so the flag load itself still runs and the
        // interrupt arrives in front of the instruction that follows it.
        const bool now = arrival == Arrival::AfterFlagLoad ? armed : halt_store;
        // Counts loads made by BIOS code only, so a read of the same halfword by the handler in
        // ROM does not arm the injection.
        if (flag_load && mm.cpu.R[15] < 0x4000) armed = true;
        if (!now) return false;
        injected = true;
        mm.io().raise_irq(kIrqVblank);
        // Taken here instead of being left to step(), which would run the current instruction
        // first. In the BeforeHaltStore case that would be the halt store itself.
        mm.take_irq();
        return true;
    };
    ASSERT_TRUE(m.run_to(after, 2000)) << m.failure;
    EXPECT_TRUE(injected);
    // on_halt is not set, so a BIOS that halted after missing the flag would already have failed
    // in run_to. The zero confirms that the wait ended on the injected interrupt alone.
    EXPECT_EQ(m.halt_waits, 0);
    EXPECT_EQ(m.io().halted, 0);
    EXPECT_EQ(handler_calls(), 1u);
    EXPECT_EQ(bios_flags(), 0);
}

INSTANTIATE_TEST_SUITE_P(Points, IntrWaitRaceTest, ::testing::Values(Arrival::AfterFlagLoad, Arrival::BeforeHaltStore),
                         [](const ::testing::TestParamInfo<Arrival>& info) {
                             // The names are given here because a test name cannot contain the
                             // spaces that PrintTo writes.
                             return std::string(info.param == Arrival::AfterFlagLoad ? "AfterFlagLoad"
                                                                                     : "BeforeHaltStore");
                         });

}  // namespace
