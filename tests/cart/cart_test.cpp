// Our test cartridges: their headers, the demo and idle picture cartridges run
// to their end loops in the interpreter on a GbaBus, and the two command-line
// tools around them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "armv4t/interpreter/interp_loop.h"
#include "hardware/bus/gba_bus.h"
#include "hardware/cart/rom_header.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened comes back as an empty vector, not as an error, so callers assert
// on the size before they use the bytes.
std::vector<uint8_t> read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncation replaces earlier contents, which lets one test write the same file name several times
// with a different image.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

fs::path cart_path(const std::string& name)
{
    return fs::path(OSTREL_CART_DIR) / (name + ".gba");
}

// The exit code stays -1 when the command could not be started or did not exit normally, which
// differs from both the 0 and the 1 that the tests expect.
struct CommandResult {
    int exit_code = -1;
    std::string output;  // standard output and standard error together
};

// The command goes through the shell, so paths in it must already be quoted. The redirection is
// appended last and merges the two streams into the one pipe that is read here.
CommandResult run_command(const std::string& command)
{
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return result;
    }
    std::array<char, 512> buf;
    size_t n;
    // The pipe is drained before pclose waits for the process, since a child blocked on a full
    // pipe would never exit. The buffer has no terminating zero, so the byte count has to be
    // passed to append.
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        result.output.append(buf.data(), n);
    }
    int status = pclose(pipe);
    // The wait status packs the exit code together with signal information and must be unpacked.
    // An end by signal becomes -1, so it cannot pass for an ordinary refusal with exit code 1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Single quotes keep spaces and other special characters literal in the shell. The path itself
// must not contain a single quote.
std::string quoted(const fs::path& path)
{
    return "'" + path.string() + "'";
}

// Splits each line at its first '=', so "stop=swi" becomes the key stop with the value swi. Lines
// without '=' are skipped, which lets messages stand between the values, and a repeated key keeps
// its last value.
std::map<std::string, std::string> parse_key_values(const std::string& text)
{
    std::map<std::string, std::string> values;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // A last line without a newline ends at the end of the text; pos then becomes size + 1 and
        // the loop stops.
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        pos = end + 1;
    }
    return values;
}

// A scratch folder per test, removed afterwards.
class ScratchDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps the folders of test processes running at the same time apart, and
        // the test name does so for tests within one process.
        dir_ =
            fs::temp_directory_path() / ("ostrel_cart_" + std::string(info->name()) + "_" + std::to_string(getpid()));
        // Clears what a run that never reached TearDown may have left under the same name, so each
        // test starts with an empty folder.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// The empty subclasses give each tool's tests a suite name of their own while sharing the scratch
// folder handling.
class InterpRunnerFiles : public ScratchDir {};
class CartHeaderTool : public ScratchDir {};

// ---------------------------------------------------------------------------
// Headers of the built cartridges.

struct CartHeaderCase {
    const char* name;
    const char* title;
    const char* game_code;
    const char* maker;
};

// GoogleTest finds this overload by argument type and prints the cartridge name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const CartHeaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class BuiltCartHeader : public ::testing::TestWithParam<CartHeaderCase> {};

TEST_P(BuiltCartHeader, IsValidWithOurLogoAndCorrectComplement)
{
    const CartHeaderCase& c = GetParam();
    std::vector<uint8_t> rom = read_file(cart_path(c.name));
    // Stops the test when the file is missing or holds nothing after its header, so the byte sum
    // below stays in range.
    ASSERT_GT(rom.size(), gba::kRomHeaderSize) << cart_path(c.name);

    gba::GbaRomHeader header = gba::parse_rom_header(rom.data(), rom.size());
    EXPECT_TRUE(header.valid) << header.error;
    EXPECT_TRUE(header.complement_ok);
    EXPECT_TRUE(header.logo_present);
    // The two entry checks agree: the branch offset 0x2E is in words, so 0xB8 bytes, and ARM
    // counts from the instruction address plus 8, giving 0x08000000 + 8 + 0xB8 = 0x080000C0, the
    // first byte after the header.
    EXPECT_EQ(header.entry_word, 0xEA00002Eu);
    EXPECT_EQ(header.entry_target, 0x080000C0u);
    EXPECT_EQ(header.title, c.title);
    EXPECT_EQ(header.game_code, c.game_code);
    EXPECT_EQ(header.maker_code, c.maker);
    EXPECT_EQ(header.fixed_byte, 0x96);
    EXPECT_EQ(header.unit_code, 0);

    // The complement rule: bytes 0xA0-0xBD sum to 0x19 less than a multiple of 256.
    unsigned sum = 0x19;
    for (size_t i = 0xA0; i <= 0xBD; ++i) {
        sum += rom[i];
    }
    EXPECT_EQ(sum & 0xFF, 0u);
}

