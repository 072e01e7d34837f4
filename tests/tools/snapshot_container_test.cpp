// The "GBAS" container: its layout, round trips through memory and files,
// and every load check, each of which must leave the machine as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hardware/io/io.h"
#include "snapshot_test_support.h"
#include "support/le_bytes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tools/snapshot/snapshot.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::get32;
using ostrel_test::join;
using ostrel_test::put32;
using ostrel_test::Section;
using ostrel_test::SnapshotMachine;
using ostrel_test::split;

// A machine that has run a while: RAM, video memory, I/O with a running
// timer, save memory, PPU position, CPU registers and call-return entries.
void make_busy(SnapshotMachine& m)
{
    // Fills m so that the sections hold recognisable values. The CPU registers and the call-return
    // list are globals and not part of m, so the last machine to set or load them decides what a
    // save finds there.
    gba::GbaBus& bus = m.machine->bus;
    // The save memory must be set up as SRAM before a byte can be written to it.
    bus.save_memory.init_sram(32768);
    bus.save_memory.sram_write8(5, 0x5A);
    bus.write32(0x02000010, 0xDEADBEEF);
    bus.write32(0x03007F00, 0x12345678);
    bus.write16(0x05000002, 0x7C1F);
    bus.write16(0x06000100, 0xBEEF);
    bus.write32(0x07000000, 0x00400040);
    bus.write16(0x04000000, 0x0403);  // DISPCNT
    // The reload value goes in before the timer is switched on, because enabling a timer copies it
    // into the counter.
    bus.write16(0x04000104, 0xF000);  // TM1 reload
    bus.write16(0x04000106, 0x00C1);  // TM1 on, IRQ, prescale 64
    // At prescale 64, 1,000 cycles are 15 steps with 40 cycles left, so the pending remainder is
    // part of the saved state too.
    bus.io.tick_timers(1000);
    bus.apu.tick(5000);
    m.machine->ppu.line = 100;
    m.machine->ppu.dot = 50;
    m.machine->ppu.frame_counter = 1234;
    // Each register gets its own value, so that swapped registers would show. R15 is set apart, as
    // it must be an address the loader accepts.
    for (int i = 0; i < 15; ++i) g_cpu.R[i] = 0x1000u * static_cast<uint32_t>(i + 1);
    g_cpu.R[15] = 0x08000104;
    // Mode 0x1F with the Thumb bit clear, which fits the word-aligned R15. The loader checks both,
    // so other values here must keep to its rules.
    g_cpu.cpsr = 0x6000001F;
    g_cpu.r13_bank[2] = 0x03007FA0;
    // 0x10 is a legal mode; the loader refuses a saved status register with a non-zero value whose
    // mode is not one.
    g_cpu.spsr_bank[3] = 0x10;
    g_cpu.r8_r12_fiq[4] = 0xF1F1F1F1;
    const uint32_t calls[3] = {0x08000100, 0x08000200, 0x08000300};
    runtime_call_stack_restore(calls, 3);
    m.steps = 111;
    // Needs more than 32 bits, so a counter cut to its low word would come back as 2.
    m.cycles = 0x100000002ull;
    m.frames = 333;
}

TEST(SnapshotContainer, LayoutHeaderSectionOrderCpuAndMeta)
{
    SnapshotMachine m;
    make_busy(m);
    const std::vector<uint8_t> c = m.save();
    // The header is 4 bytes of magic, 4 of version, 40 of ROM text and 4 of section count, 52 in
    // all. The first section's tag follows directly.
    ASSERT_GE(c.size(), 52u);
    EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "GBAS");
    EXPECT_EQ(get32(c, 4), 2u);
    EXPECT_EQ(std::string(c.begin() + 8, c.begin() + 48), m.sha1);
    EXPECT_EQ(get32(c, 48), 7u);
    EXPECT_EQ(get32(c, 52), 0x30555043u) << "CPU0 reads as a little-endian u32";

    const std::vector<Section> s = split(c);
    ASSERT_EQ(s.size(), 7u);
    // Written in this order on every save; later tests pick sections by these positions, such as 5
    // for PPU0 and 6 for META.
    const char* order[] = {"CPU0", "BUS0", "IO_0", "AUD0", "SAV0", "PPU0", "META"};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(s[i].tag, order[i]);

    // CPU0: R0-R15, CPSR, the banks, then the call-return list bottom first.
    std::vector<uint8_t> cpu;
    for (int i = 0; i < 15; ++i) put32(cpu, 0x1000u * static_cast<uint32_t>(i + 1));
    put32(cpu, 0x08000104);
    put32(cpu, 0x6000001F);
    for (int i = 0; i < 6; ++i) put32(cpu, i == 2 ? 0x03007FA0 : 0);  // R13 banks
    for (int i = 0; i < 6; ++i) put32(cpu, 0);                        // R14 banks
    for (int i = 0; i < 6; ++i) put32(cpu, i == 3 ? 0x10 : 0);        // SPSR banks
    // Two groups of five words, of which the second is r8_r12_fiq with its last entry set. This
    // ends the fixed part: 16 + 1 + 18 + 10 = 45 words, or 180 bytes, with the call count next.
    for (int i = 0; i < 5; ++i) put32(cpu, 0);
    for (int i = 0; i < 5; ++i) put32(cpu, i == 4 ? 0xF1F1F1F1 : 0);
    for (uint32_t v : {3u, 0x08000100u, 0x08000200u, 0x08000300u}) put32(cpu, v);
    EXPECT_EQ(s[0].payload, cpu);

    // Three 64-bit little-endian counters: 111 steps, 0x100000002 cycles as 2 in the low word and
    // 1 in the high one, and 333 frames as 77 + 256.
    const std::vector<uint8_t> meta = {111, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 77, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(s[6].payload, meta);
}

