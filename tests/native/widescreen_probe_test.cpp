// The widescreen tilemap probe and margin sidecar on the widescreen field
// cartridge (tests/cart/ws_field.s), translated: its metatile-drawing
// function is a translated function whose entry the tools hook.
//
// Whole sessions of the runner check the reports and the switches as the
// session arms them; in-process, on a machine running the translation
// linked into this test, the sidecar's active fill is checked against the
// cartridge's field and for leaving the machine as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hardware/ppu/ppu.h"
#include "runtime/flow/globals.h"
#include "support/cart_image.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/runtime_machine.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tools/debug/debug_commands.h"
#include "tools/widescreen/ws_probe.h"
#include "tools/widescreen/ws_sidecar.h"

// Two fixtures drive the same cartridge. One starts the native runner for three frames with a
// 426-pixel view and compares its standard error and report files. The other owns a machine in
// this process, steps it until the cartridge signals that its field is drawn, then calls the
// sidecar and the probe directly. Both tools take their addresses from environment variables when
// armed, and they see draws through the function-entry hook as these happen, so the order is
// switches, arming, then running. Hooks, switches and the pillarbox flag are process-wide, and the
// in-process fixture resets them around each test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using ostrel_test::Backend;

// The cartridge's addresses (tests/cart/ws_field.s).
constexpr uint32_t kDrawMetatile = 0x08000400u;
// The cartridge stores kDoneMagic in this IWRAM word once its field is drawn; run_to_field polls
// it.
constexpr uint32_t kDoneWord = 0x03000000u;
constexpr uint32_t kDoneMagic = 0x600DF1E1u;
// The word at offset 4 of this block is the callback that the tools compare with kOverworldCb to
// tell whether the overworld is running.
constexpr uint32_t kMainBlock = 0x03000120u;
// Bit 0 is the Thumb bit. The tools' armed lines print such addresses with it cleared, here
// 0x08000600.
constexpr uint32_t kOverworldCb = 0x08000601u;
// Its screen's top-left world tile and BG scroll.
constexpr int32_t kOriginX = 26;
constexpr int32_t kOriginY = 15;
// 112 pixels are 14 tiles, so screen column 0 reads map column 14; the vertical scroll of 8 makes
// screen row 0 read map row 1.
constexpr int32_t kHofs = 112;
constexpr int32_t kVofs = 8;

// A view of 426 pixels: 93 more on each side, 12 tiles.
const std::vector<std::string> kWideView = {"--view-width", "426"};

// The entry the cartridge draws for world tile (wx, wy) on BG `layer`.
uint16_t field_entry(int layer, int32_t wx, int32_t wy)
{
    // A metatile is 2x2 tiles. The shift rounds down and the mask gives the tile within the
    // metatile, also for negative world coordinates.
    const int32_t mx = wx >> 1;
    const int32_t my = wy >> 1;
    const int32_t q = (wx & 1) + 2 * (wy & 1);
    // The layer fills the palette bits, the metatile's coordinates modulo 16 and the quadrant the
    // ten tile-number bits. BG1 at (26,25): metatile (13,12), quadrant 2, so 0x1000 | 0x300 | 0x34
    // | 2 = 0x1336, the entry the sidecar report shows for that tile.
    return static_cast<uint16_t>(layer << 12 | (my & 15) << 6 | (mx & 15) << 2 | q);
}

// Blank lines inside the text are kept as empty strings, which the index-based report checks
// depend on; a final newline adds no extra line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Matches a whole line, leading spaces included, so a changed column width in a report fails as
// well.
bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- Whole sessions --------------------------------------------------------

class WidescreenSessionTest : public ostrel_test::NativeRunnerTest {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(OSTREL_NATIVE_WS_EXE, "ws_field", OSTREL_TEST_BIOS);
    }

    // Three frames of the 426-pixel view in folder `name` with `env`.
    ostrel_test::ProcessResult run(const std::string& name, const std::vector<std::string>& env)
    {
        // Each run gets a folder of its own name, so one test can start several sessions without
        // sharing their working files.
        const std::string dir = at(name);
        fs::create_directories(dir);
        ostrel_test::ProcessSpec spec;
        spec.args = session_args(3);
        spec.args.insert(spec.args.end(), kWideView.begin(), kWideView.end());
        return ostrel_test::run_native_session(std::move(spec), Backend::kNative, dir, env);
    }
};

