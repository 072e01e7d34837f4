// The demo cartridge translated by ostrel-gen at build time, linked against
// the runtime: its guest dispatch and name tables as the runtime sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/symbols.h"
#include "runtime/runtime_arm.h"

namespace {

TEST(TranslatedCart, DispatchTableIsSortedAndComplete)
{
    ASSERT_GT(guest_dispatch_count, 0u);
    bool has_rom_entry = false;
    for (uint32_t i = 0; i < guest_dispatch_count; ++i) {
        const GuestDispatchEntry& e = guest_dispatch_table[i];
        EXPECT_NE(e.fn, nullptr) << i;
        EXPECT_LE(e.thumb, 1u);
        EXPECT_LE(e.interior, 1u);
        EXPECT_EQ(e.zero, 0u);
        EXPECT_EQ(e.pc & 1u, 0u);
        if (i > 0) {
            const GuestDispatchEntry& p = guest_dispatch_table[i - 1];
            EXPECT_TRUE(p.pc < e.pc || (p.pc == e.pc && p.thumb < e.thumb)) << "entry " << i << " out of order";
            // A resume point belongs to the function entry before it in the same mode.
            if (e.interior && p.thumb == e.thumb) {
                EXPECT_EQ(p.fn, e.fn) << i;
            }
        }
        if (e.pc == 0x08000000u && e.thumb == 0 && e.interior == 0) has_rom_entry = true;
    }
    EXPECT_TRUE(has_rom_entry);
    EXPECT_EQ(bios_dispatch_count, 0u);
}

TEST(TranslatedCart, DemoHasArmAndThumbFunctions)
{
    uint32_t thumb_entries = 0;
    uint32_t arm_entries = 0;
    for (uint32_t i = 0; i < guest_dispatch_count; ++i) {
        const GuestDispatchEntry& e = guest_dispatch_table[i];
        if (e.interior) continue;
        (e.thumb ? thumb_entries : arm_entries) += 1;
    }
    EXPECT_GT(thumb_entries, 0u);
    EXPECT_GT(arm_entries, 0u);
}

TEST(TranslatedCart, NameTableIsInstalledBeforeMain)
{
    int32_t offset = -1;
    const char* name = guest_symbol_lookup(0x08000000u, &offset);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "gf_afunc_08000000");
    EXPECT_EQ(offset, 0);
    // Every function entry in the dispatch table has a name at its address.
    for (uint32_t i = 0; i < guest_dispatch_count; ++i) {
        const GuestDispatchEntry& e = guest_dispatch_table[i];
        if (e.interior) continue;
        name = guest_symbol_lookup(e.pc, &offset);
        ASSERT_NE(name, nullptr) << std::hex << e.pc;
        EXPECT_EQ(offset, 0) << std::hex << e.pc;
        EXPECT_EQ(std::strncmp(name, "gf_", 3), 0) << name;
    }
}

}  // namespace
