// The mod-state registry, the MODS section it writes into snapshots and reads
// back, and slot-key normalisation.
#include "tools/snapshot/mod_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot_test_support.h"
#include "tools/snapshot/snapshot.h"

namespace {

using ostrel_test::put32;
using ostrel_test::Section;
using ostrel_test::SnapshotMachine;

// A provider holding a counter; its payload is the counter as 4 bytes, or
// `size` bytes when that is set.
struct Counter {
    // Must stay the first member, since tests write Counter c{7}. The value 0xDEAD makes
    // counter_save fail.
    uint32_t value = 0;
    size_t size = 0;          // non-zero: save this many bytes instead
    bool refuse = false;      // validate says no, with its own message
    bool short_read = false;  // validate reads one byte less
    // Calls of counter_load; expect_refused uses it to show that no payload was applied.
    int loads = 0;
};

// Writes the payload in one of three ways: `size` filler bytes when that is set, a failure with
// its own message for 0xDEAD, otherwise the value as four little-endian bytes. `size` is looked at
// first, so the value does not matter then.
bool counter_save(void* user, std::vector<uint8_t>* out, std::string* err)
{
    Counter& c = *static_cast<Counter*>(user);
    if (c.size != 0) {
        out->assign(c.size, 0x11);
        return true;
    }
    if (c.value == 0xDEAD) {
        if (err != nullptr) *err = "counter: cannot save";
        return false;
    }
    put32(*out, c.value);
    return true;
}

// Only moves the reader and leaves the counter alone, because a later provider may still refuse
// the snapshot. Whether the payload was used up is for the caller to judge.
bool counter_validate(void* user, ostrel::SectionReader* in, std::string* err)
{
    Counter& c = *static_cast<Counter*>(user);
    if (c.refuse) {
        if (err != nullptr) *err = "counter: payload refused";
        return false;
    }
    if (c.short_read) {
        // Takes 2 + 1 of the 4 bytes and still says yes, so the caller has to notice the one left
        // over.
        in->u16();
        in->u8();
        return true;
    }
    in->u32();
    return true;
}

// Has no way to report an error, so anything that can go wrong must be caught by counter_validate
// beforehand.
void counter_load(void* user, ostrel::SectionReader* in)
{
    Counter& c = *static_cast<Counter*>(user);
    c.value = in->u32();
    ++c.loads;
}

// Describes `c` as a provider with the three callbacks above. The counter is held by pointer and
// must outlive the registry's use of it.
ostrel::ModStateProvider provider(const char* id, Counter* c, uint32_t schema = 1)
{
    ostrel::ModStateProvider p;
    p.id = id;
    p.schema = schema;
    p.user = c;
    p.save = &counter_save;
    p.validate = &counter_validate;
    p.load = &counter_load;
    return p;
}

TEST(ModStateRegistry, RegistrationRules)
{
    Counter c;
    const std::string id64(64, 'a');
    const std::string id65(65, 'a');
    struct Case {
        std::string id;
        bool accepted;
    };
    // An id has 1 to 64 characters from lower-case letters, digits, '.', '-' and '_', and starts
    // with a letter or digit: "9lives" passes, "-abc" does not.
    const Case cases[] = {{id64, true},   {id65, false},   {"a.b-c_9", true}, {"9lives", true},
                          {"Abc", false}, {"-abc", false}, {"ab c", false},   {"", false}};
    for (const Case& k : cases) {
        // A registry per case, so that no earlier id can influence the answer.
        ostrel::ModStateRegistry r;
        std::string err;
        EXPECT_EQ(r.add(provider(k.id.c_str(), &c), &err), k.accepted) << k.id;
        if (!k.accepted) {
            EXPECT_EQ(err, "mod state: invalid provider registration") << k.id;
        }
    }

    ostrel::ModStateRegistry r;
    std::string err;
    // The id "x" is refused here for its missing callback and accepted a few steps on, so a
    // refused add leaves nothing behind.
    ostrel::ModStateProvider no_load = provider("x", &c);
    no_load.load = nullptr;
    EXPECT_FALSE(r.add(no_load, &err));
    EXPECT_EQ(err, "mod state: invalid provider registration");
    EXPECT_FALSE(r.add(provider(nullptr, &c), &err));
    ASSERT_TRUE(r.add(provider("x", &c), &err));
    // The schema differs, but the id alone decides what is a duplicate.
    EXPECT_FALSE(r.add(provider("x", &c, 9), &err));
    EXPECT_EQ(err, "mod state: duplicate provider id");
    EXPECT_EQ(r.size(), 1u);
}

TEST(ModStateRegistry, LimitComesBeforeTheDescriptorCheckAndTheIdIsCopied)
{
    Counter c;
    ostrel::ModStateRegistry r;
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) {
        std::string id = "p" + std::to_string(i);
        ASSERT_TRUE(r.add(provider(id.c_str(), &c), nullptr));
        id.assign("overwritten");  // the registry keeps its own copy
    }
    std::string err;
    // This id would fail the descriptor check as well; the message shows that the limit of 32 is
    // tested first.
    EXPECT_FALSE(r.add(provider("Invalid!", &c), &err));
    EXPECT_EQ(err, "mod state: provider limit reached");