// The view spans 54 tiles but the map is only 32 columns wide, so map columns repeat. The first 12
// output columns hit ten columns owned by other metatiles and two never drawn; output columns 0-19
// are right; from 20 on each map column has already been used in the span and counts as an alias,
// even where its owner happens to match. That gives 20 green, 20 alias, 10 wrong and 4 untracked.
TEST_F(WidescreenSessionTest, ProbeReportShowsTheProvenanceOfTheWidenedSpan)
{
    const std::string report = at("probe.txt");
    const ostrel_test::ProcessResult r =
        run("probe", {"OSTREL_WS_WIP=1", "OSTREL_WS_PROBE_DRAWMETATILE=0x08000401",
                      "OSTREL_WS_PROBE_FIELDCAMERA=0x03000140", "OSTREL_WS_PROBE_MAINBLOCK=0x03000120",
                      "OSTREL_WS_PROBE_OVERWORLD_CB=0x08000601", "OSTREL_WS_PROBE_DUMP=" + report});
    EXPECT_NE(r.err.find("[ws-probe] armed: draw_metatile=0x08000400 fieldcamera=0x03000140 mainblock=0x03000120 "
                         "overworld_cb=0x08000600\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ws-probe] wrote " + report + " (draws=166 alias=20)\n"), std::string::npos) << r.err;

    const std::string text = ostrel_test::read_whole_file(report);
    const std::vector<std::string> lines = lines_of(text);
    // Guards the indexing below: the expected head has exactly twelve lines.
    ASSERT_GE(lines.size(), 12u) << text;
    const std::vector<std::string> head = {
        "# widescreen tilemap-provenance report",
        "draw_metatile=0x08000400  draws_recorded=166  extra_px=93",
        "DISPCNT=0x0E00  mode=0",
        "BG0 HOFS=0 VOFS=0 (tilecol=0 tilerow=0)",
        "BG1 HOFS=112 VOFS=8 (tilecol=14 tilerow=1)",
        "BG2 HOFS=112 VOFS=8 (tilecol=14 tilerow=1)",
        "BG3 HOFS=112 VOFS=8 (tilecol=14 tilerow=1)",
        "main.callback2=0x08000601  overworld=YES",
        "fieldCamera @0x03000140: 1000 1001 1002 1003 1004 1005 1006 1007 1008 1009 100A 100B",
        "",
        "# owner-grid coherence (valid slots only)",
        // 15 x 11 metatiles; the last draw gives columns 14 and 15 a second owner.
        "valid_slots=660/1024  incoherent_cols=2  incoherent_rows=0",
    };
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << "line " << i;

    // Map row 1 holds world row 15; map column c world column c + 12 (mod 32),
    // drawn for world columns 26-55 only.
    for (const char* line : {
             "# expanded-span alias map: BG1, base_col=14 base_row=1 ref_world_x=13 extra_tiles=12",
             "# o  tmap_col  owner(wx,wy)  expected_wx  status",
             " -12        2   (23,7)  7  RED(wrong-owner)  <margin>",
             "  -2       12   (0,0)  12  MAGENTA(untracked)  <margin>",
             "  -1       13   (0,0)  12  MAGENTA(untracked)  <margin>",
             "   0       14   (13,7)  13  green(ok)",
             "  17       31   (21,7)  21  green(ok)",
             "  18        0   (22,7)  22  green(ok)",
             "  20        2   (23,7)  23  YELLOW(alias)",
             "  29       11   (27,7)  27  YELLOW(alias)",
             "  30       12   (0,0)  28  MAGENTA(untracked)  <margin>",
             "  41       23   (17,7)  33  YELLOW(alias)  <margin>",
             "SUMMARY: span=54 tiles  green=20  alias=20  wrong=10  untracked=4",
             "  central(30 tiles): correct=20 incorrect=10   margins(24 tiles): seam(alias|wrong|untracked)=24",
             "  ring cannot supply a 426-px span. Step C extended-tilemap injection is",
         }) {
        EXPECT_TRUE(has_line(lines, line)) << "missing: " << line << "\n" << text;
    }
    // One line per output column from -12 to 41.
    EXPECT_EQ(count_of(text, "  <margin>\n"), 24u) << text;
    // Counts the table rows by shape: a signed output column, a map column, then an opening
    // parenthesis. Headings and summary lines do not parse this way, so the total must be 30
    // screen columns plus 2 x 12 margin columns.
    size_t columns = 0;
    for (const std::string& l : lines) {
        int o = 0;
        unsigned c = 0;
        char paren = 0;
        columns += (std::sscanf(l.c_str(), "%d %u %c", &o, &c, &paren) == 3 && paren == '(') ? 1 : 0;
    }
    EXPECT_EQ(columns, 54u) << text;
    EXPECT_NE(text.find("alias/wrong/untracked \xE2\x80\x94 the 256px\n"), std::string::npos) << text;
}

