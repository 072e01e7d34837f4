/*
 * Checks which instructions insn_touches_plain_memory accepts, given a bus and a CPU state whose
 * R15 and Thumb bit select the opcode. The shared fixture owns the bus, a small ROM image and the
 * CPU; place() plants an opcode and aims the CPU at it, and plain() asks for the verdict without
 * running anything. Registers that form a data address must be set before plain() is called. The
 * cases cover the address of the data access, the kind of operation and whether the opcode itself
 * can be fetched.
 */
#include "runtime/time/plain_memory.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <vector>

namespace {

class PlainMemoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<gba::GbaBus>();
        // The 4 KiB size matters to the tests: 0x08001000 is the first address past the image.
        // place() writes into this vector after attach_rom, so the bus must see the same buffer,
        // and resizing it later would leave the bus with a stale pointer.
        rom.assign(0x1000, 0);
        bus->attach_rom(rom.data(), rom.size());
    }

    // Places an opcode at pc (IWRAM, EWRAM or ROM) and points the CPU at it.
    void place(uint32_t pc, uint32_t opcode, bool thumb)
    {
        const uint32_t size = thumb ? 2 : 4;
        if ((pc >> 24) >= 0x08 && (pc >> 24) <= 0x0D) {
            // Opcodes are stored low byte first. The mask turns an address into an offset, so
            // 0x08000102 becomes 0x102; nothing checks the bounds, so the offset plus size must
            // stay within 0x1000.
            for (uint32_t i = 0; i < size; ++i) rom[(pc & 0x1FFFFFF) + i] = static_cast<uint8_t>(opcode >> (8 * i));
        } else if (thumb) {
            bus->write16(pc, static_cast<uint16_t>(opcode));
        } else {
            bus->write32(pc, opcode);
        }
        cpu.R[15] = pc;
        cpu.cpsr = thumb ? (CPU_MODE_SYS | CPSR_T_BIT) : CPU_MODE_SYS;
    }

    bool plain() const { return ostrel::insn_touches_plain_memory(*bus, cpu); }

    std::unique_ptr<gba::GbaBus> bus;
    std::vector<uint8_t> rom;
    GuestCpuState cpu{};
};

// Both opcodes lie below 0x4800, where the Thumb PC-relative load begins, so no register value can
// affect the answer.
TEST_F(PlainMemoryTest, ThumbLowOpcodesArePlainWithoutDecoding)
{
    place(0x03000000, 0x2000, true);  // MOV r0, #0
    EXPECT_TRUE(plain());
    place(0x02000010, 0x4770, true);  // BX lr
    EXPECT_TRUE(plain());
}

struct TransferCase {
    const char* what;
    uint32_t pc;
    uint32_t opcode;
    bool thumb;
    uint32_t r1, r2, sp;
    bool expected;
};

// Each case gets a new fixture object, so registers and RAM contents do not carry over from one
// case to the next.
class PlainTransfer : public PlainMemoryTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(PlainTransfer, ClassifiesTheAccessedAddress)
{
    const TransferCase& c = GetParam();
    cpu.R[1] = c.r1;
    cpu.R[2] = c.r2;
    cpu.R[13] = c.sp;
    // place() changes only R15 and cpsr in the CPU, so the registers loaded above survive it.
    place(c.pc, c.opcode, c.thumb);
    EXPECT_EQ(plain(), c.expected);
}