TEST(SnapshotContainer, RoundTripIntoAFreshMachineGivesTheSameBytes)
{
    // Declared outside the block so that the first machine is gone before the second one is built.
    std::vector<uint8_t> first;
    {
        SnapshotMachine m;
        make_busy(m);
        first = m.save();
    }
    SnapshotMachine fresh;
    std::string err;
    ASSERT_TRUE(ostrel::snapshot_deserialize(first.data(), first.size(), fresh.ctx, &err)) << err;
    EXPECT_EQ(fresh.save(), first);
    // Equal bytes alone would not reveal a field that is neither saved nor loaded, so samples from
    // the CPU, memory and counters are also read back one by one.
    EXPECT_EQ(g_cpu.R[15], 0x08000104u);
    EXPECT_EQ(runtime_call_depth(), 3u);
    EXPECT_EQ(fresh.machine->bus.read32(0x02000010), 0xDEADBEEFu);
    EXPECT_EQ(fresh.machine->bus.save_memory.sram_read8(5), 0x5A);
    EXPECT_EQ(fresh.steps, 111u);
    EXPECT_EQ(fresh.cycles, 0x100000002ull);
    EXPECT_EQ(fresh.frames, 333u);
}

TEST(SnapshotContainer, SaveFailuresLeaveTheOutputAlone)
{
    SnapshotMachine m;
    std::string err;
    EXPECT_FALSE(ostrel::snapshot_serialize(nullptr, m.ctx, &err));
    EXPECT_EQ(err, "snapshot: output buffer not provided");
    std::vector<uint8_t> out = {1, 2, 3};
    // A copy of the context, so that m's own stays wired. One missing pointer is enough for a
    // refusal.
    ostrel::SnapshotContext unwired = m.ctx;
    unwired.ppu = nullptr;
    EXPECT_FALSE(ostrel::snapshot_serialize(&out, unwired, &err));
    EXPECT_EQ(err, "snapshot: bus/ppu not wired");
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(ostrel::snapshot_serialize(&out, unwired, nullptr)) << "err is optional";

    // No counters and no ROM text: zeros in META and in the ROM field.
    ostrel::SnapshotContext bare;
    // Only the bus and the PPU are needed for a save; the other pointers of the context may stay
    // unset.
    bare.bus = m.ctx.bus;
    bare.ppu = m.ctx.ppu;
    ASSERT_TRUE(ostrel::snapshot_serialize(&out, bare, &err)) << err;
    EXPECT_EQ(std::string(out.begin() + 8, out.begin() + 48), std::string(40, '\0'));
    EXPECT_EQ(split(out)[6].payload, std::vector<uint8_t>(24, 0));
}

TEST(SnapshotContainer, RomFieldTakesAtMostFortyCharacters)
{
    // No room for a terminator, so the field is always read with an explicit length of 40.
    char field[40];
    ostrel::snapshot_put_rom_sha1(field, "abc");
    EXPECT_EQ(std::string(field, 40), "abc" + std::string(37, '\0'));
    // Of 45 characters the first 40 are kept. The same buffer serves all three calls, so the null
    // text has to overwrite what the long one left.
    ostrel::snapshot_put_rom_sha1(field, std::string(45, 'f').c_str());
    EXPECT_EQ(std::string(field, 40), std::string(40, 'f'));
    ostrel::snapshot_put_rom_sha1(field, nullptr);
    EXPECT_EQ(std::string(field, 40), std::string(40, '\0'));
}

// ---- Load checks -------------------------------------------------------------

struct RefusedLoad {
    // Also becomes the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Turns a good container into the bad one; may change the context too.
    std::function<std::vector<uint8_t>(std::vector<uint8_t> good, SnapshotMachine& m)> make;
    // The full text expected, which shows which check refused the load and so in what order the
    // checks run.
    std::string message;
};

std::vector<Section> sections_of(const std::vector<uint8_t>& c)
{
    return split(c);
}

std::vector<uint8_t> with_section_count(std::vector<uint8_t> c, uint32_t count)
{
    // Patches the 32-bit count low byte first and leaves the sections as they are, so count and
    // content can disagree.
    for (int i = 0; i < 4; ++i) c.at(48 + i) = static_cast<uint8_t>(count >> (8 * i));
    return c;
}

// A provider that accepts an empty payload.
bool save_nothing(void*, std::vector<uint8_t>*, std::string*)
{
    return true;
}
bool accept(void*, ostrel::SectionReader*, std::string*)
{
    return true;
}
void load_nothing(void*, ostrel::SectionReader*) {}