// An address of 1 counts as none, like 0 and the empty string: once the Thumb bit is cleared
// nothing is left. The main block address is given each time to show that it does not arm the
// probe on its own.
TEST_F(WidescreenSessionTest, ProbeWithoutDrawingAddressHooksNothingAndWritesNoReport)
{
    const std::string report = at("none.txt");
    for (const char* draw : {"", "0", "1"}) {
        SCOPED_TRACE(std::string("drawing address \"") + draw + "\"");
        const ostrel_test::ProcessResult r = run(
            std::string("unset") + draw, {std::string("OSTREL_WS_PROBE_DRAWMETATILE=") + draw,
                                          "OSTREL_WS_PROBE_MAINBLOCK=0x03000120", "OSTREL_WS_PROBE_DUMP=" + report});
        EXPECT_EQ(r.err.find("[ws-probe]"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(report));
    }
}

// Without OSTREL_WS_SC_ACTIVE the sidecar only watches the game's draws. The 660 cached tiles are
// 165 metatiles of four tiles, enough for the 30 screen columns but for none of the 24 margin
// columns, and the provider must report no hits.
TEST_F(WidescreenSessionTest, PassiveSidecarFillsItsCacheButNeverAnswersTheProvider)
{
    const std::string report = at("sidecar.txt");
    const ostrel_test::ProcessResult r =
        run("passive", {"OSTREL_WS_WIP=1", "OSTREL_WS_SIDECAR=1", "OSTREL_WS_SC_DRAWMETATILE=0x08000401",
                        "OSTREL_WS_SC_TILEMAP_PTRS=0x03000100", "OSTREL_WS_SC_LOGDM=1", "OSTREL_WS_SC_DUMP=" + report});
    EXPECT_NE(r.err.find("[ws-sidecar] armed: draw_metatile=0x08000400 tilemap_ptrs=0x03000100 cache=64x32\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ws-sidecar] wrote " + report + " (cache_filled=660 resolved=30/54)\n"), std::string::npos)
        << r.err;
    // Every draw logged: the first and the last.
    EXPECT_EQ(count_of(r.err, "[ws-dm] "), 166u);
    // The offset counts map entries in rows of 32: 14 is column 14 of row 0, and 654 = 20 * 32 +
    // 14 is column 14 of row 20. The world tile is twice the metatile, (13,7) giving (26,14).
    EXPECT_NE(r.err.find("[ws-dm] off=14 col=14 row=0 mtx=13 mty=7 wtileTL=(26,14)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[ws-dm] off=654 col=14 row=20 mtx=29 mty=17 wtileTL=(58,34)\n"), std::string::npos) << r.err;

    const std::string text = ostrel_test::read_whole_file(report);
    const std::vector<std::string> lines = lines_of(text);
    // Three header lines and the eleven compared by index below.
    ASSERT_GE(lines.size(), 14u) << text;
    EXPECT_EQ(lines[0], "# widescreen sidecar verify report");
    // The numbers of syncs and provider calls are not pinned, so these two lines are matched in
    // pieces; the syncs only have to be more than zero.
    EXPECT_EQ(lines[1].rfind("draws=166 syncs=", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" active_calls=0 cache_filled=660/2048 extra_px=93"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("syncs=0 "), std::string::npos) << lines[1];
    EXPECT_EQ(lines[2].rfind("provider_calls=", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(" provider_hits=0 pillarbox=0"), std::string::npos) << lines[2];
    const std::vector<std::string> rest = {
        "DISPCNT=0x0E00 mode=0",
        "BG0CNT=0x0000 prio=0 charBase=0(0x00000) scrBase=0(0x00000) size=0(256x256)",
        "BG1CNT=0x1801 prio=1 charBase=0(0x00000) scrBase=24(0x0C000) size=0(256x256)",
        "BG2CNT=0x1902 prio=2 charBase=0(0x00000) scrBase=25(0x0C800) size=0(256x256)",
        "BG3CNT=0x1A03 prio=3 charBase=0(0x00000) scrBase=26(0x0D000) size=0(256x256)",
        "BG1 hofs=112 vofs=8  world_origin(scan)=(26,15)",
        "owner_slots=660/1024  center_slot(rc=29,rr=11) owned=YES ref_world=(41,25)",
        "world_origin(center-sample)=(26,15)  == scan",
        "# expanded-span resolution at screen_y=80 (o = output tile col; central 0..29, margins outside)",
        "# o  world_tile(x,y)  cached  entry",
        " -12  (14,25)  no  0x0000  <margin>",
    };
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(lines[3 + i], rest[i]) << "line " << 3 + i;
    for (const char* line : {
             "   0  (26,25)  YES  0x1336",
             "  29  (55,25)  YES  0x132F",
             "  30  (56,25)  no  0x0000  <margin>",
             "SUMMARY: span=54  resolved_from_cache=30  world_tiles_consecutive(no-alias)=YES",
         }) {
        EXPECT_TRUE(has_line(lines, line)) << "missing: " << line << "\n" << text;
    }
}

// ---- In-process, on the translated cartridge -------------------------------

const char* const kSwitches[] = {
    "OSTREL_WS_PROBE_DRAWMETATILE",
    "OSTREL_WS_PROBE_FIELDCAMERA",
    "OSTREL_WS_PROBE_MAINBLOCK",
    "OSTREL_WS_PROBE_OVERWORLD_CB",
    "OSTREL_WS_PROBE_DUMP",
    "OSTREL_WS_SIDECAR",
    "OSTREL_WS_SC_DRAWMETATILE",
    "OSTREL_WS_SC_TILEMAP_PTRS",
    "OSTREL_WS_SC_MAPHEADER",
    "OSTREL_WS_SC_MAINBLOCK",
    "OSTREL_WS_SC_OVERWORLD_CB",
    "OSTREL_WS_SC_ACTIVE",
    "OSTREL_WS_SC_LOGDM",
    "OSTREL_WS_SC_CURCOORDS",
    "OSTREL_WS_SC_CENTERX",
    "OSTREL_WS_SC_CENTERY",
    "OSTREL_WS_SC_C2X",
    "OSTREL_WS_SC_C2Y",
    "OSTREL_WS_SC_DUMP",
};

// Removes values inherited from the caller's shell or left by an earlier test. A switch newly used
// by these tests belongs in kSwitches too, or it leaks into the next one.
void clear_switches()
{
    for (const char* name : kSwitches) unsetenv(name);
}

// What the sidecar's own calls must leave alone.
struct MachineState {
    GuestCpuState cpu;
    std::vector<uint32_t> calls;
    uint32_t call_mark;
    uint64_t cycles;
    uint64_t pending;
    uint64_t fast_tick_cycles;
    int32_t shadow_run;
    uint64_t shadow_cycles;
    std::string hash;  // memories and clock
};

// Takes everything expect_same compares. The call-return stack is copied only up to its current
// depth, so stale entries above the top do not count.
MachineState capture(gba::GbaBus& bus)
{
    MachineState s;
    s.cpu = g_cpu;
    s.calls.assign(runtime_call_stack_entries(), runtime_call_stack_entries() + runtime_call_depth());
    s.call_mark = g_runtime_call_host_mark;
    // Ticks are settled before the counters and the hash are read, so that two captures compare
    // the clock in the same settled form.
    runtime_settle_ticks();
    s.cycles = g_runtime_cycles;
    s.pending = g_runtime_pending_cycles;
    s.fast_tick_cycles = g_runtime_fast_tick_cycles;
    s.shadow_run = g_runtime_shadow_run;
    s.shadow_cycles = g_runtime_shadow_cycles;
    ostrel::debug_cmd_state_hash(&bus, s.hash);
    return s;
}

// Compares with EXPECT throughout, so one run lists every part that changed. The CPU state is
// compared as raw bytes, which covers its registers without naming them.
void expect_same(const MachineState& a, const MachineState& b)
{
    EXPECT_EQ(std::memcmp(&a.cpu, &b.cpu, sizeof a.cpu), 0) << "CPU state";
    EXPECT_EQ(a.calls, b.calls) << "call-return stack";
    EXPECT_EQ(a.call_mark, b.call_mark);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.pending, b.pending);
    EXPECT_EQ(a.fast_tick_cycles, b.fast_tick_cycles);
    EXPECT_EQ(a.shadow_run, b.shadow_run);
    EXPECT_EQ(a.shadow_cycles, b.shadow_cycles);
    EXPECT_EQ(a.hash, b.hash);
}

class WidescreenMachineTest : public ::testing::Test {
protected:
    // Prepares a machine that is about to run the cartridge's first instruction, with no tool
    // armed and no hook installed. Arming is left to the tests, as each needs different switches.
    void SetUp() override
    {
        clear_switches();
        rom_ = ostrel::test::read_binary(ostrel_test::cart_image("ws_field"));
        // The drawing function starts at ROM offset 0x400, so a shorter image could not contain
        // it.
        ASSERT_GT(rom_.size(), 0x400u);
        // Padding comes before attach_rom because growing the vector can move its buffer, and the
        // bus is given a pointer into it.
        rom_.resize(0x10000, 0);
        bus_->attach_rom(rom_.data(), rom_.size());
        ostrel::test::make_machine_current(*machine_);
        ostrel::test::begin_clean_session(*bus_);
        ostrel::test::enter_as_test_bios_leaves();
        // Set after the BIOS exit state, so that execution starts at the cartridge's entry
        // whatever that call left in the program counter.
        g_cpu.R[15] = 0x08000000u;
        g_runtime_fn_entry_hook = nullptr;
        g_ppu_margin_tile_hook = nullptr;
        g_ppu_pillarbox = 0;
    }

    void TearDown() override
    {
        // With the switches gone, arming again turns both tools off, which drops the armed state a
        // test left behind. In the other order they would arm anew from the test's values.
        clear_switches();
        ostrel::ws_probe_arm();
        ostrel::ws_sidecar_arm();
        // An arm that is refused leaves the hook slots as they were, so they have to be emptied by
        // hand.
        g_runtime_fn_entry_hook = nullptr;
        g_ppu_margin_tile_hook = nullptr;
        g_ppu_pillarbox = 0;
        ostrel::test::end_machine_session();
    }

    // The sidecar with every address of the cartridge, in active mode.
    void arm_active_sidecar()
    {
        for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
                 {"OSTREL_WS_SIDECAR", "1"},
                 {"OSTREL_WS_SC_DRAWMETATILE", "0x08000401"},
                 {"OSTREL_WS_SC_TILEMAP_PTRS", "0x03000100"},
                 {"OSTREL_WS_SC_MAPHEADER", "0x03000110"},
                 {"OSTREL_WS_SC_MAINBLOCK", "0x03000120"},
                 {"OSTREL_WS_SC_OVERWORLD_CB", "0x08000601"},
                 {"OSTREL_WS_SC_CURCOORDS", "0x03000160"},
                 {"OSTREL_WS_SC_ACTIVE", "1"},
             }) {
            // Overwrites an existing value. All of these must be in place before the arm call
            // below, which reads them.
            setenv(name, value, 1);
        }
        ostrel::ws_sidecar_arm();
        ASSERT_TRUE(ostrel::ws_sidecar_armed());
        ASSERT_TRUE(ostrel::ws_sidecar_active());
    }

    // Runs the cartridge until its field is shown, then into its idle loop.
    void run_to_field()
    {
        // Waits for the done word and for two frames. The step limit turns a cartridge that never
        // finishes into a failed assertion instead of a hang.
        for (int i = 0; i < 100000 && (word(kDoneWord) != kDoneMagic || ppu_->frame_counter < 2); ++i) {
            ostrel::test::step_machine(*bus_, *ppu_);
        }
        ASSERT_EQ(word(kDoneWord), kDoneMagic);
    }

    // Reads IWRAM directly, without a bus access that could advance the clock. The address must
    // lie in IWRAM at its base mapping, as the offset is not checked.
    uint32_t word(uint32_t addr) const
    {
        uint32_t v = 0;
        std::memcpy(&v, bus_->iwram() + (addr - 0x03000000u), 4);
        return v;
    }
    // Writes past the bus in the same way, so only the word itself changes.
    void set_word(uint32_t addr, uint32_t v) { std::memcpy(bus_->iwram() + (addr - 0x03000000u), &v, 4); }

    // Declared before bus_ and ppu_, whose initialisers point into it; members are initialised in
    // declaration order.
    std::unique_ptr<gba::GbaMachine> machine_ = std::make_unique<gba::GbaMachine>();
    gba::GbaBus* const bus_ = &machine_->bus;
    gba::GbaPpu* const ppu_ = &machine_->ppu;
    std::vector<uint8_t> rom_;
};

