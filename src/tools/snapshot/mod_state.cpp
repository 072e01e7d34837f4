/*
 * Keeps the list of mod state providers and turns their state into one snapshot section and back.
 * Registration fills the list until the first write or preflight closes it. Writing asks each
 * provider for its payload in registration order; reading walks the same order and expects each
 * record to match the provider at that position. One reader serves both passes: preflight only
 * validates, apply only loads, and a caller runs preflight first because loading can't be undone.
 */
#include "tools/snapshot/mod_state.h"

#include <cstdlib>
#include <cstring>

namespace ostrel {

namespace {

bool fail(std::string* err, const char* message)
{
    if (err != nullptr) *err = message;
    return false;
}

bool id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool valid_id(const char* id)
{
    // Tested before strlen, which must not be given a null pointer.
    if (id == nullptr) return false;
    const size_t n = std::strlen(id);
    if (n == 0 || n > kModStateMaxIdLength) return false;
    const char first = id[0];
    if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!id_char(id[i])) return false;
    }
    return true;
}

}  // namespace

ModStateRegistry* ModStateRegistry::instance()
{
    static ModStateRegistry registry;
    return &registry;
}

bool ModStateRegistry::add(const ModStateProvider& provider, std::string* err)
{
    if (closed_) return fail(err, "mod state: registration is closed after first snapshot");
    if (entries_.size() >= kModStateMaxProviders) return fail(err, "mod state: provider limit reached");
    if (!valid_id(provider.id) || provider.save == nullptr || provider.validate == nullptr ||
        provider.load == nullptr) {
        return fail(err, "mod state: invalid provider registration");
    }
    // Copied so that the duplicate check and the section don't depend on how long the caller's
    // string lives.
    const std::string id = provider.id;
    for (const Entry& e : entries_) {
        if (e.id == id) return fail(err, "mod state: duplicate provider id");
    }
    entries_.push_back(Entry{provider, id});
    return true;
}

bool mod_state_register(const ModStateProvider& provider, std::string* err)
{
    return ModStateRegistry::instance()->add(provider, err);
}

bool mod_state_write_section(ModStateRegistry& registry, std::vector<uint8_t>* out, std::string* err)
{
    if (out == nullptr) return fail(err, "mod state: output buffer not provided");
    // Closed before the count is written, so even a save that fails below ends registration.
    registry.closed_ = true;
    snapshot_put_u32(*out, kModStateFormat);
    snapshot_put_u32(*out, static_cast<uint32_t>(registry.entries_.size()));
    for (const ModStateRegistry::Entry& e : registry.entries_) {
        std::vector<uint8_t> payload;
        if (!e.provider.save(e.provider.user, &payload, err)) return false;
        // The same limit as in mod_state_read_section, so a section written here isn't refused
        // there for its size.
        if (payload.size() > kModStateMaxPayload) return fail(err, "mod state: provider payload too large");
        const size_t n = e.id.size();
        // Id length as two bytes, low one first: 10 is stored as 0A 00. The id follows without a
        // terminator, then schema, payload length and payload.
        out->push_back(static_cast<uint8_t>(n));
        out->push_back(static_cast<uint8_t>(n >> 8));
        out->insert(out->end(), e.id.begin(), e.id.end());
        snapshot_put_u32(*out, e.provider.schema);
        snapshot_put_u32(*out, static_cast<uint32_t>(payload.size()));
        out->insert(out->end(), payload.begin(), payload.end());
    }
    return true;
}

bool mod_state_read_section(ModStateRegistry& registry, SectionReader& in, bool validate, bool apply, std::string* err)
{
    const uint32_t format = in.u32();
    const uint32_t count = in.u32();
    // The provider count must match exactly; a snapshot with one provider more or fewer is refused
    // before any record is read.
    if (format != kModStateFormat || count != registry.entries_.size() || !in.ok) {
        return fail(err, "mod state: catalog format or provider count mismatch");
    }
    for (const ModStateRegistry::Entry& e : registry.entries_) {
        if (in.remaining() < 2) return fail(err, "mod state: invalid provider id in snapshot");
        const uint16_t id_length = in.u16();
        // Bounds the length by what is left and by the id limit before the string is allocated.
        if (id_length > in.remaining() || id_length > kModStateMaxIdLength || !in.ok) {
            return fail(err, "mod state: invalid provider id in snapshot");
        }
        std::string id(id_length, '\0');
        in.block(id.data(), id_length);
        if (!in.ok) return fail(err, "mod state: invalid provider id in snapshot");

        const uint32_t schema = in.u32();
        const uint32_t length = in.u32();
        // Checked before the payload is allocated, so a damaged length can't ask for more than the
        // section holds.
        if (length > in.remaining() || length > kModStateMaxPayload || !in.ok) {
            return fail(err, "mod state: invalid provider payload length");
        }
        // Compared by position, so the same providers registered in another order don't match.
        if (id != e.id || schema != e.provider.schema) return fail(err, "mod state: provider catalog/schema mismatch");

        std::vector<uint8_t> payload(length);
        in.block(payload.data(), length);
        // Each provider gets a reader over its own payload alone and can't run into the next
        // record.
        SectionReader reader(payload.data(), payload.size());
        bool accepted = true;
        // In an apply pass accepted stays true, and only the state of the reader decides below.
        if (validate) accepted = e.provider.validate(e.provider.user, &reader, err);
        if (apply) e.provider.load(e.provider.user, &reader);
        // Unread bytes count as a rejection too, which catches a provider whose reading and saving
        // disagree.
        if (!accepted || !reader.ok || reader.remaining() != 0) {
            // Fills in a general message only when err is empty, so a provider's own text is kept.
            if (err != nullptr && err->empty()) *err = "mod state: provider payload rejected";
            if (apply) std::abort();
            return false;
        }
    }
    if (!in.ok || in.remaining() != 0) return fail(err, "mod state: trailing data in MODS section");
    return true;
}

bool mod_state_preflight(ModStateRegistry& registry, SectionReader& in, std::string* err)
{
    // Keeps the providers checked here identical to those that mod_state_apply will load.
    registry.closed_ = true;
    return mod_state_read_section(registry, in, true, false, err);
}

bool mod_state_apply(ModStateRegistry& registry, SectionReader& in, std::string* err)
{
    // Skips the validate callbacks, so the same payload must have passed mod_state_preflight.
    return mod_state_read_section(registry, in, false, true, err);
}

bool mod_state_normalize_slot_key(const std::string& key, std::string* out, std::string* err)
{
    if (out == nullptr || key.empty() || key.size() > 48) return fail(err, "mod state: invalid slot key");
    // Built separately, so a refused key leaves *out as it was.
    std::string result;
    result.reserve(key.size());
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') {
            // "Slot_A" becomes "slot_a", so keys that differ only in case name the same slot.
            result.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            result.push_back(c);
        } else {
            // Dots and path separators end up here, which keeps a key to a single file name
            // without an extension of its own.
            return fail(err, "mod state: slot key contains unsafe characters");
        }
    }
    const char first = result[0];
    if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) {
        return fail(err, "mod state: slot key must start alphanumeric");
    }
    *out = std::move(result);
    return true;
}

}  // namespace ostrel