// CPU0 word `index` (0-15 R0-R15, 16 CPSR, 17-22 R13 of banks 0-5, 23-28
// R14, 29-34 SPSR) of the container set to `value`.
std::vector<uint8_t> with_cpu_word(const std::vector<uint8_t>& c, SnapshotMachine& m, size_t index, uint32_t value)
{
    std::vector<Section> s = split(c);
    // Words lie four bytes apart: index 15 is R15 at byte 60 and index 16 is CPSR at byte 64.
    ostrel_test::put_le32(&ostrel_test::section(s, "CPU0")->payload[4 * index], value);
    // The container is rebuilt, so the changed word is the only thing for the loader to object to.
    return join(2, m.sha1, s);
}

// The CPU0 call-return list replaced by a count and the entries that follow it.
std::vector<uint8_t> with_calls(const std::vector<uint8_t>& c, SnapshotMachine& m, uint32_t count,
                                const std::vector<uint32_t>& entries)
{
    std::vector<Section> s = split(c);
    std::vector<uint8_t>& cpu = ostrel_test::section(s, "CPU0")->payload;
    // Keeps the 45 fixed words and drops the old list with its count.
    cpu.resize(180);
    // The count need not match the entries. Count 3 with two entries gives 180 + 4 + 8 = 192
    // bytes, one entry too few; count 1 with the same two has four bytes too many.
    put32(cpu, count);
    for (uint32_t e : entries) put32(cpu, e);
    return join(2, m.sha1, s);
}

std::vector<uint32_t> rom_returns(uint32_t n)
{
    std::vector<uint32_t> out;
    // Word-aligned addresses that start over at the end of the ROM, so any n gives entries the
    // loader accepts one by one: n = 3 yields 0x08000000, 0x08000004 and 0x08000008.
    for (uint32_t i = 0; i < n; ++i) out.push_back(0x08000000u + 4 * (i % (ostrel_test::kSnapshotRomSize / 4)));
    return out;
}

const std::string kCpuRange = "snapshot: CPU0 section holds a value out of range: ";

// Makes the catalogue of m active. It returns void because ASSERT_TRUE needs that; a failure
// leaves only this function and not the calling test.
void add_provider(SnapshotMachine& m)
{
    ostrel::ModStateProvider p;
    p.id = "late";
    p.save = &save_nothing;
    p.validate = &accept;
    p.load = &load_nothing;
    ASSERT_TRUE(m.registry.add(p, nullptr));
}