// The sidecar runs the cartridge's own drawing function to fill its margins, so registers,
// call-return stack, counters and memories must be back in place afterwards. The before and after
// captures bracket that call alone.
TEST_F(WidescreenMachineTest, ActiveFillLeavesCpuCallStackClockAndMemoryAsTheyWere)
{
    arm_active_sidecar();
    EXPECT_EQ(g_ppu_margin_tile_hook, &ostrel::ws_sidecar_tile_provider);
    run_to_field();
    EXPECT_EQ(ostrel::ws_sidecar_stats().draws, 166u) << "the cartridge's own draws are watched";

    // Some guest return addresses on the call-return stack, as mid-game.
    runtime_call_push_return(0x08000123u);
    runtime_call_push_return(0x08000457u);
    const MachineState before = capture(*bus_);
    ostrel::ws_sidecar_fill_cache();
    const MachineState after = capture(*bus_);
    expect_same(before, after);

    // 13 metatile rows by 4 + 5 columns beside the screen.
    const ostrel::WsSidecarStats st = ostrel::ws_sidecar_stats();
    // The ring is 13 metatile rows (y from -24 to 183) by 4 columns on the left (x from -64) and 5
    // on the right (x up to 319): 13 * 9 = 117 calls.
    EXPECT_EQ(st.active_calls, 117u);
    // Four tiles for each call. The 660 tiles of the game's own draws are not part of this count.
    EXPECT_EQ(st.cache_filled, 117 * 4);
    EXPECT_EQ(st.draws, 166u) << "the sidecar's own calls are not counted as the game's";
    EXPECT_TRUE(st.origin_valid);
    EXPECT_EQ(st.origin_x, kOriginX);
    EXPECT_EQ(st.origin_y, kOriginY);
    EXPECT_EQ(g_ppu_pillarbox, 0);

    // A second fill finds everything cached and calls nothing.
    ostrel::ws_sidecar_fill_cache();
    EXPECT_EQ(ostrel::ws_sidecar_stats().active_calls, 117u);
    expect_same(before, capture(*bus_));
    // Takes the two entries off again in reverse order, only after the last capture, which still
    // expects them on the stack.
    runtime_call_cancel_return(0x08000457u);
    runtime_call_cancel_return(0x08000123u);
}

