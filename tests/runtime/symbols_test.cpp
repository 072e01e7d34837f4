/*
 * Checks how guest addresses are turned into names. The function lookup answers with the nearest
 * entry at or below an address, however far away, while the region lookup answers only within a
 * region's extent. Each test installs small tables through the setters and compares the returned
 * name and offset with expected rows. The installed tables are state shared by the whole process,
 * so the fixture removes them after each test. A lookup that finds nothing has to return null and
 * store 0 in the offset.
 */
#include "runtime/core/symbols.h"

#include <gtest/gtest.h>

namespace {

const GuestNameEntry kNames[] = {
    {0x02000000, "gf_afunc_02000000"},
    {0x08000100, "gf_tfunc_08000100"},
    {0x08000200, "gf_afunc_08000200"},
    {0x1'08000300ull, "gf_tfunc_08000300"},  // only the low 32 bits count
};

const GuestBiosSymbolEntry kBios[] = {
    {0x00000000, 0, "bios_reset"},
    {0x00000100, 0, nullptr},  // unnamed: the guest table answers
    {0x00000180, 0, "bios_irq"},
};

const GuestRegionEntry kRegions[] = {
    {0x03007FF0, 0, "irq_area"},  // size 0 means 32 bytes
    {0x04000000, 0x400, "io"},
};

class GuestSymbols : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Null with count 0 uninstalls a table, so the next test starts with none.
        guest_symbols_set_table(nullptr, 0);
        guest_symbols_set_bios_table(nullptr, 0);
        guest_symbols_set_regions(nullptr, 0);
    }
};

struct SymbolCase {
    uint32_t pc;
    const char* name;  // null: not found
    int32_t offset;
};

void expect_symbols(const SymbolCase* cases, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const SymbolCase& c = cases[i];
        SCOPED_TRACE(testing::Message() << std::hex << "pc 0x" << c.pc);
        // No row expects -7, so a lookup that leaves the offset unwritten fails below, also on a
        // miss, where 0 is expected.
        int32_t offset = -7;
        const char* name = guest_symbol_lookup(c.pc, &offset);
        if (c.name) {
            // A fatal failure returns from this helper only: the remaining rows go unchecked, but
            // the calling test carries on.
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        EXPECT_EQ(offset, c.offset);
        // The offset pointer is optional, and leaving it out must not change the answer.
        EXPECT_EQ(guest_symbol_lookup(c.pc, nullptr), name);
    }
}

TEST_F(GuestSymbols, NameTableLookup)
{
    guest_symbols_set_table(kNames, 4);
    const SymbolCase cases[] = {
        {0x00000000, nullptr, 0},
        {0x01FFFFFF, nullptr, 0},  // below the first function
        {0x02000000, "gf_afunc_02000000", 0},
        {0x0200000A, "gf_afunc_02000000", 0xA},
        {0x080000FF, "gf_afunc_02000000", 0x60000FF},
        {0x08000100, "gf_tfunc_08000100", 0},
        {0x080001FE, "gf_tfunc_08000100", 0xFE},
        {0x08000200, "gf_afunc_08000200", 0},
        {0x08000300, "gf_tfunc_08000300", 0},
        {0x08100000, "gf_tfunc_08000300", 0xFFD00},  // after the last: no upper bound
        {0x00000180, nullptr, 0},                    // no BIOS table installed
    };
    expect_symbols(cases, std::size(cases));
}

TEST_F(GuestSymbols, BiosAddressesPreferTheBiosTable)
{
    // The first entry lies inside the BIOS range, so it shows when the lookup falls back to this
    // table: 0x104 - 0x80 gives offset 0x84.
    static const GuestNameEntry names[] = {{0x00000080, "gf_afunc_00000080"}, {0x08000000, "gf_afunc_08000000"}};
    guest_symbols_set_table(names, 2);
    guest_symbols_set_bios_table(kBios, 3);
    const SymbolCase cases[] = {
        {0x00000000, "bios_reset", 0},
        {0x00000018, "bios_reset", 0x18},
        {0x00000104, "gf_afunc_00000080", 0x84},  // unnamed BIOS record
        {0x00000180, "bios_irq", 0},
        {0x00003FFF, "bios_irq", 0x3E7F},
        {0x00004000, "gf_afunc_00000080", 0x3F80},  // not a BIOS address
        {0x08000004, "gf_afunc_08000000", 4},
    };
    expect_symbols(cases, std::size(cases));
}

TEST_F(GuestSymbols, EmptyTableFindsNothing)
{
    // The count decides, not the pointer: 0x08000100 is a key in kNames and would be found if the
    // 0 were ignored.
    guest_symbols_set_table(kNames, 0);
    int32_t offset = 5;
    EXPECT_EQ(guest_symbol_lookup(0x08000100, &offset), nullptr);
    EXPECT_EQ(offset, 0);
}

TEST_F(GuestSymbols, RegionLookup)
{
    uint32_t offset = 9;
    EXPECT_EQ(guest_region_lookup(0x03007FF0, &offset), nullptr);  // no table installed
    EXPECT_EQ(offset, 0u);

    guest_symbols_set_regions(kRegions, 2);
    struct Case {
        uint32_t addr;
        const char* name;
        uint32_t offset;
    };
    // The end of a region is exclusive. With 32 bytes from 0x03007FF0 the last hit is 0x0300800F
    // at offset 0x1F, and 0x03008010 misses.
    const Case cases[] = {
        {0x03007FEF, nullptr, 0}, {0x03007FF0, "irq_area", 0}, {0x0300800F, "irq_area", 0x1F}, {0x03008010, nullptr, 0},
        {0x04000000, "io", 0},    {0x040003FF, "io", 0x3FF},   {0x04000400, nullptr, 0},       {0x00000000, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "addr 0x" << c.addr);
        // Refilled for each row, so that an offset left over from the row before cannot pass.
        offset = 0xFFFF;
        const char* name = guest_region_lookup(c.addr, &offset);
        if (c.name) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        EXPECT_EQ(offset, c.offset);
    }
    EXPECT_STREQ(guest_region_lookup(0x04000010, nullptr), "io");
}

}  // namespace