const std::vector<RefusedLoad>& refused_loads()
{
    // Built once on first use. Test count, names and bodies all index this same list, so an index
    // means the same case everywhere.
    static const std::vector<RefusedLoad> cases = {
        {"Empty", [](std::vector<uint8_t>, SnapshotMachine&) { return std::vector<uint8_t>(); },
         "snapshot: empty/unreadable memory state"},
        {"ThreeBytes",
         [](std::vector<uint8_t>, SnapshotMachine&) {
             return std::vector<uint8_t>{'G', 'B', 'A'};
         },
         "snapshot: bad magic (not a GBAS file)"},
        {"OtherMagic",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             c[3] = 'X';
             return c;
         },
         "snapshot: bad magic (not a GBAS file)"},
        {"MagicOnly",
         [](std::vector<uint8_t>, SnapshotMachine&) {
             // The missing version bytes read as 0, so this is reported as a version mismatch and
             // not as a truncated file.
             return std::vector<uint8_t>{'G', 'B', 'A', 'S'};
         },
         "snapshot: version mismatch (file v0, runtime v2)"},
        {"PartialVersion",
         [](std::vector<uint8_t>, SnapshotMachine& m) {
             // The ROM text is compared before the header's length is checked. An empty text
             // switches the comparison off, or it would answer first.
             m.ctx.rom_sha1 = "";  // the one byte reads as version 1
             return std::vector<uint8_t>{'G', 'B', 'A', 'S', 1};
         },
         "snapshot: truncated header"},
        {"VersionThree",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             c[4] = 3;
             return c;
         },
         "snapshot: version mismatch (file v3, runtime v2)"},
        {"HugeVersion",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             // Byte 7 is the highest of the version: 0xFF000002 is 4278190082, which also shows
             // that the number is printed unsigned.
             c[7] = 0xFF;
             return c;
         },
         "snapshot: version mismatch (file v4278190082, runtime v2)"},
        {"OtherRom",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             c[8] = 'A';  // upper case is another text
             return c;
         },
         "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
        {"RomMismatchBeforeTruncation",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             // Only 22 of the 40 ROM characters are left, and the mismatch is reported before the
             // truncation.
             c.resize(30);
             return c;
         },
         "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)"},
        {"TruncatedHeader",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             m.ctx.rom_sha1 = "";
             // One byte short of the 52-byte header.
             c.resize(51);
             return c;
         },
         "snapshot: truncated header"},
        {"ImpossibleCount", [](std::vector<uint8_t> c, SnapshotMachine&) { return with_section_count(c, 0x10000000); },
         "snapshot: impossible section count"},
        {"TruncatedSectionHeader",
         [](std::vector<uint8_t>, SnapshotMachine& m) {
             // Count 2: 16 bytes after the header, but the first record takes them all.
             std::vector<uint8_t> c = join(2, m.sha1, {{"XXXX", std::vector<uint8_t>(8)}});
             // A section takes at least 8 bytes, so two of them could fit in 16 and the count
             // passes as possible. The first is 4 + 4 + 8 bytes long and leaves nothing for the
             // second one's header.
             return with_section_count(c, 2);
         },
         "snapshot: truncated section header"},
        {"SectionOverruns",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             // Takes the last byte of META, whose header still announces 24.
             c.pop_back();
             return c;
         },
         "snapshot: section overruns file"},
        {"DuplicateSection",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             s.push_back(s[6]);
             return join(2, m.sha1, s);
         },
         "snapshot: duplicate section"},
        {"TrailingData",
         [](std::vector<uint8_t> c, SnapshotMachine&) {
             c.push_back(0);
             return c;
         },
         "snapshot: trailing container data"},
        {"NoSections", [](std::vector<uint8_t>, SnapshotMachine& m) { return join(2, m.sha1, {}); },
         "snapshot: missing required section"},
        {"NoSectionsAndOneByte",
         [](std::vector<uint8_t>, SnapshotMachine& m) {
             std::vector<uint8_t> c = join(2, m.sha1, {});
             // No section and one byte too many: the extra byte is reported before the missing
             // sections.
             c.push_back(0);
             return c;
         },
         "snapshot: trailing container data"},
        {"NoPpu",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // Position 5 is PPU0. Unlike META, it is required in version 2 as well.
             s.erase(s.begin() + 5);
             return join(2, m.sha1, s);
         },
         "snapshot: missing required section"},
        {"LegacyWithEighthSection",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // A version 1 file holds exactly the seven known sections. Version 2 accepts unknown
             // tags, as a later test shows.
             s.push_back({"XTRA", {}});
             return join(1, m.sha1, s);
         },
         "snapshot: unsupported legacy v1 section catalog"},
        {"LegacyWithoutMeta",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             s.pop_back();
             return join(1, m.sha1, s);
         },
         "snapshot: unsupported legacy v1 section catalog"},
        {"LegacyUnderProviders",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // A version 1 file has no place for provider payloads, so it cannot be loaded once a
             // provider is registered.
             add_provider(m);
             return join(1, m.sha1, sections_of(c));
         },
         "snapshot: legacy v1 has no MODS migration for active mod catalog"},
        {"NoModsUnderProviders",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // The container itself is good; it was saved without providers, and registering one
             // is what makes it unacceptable.
             add_provider(m);
             return c;
         },
         "snapshot: missing MODS section for active mod catalog"},
        {"ModsOfAnotherCatalog",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             std::vector<uint8_t> mods;
             put32(mods, 1);
             // The count is compared before any record is read, so the missing record does not
             // matter.
             put32(mods, 1);  // one provider; the registry has none
             s.push_back({"MODS", mods});
             return join(2, m.sha1, s);
         },
         "mod state: catalog format or provider count mismatch"},
        {"IoTimerAccumulatorOfAWholeStep",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // Timer 0 on at prescale 1, reload and counter 0xFFFF, 0xFFFFFFF0
             // cycles pending: a tick would run four billion steps.
             std::vector<Section> s = sections_of(c);
             std::vector<uint8_t>& io = s[2].payload;
             io[1097] = io[1098] = 0xFF;
             io[1105] = io[1106] = 0xFF;
             // Prescale 1 makes every pending cycle a whole step, so the only value in range for
             // the accumulator is 0.
             io[1113] = 0x80;
             io[1114] = 0;
             ostrel_test::put_le32(&io[1121], 0xFFFFFFF0);
             return join(2, m.sha1, s);
         },
         "snapshot: IO_0 section holds a value out of range"},
        {"PpuLinePastTheFrame",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // A frame has 228 lines, numbered 0 to 227, so this is the first value past the end.
             // In the next case 308 is likewise the first dot past a line's 0 to 307.
             s[5].payload[0] = 228;
             return join(2, m.sha1, s);
         },
         "snapshot: PPU0 section holds a value out of range"},
        {"PpuDotPastTheLine",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             ostrel_test::put_le32(&s[5].payload[4], 308);
             return join(2, m.sha1, s);
         },
         "snapshot: PPU0 section holds a value out of range"},
        {"SoundSweepShiftOfEight",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // The shift is a three-bit value, 0 to 7.
             s[3].payload[28] = 8;  // square 1's sweep shift follows its 28-byte head
             return join(2, m.sha1, s);
         },
         "snapshot: AUD0 section holds a value out of range"},
        {"SaveFlashBankPastTheChip",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // EEPROM head 18, its 8 KiB, no request bits, 9 more bytes; then
             // the flash head: present, size, banks, maker, device, state, mode, bank.
             s[4].payload[18 + 8192 + 4 + 9 + 1 + 8 + 4 + 4] = 1;
             return join(2, m.sha1, s);
         },
         "snapshot: SAV0 section holds a value out of range"},
        // The CPU state the runtime would resume from: a mode in CPSR and
        // every SPSR, R15 aligned and where code runs, a call-return list
        // of at most 1,024 entries that the payload holds exactly.
        {"CpuPayloadShort",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             // One byte less than the fixed 45 words, so the call count cannot even be looked for.
             ostrel_test::section(s, "CPU0")->payload.resize(179);
             return join(2, m.sha1, s);
         },
         kCpuRange + "payload length 179"},
        {"CpuCallListCut",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_calls(c, m, 3, rom_returns(2)); },
         kCpuRange + "payload length 192"},
        {"CpuCallCountFarPastThePayload",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_calls(c, m, 0xFFFFFFFF, rom_returns(1)); },
         kCpuRange + "call-return depth 4294967295"},
        {"CpuCallListWithExtraBytes",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_calls(c, m, 1, rom_returns(2)); },
         kCpuRange + "payload length 192"},
        {"CpuCallDepthPastTheStack",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_calls(c, m, 2000, rom_returns(2000)); },
         kCpuRange + "call-return depth 2000"},
        {"CpuCallEntryOdd",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // Entry 0 is good and entry 1 is odd: the list is checked one by one, and the message
             // counts from 0.
             return with_calls(c, m, 2, {0x08000100, 0x08000103});
         },
         kCpuRange + "call-return entry 1 0x08000103"},
        {"CpuCallEntryInPalette",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // Video memory is a place code may run from and palette memory is not, so only the
             // second entry is refused.
             return with_calls(c, m, 2, {0x06000000, 0x05000000});
         },
         kCpuRange + "call-return entry 1 0x05000000"},
        {"CpuModeZero", [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 16, 0x60000000); },
         kCpuRange + "CPSR mode 0x00"},
        {"CpuModeReserved",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 16, 0x00000015); },
         kCpuRange + "CPSR mode 0x15"},
        {"CpuSpsrModeReserved",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 29 + 2, 0x0000001A); },
         kCpuRange + "SPSR_irq mode 0x1A"},
        {"CpuSpsrFiqModeReserved",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 29 + 1, 0x00000001); },
         kCpuRange + "SPSR_fiq mode 0x01"},
        {"CpuArmPcOnAHalfword",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x08000102); },
         kCpuRange + "R15 0x08000102 not aligned for ARM"},
        {"CpuThumbPcOdd",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // CPSR 0x3F is mode 0x1F with the Thumb bit 0x20. Thumb code needs only halfword
             // alignment, so it takes an odd address to fail.
             return with_cpu_word(with_cpu_word(c, m, 16, 0x3F), m, 15, 0x08000101);
         },
         kCpuRange + "R15 0x08000101 not aligned for Thumb"},
        {"CpuPcInIo", [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x04000000); },
         kCpuRange + "R15 0x04000000 outside the memory code runs from"},
        {"CpuPcPastTheRom",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             // The first address after the ROM; the message's 0x08010000 means a ROM of 64 KiB.
             return with_cpu_word(c, m, 15, 0x08000000 + ostrel_test::kSnapshotRomSize);
         },
         kCpuRange + "R15 0x08010000 outside the memory code runs from"},
        {"CpuPcInBiosWithoutOne",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x00000128); },
         kCpuRange + "R15 0x00000128 outside the memory code runs from"},
        {"CpuPcPastTheBios",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x00004000); },
         kCpuRange + "R15 0x00004000 outside the memory code runs from"},
        {"CpuPcInPalette",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x05000100); },
         kCpuRange + "R15 0x05000100 outside the memory code runs from"},
        {"CpuPcInOam", [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x07000000); },
         kCpuRange + "R15 0x07000000 outside the memory code runs from"},
        {"CpuPcInSaveMemory",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x0E000000); },
         kCpuRange + "R15 0x0E000000 outside the memory code runs from"},
        {"CpuPcAboveTheBus",
         [](std::vector<uint8_t> c, SnapshotMachine& m) { return with_cpu_word(c, m, 15, 0x10000000); },
         kCpuRange + "R15 0x10000000 outside the memory code runs from"},
        {"BusEwramWaitOfZero",
         [](std::vector<uint8_t> c, SnapshotMachine& m) {
             std::vector<Section> s = sections_of(c);
             std::vector<uint8_t>& bus = s[1].payload;
             // The field is found from the end of the section, so anything added to the section's
             // tail would move it.
             ostrel_test::put_le32(&bus[bus.size() - 8], 0);
             return join(2, m.sha1, s);
         },
         "snapshot: BUS0 section holds a value out of range"},
    };
    return cases;
}

