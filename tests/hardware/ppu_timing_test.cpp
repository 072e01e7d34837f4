/*
 * Checks the PPU's cycle clock, its frame publication, the per-line latching of the affine
 * reference points and the saved-state payload, without comparing rendered pixels to reference
 * images. Most tests bring a GbaPpu to a known position with run_scheduled, which steps from event
 * to event, then compare its public fields with worked-out values. Register contents are written
 * as little-endian bytes into a plain I/O array, and the affine tests read them back from the
 * per-line snapshot. Because the render hooks and extended-view flags are process-wide globals,
 * the fixture clears them before and after a test. The payload tests rely on a 23-byte header
 * followed by a 240 x 160 x 3 byte image.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "hardware/ppu/ppu.h"

namespace {

using gba::GbaPpu;
using gba::PpuEvents;

// A line is 308 dots of 4 cycles, so 308 * 4 = 1232. Hblank begins at dot 252, which is cycle 1008
// of the line.
constexpr uint32_t kLine = 1232;     // cycles per line
constexpr uint32_t kFrame = 280896;  // cycles per frame

// Totals gathered over many steps. The last two count steps in which both flags were set by the
// same call, which separate totals could not show.
struct EventCounts {
    int vblank = 0;
    int hblank = 0;
    int vcount_match = 0;
    int frame_start = 0;
    int match_with_frame_start = 0;
    int match_with_vblank = 0;
};

// Runs `total` cycles in the largest steps the PPU allows, as the scheduler does.
EventCounts run_scheduled(GbaPpu& ppu, uint64_t total, uint16_t compare)
{
    // A compare value of 0xFF, used by callers that do not care about VCOUNT, cannot match because
    // lines run from 0 to 227.
    EventCounts c;
    while (total > 0) {
        // The loop depends on this being at least 1, since a zero would leave total unchanged and
        // spin forever.
        uint32_t n = ppu.cycles_until_event();
        // The comparison is made in 64 bits, so the narrowing cast only happens once total is
        // known to be smaller than a 32-bit value. The last step may therefore stop short of an
        // event.
        if (n > total) n = static_cast<uint32_t>(total);
        PpuEvents ev{};
        ppu.step(&ev, n, compare);
        total -= n;
        // The flags are 0 or 1, so adding them counts events correctly only because a step ends at
        // the next event and cannot hide two hblanks behind one flag.
        c.vblank += ev.vblank_start;
        c.hblank += ev.hblank;
        c.vcount_match += ev.vcount_match;
        c.frame_start += ev.frame_start;
        if (ev.vcount_match && ev.frame_start) ++c.match_with_frame_start;
        if (ev.vcount_match && ev.vblank_start) ++c.match_with_vblank;
    }
    return c;
}

void put_u32(uint8_t* io, size_t off, uint32_t v)
{
    // Low byte first, as the guest's registers are laid out: 0x1000 becomes 00 10 00 00. There is
    // no bounds check, so off + 3 must lie inside the array.
    for (int i = 0; i < 4; ++i) io[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_u16(uint8_t* io, size_t off, uint16_t v)
{
    io[off] = static_cast<uint8_t>(v);
    io[off + 1] = static_cast<uint8_t>(v >> 8);
}

uint32_t get_u32(const uint8_t* p, size_t off)
{
    uint32_t v = 0;
    // The byte is widened to uint32_t before the shift; otherwise it would be promoted to int, and
    // a top byte of 0x80 or more would be shifted into the sign bit.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[off + i]) << (8 * i);
    return v;
}

// Resets the process-wide PPU globals around every test.
class PpuTest : public ::testing::Test {
protected:
    void SetUp() override { clear_globals(); }
    // Clearing afterwards matters as well, because some tests point the hooks at local objects
    // that are gone once the test body returns.
    void TearDown() override { clear_globals(); }
    static void clear_globals()
    {
        g_ppu_frame_override = nullptr;
        g_ppu_object_transform = nullptr;
        g_ppu_sprite_overlay = nullptr;
        g_ppu_margin_tiles_enabled = 0;
        g_ppu_pillarbox = 0;
        g_ppu_blank_left = 0;
        g_ppu_blank_right = 0;
    }

    // Fills the first `bytes` of a buffer with a position-dependent pattern.
    static void fill_pattern(gba::PpuFrameBuffer& buf, size_t bytes, uint8_t seed)
    {
        // i * 7 alone repeats after 256 bytes, so with 768-byte rows (256 pixels) all rows would
        // look the same. The i >> 9 term adds 1 or 2 from one such row to the next, which exposes
        // a copy taken from the wrong row.
        for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    }

    // GoogleTest builds a new fixture object for each test, so the PPU is newly constructed and
    // the memory arrays below start as zeros.
    std::unique_ptr<GbaPpu> ppu = std::make_unique<GbaPpu>();
    std::array<uint8_t, 1024> io{};
    std::array<uint8_t, 0x18000> vram{};
    std::array<uint8_t, 1024> oam{};
    std::array<uint8_t, 1024> palette{};
};

// --- construction --------------------------------------------------------

TEST_F(PpuTest, ConstructionStateAndBuffers)
{
    EXPECT_EQ(ppu->observer, nullptr);
    EXPECT_EQ(ppu->double_buffered, 1);
    EXPECT_EQ(ppu->line, 0u);
    EXPECT_EQ(ppu->dot, 0u);
    EXPECT_EQ(ppu->cycle_residue, 0u);
    EXPECT_EQ(ppu->vcount, 0);
    EXPECT_EQ(ppu->frame_counter, 0u);
    EXPECT_EQ(ppu->frame_ready, 0);
    EXPECT_EQ(ppu->margin_left | ppu->margin_right | ppu->margin_top | ppu->margin_bottom, 0u);
    for (const auto& l : ppu->affine) {
        EXPECT_EQ(l.x, 0);
        EXPECT_EQ(l.y, 0);
        EXPECT_EQ(l.x_valid | l.y_valid | l.x_reload | l.y_reload, 0);
    }
    // Both buffers are sized for the largest margins: 240 + 2 * 328 = 896 wide and 160 + 2 * 352 =
    // 864 high. Their data must also start on a 32-byte boundary.
    for (const gba::PpuFrameBuffer* buf : {&ppu->back_buffer, &ppu->front_buffer}) {
        ASSERT_EQ(buf->size(), 2322432u);  // 896 x 864 x 3
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf->data()) % 32, 0u);
        bool all_zero = true;
        // The bytes are folded into one flag so that a failure is reported once instead of up to
        // two million times.
        for (uint8_t b : *buf) all_zero = all_zero && b == 0;
        EXPECT_TRUE(all_zero);
    }
}

// --- clock -----------------------------------------------------------------

struct ClockCase {
    uint64_t cycles;
    uint32_t line, dot, residue;
};

TEST_F(PpuTest, ClockPositionAfterCycles)
{
    const ClockCase cases[] = {
        {0, 0, 0, 0},
        {3, 0, 0, 3},
        {4, 0, 1, 0},
        {1007, 0, 251, 3},
        {1008, 0, 252, 0},
        {1231, 0, 307, 3},
        {kLine, 1, 0, 0},
        {159ull * kLine + 1008, 159, 252, 0},
        {160ull * kLine, 160, 0, 0},
        {227ull * kLine + 1228, 227, 307, 0},
        {kFrame - 1, 227, 307, 3},
        {kFrame, 0, 0, 0},
        {kFrame + 5 * kLine + 40, 5, 10, 0},
    };
    for (const ClockCase& c : cases) {
        // The cycle counts are absolute, so a new PPU is needed for each row of the table.
        GbaPpu p;
        run_scheduled(p, c.cycles, 0xFF);
        EXPECT_EQ(p.line, c.line) << c.cycles;
        EXPECT_EQ(p.dot, c.dot) << c.cycles;
        EXPECT_EQ(p.cycle_residue, c.residue) << c.cycles;
        EXPECT_EQ(p.vcount, c.line) << c.cycles;
    }
}

TEST_F(PpuTest, OneFrameReportsEachEventOnce)
{
    EventCounts c = run_scheduled(*ppu, kFrame, 0xFF);
    EXPECT_EQ(c.frame_start, 1);
    EXPECT_EQ(c.vblank, 1);
    // Hblank is reported on all 228 lines, including those in vblank.
    EXPECT_EQ(c.hblank, 228);
    EXPECT_EQ(c.vcount_match, 0);
    EXPECT_EQ(ppu->frame_counter, 1u);
    EXPECT_EQ(ppu->line, 0u);
    EXPECT_EQ(ppu->dot, 0u);
    EXPECT_EQ(ppu->vcount, 0);

    run_scheduled(*ppu, 2ull * kFrame, 0xFF);
    EXPECT_EQ(ppu->frame_counter, 3u);
}

TEST_F(PpuTest, OneLargeStepReportsSeveralEvents)
{
    // From line 159 dot 251: the hblank of 159 and the entry into line 160 in one call.
    run_scheduled(*ppu, 159ull * kLine + 251 * 4, 0xFF);
    PpuEvents ev{};
    ppu->step(&ev, 57 * 4, 160);
    EXPECT_EQ(ev.hblank, 1);
    EXPECT_EQ(ev.vblank_start, 1);
    EXPECT_EQ(ev.vcount_match, 1);
    EXPECT_EQ(ev.frame_start, 0);
    EXPECT_EQ(ppu->line, 160u);
    EXPECT_EQ(ppu->dot, 0u);

    // A whole frame in one call ends where it began.
    GbaPpu p;
    PpuEvents all{};
    // step returns the pointer it was given.
    EXPECT_EQ(p.step(&all, kFrame, 0xFF), &all);
    EXPECT_EQ(all.frame_start, 1);
    EXPECT_EQ(all.vblank_start, 1);
    // The events are flags and not counts, so 228 hblanks within one call still give 1. Code that
    // needs each one must step in pieces no longer than cycles_until_event.
    EXPECT_EQ(all.hblank, 1);
    EXPECT_EQ(p.frame_counter, 1u);
    EXPECT_EQ(p.line, 0u);
    EXPECT_EQ(p.dot, 0u);
}

// A step of any size reports what its cycles stepped one by one report
// together, and ends where they end: within a line, into the next, over
// vblank, the frame wrap and several lines at once.
TEST_F(PpuTest, AnyStepIsItsCyclesOneByOne)
{
    // The sizes lie around the edges of one and two lines (1231 to 1233, 2463 and 2464), and
    // several are not multiples of 4, so that leftover cycles have to carry over between calls.
    const uint32_t sizes[] = {3, 5, 333, 1007, 1231, 1232, 1233, 2463, 2464, 5000};
    const uint16_t compares[] = {0, 100, 160, 0xFF};
    for (const uint32_t size : sizes) {
        for (const uint16_t compare : compares) {
            GbaPpu big;
            GbaPpu unit;
            // The run goes three lines beyond a frame so that stepping also continues across the
            // wrap. Here done is the cycle at which the current step begins.
            for (uint64_t done = 0; done < kFrame + 3 * kLine; done += size) {
                PpuEvents ev{};
                big.step(&ev, size, compare);
                PpuEvents any{};
                for (uint32_t k = 0; k < size; ++k) {
                    PpuEvents one{};
                    unit.step(&one, 1, compare);
                    // The flags are ORed because the single large step can only say that an event
                    // happened, not how often.
                    any.hblank |= one.hblank;
                    any.vblank_start |= one.vblank_start;
                    any.vcount_match |= one.vcount_match;
                    any.frame_start |= one.frame_start;
                }
                // ASSERT stops at the first difference; once the two clocks have parted, the later
                // comparisons would fail as well.
                ASSERT_EQ(ev.hblank, any.hblank) << size << " at " << done;
                ASSERT_EQ(ev.vblank_start, any.vblank_start) << size << " at " << done;
                ASSERT_EQ(ev.vcount_match, any.vcount_match) << size << "/" << compare << " at " << done;
                ASSERT_EQ(ev.frame_start, any.frame_start) << size << " at " << done;
                ASSERT_EQ(big.line, unit.line) << size << " at " << done;
                ASSERT_EQ(big.dot, unit.dot) << size << " at " << done;
                ASSERT_EQ(big.cycle_residue, unit.cycle_residue) << size << " at " << done;
                ASSERT_EQ(big.vcount, unit.vcount) << size << " at " << done;
                ASSERT_EQ(big.frame_counter, unit.frame_counter) << size << " at " << done;
            }
        }
    }
}

TEST_F(PpuTest, ThreeCyclesOnlyFillTheResidue)
{
    // All flags start set to show that step overwrites them, so a caller may reuse the struct
    // without clearing it.
    PpuEvents ev{1, 1, 1, 1};
    // Compare value 0 equals the current VCOUNT, yet no match is reported: a match belongs to
    // entering a line, not to being on it.
    ppu->step(&ev, 3, 0);
    EXPECT_EQ(ev.vblank_start | ev.hblank | ev.vcount_match | ev.frame_start, 0);
    EXPECT_EQ(ppu->line, 0u);
    EXPECT_EQ(ppu->dot, 0u);
    EXPECT_EQ(ppu->cycle_residue, 3u);
    // The residue counts towards the next event: 1008 - 3 = 1005.
    EXPECT_EQ(ppu->cycles_until_event(), 1005u);
    ppu->step(&ev, 1, 0);
    EXPECT_EQ(ppu->dot, 1u);
    EXPECT_EQ(ppu->cycle_residue, 0u);
}

TEST_F(PpuTest, CyclesUntilEvent)
{
    // Before dot 252 the target is hblank and the result is (252 - dot) * 4 - residue; from dot
    // 252 on it is the end of the line, (308 - dot) * 4 - residue. For dot 252 with residue 2 that
    // is 56 * 4 - 2 = 222.
    struct Case {
        uint32_t dot, residue, expected;
    } cases[] = {
        {0, 0, 1008},  {0, 3, 1005}, {251, 0, 4}, {251, 3, 1}, {252, 0, 224},
        {252, 2, 222}, {300, 0, 32}, {307, 0, 4}, {307, 3, 1},
    };
    for (const Case& c : cases) {
        GbaPpu p;
        p.dot = c.dot;
        p.cycle_residue = c.residue;
        EXPECT_EQ(p.cycles_until_event(), c.expected) << c.dot << "/" << c.residue;
    }
}

TEST_F(PpuTest, VcountMatch)
{
    // Compare value 0 matches once per frame, at the wrap, and so arrives with frame_start; 160
    // arrives with vblank_start. Values from 228 up lie beyond the last line and do not match.
    struct Case {
        uint16_t compare;
        int matches;           // in one frame
        int with_frame_start;  // reported together with frame_start
        int with_vblank;       // reported together with vblank_start
    } cases[] = {
        {0, 1, 1, 0},   {1, 1, 0, 0},   {100, 1, 0, 0}, {160, 1, 0, 1},
        {227, 1, 0, 0}, {228, 0, 0, 0}, {255, 0, 0, 0}, {0xFFFF, 0, 0, 0},
    };
    for (const Case& c : cases) {
        GbaPpu p;
        EventCounts e = run_scheduled(p, kFrame, c.compare);
        EXPECT_EQ(e.vcount_match, c.matches) << c.compare;
        EXPECT_EQ(e.match_with_frame_start, c.with_frame_start) << c.compare;
        EXPECT_EQ(e.match_with_vblank, c.with_vblank) << c.compare;
    }
}

TEST_F(PpuTest, VblankStartsOnEntryToLine160)
{
    run_scheduled(*ppu, 160ull * kLine - 4, 0xFF);
    PpuEvents ev{};
    ppu->step(&ev, 3, 0xFF);
    EXPECT_EQ(ev.vblank_start, 0);
    ppu->step(&ev, 1, 0xFF);
    EXPECT_EQ(ev.vblank_start, 1);
    EXPECT_EQ(ppu->vcount, 160);
    // Later lines of vblank do not report it again.
    ppu->step(&ev, kLine, 0xFF);
    EXPECT_EQ(ev.vblank_start, 0);
    EXPECT_EQ(ppu->line, 161u);
}

// --- margins and frames ---------------------------------------------------------

TEST_F(PpuTest, SetMarginsClampsAndClearsReadyOnlyOnChange)
{
    ppu->frame_ready = 1;
    // The arguments are left, right, top, bottom. Values above 328 horizontally or 352 vertically
    // are cut to those limits, since more would not fit the 896 x 864 buffers.
    ppu->set_margins(400, 0, 0, 500);
    EXPECT_EQ(ppu->margin_left, 328u);
    EXPECT_EQ(ppu->margin_right, 0u);
    EXPECT_EQ(ppu->margin_top, 0u);
    EXPECT_EQ(ppu->margin_bottom, 352u);
    EXPECT_EQ(ppu->frame_ready, 0);

    ppu->frame_ready = 1;
    ppu->set_margins(400, 0, 0, 500);  // same stored values
    EXPECT_EQ(ppu->frame_ready, 1);
    // Change is judged on the stored values after clamping, so 328 and 400 are the same request
    // and a published frame stays ready.
    ppu->set_margins(328, 0, 0, 352);
    EXPECT_EQ(ppu->frame_ready, 1);
    ppu->set_margins(328, 1, 0, 352);
    EXPECT_EQ(ppu->frame_ready, 0);

    ppu->set_margins(328, 328, 352, 352);
    EXPECT_EQ(ppu->frame_width(), 896u);
    EXPECT_EQ(ppu->frame_height(), 864u);
    EXPECT_EQ(ppu->frame_bytes(), ppu->back_buffer.size());
}

TEST_F(PpuTest, EndFramePublishesOnlyTheFrameArea)
{
    struct Case {
        uint32_t left, right, top, bottom;
    } cases[] = {{0, 0, 0, 0}, {8, 8, 0, 0}, {40, 24, 16, 8}};
    for (const Case& c : cases) {
        GbaPpu p;
        p.set_margins(c.left, c.right, c.top, c.bottom);
        // For margins 40, 24, 16 and 8 the frame is 304 x 184 pixels, or 167808 bytes.
        const size_t bytes = size_t{240 + c.left + c.right} * (160 + c.top + c.bottom) * 3;
        ASSERT_EQ(p.frame_bytes(), bytes);
        // The filler lies beyond the frame area after the next line, so a copy that ran too far
        // would leave 0x5A instead of 0 in the front buffer.
        std::fill(p.back_buffer.begin(), p.back_buffer.end(), uint8_t{0x5A});
        fill_pattern(p.back_buffer, bytes, 3);
        p.end_frame();
        EXPECT_EQ(p.frame_ready, 1);
        EXPECT_TRUE(std::equal(p.back_buffer.begin(), p.back_buffer.begin() + bytes, p.front_buffer.begin()));
        EXPECT_EQ(p.front_buffer[bytes], 0) << "bytes past the frame area are not copied";
        EXPECT_EQ(p.back_buffer[0], static_cast<uint8_t>(3)) << "the working frame is not cleared";
    }
}

TEST_F(PpuTest, SingleBufferedDoesNotPublish)
{
    fill_pattern(ppu->back_buffer, 1000, 1);
    ppu->set_double_buffer(false);
    EXPECT_EQ(ppu->double_buffered, 0);
    EXPECT_EQ(ppu->back_buffer[1], 0) << "switching off clears both buffers";
    // The pattern is written again because switching off has just cleared it. Byte 1 is 1 * 7 + 1
    // = 8, the value checked after switching back on.
    fill_pattern(ppu->back_buffer, 1000, 1);
    ppu->end_frame();
    EXPECT_EQ(ppu->frame_ready, 0);
    EXPECT_EQ(ppu->front_buffer[1], 0);

    ppu->set_double_buffer(true);
    EXPECT_EQ(ppu->back_buffer[1], 8) << "switching on keeps the buffers";
    ppu->end_frame();
    EXPECT_EQ(ppu->frame_ready, 1);
    EXPECT_EQ(ppu->front_buffer[1], 8);
}

struct RecordingObserver : gba::PpuObserver {
    // Only the pointers are recorded, so the test can check that the caller's own arrays were
    // handed on rather than copies.
    struct Call {
        GbaPpu* ppu;
        uint32_t line;
        uint16_t dispcnt;
        const uint8_t *io, *vram, *oam, *palette;
    };
    std::vector<Call> scanlines;
    int frame_ends = 0;
    void on_scanline(GbaPpu& p, uint32_t line, uint16_t dispcnt, const uint8_t* io, const uint8_t* vram,
                     const uint8_t* oam, const uint8_t* palette) override
    {
        scanlines.push_back({&p, line, dispcnt, io, vram, oam, palette});
    }
    void on_frame_end() override { ++frame_ends; }
};

TEST_F(PpuTest, ObserverSeesScanlinesAndPublications)
{
    RecordingObserver obs;
    ppu->observer = &obs;
    ppu->render_scanline(7, 0x1234, io.data(), vram.data(), oam.data(), palette.data());
    ASSERT_EQ(obs.scanlines.size(), 1u);
    const auto& call = obs.scanlines[0];
    EXPECT_EQ(call.ppu, ppu.get());
    EXPECT_EQ(call.line, 7u);
    EXPECT_EQ(call.dispcnt, 0x1234);
    EXPECT_EQ(call.io, io.data());
    EXPECT_EQ(call.vram, vram.data());
    EXPECT_EQ(call.oam, oam.data());
    EXPECT_EQ(call.palette, palette.data());

    ppu->end_frame();
    // render_full_frame ends a frame too, bringing the count to 2. The scanline count of 2 further
    // down shows that it reports no scanlines to the observer.
    ppu->render_full_frame(0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(obs.frame_ends, 2);

    ppu->set_double_buffer(false);
    ppu->end_frame();
    EXPECT_EQ(obs.frame_ends, 2) << "nothing is published without double buffering";
    // Scanlines are still reported in single-buffered mode; only the end of a frame is not.
    ppu->render_scanline(8, 0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(obs.scanlines.size(), 2u);
    // The PPU is a fixture member and outlives obs, so the pointer must be dropped before obs is
    // destroyed.
    ppu->observer = nullptr;
}

TEST_F(PpuTest, RenderFrameLeavesPpuStateAlone)
{
    put_u32(io.data(), 0x28, 0x1000);
    put_u16(io.data(), 0x22, 0x100);
    ppu->render_scanline(0, 0, io.data(), vram.data(), oam.data(), palette.data());
    const gba::PpuAffineLatch before = ppu->affine[0];
    fill_pattern(ppu->back_buffer, 4096, 9);
    // The output is sized like a full buffer, so it holds a frame with whatever margins are set.
    std::vector<uint8_t> out(ppu->back_buffer.size(), 0xEE);
    ppu->set_margins(8, 8, 4, 4);
    // This has to follow set_margins, which clears the flag when the margins change.
    ppu->frame_ready = 1;
    ppu->render_frame(out.data(), 0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(ppu->affine[0].x, before.x);
    EXPECT_EQ(ppu->affine[0].x_valid, before.x_valid);
    EXPECT_EQ(ppu->frame_ready, 1);
    EXPECT_EQ(ppu->back_buffer[5], static_cast<uint8_t>(5 * 7 + 9));
    EXPECT_EQ(ppu->front_buffer[5], 0);
}

TEST_F(PpuTest, RenderFullFramePublishes)
{
    fill_pattern(ppu->back_buffer, 115200, 2);
    ppu->render_full_frame(0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(ppu->frame_ready, 1);
    // 115200 is 240 * 160 * 3. The front buffer is compared with what the back buffer holds after
    // rendering, not with the pattern.
    EXPECT_TRUE(std::equal(ppu->back_buffer.begin(), ppu->back_buffer.begin() + 115200, ppu->front_buffer.begin()));
}

// --- affine reference-point latches ----------------------------------------------

class PpuAffineTest : public PpuTest {
protected:
    // Latches line `n` and returns the snapshot's reference point at `off`, as the
    // renderer sees it after adding line * step (28-bit wrap, sign-extended).
    int32_t effective(uint32_t n, size_t off, int16_t step) { return effective_on(*ppu, n, off, step); }
    // Latching also advances the PPU's latches, so this must be called once per line and in line
    // order; asking twice for the same line gives different answers.
    int32_t effective_on(GbaPpu& p, uint32_t n, size_t off, int16_t step)
    {
        uint8_t regs[gba::kPpuLineRegisterBytes];
        p.latch_line_registers(n, io.data(), regs);
        return decode(regs, n, off, step);
    }
    static int32_t decode(const uint8_t* regs, uint32_t n, size_t off, int16_t step)
    {
        uint32_t raw = get_u32(regs, off);
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function returning int32_t.
        EXPECT_EQ(raw >> 28, 0u) << "upper nibble of the snapshot is clear";
        uint32_t v = (raw + n * static_cast<uint32_t>(static_cast<int32_t>(step))) & 0x0FFFFFFFu;
        // Bit 27 is the sign of a 28-bit value: 0x0FFFFF00 gains the upper nibble and becomes
        // 0xFFFFFF00, which is -256.
        return (v & 0x08000000u) ? static_cast<int32_t>(v | 0xF0000000u) : static_cast<int32_t>(v);
    }
};

TEST_F(PpuAffineTest, LatchesAdvanceByPbAndPdPerLine)
{
    put_u32(io.data(), 0x28, 0x1000);      // BG2X
    put_u32(io.data(), 0x2C, 0x0FFFFF00);  // BG2Y = -256 (28-bit)
    put_u16(io.data(), 0x22, 0x0100);      // BG2PB
    put_u16(io.data(), 0x26, 0xFFC0);      // BG2PD = -64
    put_u32(io.data(), 0x38, 0x08000000);  // BG3X: most negative 28-bit value
    put_u32(io.data(), 0x3C, 0xF0000020);  // BG3Y: upper nibble is ignored
    // BG3PB and BG3PD. The four steps differ, so mixing up backgrounds or axes would show in the
    // results.
    put_u16(io.data(), 0x32, 0x0002);
    put_u16(io.data(), 0x36, 0x0003);
    io[0x5F] = 0xAB;

    for (uint32_t n = 0; n < 100; ++n) {
        uint8_t regs[gba::kPpuLineRegisterBytes];
        ppu->latch_line_registers(n, io.data(), regs);
        const int32_t i = static_cast<int32_t>(n);
        EXPECT_EQ(decode(regs, n, 0x28, 0x0100), 0x1000 + i * 0x100) << n;
        EXPECT_EQ(decode(regs, n, 0x2C, -64), -256 - i * 64) << n;
        EXPECT_EQ(decode(regs, n, 0x38, 2), -0x08000000 + i * 2) << n;
        EXPECT_EQ(decode(regs, n, 0x3C, 3), 0x20 + i * 3) << n;
        // Registers outside the reference points are copied as they are.
        EXPECT_EQ(regs[0x22], 0x00);
        EXPECT_EQ(regs[0x23], 0x01);
        EXPECT_EQ(regs[0x5F], 0xAB);
    }
    EXPECT_EQ(ppu->affine[0].x, 0x1000 + 100 * 0x100);
    EXPECT_EQ(ppu->affine[0].y, -256 - 100 * 64);
    EXPECT_EQ(ppu->affine[1].x, -0x08000000 + 200);
    EXPECT_EQ(ppu->affine[1].y, 0x20 + 300);
}

TEST_F(PpuAffineTest, WriteBetweenLinesIsPickedUpAtTheNextLine)
{
    put_u32(io.data(), 0x28, 0x1000);
    put_u16(io.data(), 0x22, 0x0100);
    for (uint32_t n = 0; n <= 50; ++n) ppu->render_scanline(n, 0, io.data(), vram.data(), oam.data(), palette.data());

    // Without a write, line 51 continues from line 50 plus BG2PB.
    GbaPpu unchanged;
    unchanged.affine[0] = ppu->affine[0];
    unchanged.affine[1] = ppu->affine[1];
    EXPECT_EQ(effective_on(unchanged, 51, 0x28, 0x0100), 0x1000 + 50 * 0x100 + 0x100);

    // A guest write to BG2X (the I/O block asks for the reload) is used from line 51 on.
    put_u32(io.data(), 0x28, 0x7000);
    ppu->request_affine_reload(2, false);
    EXPECT_EQ(effective(51, 0x28, 0x0100), 0x7000);
    EXPECT_EQ(effective(52, 0x28, 0x0100), 0x7100);

    // A register change without a reload request is only taken at line 0.
    put_u32(io.data(), 0x28, 0x2000);
    // 0x7200 is still 0x7000 plus two steps, so the new register value of 0x2000 has been ignored.
    EXPECT_EQ(effective(53, 0x28, 0x0100), 0x7200);
    EXPECT_EQ(effective(0, 0x28, 0x0100), 0x2000);
}

TEST_F(PpuAffineTest, ReloadRequestsSelectLatchAndAxis)
{
    // Background 2 uses latch 0 and background 3 uses latch 1. Other numbers are ignored,
    // including 0 and 1, for which bg - 2 would wrap around in unsigned arithmetic.
    const struct {
        uint32_t bg;
        bool y;
        int latch;  // -1: no latch is marked
    } cases[] = {{2, false, 0},  {2, true, 0},  {3, false, 1},  {3, true, 1},
                 {0, false, -1}, {1, true, -1}, {4, false, -1}, {0xFFFFFFFF, true, -1}};
    for (const auto& c : cases) {
        GbaPpu p;
        p.request_affine_reload(c.bg, c.y);
        // Both latches are checked on both axes, so a request that marks too much fails as well.
        for (int i = 0; i < 2; ++i) {
            const bool hit = i == c.latch;
            EXPECT_EQ(p.affine[i].x_reload, hit && !c.y ? 1 : 0) << c.bg << c.y;
            EXPECT_EQ(p.affine[i].y_reload, hit && c.y ? 1 : 0) << c.bg << c.y;
        }
    }

    // The Y request reloads only Y and both requests are cleared by the line.
    put_u32(io.data(), 0x28, 0x100);
    put_u32(io.data(), 0x2C, 0x200);
    ppu->render_scanline(0, 0, io.data(), vram.data(), oam.data(), palette.data());
    put_u32(io.data(), 0x28, 0x900);
    put_u32(io.data(), 0x2C, 0xA00);
    ppu->request_affine_reload(2, true);
    ppu->render_scanline(1, 0, io.data(), vram.data(), oam.data(), palette.data());
    // BG2PB and BG2PD are zero here, so the values do not move from line to line: X keeps 0x100
    // and only Y takes the new 0xA00.
    EXPECT_EQ(ppu->affine[0].x, 0x100);
    EXPECT_EQ(ppu->affine[0].y, 0xA00);
    EXPECT_EQ(ppu->affine[0].x_reload | ppu->affine[0].y_reload, 0);
}

TEST_F(PpuAffineTest, LatchesAdvanceWithoutDoubleBufferingAndSyncCopiesThem)
{
    put_u32(io.data(), 0x38, 0x40);
    put_u16(io.data(), 0x32, 0x10);
    ppu->set_double_buffer(false);
    ppu->render_scanline(0, 0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(ppu->affine[1].x, 0x50);

    GbaPpu other;
    other.affine[1].x = 0x1234;
    other.affine[1].x_valid = 1;
    other.affine[1].y_valid = 1;
    ppu->render_scanline_synced(other, 5, 0, io.data(), vram.data(), oam.data(), palette.data());
    EXPECT_EQ(ppu->affine[1].x, 0x1244);
}

// --- PPU0 payload ----------------------------------------------------------------

TEST_F(PpuTest, SaveLoadSaveRoundTrip)
{
    run_scheduled(*ppu, 37ull * kLine + 253 * 4 + 2, 0xFF);
    // The eight bytes all differ, so a wrong byte order in the payload cannot go unnoticed.
    ppu->frame_counter = 0x0123456789ABCDEFull;
    fill_pattern(ppu->back_buffer, ppu->frame_bytes(), 11);
    ppu->end_frame();

    std::vector<uint8_t> first;
    ppu->save_state(first);
    ASSERT_EQ(first.size(), 115223u);
    // Little-endian layout: line, dot and residue in 4 bytes each, VCOUNT in 2, the frame counter
    // in 8 and the ready flag in 1, together 23 bytes. With the 115200-byte image this gives
    // 115223.
    const uint8_t header[23] = {37, 0, 0,    0,    253,  0,    0,    0,    2,    0,    0, 0,
                                37, 0, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 1};
    EXPECT_TRUE(std::equal(header, header + 23, first.begin()));
    EXPECT_TRUE(std::equal(first.begin() + 23, first.end(), ppu->front_buffer.begin()));

    GbaPpu fresh;
    ostrel::SectionReader in(first.data(), first.size());
    fresh.load_state(in);
    EXPECT_TRUE(in.ok);
    EXPECT_EQ(in.remaining(), 0u);
    EXPECT_EQ(fresh.line, 37u);
    EXPECT_EQ(fresh.dot, 253u);
    EXPECT_EQ(fresh.cycle_residue, 2u);
    EXPECT_EQ(fresh.vcount, 37);
    EXPECT_EQ(fresh.frame_counter, 0x0123456789ABCDEFull);
    EXPECT_EQ(fresh.frame_ready, 1);
    // Loading without margins fills both buffers with the saved image.
    EXPECT_TRUE(std::equal(fresh.front_buffer.begin(), fresh.front_buffer.begin() + 115200, fresh.back_buffer.begin()));

    std::vector<uint8_t> second;
    fresh.save_state(second);
    EXPECT_EQ(first, second);

    // The payload is appended to what the section already holds.
    std::vector<uint8_t> appended = {0xAA};
    fresh.save_state(appended);
    ASSERT_EQ(appended.size(), 115224u);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), appended.begin() + 1));
}

TEST_F(PpuTest, SaveWithMarginsTakesTheScreenArea)
{
    ppu->set_margins(8, 8, 0, 0);
    fill_pattern(ppu->back_buffer, ppu->frame_bytes(), 21);
    ppu->end_frame();
    std::vector<uint8_t> payload;
    ppu->save_state(payload);
    ASSERT_EQ(payload.size(), 115223u);
    const size_t stride = 256 * 3;
    for (size_t y = 0; y < 160; ++y) {
        // The saved image has no margins, so a row of 720 bytes is taken after skipping 8 pixels,
        // or 24 bytes, of left margin.
        const uint8_t* row = ppu->front_buffer.data() + y * stride + 8 * 3;
        ASSERT_TRUE(std::equal(row, row + 720, payload.begin() + 23 + y * 720)) << y;
    }

    // Top margin: screen line y is frame row top + y.
    GbaPpu tall;
    tall.set_margins(0, 0, 5, 3);
    fill_pattern(tall.back_buffer, tall.frame_bytes(), 4);
    tall.end_frame();
    std::vector<uint8_t> p2;
    tall.save_state(p2);
    // Without side margins the rows are contiguous, so the screen area is a single block starting
    // 5 * 720 = 3600 bytes into the frame.
    EXPECT_TRUE(std::equal(p2.begin() + 23, p2.end(), tall.front_buffer.begin() + 5 * 720));
}

TEST_F(PpuTest, LoadWithMarginsWritesOnlyTheBackBuffer)
{
    std::vector<uint8_t> payload;
    {
        GbaPpu src;
        fill_pattern(src.back_buffer, 115200, 33);
        src.end_frame();
        src.save_state(payload);
    }
    // With margins set, loading resets the extended-view flags. The pillarbox flag becomes 0 when
    // margin tiles are enabled and 1 when they are not.
    for (int32_t tiles : {0, 1}) {
        GbaPpu p;
        p.set_margins(8, 8, 0, 0);
        std::fill(p.back_buffer.begin(), p.back_buffer.end(), uint8_t{0x77});
        std::fill(p.front_buffer.begin(), p.front_buffer.end(), uint8_t{0x66});
        p.frame_ready = 1;
        g_ppu_margin_tiles_enabled = tiles;
        // 7 is neither of the two expected results, so the check proves that the flag is written
        // in both cases.
        g_ppu_pillarbox = 7;
        g_ppu_blank_left = 1;
        g_ppu_blank_right = 1;
        ostrel::SectionReader in(payload.data(), payload.size());
        p.load_state(in);
        EXPECT_TRUE(in.ok);
        // The payload's own ready flag is 1, but with margins the front buffer does not receive
        // the image, so the frame is not offered as ready.
        EXPECT_EQ(p.frame_ready, 0);
        EXPECT_EQ(g_ppu_pillarbox, tiles ? 0 : 1);
        EXPECT_EQ(g_ppu_blank_left, 0);
        EXPECT_EQ(g_ppu_blank_right, 0);
        const size_t stride = 256 * 3;
        for (size_t y = 0; y < 160; ++y) {
            const uint8_t* row = p.back_buffer.data() + y * stride;
            ASSERT_EQ(row[0], 0x77) << "left margin kept, row " << y;
            ASSERT_EQ(row[stride - 1], 0x77) << "right margin kept, row " << y;
            ASSERT_TRUE(std::equal(row + 24, row + 24 + 720, payload.begin() + 23 + y * 720)) << y;
        }
        // This is the first byte below the 160 screen rows.
        EXPECT_EQ(p.back_buffer[160 * stride], 0x77);
        bool front_kept = true;
        for (uint8_t b : p.front_buffer) front_kept = front_kept && b == 0x66;
        EXPECT_TRUE(front_kept);
    }
}

TEST_F(PpuTest, LoadWithoutMarginsLeavesExtendedViewFlags)
{
    std::vector<uint8_t> payload;
    ppu->save_state(payload);
    // Flags left at 1 show the contrast with the previous test: without margins, loading does not
    // touch them.
    g_ppu_pillarbox = 1;
    g_ppu_blank_left = 1;
    GbaPpu p;
    ostrel::SectionReader in(payload.data(), payload.size());
    p.load_state(in);
    EXPECT_EQ(g_ppu_pillarbox, 1);
    EXPECT_EQ(g_ppu_blank_left, 1);
}

TEST_F(PpuTest, TwentyBytePayloadLoadsWhatItHolds)
{
    // The clock and VCOUNT take 14 bytes, leaving 6 of the frame counter's 8 bytes. The dot is 17
    // + 1 * 256 = 273.
    uint8_t payload[20] = {100, 0, 0, 0,  // line
                           17,  1, 0, 0,  // dot 273
                           2,   0, 0, 0,  // residue
                           100, 0,        // vcount
                           1,   2, 3, 4, 5, 6};
    ppu->reset();  // buffers 0xFF, so black below is the load's doing
    ppu->frame_ready = 1;
    ostrel::SectionReader in(payload, sizeof payload);
    ppu->load_state(in);
    EXPECT_FALSE(in.ok);
    EXPECT_EQ(ppu->line, 100u);
    EXPECT_EQ(ppu->dot, 273u);
    EXPECT_EQ(ppu->cycle_residue, 2u);
    EXPECT_EQ(ppu->vcount, 100);
    // The six bytes present become the low part of the counter and the missing upper two read as
    // zero.
    EXPECT_EQ(ppu->frame_counter, 0x060504030201ull);
    // The ready byte is missing as well and reads as 0, replacing the 1 set above.
    EXPECT_EQ(ppu->frame_ready, 0);
    for (const gba::PpuFrameBuffer* buf : {&ppu->front_buffer, &ppu->back_buffer}) {
        bool black = true;
        for (size_t i = 0; i < 115200; ++i) black = black && (*buf)[i] == 0;
        EXPECT_TRUE(black);
    }
}

TEST_F(PpuTest, PayloadCutInsideTheImageLoadsTheHeaderAndZeros)
{
    std::vector<uint8_t> payload;
    run_scheduled(*ppu, 3ull * kLine + 8, 0xFF);
    fill_pattern(ppu->back_buffer, 115200, 5);
    ppu->end_frame();
    ppu->save_state(payload);
    // The header stays whole and 50000 of the 115200 image bytes remain.
    payload.resize(23 + 50000);

    GbaPpu p;
    std::fill(p.front_buffer.begin(), p.front_buffer.end(), uint8_t{0x44});
    ostrel::SectionReader in(payload.data(), payload.size());
    p.load_state(in);
    EXPECT_FALSE(in.ok);
    EXPECT_EQ(in.remaining(), 50000u) << "a block that does not fit is not consumed";
    EXPECT_EQ(p.line, 3u);
    EXPECT_EQ(p.dot, 2u);
    EXPECT_EQ(p.frame_ready, 1);
    // The pattern's first byte is 5, so a 0 here means the partial image was dropped and not
    // copied as far as it went.
    EXPECT_EQ(p.front_buffer[0], 0);
    EXPECT_EQ(p.front_buffer[115199], 0);
    // The zeros stop at the end of the 115200-byte screen image.
    EXPECT_EQ(p.front_buffer[115200], 0x44);
    EXPECT_EQ(p.back_buffer[1000], 0);
}

TEST_F(PpuTest, OutOfRangeClockIsClampedOnLoad)
{
    std::vector<uint8_t> payload;
    ostrel::snapshot_put_u32(payload, 5000);         // line
    ostrel::snapshot_put_u32(payload, 0xFFFFFFFF);   // dot
    ostrel::snapshot_put_u32(payload, 4000000000u);  // residue
    payload.push_back(0x34);
    payload.push_back(0x12);
    // The zeros supply the frame counter, the ready flag and a black image, so the payload has its
    // full length and only the clock values are out of range.
    payload.resize(115223, 0);

    ostrel::SectionReader in(payload.data(), payload.size());
    ppu->load_state(in);
    EXPECT_TRUE(in.ok);
    // Values are cut to the highest valid one and not wrapped: 5000 modulo 228 would be 212, and
    // 4000000000 modulo 4 would be 0.
    EXPECT_EQ(ppu->line, 227u);
    EXPECT_EQ(ppu->dot, 307u);
    EXPECT_EQ(ppu->cycle_residue, 3u);
    EXPECT_EQ(ppu->vcount, 0x1234) << "the VCOUNT value is kept as saved";

    // The machine keeps running: the next cycle ends the frame, and a frame later
    // the clock is back where it started.
    EXPECT_EQ(ppu->cycles_until_event(), 1u);
    PpuEvents ev{};
    ppu->step(&ev, 1, 0xFF);
    EXPECT_EQ(ev.frame_start, 1);
    EXPECT_EQ(ppu->line, 0u);
    // The odd VCOUNT lasts only until the next line is entered, when it is set from the line
    // again.
    EXPECT_EQ(ppu->vcount, 0);
    EventCounts c = run_scheduled(*ppu, kFrame, 0xFF);
    EXPECT_EQ(c.frame_start, 1);
    EXPECT_EQ(c.hblank, 228);
    EXPECT_EQ(ppu->line, 0u);
}

TEST_F(PpuTest, LoadClearsRenderHooksAndLatches)
{
    static const uint16_t override_image[160][240] = {};
    int dummy = 0;
    g_ppu_frame_override = &override_image;
    // Only a non-null address is needed, as the test just checks that the pointers are cleared.
    g_ppu_object_transform = reinterpret_cast<const gba::PpuObjectTransform*>(&dummy);
    g_ppu_sprite_overlay = reinterpret_cast<const gba::PpuSpriteOverlay*>(&dummy);
    // Both latches and their flags get nonzero values so that clearing them is visible.
    ppu->affine[0] = {5, 6, 1, 1, 1, 1};
    ppu->affine[1] = {7, 8, 1, 1, 0, 0};

    std::vector<uint8_t> payload;
    GbaPpu().save_state(payload);
    ostrel::SectionReader in(payload.data(), payload.size());
    ppu->load_state(in);
    EXPECT_EQ(g_ppu_frame_override, nullptr);
    EXPECT_EQ(g_ppu_object_transform, nullptr);
    EXPECT_EQ(g_ppu_sprite_overlay, nullptr);
    for (const auto& l : ppu->affine) {
        EXPECT_EQ(l.x | l.y, 0);
        EXPECT_EQ(l.x_valid | l.y_valid | l.x_reload | l.y_reload, 0);
    }
}

TEST_F(PpuTest, ResetKeepsMarginsAndModeAndFillsBuffers)
{
    static const uint16_t override_image[160][240] = {};
    RecordingObserver obs;
    g_ppu_frame_override = &override_image;
    ppu->observer = &obs;
    ppu->set_margins(8, 8, 2, 2);
    run_scheduled(*ppu, kFrame + 5000, 0xFF);
    ppu->end_frame();
    ppu->affine[0] = {5, 6, 1, 1, 1, 1};

    ppu->reset();
    EXPECT_EQ(g_ppu_frame_override, nullptr);
    EXPECT_EQ(ppu->frame_counter, 0u);
    EXPECT_EQ(ppu->frame_ready, 0);
    EXPECT_EQ(ppu->line | ppu->dot | ppu->cycle_residue, 0u);
    EXPECT_EQ(ppu->vcount, 0);
    EXPECT_EQ(ppu->affine[0].x | ppu->affine[0].x_valid, 0);
    EXPECT_EQ(ppu->margin_left, 8u);
    EXPECT_EQ(ppu->margin_top, 2u);
    EXPECT_EQ(ppu->double_buffered, 1);
    EXPECT_EQ(ppu->observer, &obs);
    // Reset fills with 0xFF, while construction leaves zeros. The last byte lies far outside the
    // 256 x 164 frame, so the fill covers more than the frame area.
    EXPECT_EQ(ppu->back_buffer.back(), 0xFF);
    EXPECT_EQ(ppu->front_buffer.front(), 0xFF);
    ppu->observer = nullptr;
}

TEST_F(PpuTest, ScanlinesOutsideTheFrameAreSafe)
{
    // Lines past the screen (or past the bottom margin) draw nothing; nothing crashes.
    for (uint32_t m : {0u, 16u}) {
        GbaPpu p;
        p.set_margins(m, m, m, m);
        // 160 is the first line past the screen without margins, and 176 the first past a bottom
        // margin of 16. For 0xFFFFFFFF, adding a top margin of 16 in 32 bits would wrap to row 15,
        // inside the frame. There are no assertions; the test passes by finishing.
        for (uint32_t n : {0u, 159u, 160u, 175u, 176u, 227u, 100000u, 0xFFFFFFFFu})
            p.render_scanline(n, 0x0F00, io.data(), vram.data(), oam.data(), palette.data());
        p.render_frame(p.front_buffer.data(), 0x0F00, io.data(), vram.data(), oam.data(), palette.data());
    }
}

}  // namespace