// Checks the content of the filled ring: the provider returns 1 and the entry the cartridge would
// draw there, or 0 where it has nothing to offer.
TEST_F(WidescreenMachineTest, MarginTilesAreTheFieldsOwnEntriesBesideTheScreen)
{
    arm_active_sidecar();
    run_to_field();
    ostrel::ws_sidecar_fill_cache();

    // With the scroll lined up with the camera, screen position (x, y)
    // shows world tile (kOriginX + (x + kHofs) / 8 - kHofs / 8, kOriginY +
    // (y + kVofs) / 8 - kVofs / 8), rounded down, on BG1-BG3.
    struct Point {
        int32_t x, y;
    };
    // These include the ring's outermost pixels: -64 and 319 across, -24 and 183 down.
    const Point filled[] = {{-64, 0}, {-9, -24}, {-1, 79}, {240, 183}, {250, 160}, {319, -1}, {300, 100}};
    for (int layer = 1; layer <= 3; ++layer) {
        for (const Point p : filled) {
            SCOPED_TRACE(testing::Message() << "layer " << layer << " at (" << p.x << "," << p.y << ")");
            // For (-1,79): (111 >> 3) - 14 = -1 gives world column 25, and (87 >> 3) - 1 = 9 gives
            // row 24. On BG1 that is metatile (12,12), quadrant 1, entry 0x1331.
            const int32_t wx = kOriginX + ((p.x + kHofs) >> 3) - kHofs / 8;
            const int32_t wy = kOriginY + ((p.y + kVofs) >> 3) - kVofs / 8;
            // Not a value field_entry can give for layers 1 to 3, so a provider that returns 1
            // without storing an entry fails the comparison.
            uint16_t entry = 0xFFFF;
            ASSERT_EQ(ostrel::ws_sidecar_tile_provider(layer, p.x, p.y, &entry), 1);
            EXPECT_EQ(entry, field_entry(layer, wx, wy));
        }
    }
    // Outside the filled ring, on the screen's own columns and on BG0: nothing.
    const uint64_t hits = ostrel::ws_sidecar_stats().provider_hits;
    EXPECT_EQ(hits, 3u * std::size(filled));
    // The first three points are one pixel beyond the ring's left, right and top edges. The last
    // two lie above and below the screen on its own columns, which the fill does not supply.
    for (const Point p : {Point{-65, 0}, Point{320, 0}, Point{0, -25}, Point{100, -8}, Point{120, 170}}) {
        uint16_t entry = 0;
        EXPECT_EQ(ostrel::ws_sidecar_tile_provider(1, p.x, p.y, &entry), 0) << p.x << "," << p.y;
    }
    uint16_t entry = 0;
    EXPECT_EQ(ostrel::ws_sidecar_tile_provider(0, -8, 0, &entry), 0);
    // Refused requests must not count as hits.
    EXPECT_EQ(ostrel::ws_sidecar_stats().provider_hits, hits);
}