// The parameter is an index into refused_loads() and not the case itself, which keeps the
// functions inside the cases out of the parameter.
class RefusedLoads : public ::testing::TestWithParam<size_t> {};

TEST_P(RefusedLoads, RefuseWithTheirMessageAndChangeNothing)
{
    const RefusedLoad& c = refused_loads()[GetParam()];
    std::vector<uint8_t> good;
    {
        // The good state comes from a plain machine while m is made busy below, so a load that
        // applied even a part would change what m saves. The block ends this machine before m
        // takes over the shared CPU state.
        SnapshotMachine source;
        good = source.save();
    }
    SnapshotMachine m;
    make_busy(m);
    // Runs before `before` is taken, because a case may register a provider or change the ROM
    // text, and both alter what m saves.
    const std::vector<uint8_t> bad = c.make(good, m);
    const std::vector<uint8_t> before = m.save();
    // The saved bytes cover only what a snapshot holds; this copy lets the whole CPU structure be
    // compared.
    const GuestCpuState cpu = g_cpu;
    std::string err = "old text";
    // An empty vector need not have a null data pointer, so null is passed outright for it. The
    // old text in err must be replaced by the message.
    EXPECT_FALSE(ostrel::snapshot_deserialize(bad.empty() ? nullptr : bad.data(), bad.size(), m.ctx, &err));
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(m.save(), before) << "machine, call-return stack and counters unchanged";
    EXPECT_EQ(std::memcmp(&cpu, &g_cpu, sizeof cpu), 0);
    // The same refusal with no place for a message.
    EXPECT_FALSE(ostrel::snapshot_deserialize(bad.data(), bad.size(), m.ctx, nullptr));
}