    std::vector<uint8_t> mods;
    ASSERT_TRUE(ostrel::mod_state_write_section(r, &mods, &err)) << err;
    // The section opens with two 32-bit fields, format and count, so the first record starts at
    // byte 8 with its 16-bit id length and the id text at byte 10. Providers stand in the order
    // they were added.
    EXPECT_EQ(mods[8], 2);  // id length of "p0"
    EXPECT_EQ(std::string(mods.begin() + 10, mods.begin() + 12), "p0");
}

TEST(ModStateRegistry, SaveClosesTheRegistry)
{
    Counter c{7};
    SnapshotMachine m;
    // Saving with no providers writes seven sections and leaves the registry open. The section
    // count is at byte 48: 4 of magic, 4 of version and 40 of ROM text come before it.
    const std::vector<uint8_t> empty_save = m.save();
    EXPECT_EQ(ostrel_test::get32(empty_save, 48), 7u) << "no MODS section with no providers";
    EXPECT_FALSE(m.registry.closed());

    ASSERT_TRUE(m.registry.add(provider("one", &c), nullptr));
    const std::vector<uint8_t> with = m.save();
    EXPECT_EQ(ostrel_test::get32(with, 48), 8u);
    EXPECT_TRUE(m.registry.closed());
    std::string err;
    EXPECT_FALSE(m.registry.add(provider("two", &c), &err));
    EXPECT_EQ(err, "mod state: registration is closed after first snapshot");

    // The MODS payload: format, count, then id length, id, schema, length, payload.
    const std::vector<Section> s = ostrel_test::split(with);
    ASSERT_EQ(s.back().tag, "MODS");
    const std::vector<uint8_t> expected = {1, 0, 0, 0, 1, 0, 0, 0, 3, 0, 'o', 'n', 'e',
                                           1, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0,   0};
    EXPECT_EQ(s.back().payload, expected);
}

TEST(ModStateRegistry, PayloadSizeLimitAndFailingSave)
{
    Counter big;
    // Exactly the limit is still accepted. The section is then 8 bytes of head, 2 + 3 for the id,
    // 4 for the schema, 4 for the length and the payload.
    big.size = ostrel::kModStateMaxPayload;
    ostrel::ModStateRegistry r;
    ASSERT_TRUE(r.add(provider("big", &big), nullptr));
    std::vector<uint8_t> mods;
    std::string err;
    EXPECT_TRUE(ostrel::mod_state_write_section(r, &mods, &err)) << err;
    EXPECT_EQ(mods.size(), 8u + 2 + 3 + 4 + 4 + ostrel::kModStateMaxPayload);

    big.size += 1;
    SnapshotMachine m;
    ASSERT_TRUE(m.registry.add(provider("big", &big), nullptr));
    // Marker content: a snapshot that fails in a provider must not touch the caller's buffer.
    std::vector<uint8_t> out = {9};
    EXPECT_FALSE(ostrel::snapshot_serialize(&out, m.ctx, &err));
    EXPECT_EQ(err, "mod state: provider payload too large");
    EXPECT_EQ(out, std::vector<uint8_t>{9});

    Counter failing{0xDEAD};
    SnapshotMachine n;
    ASSERT_TRUE(n.registry.add(provider("failing", &failing), nullptr));
    EXPECT_FALSE(ostrel::snapshot_serialize(&out, n.ctx, &err));
    EXPECT_EQ(err, "counter: cannot save") << "the provider's own message";
}