// With a callback other than the overworld's, the drawing function must not be run, so the fill
// raises the pillarbox flag and the provider gives nothing.
TEST_F(WidescreenMachineTest, ActiveFillOutsideTheOverworldPillarboxesAndCallsNothing)
{
    arm_active_sidecar();
    run_to_field();
    // Changed before the capture, so the altered word belongs to the state that must be preserved.
    set_word(kMainBlock + 4, 0x08000701u);
    const MachineState before = capture(*bus_);
    ostrel::ws_sidecar_fill_cache();
    EXPECT_EQ(g_ppu_pillarbox, 1);
    EXPECT_EQ(ostrel::ws_sidecar_stats().active_calls, 0u);
    expect_same(before, capture(*bus_));
    uint16_t entry = 0;
    EXPECT_EQ(ostrel::ws_sidecar_tile_provider(1, -8, 0, &entry), 0);

    // The decision is made anew at each fill: once the callback is back, the same session clears
    // the flag and makes its full 117 calls.
    set_word(kMainBlock + 4, kOverworldCb);
    ostrel::ws_sidecar_fill_cache();
    EXPECT_EQ(g_ppu_pillarbox, 0);
    EXPECT_EQ(ostrel::ws_sidecar_stats().active_calls, 117u);
}

TEST_F(WidescreenMachineTest, ActiveFillRunsWhileTheCpuIsHalted)
{
    arm_active_sidecar();
    run_to_field();

    // A halted CPU (waiting for an interrupt) stays halted, and the calls run.
    bus_->io.halted = 1;
    const MachineState halted = capture(*bus_);
    ostrel::ws_sidecar_fill_cache();
    // Checked before the flag is cleared below; a fill that woke the CPU to make its calls would
    // fail here.
    EXPECT_EQ(bus_->io.halted, 1);
    bus_->io.halted = 0;
    EXPECT_EQ(ostrel::ws_sidecar_stats().active_calls, 117u);
    expect_same(halted, capture(*bus_));
    uint16_t entry = 0;
    ASSERT_EQ(ostrel::ws_sidecar_tile_provider(2, -8, 0, &entry), 1);
    // Screen x = -8 is the tile directly left of the screen: (104 >> 3) - 14 = -1, hence kOriginX
    // - 1.
    EXPECT_EQ(entry, field_entry(2, kOriginX - 1, kOriginY));
}