// The range excludes its end, so the indices run from 0 to the last case and a new case is picked
// up without a change here.
INSTANTIATE_TEST_SUITE_P(Checks, RefusedLoads, ::testing::Range<size_t>(0, refused_loads().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(refused_loads()[info.param].name);
                         });

TEST(SnapshotContainer, UnwiredContextIsRefusedFirst)
{
    SnapshotMachine m;
    ostrel::SnapshotContext unwired = m.ctx;
    unwired.bus = nullptr;
    std::string err;
    // A null buffer of size 0 would be refused as well; the message shows that the wiring is
    // checked first.
    EXPECT_FALSE(ostrel::snapshot_deserialize(nullptr, 0, unwired, &err));
    EXPECT_EQ(err, "snapshot: bus/ppu not wired");
}

// ---- Loads that pass ---------------------------------------------------------

TEST(SnapshotContainer, LegacyFileInAnyOrderLoads)
{
    SnapshotMachine source;
    make_busy(source);
    const std::vector<uint8_t> c = source.save();
    std::vector<Section> s = split(c);
    // META comes first and CPU0 last, so sections have to be found by tag and not by position.
    std::reverse(s.begin(), s.end());
    SnapshotMachine m;
    std::string err;
    const std::vector<uint8_t> legacy = join(1, m.sha1, s);
    ASSERT_TRUE(ostrel::snapshot_deserialize(legacy.data(), legacy.size(), m.ctx, &err)) << err;
    // The loaded version 1 state is saved again as version 2, in the usual order.
    EXPECT_EQ(m.save(), c);
}

TEST(SnapshotContainer, VersionTwoWithoutMetaOrWithStrangersLoads)
{
    SnapshotMachine source;
    make_busy(source);
    std::vector<Section> s = split(source.save());
    s.pop_back();  // META
    // The stranger goes between BUS0 and IO_0, so the loader has to step over it by its length to
    // reach the rest.
    s.insert(s.begin() + 2, Section{"ZZZZ", {1, 2, 3}});

    SnapshotMachine m;
    // Without META the counters must keep these values and not fall to zero.
    m.steps = 5;
    m.cycles = 6;
    m.frames = 7;
    const std::vector<uint8_t> c = join(2, m.sha1, s);
    std::string err;
    ASSERT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err)) << err;
    EXPECT_EQ(m.steps, 5u);
    EXPECT_EQ(m.cycles, 6u);
    EXPECT_EQ(m.frames, 7u);
    EXPECT_EQ(m.machine->bus.read32(0x02000010), 0xDEADBEEFu);
}

TEST(SnapshotContainer, StateWithoutRomTextLoadsOnlyWithoutARomCheck)
{
    SnapshotMachine source;
    // A save without ROM text writes 40 zeros. An empty text in the loading context means no
    // comparison, while a real one does not match the zeros.
    source.ctx.rom_sha1 = nullptr;
    const std::vector<uint8_t> c = source.save();
    SnapshotMachine m;
    std::string err;
    m.ctx.rom_sha1 = "";
    EXPECT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err)) << err;
    m.ctx.rom_sha1 = m.sha1.c_str();
    EXPECT_FALSE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: ROM SHA-1 mismatch (state was saved against a different ROM)");
}