// Worked addresses: "lsl 2" gives 0x02000000 + 0x100 * 4 = 0x02000400, while "lsl 2 into io" gives
// 0x03FFFFF0 + 0x40 = 0x04000030. "lsl 5" and "lsr 1" add zero to an EWRAM base and are still
// refused, so the shift form alone decides. "stmfd window leaves ram" would store only at
// 0x03FFFFE0 to 0x03FFFFEF, yet expects false: the answer is conservative near the end of the
// region.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlainTransfer,
    ::testing::Values(TransferCase{"thumb ldr io", 0x03000000, 0x6808, true, 0x04000130, 0, 0, false},
                      TransferCase{"thumb ldr iwram", 0x03000000, 0x6808, true, 0x03001000, 0, 0, true},
                      TransferCase{"thumb str vram", 0x03000000, 0x6008, true, 0x06000000, 0, 0, true},
                      TransferCase{"thumb str rom", 0x03000000, 0x6008, true, 0x08000200, 0, 0, false},
                      TransferCase{"thumb ldr rom", 0x03000000, 0x6808, true, 0x08000200, 0, 0, true},
                      TransferCase{"thumb ldr rom header", 0x03000000, 0x6808, true, 0x080000FC, 0, 0, false},
                      TransferCase{"thumb ldr save", 0x03000000, 0x6808, true, 0x0E000000, 0, 0, false},
                      // LDR r0, [pc, #0]: base (pc + 4) word-aligned.
                      TransferCase{"thumb literal past header", 0x08000102, 0x4800, true, 0, 0, 0, true},
                      TransferCase{"thumb literal in gpio area", 0x080000C2, 0x4800, true, 0, 0, 0, false},
                      // LDR r0, [pc, #-8] reads its own address.
                      TransferCase{"arm literal", 0x08000104, 0xE51F0008, false, 0, 0, 0, true},
                      TransferCase{"arm literal gpio", 0x080000C4, 0xE51F0008, false, 0, 0, 0, false},
                      TransferCase{"arm str rom", 0x03000000, 0xE5810000, false, 0x08000200, 0, 0, false},
                      TransferCase{"arm ldr rom", 0x03000000, 0xE5910000, false, 0x08000200, 0, 0, true},
                      // LDR r0, [r1, r2, LSL #n]
                      TransferCase{"lsl 2", 0x03000000, 0xE7910102, false, 0x02000000, 0x100, 0, true},
                      TransferCase{"lsl 2 into io", 0x03000000, 0xE7910102, false, 0x03FFFFF0, 0x10, 0, false},
                      TransferCase{"lsl 5", 0x03000000, 0xE7910282, false, 0x02000000, 0, 0, false},
                      TransferCase{"lsr 1", 0x03000000, 0xE79100A2, false, 0x02000000, 0, 0, false},
                      // LDR r0, [r1], #0x100 (post-indexed: the base is the address).
                      TransferCase{"post-indexed", 0x03000000, 0xE4910100, false, 0x03FFFFFC, 0, 0, true},
                      // STMFD sp!, {r0-r3}
                      TransferCase{"stmfd iwram", 0x03000000, 0xE92D000F, false, 0, 0, 0x03007F00, true},
                      TransferCase{"stmfd low sp", 0x03000000, 0xE92D000F, false, 0, 0, 0x40, false},
                      TransferCase{"stmfd window leaves ram", 0x03000000, 0xE92D000F, false, 0, 0, 0x03FFFFF0, false},
                      // LDMIA r1, {r0} / STMIA r1, {r0} around ROM
                      TransferCase{"ldm rom", 0x03000000, 0xE8910001, false, 0x08000200, 0, 0, true},
                      TransferCase{"stm rom", 0x03000000, 0xE8810001, false, 0x08000200, 0, 0, false},
                      TransferCase{"thumb push iwram", 0x03000000, 0xB401, true, 0, 0, 0x03007F00, true}),
    [](const ::testing::TestParamInfo<TransferCase>& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "lsl 2 into io" becomes
        // lsl_2_into_io. Labels must remain unique after this replacement.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(PlainMemoryTest, ExcludedOperations)
{
    struct Case {
        const char* what;
        uint32_t opcode;
        bool thumb;
        bool expected;
    } cases[] = {{"thumb swi", 0xDF00, true, false},     {"arm swi", 0xEF000000, false, false},
                 {"swp", 0xE1010092, false, false},      {"swpb", 0xE1410092, false, false},
                 {"add", 0xE0811002, false, true},       {"branch", 0xEAFFFFFE, false, true},
                 {"mul", 0xE0000291, false, true},       {"mrs", 0xE10F0000, false, true},
                 {"undefined", 0xE7F000F0, false, false}};
    // R1 points into IWRAM, so the swp cases fail because of the operation and not its address.
    // MUL has the same 1001 in bits 7-4 as SWP but must still count as plain.
    cpu.R[1] = 0x03000100;
    for (const Case& c : cases) {
        place(0x03000000, c.opcode, c.thumb);
        EXPECT_EQ(plain(), c.expected) << c.what;
    }
}

TEST_F(PlainMemoryTest, UnreadablePcIsNotPlain)
{
    // A valid opcode sits at 0x03000000, so the two unaligned cases point into readable RAM and
    // can be refused only for their alignment.
    place(0x03000000, 0x2000, true);
    struct Case {
        const char* what;
        uint32_t pc;
        bool thumb;
    } cases[] = {{"save area", 0x0E000000, true},
                 {"io", 0x04000000, true},
                 {"vram", 0x06000000, true},
                 {"unaligned thumb", 0x03000001, true},
                 {"unaligned arm", 0x03000002, false},
                 {"past rom image", 0x08001000, true},
                 {"bios without image", 0x00000000, true}};
    for (const Case& c : cases) {
        cpu.R[15] = c.pc;
        cpu.cpsr = c.thumb ? CPSR_T_BIT : 0;
        EXPECT_FALSE(plain()) << c.what;
    }
}

TEST_F(PlainMemoryTest, BiosOpcodeComesFromTheImage)
{
    gba::GbaBiosImage bios;
    bios.loaded = true;
    bios.data[0x10] = 0x00;  // MOV r0, #0
    bios.data[0x11] = 0x20;
    // The bus holds a pointer to this local image, so clearing bios.loaded below takes effect
    // without attaching it again. The opcode bytes stay in place, which shows that the flag is
    // consulted on each query.
    bus->bios = &bios;
    cpu.R[15] = 0x10;
    cpu.cpsr = CPSR_T_BIT;
    EXPECT_TRUE(plain());
    bios.loaded = false;
    EXPECT_FALSE(plain());
}

}  // namespace
