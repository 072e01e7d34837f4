// Game-side state saved beside the machine in every snapshot: the
// process-wide registry of providers and the MODS section it writes and
// reads, plus the slot-key rule shared with the sidecar files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/snapshot_section.h"

namespace ostrel {

// What a mod hands to registration. `load` runs only on a payload that
// `validate` accepted; both must consume exactly the bytes `save` wrote.
struct ModStateProvider {
    const char* id = nullptr;  // 1-64 of a-z 0-9 . - _, starting a-z or 0-9
    uint32_t schema = 0;
    void* user = nullptr;
    bool (*save)(void* user, std::vector<uint8_t>* out, std::string* err) = nullptr;
    bool (*validate)(void* user, SectionReader* in, std::string* err) = nullptr;
    void (*load)(void* user, SectionReader* in) = nullptr;
};

inline constexpr size_t kModStateMaxProviders = 32;
inline constexpr size_t kModStateMaxIdLength = 64;
inline constexpr uint32_t kModStateMaxPayload = 4u * 1024 * 1024;
inline constexpr uint32_t kModStateFormat = 1;

// Providers in registration order. Closed for good by the first MODS write
// or preflight, so every snapshot of the process has the same catalogue.
class ModStateRegistry {
public:
    // The process-wide registry every session snapshot uses.
    static ModStateRegistry* instance();

    bool add(const ModStateProvider& provider, std::string* err);

    size_t size() const { return entries_.size(); }
    bool closed() const { return closed_; }

private:
    struct Entry {
        ModStateProvider provider;
        std::string id;  // our own copy; provider.id is not used after add
    };

    std::vector<Entry> entries_;
    bool closed_ = false;

    friend bool mod_state_write_section(ModStateRegistry& registry, std::vector<uint8_t>* out, std::string* err);
    friend bool mod_state_preflight(ModStateRegistry& registry, SectionReader& in, std::string* err);
    friend bool mod_state_read_section(ModStateRegistry& registry, SectionReader& in, bool validate, bool apply,
                                       std::string* err);
};

// add() on the process-wide registry.
bool mod_state_register(const ModStateProvider& provider, std::string* err);

// Appends a MODS payload (closes the registry). On failure `out` holds a
// partial section the caller discards.
bool mod_state_write_section(ModStateRegistry& registry, std::vector<uint8_t>* out, std::string* err);
// Closes the registry, then checks a MODS payload against it without
// applying anything.
bool mod_state_preflight(ModStateRegistry& registry, SectionReader& in, std::string* err);
// Hands each payload to its provider; a payload rejected here aborts, since
// the machine state has already been replaced.
bool mod_state_apply(ModStateRegistry& registry, SectionReader& in, std::string* err);
bool mod_state_read_section(ModStateRegistry& registry, SectionReader& in, bool validate, bool apply, std::string* err);

// Lower-cases a slot key of 1-48 characters of A-Z a-z 0-9 _ - that starts
// with a letter or digit.
bool mod_state_normalize_slot_key(const std::string& key, std::string* out, std::string* err);

}  // namespace ostrel