// CPU states the loader takes: each mode, Thumb on a halfword, every memory
// the CPU fetches code from (the BIOS only when one is loaded, EWRAM, IWRAM
// and VRAM in any mirror, the ROM in all three of its windows) for R15 and
// for call-return entries, an SPSR never written (0), a full call-return
// stack.
TEST(SnapshotContainer, CpuStatesWhereCodeRunsLoad)
{
    struct Case {
        const char* name;
        uint32_t cpsr;
        uint32_t pc;
        std::vector<uint32_t> calls;
        bool bios;
    };
    const Case cases[] = {
        {"user ARM in the ROM", 0x10, 0x08000100, {}, false},
        {"FIQ Thumb on a halfword", 0x31, 0x0800FFFE, {}, false},
        {"IRQ in IWRAM", 0x92, 0x03007FFC, rom_returns(3), false},
        {"supervisor in EWRAM", 0x13, 0x0203FFFC, {}, false},
        {"abort in the second ROM window", 0x17, 0x0A000200, {}, false},
        {"undefined in the third ROM window", 0x1B, 0x0C00FFFC, {}, false},
        {"system in the BIOS", 0x1F, 0x00000128, rom_returns(1024), true},
        {"system in VRAM", 0x1F, 0x06008000, {0x08000100, 0x06000200}, false},
        {"Thumb in the VRAM mirror", 0x3F, 0x0601FFFE, {0x06018000, 0x06FFFFFC}, false},
        {"user in the EWRAM mirror", 0x10, 0x02040000, {0x02FFFFFC, 0x02040100}, false},
        {"IRQ in the IWRAM mirror", 0x92, 0x03008000, {0x03FFFFFC, 0x03008010}, false},
    };
    // Lives outside the loop because the bus keeps only a pointer to it.
    gba::GbaBiosImage bios;
    bios.loaded = true;
    for (const Case& c : cases) {
        SnapshotMachine source;
        g_cpu.cpsr = c.cpsr;
        g_cpu.R[15] = c.pc;
        // Mode 0x1F with the Thumb bit, valid in a saved status register. The entry before it
        // stays 0, which the loader takes as never written.
        g_cpu.spsr_bank[2] = 0x3F;
        const uint32_t depth = static_cast<uint32_t>(c.calls.size());
        runtime_call_stack_restore(c.calls.data(), depth);
        const std::vector<uint8_t> state = source.save();

        SnapshotMachine m;
        // Only the loading machine gets the BIOS. The source saves an R15 in BIOS memory without
        // having one, so the check belongs to the load.
        if (c.bios) m.machine->bus.bios = &bios;
        std::string err;
        ASSERT_TRUE(ostrel::snapshot_deserialize(state.data(), state.size(), m.ctx, &err)) << c.name << ": " << err;
        EXPECT_EQ(g_cpu.cpsr, c.cpsr) << c.name;
        EXPECT_EQ(g_cpu.R[15], c.pc) << c.name;
        EXPECT_EQ(g_cpu.spsr_bank[1], 0u) << c.name;
        EXPECT_EQ(runtime_call_depth(), depth) << c.name;
        // Addresses in mirrors come back as they were and are not folded to the first copy of the
        // memory.
        EXPECT_EQ(m.save(), state) << c.name;
    }
}

TEST(SnapshotContainer, ShortHardwarePayloadsStillLoad)
{
    SnapshotMachine source;
    make_busy(source);
    std::vector<Section> s = split(source.save());
    for (const char* name : {"IO_0", "AUD0", "SAV0", "PPU0"}) {
        std::vector<uint8_t>& p = ostrel_test::section(s, name)->payload;
        // Half a payload is accepted for these four sections, in contrast to CPU0, whose length
        // must fit exactly.
        p.resize(p.size() / 2);
    }
    std::vector<uint8_t>& bus = ostrel_test::section(s, "BUS0")->payload;
    // The memory contents come before this tail, so the word checked at the end is still loaded.
    bus.resize(bus.size() - 10);  // into the wait-state tail
    SnapshotMachine m;
    const std::vector<uint8_t> c = join(2, m.sha1, s);
    std::string err;
    EXPECT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err)) << err;
    EXPECT_EQ(m.machine->bus.read32(0x02000010), 0xDEADBEEFu);
}

TEST(SnapshotContainer, DirectIoLoadKeepsTheAccumulatorBelowItsPrescaler)
{
    gba::GbaIo io;
    std::vector<uint8_t> p;
    io.save_state(p);
    p[1097] = p[1098] = 0xFF;  // reload
    p[1105] = p[1106] = 0xFF;  // counter
    p[1113] = 0xC0;            // on, IRQ, prescale 1
    ostrel_test::put_le32(&p[1121], 0xFFFFFFF0);
    ostrel::SectionReader in(p.data(), p.size());
    // Goes straight to the I/O block, past the container's range check, so load_state itself has
    // to bring the accumulator into range. Left at 0xFFFFFFF0, it would make the next tick run
    // billions of steps.
    io.load_state(in);
    EXPECT_EQ(io.timer_accumulated(0), 0u);
    // Writing ones clears the flags, so bit 3, timer 0's interrupt, can only come from the ticks
    // that follow.
    io.write16(gba::GbaIo::kIf, 0xFFFF);  // acknowledge everything
    io.tick_timers(3);                    // three steps, each an overflow back to 0xFFFF
    EXPECT_EQ(io.timer_count(0), 0xFFFF);
    EXPECT_EQ(io.if_flags() & 0x08, 0x08);

    // Prescale 64: at most 63 cycles pending.
    p[1113] = 0x81;
    // A new reader, as the first one has already moved through the data. The pending value is
    // capped and not reduced by division: 0xFFFFFFF0 modulo 64 would be 48, but 63 is expected.
    ostrel::SectionReader again(p.data(), p.size());
    io.load_state(again);
    EXPECT_EQ(io.timer_accumulated(0), 63u);
}