// A call that stops before it returns may have drawn only part of its metatile. It must be undone,
// not counted and not cached.
TEST_F(WidescreenMachineTest, ActiveFillStoresNothingFromACallThatYields)
{
    arm_active_sidecar();
    run_to_field();
    // A break address inside the drawing function: every call stops there.
    g_runtime_break_pc = kDrawMetatile + 2;
    // Asks the runtime to take notice of the break address just set; the same request follows when
    // it is cleared.
    runtime_request_full_checks();
    const MachineState before = capture(*bus_);
    ostrel::ws_sidecar_fill_cache();
    // Cleared before the capture and the later fill, so that only the first fill meets it.
    g_runtime_break_pc = 0;
    runtime_request_full_checks();
    expect_same(before, capture(*bus_));
    const ostrel::WsSidecarStats st = ostrel::ws_sidecar_stats();
    EXPECT_EQ(st.active_calls, 0u);
    EXPECT_EQ(st.cache_filled, 0);
    uint16_t entry = 0;
    EXPECT_EQ(ostrel::ws_sidecar_tile_provider(1, -8, 0, &entry), 0);

    // A failed call is not remembered: the next fill tries the whole ring again and succeeds.
    ostrel::ws_sidecar_fill_cache();
    EXPECT_EQ(ostrel::ws_sidecar_stats().active_calls, 117u);
}

// Stand-ins for hooks installed before the sidecar is armed.
void other_entry_hook(uint32_t) {}
// Only the address matters here: the test checks which function occupies the slot and does not run
// the machine.
int other_provider(int, int, int, uint16_t*)
{
    return 2;
}

// Each refused case must leave both hook slots to their earlier owners. A switch that is unset,
// zero or not a number is silent; one that is on but lacks a usable address says what is missing.
TEST_F(WidescreenMachineTest, SidecarArmsOnlyWithBothAddressesAndANonZeroSwitch)
{
    struct Case {
        const char* what;
        const char* sidecar;       // nullptr: unset
        const char* tilemap_ptrs;  // nullptr: unset
        const char* expected_err;
    };
    const Case cases[] = {
        {"switch unset", nullptr, "0x03000100", ""},
        {"switch 0", "0", "0x03000100", ""},
        {"switch not a number", "yes", "0x03000100", ""},
        {"no tile-map pointers", "1", nullptr,
         "[ws-sidecar] NOT armed: need OSTREL_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n"},
        {"tile-map pointers past 32 bits", "1", "0x103000100",
         "[ws-sidecar] ignoring OSTREL_WS_SC_TILEMAP_PTRS=\"0x103000100\": not a 32-bit address\n"
         "[ws-sidecar] NOT armed: need OSTREL_WS_SC_DRAWMETATILE and _TILEMAP_PTRS\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty environment, since a nullptr field means unset and not a
        // value kept from the case before.
        clear_switches();
        if (c.sidecar) setenv("OSTREL_WS_SIDECAR", c.sidecar, 1);
        if (c.tilemap_ptrs) setenv("OSTREL_WS_SC_TILEMAP_PTRS", c.tilemap_ptrs, 1);
        setenv("OSTREL_WS_SC_DRAWMETATILE", "0x08000401", 1);
        // Installed anew for each case, so the checks below show what this arm call did to the
        // slots.
        g_runtime_fn_entry_hook = other_entry_hook;
        g_ppu_margin_tile_hook = other_provider;
        testing::internal::CaptureStderr();
        ostrel::ws_sidecar_arm();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected_err);
        EXPECT_FALSE(ostrel::ws_sidecar_armed());
        EXPECT_EQ(g_runtime_fn_entry_hook, &other_entry_hook);
        EXPECT_EQ(g_ppu_margin_tile_hook, &other_provider);
        EXPECT_FALSE(ostrel::ws_sidecar_write_report(::testing::TempDir().c_str(), 0));
    }

    // Armed over another entry hook: it says so and takes both slots.
    setenv("OSTREL_WS_SIDECAR", "0x1", 1);
    // Replaces the bad value of the last case. The drawing address is still set from that case,
    // and so is the other entry hook that brings the warning.
    setenv("OSTREL_WS_SC_TILEMAP_PTRS", "0x03000100", 1);
    testing::internal::CaptureStderr();
    ostrel::ws_sidecar_arm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ws-sidecar] WARNING: fn-entry hook already installed by another probe; sidecar overriding\n"
              "[ws-sidecar] armed: draw_metatile=0x08000400 tilemap_ptrs=0x03000100 cache=64x32\n");
    EXPECT_TRUE(ostrel::ws_sidecar_armed());
    // OSTREL_WS_SC_ACTIVE is not set, so the sidecar arms in passive mode.
    EXPECT_FALSE(ostrel::ws_sidecar_active());
    EXPECT_EQ(g_runtime_fn_entry_hook, &ostrel::ws_sidecar_fn_entry_hook);
    EXPECT_EQ(g_ppu_margin_tile_hook, &ostrel::ws_sidecar_tile_provider);
}