// Two providers through a whole snapshot, and the ways a MODS section is refused.
class TwoProviders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both providers have to be added before m.save(), because a save with providers closes
        // the registry. The values are set before it too, so that they end up in `saved`.
        ASSERT_TRUE(m.registry.add(provider("alpha", &a, 1), nullptr));
        ASSERT_TRUE(m.registry.add(provider("beta.2", &b, 5), nullptr));
        a.value = 0x11111111;
        b.value = 0x22222222;
        saved = m.save();
    }

    // Loads `c` and expects the refusal message, with nothing applied.
    void expect_refused(const std::vector<uint8_t>& c, const std::string& message)
    {
        // Values that differ from the saved ones, so a payload applied by mistake would show. The
        // step counter does the same for the machine's side, which must not be replaced before all
        // providers have agreed.
        a.value = 1;
        b.value = 2;
        m.steps = 42;
        std::string err;
        EXPECT_FALSE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err));
        EXPECT_EQ(err, message);
        EXPECT_EQ(a.value, 1u);
        EXPECT_EQ(b.value, 2u);
        EXPECT_EQ(a.loads + b.loads, 0);
        EXPECT_EQ(m.steps, 42u);
    }

    // Swaps the MODS payload and rebuilds the container around it, with section length and count
    // in order. A refusal then comes from the mod-state checks and not from the container's.
    std::vector<uint8_t> with_mods(const std::vector<uint8_t>& mods)
    {
        std::vector<Section> s = ostrel_test::split(saved);
        ostrel_test::section(s, "MODS")->payload = mods;
        return ostrel_test::join(2, m.sha1, s);
    }

    std::vector<uint8_t> mods_payload()
    {
        std::vector<Section> s = ostrel_test::split(saved);
        return ostrel_test::section(s, "MODS")->payload;
    }

    Counter a, b;
    SnapshotMachine m;
    std::vector<uint8_t> saved;
};

TEST_F(TwoProviders, LoadHandsEachPayloadBack)
{
    a.value = 0;
    b.value = 0;
    std::string err;
    ASSERT_TRUE(ostrel::snapshot_deserialize(saved.data(), saved.size(), m.ctx, &err)) << err;
    EXPECT_EQ(a.value, 0x11111111u);
    EXPECT_EQ(b.value, 0x22222222u);
    // Nothing is lost or reordered on the way: saving again gives identical bytes.
    EXPECT_EQ(m.save(), saved);
}

TEST_F(TwoProviders, ARefusingProviderFailsTheLoadWithItsMessage)
{
    // "beta.2" comes second, so "alpha" has already been validated when the refusal comes and must
    // still keep its value.
    b.refuse = true;
    expect_refused(saved, "counter: payload refused");
}

TEST_F(TwoProviders, AValidateThatLeavesABytePendingIsRejected)
{
    a.short_read = true;
    expect_refused(saved, "mod state: provider payload rejected");
}

TEST_F(TwoProviders, CatalogMismatches)
{
    // The same providers in the other order.
    std::vector<uint8_t> mods = {1, 0, 0, 0, 2, 0, 0, 0};
    // Appends one record: 16-bit id length, id, schema, payload length 4 and the value. It holds
    // `mods` by reference, so after `mods` is assigned anew the same lambda fills the new
    // catalogue.
    const auto record = [&mods](const std::string& id, uint32_t schema, uint32_t value) {
        mods.push_back(static_cast<uint8_t>(id.size()));
        mods.push_back(0);
        mods.insert(mods.end(), id.begin(), id.end());
        put32(mods, schema);
        put32(mods, 4);
        put32(mods, value);
    };
    record("beta.2", 5, 2);
    record("alpha", 1, 1);
    expect_refused(with_mods(mods), "mod state: provider catalog/schema mismatch");

    mods = {1, 0, 0, 0, 2, 0, 0, 0};
    record("alpha", 2, 1);  // another schema
    record("beta.2", 5, 2);
    expect_refused(with_mods(mods), "mod state: provider catalog/schema mismatch");

    std::vector<uint8_t> good = mods_payload();
    std::vector<uint8_t> count = good;
    // Byte 4 is the low byte of the count, raised from 2 to 3 with no third record; byte 0 below
    // is that of the format.
    count[4] = 3;
    expect_refused(with_mods(count), "mod state: catalog format or provider count mismatch");
    std::vector<uint8_t> format = good;
    format[0] = 2;
    expect_refused(with_mods(format), "mod state: catalog format or provider count mismatch");

    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    expect_refused(with_mods(trailing), "mod state: trailing data in MODS section");

    std::vector<uint8_t> long_id = good;
    // Byte 8 starts the length of "alpha": 65 is above the 64 an id may have. The copy after it
    // ends at byte 9, halfway through this length field.
    long_id[8] = 65;
    expect_refused(with_mods(long_id), "mod state: invalid provider id in snapshot");
    std::vector<uint8_t> cut_id(good.begin(), good.begin() + 9);
    expect_refused(with_mods(cut_id), "mod state: invalid provider id in snapshot");

    std::vector<uint8_t> long_payload = good;
    // Byte 19 turns alpha's length from 4 into 255, while only 24 bytes follow the field: alpha's
    // 4 and the 20 of beta's record.
    long_payload[8 + 2 + 5 + 4] = 0xFF;  // alpha's payload length
    expect_refused(with_mods(long_payload), "mod state: invalid provider payload length");
}