TEST(SnapshotContainer, PrescalerChangeOfARunningTimerKeepsLessThanOneStep)
{
    // Saved right after such a change, the state must still pass its check.
    gba::GbaIo io;
    io.write16(0x100, 0);
    io.write16(0x102, 0x0083);  // on, prescale 1024
    // Less than 1,024 cycles, so the timer has not stepped yet and all 1,000 are pending.
    io.tick_timers(1000);
    // At prescale 1 those 1,000 cycles would be 1,000 steps. The change must drop them, or the
    // saved state would fail its own check and the count below would be far above ten.
    io.write16(0x102, 0x0080);  // prescale 1, still on
    std::vector<uint8_t> p;
    io.save_state(p);
    EXPECT_TRUE(gba::GbaIo::state_in_range(ostrel::SectionReader(p.data(), p.size())));
    io.tick_timers(10);
    EXPECT_EQ(io.timer_count(0), 10u) << "ten cycles at prescale 1 are ten steps";
}

// ---- Files -------------------------------------------------------------------

class SnapshotFiles : public ostrel_test::TempDirTest {};

TEST_F(SnapshotFiles, SaveReplacesTheFileAndLoadReadsItBack)
{
    SnapshotMachine m;
    make_busy(m);
    const std::string path = at("slot.state");
    // An older file is already there, so the save has to replace it and not only create one.
    write("slot.state", "old bytes");
    std::string err;
    ASSERT_TRUE(ostrel::snapshot_save_file(path.c_str(), m.ctx, &err)) << err;
    const std::string bytes = ostrel_test::read_whole_file(path);
    const std::vector<uint8_t> saved(bytes.begin(), bytes.end());
    // Saving to memory afterwards gives the same bytes, so writing the file has not changed the
    // machine.
    EXPECT_EQ(saved, m.save());
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    SnapshotMachine fresh;
    ASSERT_TRUE(ostrel::snapshot_load_file(path.c_str(), fresh.ctx, &err)) << err;
    EXPECT_EQ(fresh.save(), saved);
}

TEST_F(SnapshotFiles, FileFailuresNameThePath)
{
    SnapshotMachine m;
    const std::vector<uint8_t> before = m.save();
    std::string err;

    // A folder at the final name lets the temporary file be opened and fails afterwards. In the
    // next case the folder has the temporary's name, so opening already fails; the two messages
    // tell these stages apart.
    fs::create_directory(at("folder.state"));
    EXPECT_FALSE(ostrel::snapshot_save_file(at("folder.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: write failed: " + at("folder.state"));
    fs::create_directories(at("blocked.state.tmp/inside"));
    EXPECT_FALSE(ostrel::snapshot_save_file(at("blocked.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: cannot open for write: " + at("blocked.state"));
    EXPECT_FALSE(fs::exists(at("blocked.state")));
    EXPECT_FALSE(ostrel::snapshot_save_file(at("no/such/dir/x.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: cannot open for write: " + at("no/such/dir/x.state"));

    EXPECT_FALSE(ostrel::snapshot_load_file(at("missing.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: cannot open for read: " + at("missing.state"));
    // Loading tells a folder from a missing file, which is the plain "cannot open" above.
    EXPECT_FALSE(ostrel::snapshot_load_file(at("folder.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: " + at("folder.state") + ": a directory");
    // A FIFO is refused at once, not waited on for a writer; so is a device.
    ASSERT_EQ(mkfifo(at("pipe.state").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, so without this refusal the test
    // would hang.
    EXPECT_FALSE(ostrel::snapshot_load_file(at("pipe.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: " + at("pipe.state") + ": not a regular file");
    EXPECT_FALSE(ostrel::snapshot_load_file("/dev/zero", m.ctx, &err));
    EXPECT_EQ(err, "snapshot: /dev/zero: not a regular file");
    // Sizes no state can have are refused before anything is read.
    const std::string most = std::to_string(ostrel::kSnapshotFileMaxSize);
    // One byte over the limit, and 4 GiB, which would become 0 if the size were cut to 32 bits.
    for (const uint64_t size : {ostrel::kSnapshotFileMaxSize + 1, uint64_t{4} << 30}) {
        fs::resize_file(write("huge.state", ""), size);
        EXPECT_FALSE(ostrel::snapshot_load_file(at("huge.state").c_str(), m.ctx, &err));
        EXPECT_EQ(err, "snapshot: " + at("huge.state") + ": too large: " + std::to_string(size) +
                           " bytes, a state is at most " + most + " bytes");
    }
    // The largest is read, and judged by its contents.
    fs::resize_file(write("largest.state", "GBAX"), ostrel::kSnapshotFileMaxSize);
    // At exactly the limit the size passes, so the refusal comes from the wrong magic.
    EXPECT_FALSE(ostrel::snapshot_load_file(at("largest.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: bad magic (not a GBAS file)");
    write("empty.state", "");
    EXPECT_FALSE(ostrel::snapshot_load_file(at("empty.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: empty/unreadable: " + at("empty.state"));
    write("bad.state", "GBAX");
    EXPECT_FALSE(ostrel::snapshot_load_file(at("bad.state").c_str(), m.ctx, &err));
    EXPECT_EQ(err, "snapshot: bad magic (not a GBAS file)");
    // After all these failures m still saves the bytes it gave at the start.
    EXPECT_EQ(m.save(), before);
}

}  // namespace
