// The BPS applier on small patches built here: every action, the overlap
// rule of TargetCopy, and each failure with its reason.
#include "shell/bps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "hardware/digest.h"
#include "support/sha1_hex.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes_of(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

void put_u32(Bytes& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A patch written action by action; finish() appends the footer.
struct Patch {
    Bytes b = bytes_of("BPS1");

    Patch& number(uint64_t v)
    {
        for (;;) {
            const uint8_t low = v & 0x7F;
            v >>= 7;
            if (v == 0) {
                b.push_back(0x80 | low);
                return *this;
            }
            b.push_back(low);
            --v;
        }
    }
    Patch& header(uint64_t source, uint64_t target, uint64_t metadata = 0)
    {
        return number(source).number(target).number(metadata);
    }
    Patch& action(unsigned command, uint64_t length) { return number(((length - 1) << 2) | command); }
    Patch& delta(int64_t d)
    {
        return number(d < 0 ? (static_cast<uint64_t>(-d) << 1) | 1 : static_cast<uint64_t>(d) << 1);
    }
    Patch& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Footer with the CRC-32 of the source and of the target as given.
    Bytes finish(const Bytes& source, const Bytes& target) const
    {
        Bytes out = b;
        put_u32(out, gba::crc32(source.data(), source.size()));
        put_u32(out, gba::crc32(target.data(), target.size()));
        put_u32(out, gba::crc32(out.data(), out.size()));
        return out;
    }
};

struct Applied {
    bool ok;
    std::string reason;
    Bytes target;
};

Applied apply(const Bytes& patch, const Bytes& source, const std::string& sha1)
{
    Applied a;
    a.ok = korvs::bps_apply(patch.data(), patch.size(), source, sha1, &a.target, &a.reason);
    return a;
}

TEST(BpsApply, EveryActionBuildsTheTarget)
{
    const Bytes source = bytes_of("ABCDEFGH");
    // Written out by hand from the actions below.
    const Bytes target = bytes_of("ABxyFGHCDDDDDABx");
    Patch p;
    p.header(8, 16, 3).raw("met");
    p.action(0, 2);             // AB (same offset of the source)
    p.action(1, 2).raw("xy");   // xy
    p.action(2, 3).delta(5);    // FGH, source offset 5..8
    p.action(2, 2).delta(-6);   // CD, back to source offset 2
    p.action(3, 4).delta(8);    // one behind the output: D repeated
    p.action(3, 3).delta(-12);  // back to target offset 0: ABx
    const Applied a = apply(p.finish(source, target), source, ostrel_test::sha1_hex(target));
    EXPECT_TRUE(a.ok) << a.reason;
    EXPECT_EQ(std::string(a.target.begin(), a.target.end()), "ABxyFGHCDDDDDABx");
}

TEST(BpsApply, TargetCopyOneBehindRepeatsTheByteAcrossALongRun)
{
    const Bytes source = bytes_of("s");
    Bytes target(70000, 0x5A);
    target[0] = 'q';
    Patch p;
    p.header(1, target.size()).action(1, 2).raw("qZ");
    p.action(3, target.size() - 2).delta(1);
    const Applied a = apply(p.finish(source, target), source, ostrel_test::sha1_hex(target));
    ASSERT_TRUE(a.ok) << a.reason;
    EXPECT_EQ(a.target, target);
}

TEST(BpsApply, OnlyTheDigestDiffersGivesAnEmptyReason)
{
    const Bytes source = bytes_of("AB");
    const Bytes target = bytes_of("AB");
    Patch p;
    p.header(2, 2).action(0, 2);
    const Applied a = apply(p.finish(source, target), source, std::string(40, '0'));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.reason, "");
}