INSTANTIATE_TEST_SUITE_P(Carts, BuiltCartHeader,
                         ::testing::Values(CartHeaderCase{"demo", "OSTREL DEMO", "ODMO", "00"},
                                           CartHeaderCase{"bench_loop", "OSTREL BENCH", "OBNL", "00"},
                                           CartHeaderCase{"idle_picture", "OSTREL IDLE", "OIDL", "00"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The demo cartridge, computed again here from the same algorithms.

uint32_t ror32(uint32_t value, unsigned amount)
{
    amount &= 31;
    // Amount 0 needs its own case because shifting a 32-bit value left by 32 is undefined in C++.
    // Example: ror32(1, 5) is 0x08000000.
    return amount == 0 ? value : (value >> amount) | (value << (32 - amount));
}

// These addresses must match where the cartridge writes. The 64 words at kBuf fill 0x03000100 to
// 0x030001FF, so they end before kCopy.
constexpr uint32_t kResults = 0x03000000;
constexpr uint32_t kBuf = 0x03000100;
constexpr uint32_t kCopy = 0x03000300;

// Order matters as much as the values, because the running sum is rotated before each word is
// added.
constexpr std::array<uint32_t, 16> kDemoTable = {
    0x01234567, 0x89ABCDEF, 0xDEADBEEF, 0x00000001, 0x80000000, 0x7FFFFFFF, 0x13579BDF, 0x2468ACE0,
    0xFFFFFFFF, 0x0F0F0F0F, 0xF0F0F0F0, 0x55AA55AA, 0x31415926, 0x27182818, 0x16180339, 0x14142135,
};
constexpr std::array<uint16_t, 16> kDemoHalfwords = {
    0x0001, 0x8000, 0xFFFF, 0x1234, 0xABCD, 0x0F0F, 0x7FFF, 0x2222,
    0x9999, 0x0000, 0xC0DE, 0xFACE, 0x4321, 0x00FF, 0xFF00, 0x5A5A,
};

// The unsigned 32-bit fields wrap modulo 2^32 as ARM registers do; only the weighted sum needs 64
// bits.
struct DemoExpected {
    std::array<uint32_t, 64> buf{};
    uint32_t table_sum = 0;
    uint32_t lcg_last = 0;
    uint64_t weighted = 0;
    uint32_t fib40 = 0;
    uint32_t half_sum = 0;
    uint32_t squares = 0;
    uint32_t copy_xor = 0;
};

DemoExpected demo_expected()
{
    DemoExpected e;
    for (uint32_t w : kDemoTable) {
        // The old sum is rotated first, then the word is added. After the first word the sum is
        // 0x01234567; rotated by 3 it is 0xE02468AC, and adding 0x89ABCDEF wraps to 0x69D0369B.
        e.table_sum = w + ror32(e.table_sum, 3);
    }
    uint32_t x = 0x12345678;
    for (auto& slot : e.buf) {
        // The step runs before the store, so buf[0] holds the first generated value and not the
        // seed, and lcg_last equals buf[63].
        x = x * 1664525u + 1013904223u;
        slot = x;
    }
    e.lcg_last = x;
    for (size_t i = 0; i < e.buf.size(); ++i) {
        // Widening before the multiplication keeps the upper half of each product. The weights 1
        // to 64 add up to 2080, so the total stays far below 2^64.
        e.weighted += uint64_t(e.buf[i]) * (i + 1);
    }
    uint32_t a = 0, b = 1;
    // At the start a is F(0) and each pass moves it on by one, so 40 passes leave F(40) =
    // 102334155; b, one ahead, still fits 32 bits.
    for (int i = 0; i < 40; ++i) {
        uint32_t next = a + b;
        a = b;
        b = next;
    }
    e.fib40 = a;
    for (uint16_t h : kDemoHalfwords) {
        // Same order as the table sum, with a rotation by 5: the first halfword gives 1, the
        // second 0x08000000 + 0x8000 = 0x08008000.
        e.half_sum = ror32(e.half_sum, 5) + h;
    }
    for (uint32_t n = 1; n <= 100; ++n) {
        // The sum of the squares from 1 to 100 is 338350.
        e.squares += n * n;
    }
    for (int i = 0; i < 8; ++i) {
        e.copy_xor ^= e.buf[i];
    }
    return e;
}

// Every test gets a fresh run of the whole cartridge in SetUp and then only inspects the final
// registers and memory. A failed assertion in SetUp keeps the test body from running.
class DemoCart : public ::testing::Test {
protected:
    void SetUp() override
    {
        rom_ = read_file(cart_path("demo"));
        ASSERT_FALSE(rom_.empty()) << cart_path("demo");
        bus_ = std::make_unique<gba::GbaBus>();
        bus_->attach_rom(rom_.data(), rom_.size());
        ostrel::set_cart_boot_state(state_);
        // The step limit keeps a cartridge that never reaches its end loop from hanging the tests.
        // The ROM must be attached and the boot state set before this call.
        run_ = ostrel::run_interpreter(state_, *bus_, 1'000'000);
    }
    uint32_t result(uint32_t offset) { return bus_->read32(kResults + offset); }

    // Declared before the bus, so it is destroyed after it and the ROM bytes outlive the bus they
    // were attached to.
    std::vector<uint8_t> rom_;
    std::unique_ptr<gba::GbaBus> bus_;
    armv4t::InterpCpuState state_;
    ostrel::InterpRun run_;
};

TEST_F(DemoCart, RunsToItsEndLoopInArmSystemMode)
{
    // Asserted first, because the final register values below only mean something if the end loop
    // was reached.
    ASSERT_EQ(run_.stop, ostrel::InterpStop::BranchToSelf);
    EXPECT_EQ(state_.thumb, 0);
    EXPECT_EQ(state_.mode & 0x1F, 0x1F);
    // R[15] is compared as the address of the looping instruction itself, without the pipeline
    // offset of 8. That is why the next line can read the opcode straight from it; its offset of
    // -2 words cancels the pipeline's +8.
    EXPECT_EQ(state_.R[15], run_.last.address);
    EXPECT_EQ(bus_->read32(state_.R[15]), 0xEAFFFFFEu);  // b .
    EXPECT_EQ(state_.R[0], 0x600DCAFEu);
    EXPECT_EQ(state_.R[12], kResults);
    EXPECT_EQ(state_.R[13], 0x03007F00u);
    // cmp r0, r0 just before the end: Z and C set, N and V clear.
    EXPECT_EQ(state_.cpsr(), 0x6000001Fu);
    EXPECT_GT(run_.steps, 1000u);
    // Holds as long as every step costs at least one cycle.
    EXPECT_GE(run_.cycles, run_.steps);
}

TEST_F(DemoCart, ArmResultsMatchTheReference)
{
    const DemoExpected e = demo_expected();
    EXPECT_EQ(result(0x00), 0x600DCAFEu);
    EXPECT_EQ(result(0x04), e.table_sum);
    EXPECT_EQ(result(0x08), e.lcg_last);
    // The 64-bit sum is stored with its low word first, at 0x0C, and its high word at 0x10.
    EXPECT_EQ(result(0x0C), uint32_t(e.weighted));
    EXPECT_EQ(result(0x10), uint32_t(e.weighted >> 32));
    EXPECT_EQ(result(0x14), e.fib40);
    for (size_t i = 0; i < e.buf.size(); ++i) {
        ASSERT_EQ(bus_->read32(kBuf + 4 * uint32_t(i)), e.buf[i]) << "BUF[" << i << "]";
    }
}

TEST_F(DemoCart, ModeSwitchBanksTheStackPointer)
{
    // Two words pushed onto the IRQ stack, the system stack untouched.
    EXPECT_EQ(result(0x18), 0x03007FA0u - 8);
    // The stack grows downwards, so the two pushed words lie at 0x03007FA0 - 8 = 0x03007F98 and
    // 0x03007F9C, the first of them at the final stack pointer.
    EXPECT_EQ(bus_->read32(0x03007F98), 0x1234u);
    EXPECT_EQ(bus_->read32(0x03007F9C), 0x5678u);
    EXPECT_EQ(result(0x1C), 0x03007F00u);
}

TEST_F(DemoCart, ThumbResultsMatchTheReference)
{
    const DemoExpected e = demo_expected();
    EXPECT_EQ(result(0x20), e.half_sum);
    EXPECT_EQ(result(0x24), e.squares);
    EXPECT_EQ(result(0x28), e.copy_xor);
    // Only the first eight words of the buffer are copied, the same eight that go into copy_xor.
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(bus_->read32(kCopy + 4 * i), e.buf[i]) << "COPY[" << i << "]";
    }
}

// ---------------------------------------------------------------------------
// The idle picture cartridge: sets up its screen, then parks in b . for good.

TEST(IdlePictureCart, ShowsItsTextBackgroundThenParksInABranchToSelf)
{
    std::vector<uint8_t> rom = read_file(cart_path("idle_picture"));
    ASSERT_FALSE(rom.empty()) << cart_path("idle_picture");
    auto bus = std::make_unique<gba::GbaBus>();
    bus->attach_rom(rom.data(), rom.size());
    armv4t::InterpCpuState state;
    ostrel::set_cart_boot_state(state);
    const ostrel::InterpRun run = ostrel::run_interpreter(state, *bus, 1'000'000);

    ASSERT_EQ(run.stop, ostrel::InterpStop::BranchToSelf);
    EXPECT_EQ(state.thumb, 0);
    EXPECT_EQ(bus->read32(state.R[15]), 0xEAFFFFFEu);  // b .
    EXPECT_EQ(bus->read16(0x04000000), 0x0100u);       // mode 0, BG0 only, no forced blank
    // Bits 8 to 12 hold screen block 31, and 31 * 0x800 = 0xF800, which is why the map is read
    // from 0x0600F800 below.
    EXPECT_EQ(bus->read16(0x04000008), 0x1F00u);       // char base 0, screen block 31, 16 colours
    // No interrupt is ever enabled: the loop is the whole rest of the run.
    EXPECT_EQ(bus->read16(0x04000200), 0u);
    EXPECT_EQ(bus->read16(0x04000208), 0u);
    // Every map entry: tile ((col + 2 row) & 3) + 1, hflip col & 1, vflip row & 1,
    // palette bank (row >> 2) & 1.
    for (uint32_t i = 0; i < 1024; ++i) {
        const uint32_t col = i % 32, row = i / 32;
        // Example for i = 165, so col 5 and row 5: (5 + 10) & 3 = 3 gives tile 4, both flips add
        // 0x400 and 0x800, and palette bank 1 adds 0x1000, so the entry is 0x1C04.
        const uint32_t entry =
            (((col + 2 * row) & 3) + 1) | ((col & 1) << 10) | ((row & 1) << 11) | (((row >> 2) & 1) << 12);
        ASSERT_EQ(bus->read16(0x0600F800 + 2 * i), entry) << "col " << col << " row " << row;
    }
    // Tiles 1-4 hold pixels and both palette banks colours, so every line has work.
    for (uint32_t t = 1; t <= 4; ++t) EXPECT_NE(bus->read32(0x06000000 + 32 * t), 0u) << "tile " << t;
    // Colour 1 of banks 0 and 1: a bank is 16 colours of 2 bytes, so the second address is 0x20
    // higher. Colour 0 would prove little, since it is transparent in a tile.
    EXPECT_NE(bus->read16(0x05000002), 0u);
    EXPECT_NE(bus->read16(0x05000022), 0u);
}

// ---------------------------------------------------------------------------
// ostrel-interp

TEST(InterpRunner, RunsTheDemoCartToItsEndLoop)
{
    CommandResult r = run_command(std::string(OSTREL_INTERP_EXE) + " " + quoted(cart_path("demo")));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto kv = parse_key_values(r.output);
    EXPECT_EQ(kv["stop"], "branch_to_self");
    EXPECT_EQ(kv["r0"], "0x600dcafe");
    EXPECT_EQ(kv["r13"], "0x03007f00");
    EXPECT_EQ(kv["cpsr"], "0x6000001f");
    EXPECT_EQ(kv["thumb"], "0");
    for (int i = 0; i < 16; ++i) {
        // Uses count because operator[] would insert a missing key instead of reporting it.
        EXPECT_EQ(kv.count("r" + std::to_string(i)), 1u) << "r" << i;
    }
    // A missing key reads as an empty string and fails here. The exact counts are left open, so
    // changes in timing do not break the test.
    EXPECT_FALSE(kv["steps"].empty());
    EXPECT_FALSE(kv["cycles"].empty());
}

TEST(InterpRunner, StopsAtTheStepLimit)
{
    CommandResult r =
        run_command(std::string(OSTREL_INTERP_EXE) + " " + quoted(cart_path("bench_loop")) + " --steps 1000");
    // Reaching the step limit counts as success with exit code 0, unlike an instruction that
    // cannot be run.
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto kv = parse_key_values(r.output);
    EXPECT_EQ(kv["stop"], "step_limit");
    EXPECT_EQ(kv["steps"], "1000");
}

TEST_F(InterpRunnerFiles, RejectsBadInput)
{
    // Only the empty file and the folder are created; the first case relies on missing.gba not
    // existing.
    write_file(dir_ / "empty.gba", {});
    fs::create_directories(dir_ / "folder.gba");
    struct Case {
        std::string args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {quoted(dir_ / "missing.gba"), "no such file"},
        {quoted(dir_ / "empty.gba"), "is empty"},
        {quoted(dir_ / "folder.gba"), "not a regular file"},
        {quoted(cart_path("demo")) + " --steps -5", "--steps needs a non-negative number"},
        {quoted(cart_path("demo")) + " --steps 12x", "--steps needs a non-negative number"},
        {quoted(cart_path("demo")) + " --steps", "missing value for --steps"},
        {quoted(cart_path("demo")) + " --fast", "unknown argument --fast"},
        {"", "usage:"},
    };
    for (const Case& c : cases) {
        CommandResult r = run_command(std::string(OSTREL_INTERP_EXE) + " " + c.args);
        EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        // No result line may appear, which shows that the input was refused without reporting a
        // run.
        EXPECT_EQ(r.output.find("stop="), std::string::npos) << c.args;
    }
}

TEST_F(InterpRunnerFiles, ReportsAnInstructionItCannotRunAsFailure)
{
    struct Case {
        uint32_t word;
        const char* stop;
    };
    const Case cases[] = {
        {0xE7F000F0, "undefined"},  // permanently undefined ARM encoding
        {0xEF000005, "swi"},        // swi 5: nothing serves it without a BIOS
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> image(0xC0, 0);  // the smallest image the runner takes
        for (int i = 0; i < 4; ++i) {
            // Stores the word in little-endian order, as ARM fetches it: 0xE7F000F0 becomes the
            // bytes F0 00 F0 E7.
            image[i] = uint8_t(c.word >> (8 * i));
        }
        write_file(dir_ / "raw.bin", image);
        CommandResult r = run_command(std::string(OSTREL_INTERP_EXE) + " " + quoted(dir_ / "raw.bin"));
        EXPECT_EQ(r.exit_code, 1) << r.output;
        auto kv = parse_key_values(r.output);
        EXPECT_EQ(kv["stop"], c.stop);
        // The failing instruction is not counted as a step and r15 still points at it, here the
        // very first word of the image.
        EXPECT_EQ(kv["steps"], "0");
        EXPECT_EQ(kv["r15"], "0x08000000");
        EXPECT_NE(r.output.find(std::string("stopped at ") + c.stop + " instruction"), std::string::npos) << r.output;
    }
}

// ---------------------------------------------------------------------------
// ostrel-cart-header on hand-made raw images.

std::vector<uint8_t> raw_image(size_t size = 0x100)
{
    std::vector<uint8_t> image(size, 0);
    // Each byte after the header equals the low byte of its offset, so moved or altered code would
    // show up in a comparison. With size 0xC0 the loop does not run and the image is a bare
    // header.
    for (size_t i = 0xC0; i < size; ++i) {
        image[i] = uint8_t(i);
    }
    return image;
}

CommandResult stamp(const std::string& args)
{
    return run_command(std::string(OSTREL_CART_HEADER_EXE) + " " + args);
}

TEST_F(CartHeaderTool, KeepsCodeAndAnEntryBranchAlreadyThere)
{
    std::vector<uint8_t> image = raw_image();
    // b 0x08000100
    image[0] = 0x3E;
    // With the zero bytes between them this makes 0xEA00003E: 0x3E words are 0xF8 bytes, and
    // adding the pipeline's 8 gives offset 0x100.
    image[3] = 0xEA;
    write_file(dir_ / "in.bin", image);
    CommandResult r = stamp("--title 'A B' --game-code Z9Z9 --maker 7Q --rom-version 3 " + quoted(dir_ / "in.bin") +
                            " " + quoted(dir_ / "out.gba"));
    ASSERT_EQ(r.exit_code, 0) << r.output;

    std::vector<uint8_t> out = read_file(dir_ / "out.gba");
    ASSERT_EQ(out.size(), image.size());
    gba::GbaRomHeader header = gba::parse_rom_header(out.data(), out.size());
    EXPECT_TRUE(header.valid) << header.error;
    EXPECT_TRUE(header.complement_ok);
    EXPECT_TRUE(header.logo_present);
    EXPECT_EQ(header.entry_target, 0x08000100u);
    EXPECT_EQ(header.title, "A B");
    EXPECT_EQ(header.game_code, "Z9Z9");
    EXPECT_EQ(header.maker_code, "7Q");
    EXPECT_EQ(header.version, 3);
    // Only the first 0xC0 bytes may differ from the input, since the header is written there.
    EXPECT_TRUE(std::equal(image.begin() + 0xC0, image.end(), out.begin() + 0xC0));
    // After a successful run no temporary file may remain beside the output.
    EXPECT_FALSE(fs::exists(dir_ / "out.gba.tmp"));
}

TEST_F(CartHeaderTool, RefusesBadArgumentsAndImages)
{
    // This image is acceptable, so the cases that use it can fail only because of their arguments.
    // The small one is exactly as long as the header and tests the boundary, as at least one byte
    // of code is required.
    write_file(dir_ / "ok.bin", raw_image());
    write_file(dir_ / "small.bin", raw_image(0xC0));
    std::vector<uint8_t> busy = raw_image();
    // Offset 0x50 lies past the entry word, the only part of the header area that may already be
    // filled in.
    busy[0x50] = 1;
    write_file(dir_ / "busy.bin", busy);
    std::vector<uint8_t> entry = raw_image();
    entry[0] = 0x01;  // andeq r0, r0, r1
    write_file(dir_ / "entry.bin", entry);

    const std::string ok = quoted(dir_ / "ok.bin");
    struct Case {
        std::string args;
        std::string message;
    };
    // Several values sit just past a limit: a title of 13 characters, a game code of 3 and version
    // 256. The maker code 0a fails for its lower-case letter.
    const std::vector<Case> cases = {
        {"--title ABCDEFGHIJKLM " + ok, "title longer than 12 characters"},
        {"--game-code ABC " + ok, "game code must be exactly 4 characters"},
        {"--maker 0a " + ok, "maker code may hold only A-Z and 0-9"},
        {"--rom-version 256 " + ok, "version must be a number from 0 to 255"},
        {"--color red " + ok, "unknown argument --color"},
        {ok, "usage:"},
        {quoted(dir_ / "missing.bin"), "cannot open"},
        {quoted(dir_ / "small.bin"), "larger than the 0xC0-byte header"},
        {quoted(dir_ / "busy.bin"), "header area is not empty (byte 0x50 is 0x01)"},
        {quoted(dir_ / "entry.bin"), "neither zero nor an unconditional ARM branch"},
    };
    for (const Case& c : cases) {
        // The usage case is the one that leaves the output path out; the others pass it, so that a
        // missing argument cannot be what makes them fail.
        const bool has_output = c.message != "usage:";
        CommandResult r = stamp(c.args + (has_output ? " " + quoted(dir_ / "out.gba") : ""));
        EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
        // All cases share this output name, so the check relies on none of them, including the
        // earlier ones, having written it.
        EXPECT_FALSE(fs::exists(dir_ / "out.gba")) << c.args;
    }
}

}  // namespace
