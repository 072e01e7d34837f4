#include "hardware/cart/matrix_mapper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hardware/bus/gba_bus.h"
#include "platform/host_clock.h"

namespace {

using gba::GbaBus;
using gba::GbaMatrixMapper;
using gba::GbaRtc;

constexpr uint64_t kWindow = 0x2000000;
constexpr uint32_t kCommand = 0x08800100;
constexpr uint32_t kPhysical = 0x08800104;
constexpr uint32_t kVirtual = 0x08800108;
constexpr uint32_t kSize = 0x0880010C;

// One large image shared by the tests: byte i differs from byte i + 512, and
// "SIIRTC_V" sits in it so that the clock comes up too.
const std::vector<uint8_t>& big_rom()
{
    static const std::vector<uint8_t> rom = [] {
        std::vector<uint8_t> r(kWindow + 0x200000);
        for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i ^ (i >> 9) ^ (i >> 17));
        std::memcpy(&r[0xAC], "MATE", 4);
        std::memcpy(&r[0x1003], "SIIRTC_V", 8);
        return r;
    }();
    return rom;
}

// The image scan of attach_rom() is costly on 32 MiB, so the suite shares one
// attached bus and each test brings its mapper back to power-on.
class MapperBus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        unsetenv("RECOMP_RTC_OFF");
        unsetenv("RECOMP_RTC_EPOCH");
        unsetenv("RECOMP_TRACE_RTC");
        host.local_time = ostrel::HostDateTime{2023, 11, 2, 4, 9, 8, 7};
        host.monotonic_ns = 42000000000;
        ostrel::host_clock_override(&host);
        rom_data = const_cast<uint8_t*>(big_rom().data());
        shared = new GbaBus();
        shared->attach_rom(rom_data, big_rom().size());
        ostrel::host_clock_override(nullptr);
    }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }

    void SetUp() override
    {
        host.local_time = ostrel::HostDateTime{2023, 11, 2, 4, 9, 8, 7};
        host.monotonic_ns = 42000000000;
        ostrel::host_clock_override(&host);
        bus = shared;
        reattach_devices(*bus);
        bus->unmapped_accesses = 0;
    }
    void TearDown() override { ostrel::host_clock_override(nullptr); }

    // Puts an attached bus's cartridge devices back to their state after attach.
    static void reattach_devices(GbaBus& b)
    {
        b.matrix_mapper.init(rom_data, big_rom().size());
        b.rtc = GbaRtc();
        b.rtc.detect(rom_data, big_rom().size());
    }

    GbaMatrixMapper& mapper() { return bus->matrix_mapper; }

    // Window offset `window` shows physical offset `physical`.
    void expect_maps(uint32_t window, uint64_t physical, uint32_t bytes)
    {
        for (uint32_t i = 0; i < bytes; i += 0x80) {
            SCOPED_TRACE(::testing::Message() << std::hex << "window 0x" << window + i);
            EXPECT_EQ(bus->read8(0x08000000 + window + i), rom[physical + i]);
            EXPECT_EQ(bus->read16(0x08000000 + window + i), rom[physical + i] | (rom[physical + i + 1] << 8));
        }
    }

    static inline ostrel::HostClockOverride host;
    static inline uint8_t* rom_data = nullptr;
    static inline GbaBus* shared = nullptr;
    const std::vector<uint8_t>& rom = big_rom();
    GbaBus* bus = nullptr;
};