// Every number of the patch ends before the footer: an action whose last
// byte asks for more must not take the footer's bytes as its own. The patch
// sits in a larger buffer, so reading past its end reads the slack.
TEST(BpsApply, NumbersRunningIntoTheFooterAreTruncated)
{
    // The footer starts with the CRC-32 of this source, whose low byte has
    // bit 7 set: read on, it ends the number (a TargetRead of 353 bytes).
    const Bytes source = bytes_of("ABCDEFGI");
    ASSERT_NE(gba::crc32(source.data(), source.size()) & 0x80, 0u);
    const Bytes target(512, 0);
    struct Case {
        const char* name;
        Patch patch;
        const char* reason;
    };
    Case cases[] = {
        {"action", Patch(), "truncated patch"},
        {"header", Patch(), "bad patch header"},
    };
    cases[0].patch.header(8, target.size()).raw(std::string(1, '\x01'));         // TargetRead, number not ended
    cases[1].patch.number(8).number(target.size()).raw(std::string(1, '\x00'));  // metadata size not ended
    for (const Case& c : cases) {
        const Bytes patch = c.patch.finish(source, target);
        Bytes slack = patch;
        slack.resize(patch.size() + 8192, 0xEE);
        Bytes out;
        std::string reason;
        EXPECT_FALSE(korvs::bps_apply(slack.data(), patch.size(), source, ostrel_test::sha1_hex(target), &out, &reason))
            << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
    }
}

struct FailureCase {
    const char* name;
    Bytes patch;
    const char* reason;

    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

Bytes with_byte(Bytes b, size_t at, uint8_t v)
{
    b.at(at) = v;
    return b;
}

std::vector<FailureCase> failure_cases()
{
    const Bytes src = bytes_of("ABCDEFGH");
    const Bytes tgt = bytes_of("ABCD");
    const Bytes good = Patch().header(8, 4).action(0, 4).finish(src, tgt);
    Bytes short_patch = good;
    short_patch.resize(18);
    Bytes wrong_source_crc = Patch().header(8, 4).action(0, 4).finish(bytes_of("ABCDEFGX"), tgt);
    // Twelve continuation bytes of 0x7F no longer fit any 64-bit size.
    Patch huge;
    huge.raw(std::string(12, '\x7F'));
    return {
        {"TooShort", short_patch, "not a BPS patch"},
        {"WrongMagic", bytes_of("BPS2XXXXXXXXXXXXXXXXXX"), "not a BPS patch"},
        {"PatchCrc", with_byte(good, good.size() - 1, good.back() ^ 1), "the built-in patch is corrupt"},
        {"SourceCrc", wrong_source_crc, "the ROM is not the expected Korvs Tolvane (USA) dump"},
        {"HeaderTooLarge", huge.finish(src, tgt), "bad patch header"},
        {"SourceSize", Patch().header(7, 4).action(0, 4).finish(src, tgt), "patch size mismatch"},
        {"TargetAbove32MiB", Patch().header(8, (uint64_t{32} << 20) + 1).finish(src, tgt), "patch size mismatch"},
        {"PastTheEnd", Patch().header(8, 4).action(0, 5).finish(src, tgt), "patch writes past the end"},
        {"SourceReadBeyondSource", Patch().header(8, 12).action(1, 8).raw("ABCDEFGH").action(0, 4).finish(src, tgt),
         "bad SourceRead"},
        {"TargetReadCutOff", Patch().header(8, 4).action(1, 4).raw("AB").finish(src, tgt), "truncated patch"},
        {"SourceCopyNegative", Patch().header(8, 4).action(2, 4).delta(-1).finish(src, tgt), "bad SourceCopy"},
        {"SourceCopyBeyondSource", Patch().header(8, 4).action(2, 4).delta(5).finish(src, tgt), "bad SourceCopy"},
        {"TargetCopyNegative", Patch().header(8, 4).action(0, 1).action(3, 3).delta(-1).finish(src, tgt),
         "bad TargetCopy"},
        {"TargetCopyBeyondTarget", Patch().header(8, 4).action(0, 1).action(3, 3).delta(2).finish(src, tgt),
         "bad TargetCopy"},
        {"ShortOutput", Patch().header(8, 4).action(0, 3).finish(src, tgt), "the patched ROM failed its checksum"},
        {"TargetCrc", Patch().header(8, 4).action(0, 4).finish(src, bytes_of("ABCX")),
         "the patched ROM failed its checksum"},
    };
}

class BpsFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BpsFailure, StopsWithItsReason)
{
    const Applied a = apply(GetParam().patch, bytes_of("ABCDEFGH"), ostrel_test::sha1_hex(bytes_of("ABCD")));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, BpsFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