// The accepted values are one address written in three bases, so all must print the same armed
// line. The rejected ones come after them and so also show that a refused arm turns off a probe
// armed earlier.
TEST_F(WidescreenMachineTest, ProbeAddressesTakeTheirBaseFromThePrefix)
{
    struct Case {
        const char* value;
        bool armed;
        const char* expected_err;
    };
    const Case cases[] = {
        {"0x08000401", true, ""},
        {"134218753", true, ""},    // 0x08000401 in decimal
        {"01000002001", true, ""},  // and in octal
        {"0x0800040G", false,
         "[ws-probe] ignoring OSTREL_WS_PROBE_DRAWMETATILE=\"0x0800040G\": not a 32-bit address\n"},
        {"0x108000400", false,
         "[ws-probe] ignoring OSTREL_WS_PROBE_DRAWMETATILE=\"0x108000400\": not a 32-bit address\n"},
        {"-1", false, "[ws-probe] ignoring OSTREL_WS_PROBE_DRAWMETATILE=\"-1\": not a 32-bit address\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Emptied each time, so the hook check sees this arm's result and not the one before.
        g_runtime_fn_entry_hook = nullptr;
        setenv("OSTREL_WS_PROBE_DRAWMETATILE", c.value, 1);
        testing::internal::CaptureStderr();
        ostrel::ws_probe_arm();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ostrel::ws_probe_armed(), c.armed);
        if (c.armed) {
            EXPECT_EQ(err,
                      "[ws-probe] armed: draw_metatile=0x08000400 fieldcamera=0x00000000 mainblock=0x00000000 "
                      "overworld_cb=0x00000000\n");
            EXPECT_EQ(g_runtime_fn_entry_hook, &ostrel::ws_probe_fn_entry_hook);
        } else {
            EXPECT_EQ(err, c.expected_err);
            EXPECT_EQ(g_runtime_fn_entry_hook, nullptr);
        }
    }
}

// The address is given without the Thumb bit here, and the probe still recognises the function's
// entry.
TEST_F(WidescreenMachineTest, ProbeRecordsTheOwnerOfEverySlotTheFunctionDraws)
{
    setenv("OSTREL_WS_PROBE_DRAWMETATILE", "0x08000400", 1);
    testing::internal::CaptureStderr();
    ostrel::ws_probe_arm();
    // Takes the armed line off standard error and drops it; its text is checked elsewhere.
    testing::internal::GetCapturedStderr();
    run_to_field();
    const std::string path = ostrel_test::process_temp_path("ws_probe", ".txt");
    testing::internal::CaptureStderr();
    // No extra pixels on either side: the span is 30 columns, fewer than the map's 32, so no map
    // column appears twice and the alias count is 0.
    ASSERT_TRUE(ostrel::ws_probe_write_report(path.c_str(), 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ws-probe] wrote " + path + " (draws=166 alias=0)\n");
    const std::vector<std::string> lines = lines_of(ostrel_test::read_whole_file(path));
    std::remove(path.c_str());
    // No extra columns: the screen's 30, all drawn by their own metatile.
    EXPECT_TRUE(has_line(lines, "SUMMARY: span=30 tiles  green=30  alias=0  wrong=0  untracked=0"));
    EXPECT_TRUE(has_line(lines,
                         "  central(30 tiles): correct=30 incorrect=0   margins(0 tiles): "
                         "seam(alias|wrong|untracked)=0"));
    // Without main block or field camera addresses their lines are left out.
    for (const std::string& l : lines) {
        // rfind with position 0 returns 0 only when the line starts with the prefix, so this asks
        // that no line does.
        EXPECT_NE(l.rfind("main.callback2=", 0), 0u);
        EXPECT_NE(l.rfind("fieldCamera", 0), 0u);
    }
    // The report needs a path it can create.
    EXPECT_FALSE(ostrel::ws_probe_write_report(nullptr, 0));
    // An empty path and one in a missing folder must both return false, like the null pointer
    // above.
    EXPECT_FALSE(ostrel::ws_probe_write_report("", 0));
    EXPECT_FALSE(ostrel::ws_probe_write_report((::testing::TempDir() + "no/such/folder/r.txt").c_str(), 0));
}

}  // namespace