TEST(ModStateSection, EmptyRegistryTakesOnlyAnEmptyCatalog)
{
    SnapshotMachine source;
    std::vector<Section> s = ostrel_test::split(source.save());
    // Format 1 and count 0, a catalogue with no records. An ordinary save without providers leaves
    // the section out, so it is added by hand.
    s.push_back({"MODS", {1, 0, 0, 0, 0, 0, 0, 0}});
    const std::vector<uint8_t> c = ostrel_test::join(2, source.sha1, s);

    SnapshotMachine m;
    std::string err;
    EXPECT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err)) << err;
    EXPECT_TRUE(m.registry.closed()) << "loading a MODS section closes the registry";

    // Without any registry in the context the same holds.
    SnapshotMachine n;
    n.ctx.mod_state_registry = nullptr;
    EXPECT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), n.ctx, &err)) << err;
    // Even with no registry the section is parsed to its end, so a ninth byte is refused.
    s.back().payload.push_back(0);
    const std::vector<uint8_t> longer = ostrel_test::join(2, source.sha1, s);
    EXPECT_FALSE(ostrel::snapshot_deserialize(longer.data(), longer.size(), n.ctx, &err));
    EXPECT_EQ(err, "mod state: trailing data in MODS section");
}

TEST(ModStateSection, LoadWithoutModsLeavesTheRegistryOpen)
{
    SnapshotMachine m;
    const std::vector<uint8_t> c = m.save();
    std::string err;
    ASSERT_TRUE(ostrel::snapshot_deserialize(c.data(), c.size(), m.ctx, &err)) << err;
    EXPECT_FALSE(m.registry.closed());
}

// Once the machine has been replaced, a payload the provider does not take
// whole cannot be rolled back: the process stops.
TEST(ModStateSectionDeathTest, ApplyThatLeavesBytesStopsTheProcess)
{
    // In this style the child process runs the test program afresh up to the death statement
    // instead of going on from a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Counter c{5};
    ostrel::ModStateRegistry r;
    ASSERT_TRUE(r.add(provider("c", &c), nullptr));
    std::vector<uint8_t> mods;
    ASSERT_TRUE(ostrel::mod_state_write_section(r, &mods, nullptr));
    // Byte 15 is the low byte of the payload length. With 5 there and one byte added the record is
    // well formed, but counter_load takes only four bytes. Calling mod_state_apply directly skips
    // validation, which would have found this.
    mods[8 + 2 + 1 + 4] = 5;  // payload length 5
    mods.push_back(0);
    ostrel::SectionReader in(mods.data(), mods.size());
    EXPECT_DEATH(ostrel::mod_state_apply(r, in, nullptr), "");
}

TEST(ModStateSlotKeys, Normalisation)
{
    struct Case {
        std::string key;
        std::string result;  // empty: fails with `message`
        std::string message;
    };
    // A key has 1 to 48 characters from letters, digits, '_' and '-', with a letter or digit
    // first. "_!" breaks two rules and gets the message about characters, so those are checked
    // before the start. The '.' that provider ids may hold is refused here.
    const Case cases[] = {
        {"Slot_1", "slot_1", ""},
        {"A-9", "a-9", ""},
        {std::string(48, 'k'), std::string(48, 'k'), ""},
        {"_x", "", "mod state: slot key must start alphanumeric"},
        {"-x", "", "mod state: slot key must start alphanumeric"},
        {"_!", "", "mod state: slot key contains unsafe characters"},
        {"a/b", "", "mod state: slot key contains unsafe characters"},
        {"a.b", "", "mod state: slot key contains unsafe characters"},
        {"", "", "mod state: invalid slot key"},
        {std::string(49, 'k'), "", "mod state: invalid slot key"},
    };
    for (const Case& c : cases) {
        // The preset text shows that a refused key leaves the output alone.
        std::string out = "unchanged", err;
        const bool ok = ostrel::mod_state_normalize_slot_key(c.key, &out, &err);
        EXPECT_EQ(ok, !c.result.empty()) << c.key;
        EXPECT_EQ(ok ? out : err, ok ? c.result : c.message) << c.key;
        if (!ok) {
            EXPECT_EQ(out, "unchanged") << c.key;
        }
    }
    std::string err;
    EXPECT_FALSE(ostrel::mod_state_normalize_slot_key("ok", nullptr, &err));
    EXPECT_EQ(err, "mod state: invalid slot key");
}

}  // namespace
