// Query commands on a real machine: memory regions, I/O, symbols, PPU
// registers, the picture and the memory fingerprint.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hardware/machine.h"
#include "runtime/core/symbols.h"
#include "tools/debug/debug_commands.h"

namespace {

// The FNV-1a variant of the state hash, written out from its definition.
uint64_t fnv(const uint8_t* bytes, size_t n, uint64_t h = 0x14650FB0739D0383ull)
{
    // The multiplication wraps modulo 2^64, which unsigned arithmetic defines, and the xor comes
    // before it, as FNV-1a demands. With n at 0 the start value comes back unchanged.
    for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// Each test gets a fresh machine and passes request lines straight to the command handler, with no
// socket in between. Tests swap or null the pointers in ctx_ to imitate a missing bus or PPU, or
// to query a second machine.
class QueryTest : public ::testing::Test {
protected:
    QueryTest() : machine_(std::make_unique<gba::GbaMachine>())
    {
        // The context holds plain pointers into machine_, which stays the owner. A test that
        // changes them must put them back itself if later requests in the same test need them.
        ctx_.bus = &machine_->bus;
        ctx_.ppu = &machine_->ppu;
    }
    ~QueryTest() override
    {
        // The symbol tables are global to the process, not part of the machine. Clearing them here
        // keeps names from one test out of the next; the first lookup in the Symbols test expects
        // to find none.
        guest_symbols_set_table(nullptr, 0);
        guest_symbols_set_regions(nullptr, 0);
    }

    std::string run(const std::string& line)
    {
        // The line goes in without a trailing newline. The quit flag is required by the handler
        // but ignored here, so only the reply text is tested.
        std::string reply;
        bool quit = false;
        ostrel::debug_server_handle_line(ctx_, line.data(), line.size(), reply, quit);
        return reply;
    }

    std::unique_ptr<gba::GbaMachine> machine_;
    ostrel::DebugCommandContext ctx_;
};

TEST_F(QueryTest, MemoryReads)
{
    gba::GbaBus& bus = machine_->bus;
    // Every byte gets a value that gives away its offset. IWRAM and palette are filled from their
    // start, EWRAM and OAM in their last 32 bytes, so reads up to the upper edge can be checked.
    // Example: OAM offset 1023 is i = 31, so it holds 0x70 + 31 = 0x8F.
    for (uint32_t i = 0; i < 32; ++i) {
        bus.iwram()[i] = static_cast<uint8_t>(0xA0 + i);
        bus.ewram()[gba::GbaBus::kEwramSize - 32 + i] = static_cast<uint8_t>(i);
        bus.palette()[i] = static_cast<uint8_t>(0x50 + i);
        bus.oam()[gba::GbaBus::kOamSize - 32 + i] = static_cast<uint8_t>(0x70 + i);
    }
    // This is the last byte of the 96 KiB of VRAM: 0x17FFF is 98303.
    bus.vram()[0x17FFF] = 0x5A;
    // An address may be an offset into the region or a full bus address, and a number or a hex
    // string; the reply's base is always the full address in decimal. Offset 16 in IWRAM gives
    // 0x03000010 = 50331664. An empty read exactly at the end (98304 for VRAM) is accepted, while
    // one byte further is refused even with length 0.
    const struct {
        const char* line;
        std::string reply;
    } cases[] = {
        {"{\"cmd\":\"read_vram\",\"addr\":\"0x06017FFF\",\"len\":1}",
         "{\"ok\":true,\"base\":100761599,\"len\":1,\"data\":\"5a\"}"},
        {"{\"cmd\":\"read_vram\",\"addr\":\"0x06017FFF\",\"len\":2}", "{\"ok\":false,\"error\":\"out of range\"}"},
        {"{\"cmd\":\"read_vram\",\"addr\":98304,\"len\":0}",
         "{\"ok\":true,\"base\":100761600,\"len\":0,\"data\":\"\"}"},
        {"{\"cmd\":\"read_vram\",\"addr\":98305,\"len\":0}", "{\"ok\":false,\"error\":\"out of range\"}"},
        {"{\"cmd\":\"read_iwram\",\"addr\":16,\"len\":4}",
         "{\"ok\":true,\"base\":50331664,\"len\":4,\"data\":\"b0b1b2b3\"}"},
        {"{\"cmd\":\"read_iwram\",\"addr\":\"0x03000000\",\"len\":2}",
         "{\"ok\":true,\"base\":50331648,\"len\":2,\"data\":\"a0a1\"}"},
        {"{\"cmd\":\"read_ewram\",\"addr\":\"0x0203FFFE\",\"len\":2}",
         "{\"ok\":true,\"base\":33816574,\"len\":2,\"data\":\"1e1f\"}"},
        {"{\"cmd\":\"read_ewram\",\"addr\":\"0x02000000\",\"len\":\"0x40001\"}",
         "{\"ok\":false,\"error\":\"out of range\"}"},
        {"{\"cmd\":\"read_pal\",\"addr\":\"0x05000001\",\"len\":3}",
         "{\"ok\":true,\"base\":83886081,\"len\":3,\"data\":\"515253\"}"},
        {"{\"cmd\":\"read_oam\",\"addr\":1023,\"len\":1}",
         "{\"ok\":true,\"base\":117441535,\"len\":1,\"data\":\"8f\"}"},
        // A huge length must not wrap the range check.
        {"{\"cmd\":\"read_oam\",\"addr\":1,\"len\":18446744073709551615}", "{\"ok\":false,\"error\":\"out of range\"}"},
        {"{\"cmd\":\"read_oam\",\"addr\":18446744073709551615,\"len\":1}", "{\"ok\":false,\"error\":\"out of range\"}"},
        {"{\"cmd\":\"read_iwram\",\"addr\":16}", "{\"ok\":false,\"error\":\"missing addr/len\"}"},
        {"{\"cmd\":\"read_iwram\",\"len\":16}", "{\"ok\":false,\"error\":\"missing addr/len\"}"},
        {"{\"cmd\":\"read_io\",\"addr\":\"0x04000400\",\"len\":0}",
         "{\"ok\":true,\"base\":67109888,\"len\":0,\"data\":\"\"}"},
        {"{\"cmd\":\"read_io\",\"addr\":\"0x04000400\",\"len\":1}", "{\"ok\":false,\"error\":\"out of range\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;

    // A whole region in one reply.
    const std::string vram = run("{\"cmd\":\"read_vram\",\"addr\":0,\"len\":98304}");
    // Each byte becomes two hex digits, so 98304 bytes add 196608 characters to the empty reply.
    EXPECT_EQ(vram.size(), std::string("{\"ok\":true,\"base\":100663296,\"len\":98304,\"data\":\"\"}").size() + 196608);
    EXPECT_EQ(vram.substr(vram.size() - 4), "5a\"}");
}

TEST_F(QueryTest, ReadIoShowsComputedRegisters)
{
    // The key state and the line counter are set through their own members instead of register
    // writes, so the replies show that read_io goes through the register logic. Values come out
    // low byte first: 0x03F0 reads as "f003".
    gba::GbaIo& io = machine_->bus.io;
    io.set_host_keys(0x3F0);
    io.write16(0x08, 0x1C83);  // BG0CNT, a plain register
    machine_->ppu.vcount = 0x64;
    EXPECT_EQ(run("{\"cmd\":\"read_io\",\"addr\":\"0x04000130\",\"len\":2}"),
              "{\"ok\":true,\"base\":67109168,\"len\":2,\"data\":\"f003\"}");
    // Four bytes from offset 6 span two registers: VCOUNT 0x0064 gives "6400" and BG0CNT 0x1C83
    // gives "831c". One read can therefore mix computed and plain registers.
    EXPECT_EQ(run("{\"cmd\":\"read_io\",\"addr\":6,\"len\":4}"),
              "{\"ok\":true,\"base\":67108870,\"len\":4,\"data\":\"6400831c\"}");
}

TEST_F(QueryTest, BusAndPpuMissing)
{
    ctx_.bus = nullptr;
    const char* bus_lines[] = {
        "{\"cmd\":\"read_oam\",\"addr\":0,\"len\":1}",
        "{\"cmd\":\"read_io\",\"addr\":0,\"len\":1}",
        "{\"cmd\":\"matrix_state\"}",
        "{\"cmd\":\"m4a_dump\"}",
        "{\"cmd\":\"m4a_detect\"}",
        "{\"cmd\":\"state_hash\"}",
        "{\"cmd\":\"audio_samples\"}",
        "{\"cmd\":\"audio_cap\"}",
        "{\"cmd\":\"audio_state\"}",
        "{\"cmd\":\"audio_trace\"}",
    };
    for (const char* line : bus_lines) EXPECT_EQ(run(line), "{\"ok\":false,\"error\":\"bus unavailable\"}") << line;
    // The PPU pointer is still set at this point, so these two commands need the bus as well, yet
    // they report the PPU as the missing part.
    EXPECT_EQ(run("{\"cmd\":\"ppu_state\"}"), "{\"ok\":false,\"error\":\"ppu unavailable\"}");
    EXPECT_EQ(run("{\"cmd\":\"screenshot\"}"), "{\"ok\":false,\"error\":\"ppu unavailable\"}");
    ctx_.bus = &machine_->bus;
    ctx_.ppu = nullptr;
    EXPECT_EQ(run("{\"cmd\":\"ppu_state\"}"), "{\"ok\":false,\"error\":\"ppu unavailable\"}");
    EXPECT_EQ(run("{\"cmd\":\"screenshot\"}"), "{\"ok\":false,\"error\":\"ppu unavailable\"}");
}

TEST_F(QueryTest, Symbols)
{
    // With no tables set, the lookup still succeeds: both names are null and both offsets 0.
    EXPECT_EQ(run("{\"cmd\":\"symbol\",\"addr\":\"0x08000010\"}"),
              "{\"ok\":true,\"addr\":134217744,\"name\":null,\"offset\":0,\"data_name\":null,\"data_offset\":0}");
    // Static storage keeps the arrays alive until the fixture's destructor clears the tables,
    // which happens after the locals of the test body are gone.
    static const GuestNameEntry names[] = {{0x08000000, "main"}, {0x08000100, "odd \"name\"\\x"}};
    static const GuestRegionEntry regions[] = {{0x03000000, 0x100, "g_state"}};
    guest_symbols_set_table(names, 2);
    guest_symbols_set_regions(regions, 1);
    // A name covers the addresses from its own up to the next entry: 0x08000010 is 16 past "main",
    // and 0x08000104 is 4 past the second entry.
    EXPECT_EQ(run("{\"cmd\":\"symbol\",\"addr\":\"0x08000010\"}"),
              "{\"ok\":true,\"addr\":134217744,\"name\":\"main\",\"offset\":16,\"data_name\":null,\"data_offset\":0}");
    // Names go into the reply as JSON strings.
    EXPECT_EQ(run("{\"cmd\":\"symbol\",\"addr\":\"0x08000104\"}"),
              "{\"ok\":true,\"addr\":134217988,\"name\":\"odd \\\"name\\\"\\\\x\",\"offset\":4,\"data_name\":null,"
              "\"data_offset\":0}");
    // Lookups take the low 32 bits; the reply echoes the whole number.
    EXPECT_EQ(
        run("{\"cmd\":\"symbol\",\"addr\":\"0x103000010\"}"),
        "{\"ok\":true,\"addr\":4345298960,\"name\":null,\"offset\":0,\"data_name\":\"g_state\",\"data_offset\":16}");
    EXPECT_EQ(run("{\"cmd\":\"symbol\"}"), "{\"ok\":false,\"error\":\"missing addr\"}");
    ctx_.bus = nullptr;  // no bus needed
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the reply open.
    EXPECT_EQ(run("{\"cmd\":\"symbol\",\"addr\":\"0x08000000\"}")
                  .rfind("{\"ok\":true,\"addr\":134217728,\"name\":\"main\"", 0),
              0u);
}

TEST_F(QueryTest, PpuState)
{
    gba::GbaIo& io = machine_->bus.io;
    io.write16(0x00, 0x0403);      // DISPCNT
    io.write16(0x0E, 0x1234);      // BG3CNT
    io.write16(0x1C, 0x01FF);      // BG3HOFS
    // Bit 27, the sign bit of this 28-bit register, is set, but the reply is expected to give the
    // raw positive number: 0x0ABCDE12 = 180149778.
    io.write32(0x28, 0x0ABCDE12);  // BG2X, 32-bit
    io.write16(0x54, 0x0010);      // BLDY
    machine_->ppu.frame_counter = 5;
    machine_->ppu.vcount = 12;
    const std::string reply = run("{\"cmd\":\"ppu_state\"}");
    // The prefix stops before the DISPSTAT value, which this test does not fix.
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"frame\":5,\"dispcnt\":1027,\"dispstat\":", 0), 0u) << reply;
    for (const char* part :
         {",\"vcount\":12,\"bg0cnt\":", ",\"bg3cnt\":4660,\"bg3hofs\":511,\"bg3vofs\":0,\"bg2pa\":",
          ",\"bg2x\":180149778,\"bg2y\":0,", ",\"mosaic\":0,\"bldcnt\":0,\"bldalpha\":0,\"bldy\":16}"})
        EXPECT_NE(reply.find(part), std::string::npos) << part << " in " << reply;
    // Keys in their order.
    const char* keys[] = {"frame",   "dispcnt", "dispstat", "vcount",  "bg0cnt",   "bg0hofs", "bg0vofs", "bg1cnt",
                          "bg1hofs", "bg1vofs", "bg2cnt",   "bg2hofs", "bg2vofs",  "bg3cnt",  "bg3hofs", "bg3vofs",
                          "bg2pa",   "bg2pb",   "bg2pc",    "bg2pd",   "bg2x",     "bg2y",    "bg3pa",   "bg3pb",
                          "bg3pc",   "bg3pd",   "bg3x",     "bg3y",    "win0h",    "win1h",   "win0v",   "win1v",
                          "winin",   "winout",  "mosaic",   "bldcnt",  "bldalpha", "bldy"};
    size_t at = 0;
    for (const char* key : keys) {
        // Each search starts just after the previous match, so a key that appears too early is not
        // found. The quotes and colon around the key make it match as a whole. The ASSERT keeps
        // npos out of the next start position.
        const size_t next = reply.find("\"" + std::string(key) + "\":", at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next + 1;
    }
}

TEST_F(QueryTest, ScreenshotOfTheCompletedFrame)
{
    gba::GbaPpu& ppu = machine_->ppu;
    // The buffer writes below show up only if the screenshot is taken from the front buffer, hence
    // the hard stop if double buffering is off.
    ASSERT_TRUE(ppu.double_buffered);
    ppu.front_buffer[0] = 0x12;
    ppu.front_buffer[240 * 160 * 3 - 1] = 0x34;
    const std::string reply = run("{\"cmd\":\"screenshot\"}");
    const std::string head = "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"";
    // 240 x 160 pixels of three bytes make 115200 bytes, or 230400 hex digits; the 2 is for the
    // closing quote and brace.
    ASSERT_EQ(reply.size(), head.size() + 230400 + 2);
    EXPECT_EQ(reply.substr(0, head.size() + 2), head + "12");
    EXPECT_EQ(reply.substr(reply.size() - 4), "34\"}");

    // The margins widen the picture: 240 + 8 + 8 = 256 and 160 + 4 + 0 = 164. Each pixel takes six
    // hex digits, which gives the size checked below.
    ppu.set_margins(8, 8, 4, 0);
    const std::string wide = run("{\"cmd\":\"screenshot\"}");
    EXPECT_EQ(wide.rfind("{\"ok\":true,\"w\":256,\"h\":164,\"data\":\"", 0), 0u);
    EXPECT_EQ(wide.size(), std::string("{\"ok\":true,\"w\":256,\"h\":164,\"data\":\"\"}").size() + 256 * 164 * 6);
}

TEST_F(QueryTest, ScreenshotRenderedWithoutDoubleBuffering)
{
    gba::GbaPpu& ppu = machine_->ppu;
    // No frame is run in this test, so the expected pixels can come only from drawing the current
    // VRAM when the command is handled.
    ppu.set_double_buffer(false);
    gba::GbaBus& bus = machine_->bus;
    bus.io.write16(0x00, 0x0403);  // mode 3, BG2 on: VRAM is a 240 x 160 bitmap
    bus.vram()[0] = 0x1F;          // pixel (0,0): red 31
    bus.vram()[1] = 0x00;
    bus.vram()[2] = 0xE0;  // pixel (1,0): green 31 (0x03E0)
    bus.vram()[3] = 0x03;
    const std::string reply = run("{\"cmd\":\"screenshot\"}");
    const std::string head = "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"";
    ASSERT_EQ(reply.size(), head.size() + 230400 + 2);
    // 31 widens to (31 << 3) | (31 >> 2) = 255.
    EXPECT_EQ(reply.substr(head.size(), 12), "ff000000ff00");
}

TEST_F(QueryTest, StateHash)
{
    gba::GbaBus& bus = machine_->bus;
    bus.iwram()[5] = 1;
    bus.vram()[100] = 2;
    bus.oam()[1023] = 3;
    auto other = std::make_unique<gba::GbaMachine>();
    // The array is copied whole, so both machines start with equal region contents and only the
    // clock can make their combined hashes differ.
    std::memcpy(other->bus.memory, bus.memory, sizeof bus.memory);

    // Returns the 16 hex digits after the key, or an empty string when the key is absent.
    auto hash_field = [](const std::string& reply, const char* key) {
        const std::string tag = "\"" + std::string(key) + "\":\"";
        const size_t at = reply.find(tag);
        return at == std::string::npos ? std::string() : reply.substr(at + tag.size(), 16);
    };
    // The cycle counter is a global shared by both machines, so it must be set before each request
    // and is restored for later tests.
    const uint64_t saved = g_runtime_cycles;
    g_runtime_cycles = 1000;
    const std::string a = run("{\"cmd\":\"state_hash\"}");
    ctx_.bus = &other->bus;
    g_runtime_cycles = 1001;
    const std::string b = run("{\"cmd\":\"state_hash\"}");
    g_runtime_cycles = saved;

    // Sixteen digits and the terminating zero.
    char expected[17];
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv(bus.iwram(), gba::GbaBus::kIwramSize)));
    EXPECT_EQ(hash_field(a, "iwram"), expected);
    std::snprintf(expected, sizeof expected, "%016llx",
                  static_cast<unsigned long long>(fnv(bus.oam(), gba::GbaBus::kOamSize)));
    EXPECT_EQ(hash_field(a, "oam"), expected);
    for (const char* key : {"iwram", "ewram", "vram", "pal", "oam"}) EXPECT_EQ(hash_field(a, key), hash_field(b, key));
    // Equal memory but clocks of 1000 and 1001: the combined hash must cover the clock too.
    EXPECT_NE(hash_field(a, "hash"), hash_field(b, "hash"));
    EXPECT_EQ(a.rfind("{\"ok\":true,\"cycles\":1000,\"iwram\":\"", 0), 0u) << a;
    EXPECT_EQ(b.rfind("{\"ok\":true,\"cycles\":1001,", 0), 0u) << b;

    // The combined hash: the five region hashes and the clock, eight bytes each, low first.
    uint8_t bytes[48];
    const uint64_t parts[6] = {fnv(bus.iwram(), gba::GbaBus::kIwramSize), fnv(bus.ewram(), gba::GbaBus::kEwramSize),
                               fnv(bus.vram(), gba::GbaBus::kVramSize),   fnv(bus.palette(), gba::GbaBus::kPaletteSize),
                               fnv(bus.oam(), gba::GbaBus::kOamSize),     1000};
    // Shifting fixes the byte order whatever the host uses. The clock is part 5, so 1000 = 0x3E8
    // puts 0xE8 in bytes[40], 0x03 in bytes[41] and zeros in the rest.
    for (int p = 0; p < 6; ++p)
        for (int i = 0; i < 8; ++i) bytes[8 * p + i] = static_cast<uint8_t>(parts[p] >> (8 * i));
    std::snprintf(expected, sizeof expected, "%016llx", static_cast<unsigned long long>(fnv(bytes, 48)));
    EXPECT_EQ(hash_field(a, "hash"), expected);
}

TEST_F(QueryTest, MatrixAndSoundDriver)
{
    EXPECT_EQ(run("{\"cmd\":\"matrix_state\"}"),
              "{\"ok\":true,\"active\":false,\"command\":0,\"physical\":0,\"virtual\":0,\"size\":4096,\"commands\":0,"
              "\"mappings\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}");
    // The fields are set directly, without running a mapping command, so this checks only how they
    // are reported: apply_count appears as "commands" and pages as "mappings". "virtual" and
    // "size" keep their initial values.
    gba::GbaMatrixMapper& m = machine_->bus.matrix_mapper;
    m.active = true;
    m.command = 0x11;
    m.physical = 0x2000;
    m.apply_count = 3;
    for (uint32_t i = 0; i < 16; ++i) m.pages[i] = i * 512;
    EXPECT_EQ(run("{\"cmd\":\"matrix_state\"}"),
              "{\"ok\":true,\"active\":true,\"command\":17,\"physical\":8192,\"virtual\":0,\"size\":4096,"
              "\"commands\":3,\"mappings\":[0,512,1024,1536,2048,2560,3072,3584,4096,4608,5120,5632,6144,6656,7168,"
              "7680]}");
    // No ROM: nothing to detect.
    EXPECT_EQ(run("{\"cmd\":\"m4a_detect\"}"), "{\"ok\":true,\"sigs\":[]}");
    // Only the outer braces are checked, so the fields of the dump may change without breaking
    // this test.
    const std::string dump = run("{\"cmd\":\"m4a_dump\"}");
    EXPECT_EQ(dump.front(), '{');
    EXPECT_EQ(dump.back(), '}');
}

}  // namespace