TEST(MatrixMapper, ActiveOnlyAbove32MiBWithCodeM)
{
    const std::vector<uint8_t>& rom = big_rom();
    std::vector<uint8_t> other_code(rom.begin(), rom.begin() + 0x100);
    other_code[0xAC] = 'B';
    struct Case {
        const char* what;
        const uint8_t* data;
        uint64_t size;
        bool active;
    } cases[] = {{"exactly 32 MiB", rom.data(), kWindow, false},
                 {"one byte more", rom.data(), kWindow + 1, true},
                 {"other game code", other_code.data(), kWindow + 1, false},
                 {"no image", nullptr, kWindow + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaMatrixMapper m;
        m.init(c.data, c.size);
        EXPECT_EQ(m.active, c.active);
        EXPECT_EQ(m.rom_size, c.size);
        uint32_t out = 0;
        ASSERT_TRUE(m.translate(0x1000, 1, &out));
        EXPECT_EQ(out, c.active ? 0x200u : 0x1000u);
    }
}

TEST(MatrixMapper, TranslateChecksWidthAndImageEnd)
{
    GbaMatrixMapper m;
    m.init(nullptr, 0x200);
    uint32_t out = 0xDEAD;
    EXPECT_FALSE(m.translate(0x1FF, 4, &out));
    EXPECT_EQ(out, 0xDEADu);
    EXPECT_TRUE(m.translate(0x1FF, 1, &out));
    EXPECT_EQ(out, 0x1FFu);
    EXPECT_FALSE(m.translate(0x200, 1, &out));
    EXPECT_FALSE(m.translate(0, 0, &out));
    EXPECT_FALSE(m.translate(0, 1, nullptr));
    EXPECT_TRUE(m.translate(0x1FC, 4, &out));
}

TEST(MatrixMapper, InactiveIgnoresRegisterWrites)
{
    GbaMatrixMapper m;
    m.init(nullptr, 0x1000);
    m.write32(kVirtual, 0);
    m.write32(kSize, 2);
    m.write32(kCommand, 1);
    EXPECT_EQ(m.size, 0x1000u);
    EXPECT_EQ(m.command, 0u);
    EXPECT_EQ(m.apply_count, 0u);
}

TEST(MatrixMapper, RegisterWindow)
{
    struct Case {
        uint32_t addr;
        bool reg;
    } cases[] = {{0x08800100, true},  {0x088001FF, true},  {0x0A800100, true},  {0x0C80013C, true},
                 {0x088000FF, false}, {0x08800200, false}, {0x09800100, false}, {0x08000100, false},
                 {0x00800100, false}, {0x10800100, false}};
    for (const Case& c : cases) EXPECT_EQ(GbaMatrixMapper::is_register(c.addr), c.reg) << std::hex << c.addr;
}

TEST_F(MapperBus, PowerOnLayout)
{
    ASSERT_TRUE(mapper().active);
    EXPECT_EQ(mapper().physical, 0x200u);
    EXPECT_EQ(mapper().virtual_offset, 0x1000u);
    EXPECT_EQ(mapper().size, 0x1000u);
    EXPECT_EQ(mapper().mapped_end, 0x1200u);
    EXPECT_EQ(mapper().apply_count, 0u);
    expect_maps(0x0000, 0x0000, 0x1000);
    expect_maps(0x1000, 0x0200, 0x1000);
    expect_maps(0x2000, 0x2000, 0x400);  // past the aperture: unchanged
}

TEST_F(MapperBus, WordWritesMapPagesFromBeyondTheWindow)
{
    bus->write32(kVirtual, 0x0000);
    bus->write32(kSize, 2);
    bus->write32(kPhysical, 0x00100000);
    bus->write32(kCommand, 1);
    EXPECT_EQ(mapper().apply_count, 1u);
    EXPECT_EQ(mapper().mapped_end, 0x100400u);
    expect_maps(0x000, 0x100000, 0x400);
    expect_maps(0x400, 0x400, 0x200);

    // A page past 32 MiB, through the 0x0A mirror of the registers.
    bus->write32(0x0A800108, 0x1E00);
    bus->write32(0x0A80010C, 1);
    bus->write32(0x0A800104, static_cast<uint32_t>(kWindow + 0x1000));
    bus->write32(0x0A800100, 0x11);
    EXPECT_EQ(mapper().apply_count, 2u);
    EXPECT_EQ(mapper().mapped_end, kWindow + 0x1200);
    expect_maps(0x1E00, kWindow + 0x1000, 0x200);
    EXPECT_EQ(bus->read32(0x08001E00), static_cast<uint32_t>(rom[kWindow + 0x1000] | (rom[kWindow + 0x1001] << 8) |
                                                             (rom[kWindow + 0x1002] << 16) |
                                                             (static_cast<uint32_t>(rom[kWindow + 0x1003]) << 24)));
}

TEST_F(MapperBus, RefusedMappings)
{
    struct Case {
        const char* what;
        uint32_t virtual_offset;
        uint32_t pages;
    } cases[] = {{"runs past the aperture", 0x1E00, 2},
                 {"not page aligned", 0x100, 1},
                 {"outside the aperture", 0x2000, 1},
                 {"size not whole pages inside", 0x0000, 0x11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mapper().init(rom_data, rom.size());
        bus->write32(kVirtual, c.virtual_offset);
        bus->write32(kSize, c.pages);
        bus->write32(kPhysical, 0x300000);
        bus->write32(kCommand, 1);
        EXPECT_EQ(mapper().apply_count, 0u);
        expect_maps(0x0000, 0x0000, 0x1000);
        expect_maps(0x1000, 0x0200, 0x1000);
    }
}

TEST_F(MapperBus, LargestMappingAndOtherCommands)
{
    bus->write32(kVirtual, 0);
    bus->write32(kSize, 16);  // 0x2000 bytes: a size bit outside 0x1E00
    bus->write32(kPhysical, 0x40000);
    bus->write32(kCommand, 1);
    EXPECT_EQ(mapper().apply_count, 0u);
    bus->write32(kVirtual, 0x200);
    bus->write32(kSize, 15);
    bus->write32(kCommand, 2);  // not a mapping command
    EXPECT_EQ(mapper().apply_count, 0u);
    bus->write32(kCommand, 1);
    EXPECT_EQ(mapper().apply_count, 1u);
    expect_maps(0x0000, 0x0000, 0x200);
    expect_maps(0x0200, 0x40000, 0x1E00);
    bus->write32(kSize, 0);
    EXPECT_EQ(mapper().size, 0x1E00u) << "a size of 0 leaves the register";
    bus->write32(kPhysical, 0xFFFFFFFF);
    EXPECT_EQ(mapper().physical, 0x3FFFFFFu);
    bus->write32(kVirtual, 0xFFFFFFFF);
    EXPECT_EQ(mapper().virtual_offset, 0x7FFFFFu);
    bus->write32(0x08800110, 0x1234);  // register 4: ignored
    EXPECT_EQ(mapper().command, 1u);
}

TEST_F(MapperBus, HalfwordWritesReplaceTheLowHalf)
{
    bus->write32(kVirtual, 0x00010000);  // high half set
    bus->write16(kVirtual + 2, 0x0000);  // either half addresses the low 16 bits
    EXPECT_EQ(mapper().virtual_offset, 0x10000u);
    bus->write32(kVirtual, 0);
    bus->write16(kSize, 1);
    EXPECT_EQ(mapper().size, 0x200u);
    bus->write16(kPhysical + 2, 0x4000);
    bus->write32(kPhysical, 0x00050000);
    bus->write16(kPhysical, 0x4000);
    EXPECT_EQ(mapper().physical, 0x54000u);
    // With the upper half of `command` 0, 0x0011 at +0x02 sets the low half.
    bus->write16(kCommand + 2, 0x0011);
    EXPECT_EQ(mapper().command, 0x11u);
    EXPECT_EQ(mapper().apply_count, 1u);
    expect_maps(0x000, 0x54000, 0x200);
    bus->write32(kCommand, 0x00010000);
    bus->write16(kCommand, 0x0001);
    EXPECT_EQ(mapper().command, 0x10001u);
    EXPECT_EQ(mapper().apply_count, 1u) << "0x10001 is not a mapping command";
}

TEST_F(MapperBus, ByteWritesToTheWindowAreUnmapped)
{
    const uint64_t before = bus->unmapped_accesses;
    bus->write8(kSize, 2);
    EXPECT_EQ(bus->unmapped_accesses, before + 1);
    EXPECT_EQ(mapper().size, 0x1000u);
}

TEST_F(MapperBus, PagePastTheImageReadsTheAddressPattern)
{
    bus->write32(kVirtual, 0);
    bus->write32(kSize, 1);
    bus->write32(kPhysical, 0x3000000);  // beyond the image
    bus->write32(kCommand, 1);
    EXPECT_EQ(bus->read16(0x08000010), (0x10u >> 1) & 0xFFFF) << "window offset pattern";
    EXPECT_EQ(bus->read16(0x08000200), rom[0x200] | (rom[0x201] << 8));
}

// ---- Snapshots -------------------------------------------------------------

TEST_F(MapperBus, SubBlockRoundTripAndForeignRoms)
{
    bus->write32(kVirtual, 0x0400);
    bus->write32(kSize, 3);
    bus->write32(kPhysical, 0x123400);
    bus->write32(kCommand, 1);
    std::vector<uint8_t> block;
    mapper().save_state(block);
    ASSERT_EQ(block.size(), GbaMatrixMapper::kSnapshotSize);
    EXPECT_EQ(block[0], 1);

    struct Case {
        const char* what;
        uint64_t rom_size;
        bool active;
    } cases[] = {{"same ROM", rom.size(), true},
                 {"other ROM size", rom.size() - 0x200, false},
                 {"ROM within the window", 0x1000000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GbaMatrixMapper m;
        m.init(rom.data(), c.rom_size);
        ostrel::SectionReader reader(block.data(), block.size());
        m.load_state(reader);
        EXPECT_TRUE(reader.ok);
        EXPECT_EQ(m.active, c.active);
        EXPECT_EQ(m.rom_size, c.rom_size) << "the mapper keeps its own ROM size";
        if (c.active) {
            std::vector<uint8_t> again;
            m.save_state(again);
            EXPECT_EQ(again, block);
        } else {
            EXPECT_EQ(m.size, 0x1000u);
            EXPECT_EQ(m.physical, 0u);
            EXPECT_EQ(m.apply_count, 0u);
            for (uint32_t page : m.pages) EXPECT_EQ(page, 0u);
            uint32_t out = 0;
            ASSERT_TRUE(m.translate(0x1000, 1, &out));
            EXPECT_EQ(out, 0x1000u);
        }
    }

    GbaMatrixMapper inactive_saved;
    inactive_saved.init(rom.data(), 0x1000);
    std::vector<uint8_t> inactive_block;
    inactive_saved.save_state(inactive_block);
    ostrel::SectionReader reader(inactive_block.data(), inactive_block.size());
    mapper().load_state(reader);
    EXPECT_FALSE(mapper().active) << "a snapshot without the mapper switches it off";

    GbaMatrixMapper cut;
    cut.init(rom.data(), rom.size());
    ostrel::SectionReader short_reader(block.data(), 2);  // active and the low byte of the size
    cut.load_state(short_reader);
    EXPECT_FALSE(short_reader.ok);
    EXPECT_FALSE(cut.active) << "the saved ROM size is cut, so it does not match";
}

TEST_F(MapperBus, Bus0RoundTripWithClockAndMapper)
{
    ASSERT_TRUE(bus->rtc.enabled());
    bus->write32(kVirtual, 0x0800);
    bus->write32(kSize, 4);
    bus->write32(kPhysical, kWindow + 0x8000);
    bus->write32(kCommand, 1);
    bus->rtc.status = 0x40;
    bus->rtc.offset_seconds = 3600;
    bus->rtc.state = 2;
    bus->rtc.byte_index = 3;
    bus->rtc.length = 7;
    bus->rtc.buffer[4] = 0x55;
    for (uint32_t i = 0; i < GbaBus::kEwramSize; i += 97) bus->ewram()[i] = static_cast<uint8_t>(i);

    std::vector<uint8_t> payload;
    bus->save_state(payload);
    const size_t fixed = GbaBus::kMemorySize + 4 + 1 + 8;
    ASSERT_EQ(payload.size(), fixed + gba::GbaRtc::kSnapshotSize + GbaMatrixMapper::kSnapshotSize + 12);
    EXPECT_EQ(payload[fixed], 1) << "clock block first: enabled";
    EXPECT_EQ(payload[fixed + gba::GbaRtc::kSnapshotSize], 1) << "then the mapper: active";

    host.monotonic_ns += 7000000000;  // loaded later
    auto fresh_bus = std::make_unique<GbaBus>();
    GbaBus& fresh = *fresh_bus;
    fresh.attach_rom(rom_data, rom.size());
    fresh.matrix_mapper.write32(kVirtual, 0);
    fresh.matrix_mapper.write32(kSize, 1);
    fresh.matrix_mapper.write32(kCommand, 1);  // differs until loaded
    ostrel::SectionReader reader(payload.data(), payload.size());
    fresh.load_state(reader);
    EXPECT_TRUE(reader.ok);
    EXPECT_EQ(reader.remaining(), 0u);

    EXPECT_TRUE(fresh.rtc.enabled());
    EXPECT_EQ(fresh.rtc.status, 0x40);
    EXPECT_EQ(fresh.rtc.state, 2u);
    EXPECT_EQ(fresh.rtc.byte_index, 3u);
    EXPECT_EQ(fresh.rtc.buffer[4], 0x55);
    EXPECT_EQ(fresh.rtc.offset_seconds, 0) << "the offset is folded into the saved reading";
    EXPECT_EQ(fresh.rtc.now_seconds(), bus->rtc.now_seconds() - 7);
    EXPECT_EQ(fresh.matrix_mapper.apply_count, 1u);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(fresh.matrix_mapper.pages[k], bus->matrix_mapper.pages[k]) << k;
    for (uint32_t w = 0; w < 0x2000; w += 0x100) EXPECT_EQ(fresh.read16(0x08000000 + w), bus->read16(0x08000000 + w));

    host.monotonic_ns -= 7000000000;  // same host time: same bytes
    std::vector<uint8_t> again;
    fresh.save_state(again);
    EXPECT_EQ(again.size(), payload.size());
    const size_t clock_seconds = fixed + 33;
    for (size_t i = 0; i < again.size(); ++i) {
        if (i >= clock_seconds && i < clock_seconds + 8) continue;  // the clock went back with the host
        if (again[i] != payload[i]) {
            ADD_FAILURE() << "byte " << i << " differs";
            break;
        }
    }
}

TEST_F(MapperBus, Bus0CutInsideTheSubBlocks)
{
    std::vector<uint8_t> payload;
    bus->save_state(payload);
    const size_t fixed = GbaBus::kMemorySize + 4 + 1 + 8;
    struct Case {
        const char* what;
        size_t length;
        bool rtc_enabled;
        bool mapper_active;
    } cases[] = {
        {"no sub-blocks", fixed, false, false},
        {"cut in the clock (the mapper is not read)", fixed + 20, true, true},
        {"cut in the mapper's ROM size", fixed + gba::GbaRtc::kSnapshotSize + 2, true, false},
        {"cut before memctl", fixed + gba::GbaRtc::kSnapshotSize + GbaMatrixMapper::kSnapshotSize, true, true}};
    auto fresh_bus = std::make_unique<GbaBus>();
    GbaBus& fresh = *fresh_bus;
    fresh.attach_rom(rom_data, rom.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reattach_devices(fresh);
        ostrel::SectionReader reader(payload.data(), c.length);
        fresh.load_state(reader);
        EXPECT_EQ(reader.ok, c.length == fixed || c.length == payload.size() - 12);
        if (c.length > fixed) {
            EXPECT_EQ(fresh.rtc.enabled(), c.rtc_enabled);
            EXPECT_EQ(fresh.matrix_mapper.active, c.mapper_active);
        } else {
            EXPECT_TRUE(fresh.rtc.enabled()) << "without sub-blocks the devices keep their state";
            EXPECT_TRUE(fresh.matrix_mapper.active);
        }
        EXPECT_EQ(fresh.memctl, GbaBus::kMemctlReset);
    }
}

}  // namespace
