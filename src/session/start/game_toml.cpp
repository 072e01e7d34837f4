#include "session/start/game_toml.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include "hardware/cart/save_type.h"
#include "platform/file_read.h"
#include "platform/line_config.h"
#include "platform/printable_text.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kWidescreenMax = 0x3FFFFF87;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// What applying one file needs besides the key and the value.
struct TomlFile {
    std::string path;    // as opened, for messages
    std::string folder;  // where relative paths start
    SessionConfig* config;
    std::string* region;
    std::string* error;
    std::vector<std::string>* warnings;  // null: printed at once
};

// One key = value line of the file.
struct TomlEntry {
    const std::string& table;
    const std::string& key;
    const std::string& value;  // empty for TBD
    int line;
    bool placeholder;  // the value was TBD
};

// The tables this loader reads; the lines of every other table (a
// translator's [[extra_func]], say) are not its to judge.
bool is_session_table(const std::string& name)
{
    for (const char* t : {"", "rom", "bios", "save", "video", "audio", "game"}) {
        if (name == t) return true;
    }
    return false;
}

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
}

std::string where(const TomlFile& f, int line)
{
    return printable_text(f.path) + ":" + std::to_string(line);
}

void warn(const TomlFile& f, const std::string& text)
{
    if (f.warnings != nullptr)
        f.warnings->push_back(text);
    else
        std::fprintf(stderr, "[ostrel:runtime] warning: %s\n", text.c_str());
}

// "<path>:<line>: [table] key = value <outcome>"
void warn_value(const TomlFile& f, const TomlEntry& e, const std::string& outcome)
{
    warn(f, where(f, e.line) + ": [" + printable_text(e.table) + "] " + printable_text(e.key) + " = " +
                printable_text(e.value) + " " + outcome);
}

// true or 1 is true; anything else false, with a warning unless it is
// false, 0 or nothing.
void read_bool(const TomlFile& f, const TomlEntry& e, bool* out)
{
    *out = e.value == "true" || e.value == "1";
    if (!*out && !e.value.empty() && e.value != "false" && e.value != "0") {
        warn_value(f, e, "is read as false (only true or 1 mean true)");
    }
}

// Hexadecimal with an optional 0x; nothing given is 0 (not checked), and so
// is anything malformed, with a warning.
void read_crc32(const TomlFile& f, const TomlEntry& e, uint32_t* out)
{
    const std::string& v = e.value;
    *out = parse_crc32_text(v);
    const size_t digits = v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? 2 : 0;
    const bool zero = v.size() > digits && v.find_first_not_of('0', digits) == std::string::npos;
    if (*out == 0 && !v.empty() && !zero) {
        warn_value(f, e, "is read as 0, so the CRC-32 is not checked (expected up to 8 hexadecimal digits)");
    }
}

// An integer in lo..hi; anything else leaves *out alone, with a warning
// unless nothing was given.
bool read_int_between(const TomlFile& f, const TomlEntry& e, int32_t lo, int32_t hi, const char* expected, int32_t* out)
{
    if (e.value.empty()) return false;
    int32_t v = 0;
    if (!parse_int_value(e.value.data(), e.value.size(), &v) || v < lo || v > hi) {
        warn_value(f, e, std::string("is ignored (expected ") + expected + ")");
        return false;
    }
    *out = v;
    return true;
}

// Unsigned, automatic base, the whole text; a sign or white space is refused.
bool parse_size_value(const std::string& text, uint64_t* out)
{
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    *out = v;
    return true;
}

void set_path(const TomlFile& f, const std::string& value, std::string* field)
{
    if (!value.empty()) *field = config_resolve_path(f.folder, value);
}

// A BIOS or ROM path, remembered as given by this file.
void set_image_path(const TomlFile& f, const std::string& value, std::string* field, std::string* source)
{
    if (value.empty()) return;
    set_path(f, value, field);
    *source = fs::path(f.path).filename().string();
}

// What applying one line did.
enum class Applied {
    kStop,       // an invalid value: the file stops here
    kSet,        // the field took the value
    kUnchanged,  // the value is empty or ignored: the field keeps what it had
};

Applied set_if(bool taken)
{
    return taken ? Applied::kSet : Applied::kUnchanged;
}

Applied apply_save_type(const TomlFile& f, const TomlEntry& e)
{
    if (e.value.empty()) return Applied::kUnchanged;
    uint32_t type = 0;
    if (!gba::save_type_from_name(e.value, &type)) {
        fail(f.error, "invalid [save].type value \"" + printable_text(e.value) + "\" in " + printable_text(f.path) +
                          " (expected sram|eeprom|flash512|flash1m)");
        return Applied::kStop;
    }
    f.config->save_type = type;
    return Applied::kSet;
}

Applied apply_save_size(const TomlFile& f, const TomlEntry& e)
{
    if (e.value.empty()) return Applied::kUnchanged;
    uint64_t size = 0;
    if (!parse_size_value(e.value, &size)) {
        fail(f.error, "invalid [save].size value in " + printable_text(f.path));
        return Applied::kStop;
    }
    f.config->save_size = size;
    // The size is checked against the save type later, away from this file.
    f.config->save_size_source = f.path + ":" + std::to_string(e.line);
    return Applied::kSet;
}

// What a key takes from an empty (or TBD) value.
enum class EmptyValue {
    kKeeps,    // nothing: the field keeps what it had
    kEmpties,  // text and digests: the field is emptied
    kFalse,    // booleans: false
    kZero,     // CRC-32s: 0, not checked
};

// One key the loader reads.
struct KeyRule {
    const char* table;
    const char* key;
    EmptyValue empty;
    Applied (*apply)(const TomlFile& f, const TomlEntry& e);
};

// The keys that set one field each, by their kind of value.
template <bool SessionConfig::*Field>
Applied apply_bool(const TomlFile& f, const TomlEntry& e)
{
    read_bool(f, e, &(f.config->*Field));
    return Applied::kSet;
}

template <uint32_t SessionConfig::*Field>
Applied apply_crc32(const TomlFile& f, const TomlEntry& e)
{
    read_crc32(f, e, &(f.config->*Field));
    return Applied::kSet;
}

template <std::string SessionConfig::*Field>
Applied apply_text(const TomlFile& f, const TomlEntry& e)
{
    f.config->*Field = e.value;
    return Applied::kSet;
}

template <std::string SessionConfig::*Field>
Applied apply_digest(const TomlFile& f, const TomlEntry& e)
{
    f.config->*Field = lowercase_string(e.value);
    return Applied::kSet;
}

template <std::string SessionConfig::*Field, std::string SessionConfig::*Source>
Applied apply_image_path(const TomlFile& f, const TomlEntry& e)
{
    set_image_path(f, e.value, &(f.config->*Field), &(f.config->*Source));
    return set_if(!e.value.empty());
}

const KeyRule kKeyRules[] = {
    {"rom", "path", EmptyValue::kKeeps, apply_image_path<&SessionConfig::rom_path, &SessionConfig::rom_path_source>},
    {"rom", "sha1", EmptyValue::kEmpties, apply_digest<&SessionConfig::rom_sha1>},
    {"rom", "crc32", EmptyValue::kZero, apply_crc32<&SessionConfig::rom_crc32>},
    {"bios", "path", EmptyValue::kKeeps, apply_image_path<&SessionConfig::bios_path, &SessionConfig::bios_path_source>},
    {"bios", "sha1", EmptyValue::kEmpties, apply_digest<&SessionConfig::bios_sha1>},
    {"bios", "crc32", EmptyValue::kZero, apply_crc32<&SessionConfig::bios_crc32>},
    {"bios", "hle", EmptyValue::kFalse, apply_bool<&SessionConfig::bios_hle>},
    {"bios", "hle_keep_intro", EmptyValue::kFalse, apply_bool<&SessionConfig::bios_hle_keep_intro>},
    {"bios", "skip_intro", EmptyValue::kFalse,
     [](const TomlFile& f, const TomlEntry& e) {
         bool skip = false;
         read_bool(f, e, &skip);
         f.config->bios_skip_intro = skip ? 1 : 0;
         return Applied::kSet;
     }},
    {"save", "path", EmptyValue::kKeeps,
     [](const TomlFile& f, const TomlEntry& e) {
         set_path(f, e.value, &f.config->save_path);
         return set_if(!e.value.empty());
     }},
    {"save", "type", EmptyValue::kKeeps, apply_save_type},
    {"save", "size", EmptyValue::kKeeps, apply_save_size},
    {"video", "screen", EmptyValue::kEmpties, apply_text<&SessionConfig::screen>},
    {"video", "view_width", EmptyValue::kKeeps,
     [](const TomlFile& f, const TomlEntry& e) {
         return set_if(read_int_between(f, e, 240, std::numeric_limits<int32_t>::max(), "an integer of at least 240",
                                        &f.config->view_width));
     }},
    {"video", "widescreen", EmptyValue::kKeeps,
     [](const TomlFile& f, const TomlEntry& e) {
         int32_t n = 0;
         if (!read_int_between(f, e, 0, kWidescreenMax, "an integer from 0 to 1073741703", &n)) {
             return Applied::kUnchanged;
         }
         f.config->view_width = 240 + 2 * n;
         return Applied::kSet;
     }},
    {"video", "resize_view", EmptyValue::kFalse, apply_bool<&SessionConfig::resize_view>},
    {"video", "sharp_filter", EmptyValue::kFalse, apply_bool<&SessionConfig::sharp_filter>},
    {"video", "affine_filter", EmptyValue::kFalse, apply_bool<&SessionConfig::affine_filter>},
    {"audio", "shadow", EmptyValue::kFalse, apply_bool<&SessionConfig::audio_shadow>},
    {"game", "short_name", EmptyValue::kEmpties, apply_text<&SessionConfig::short_name>},
    {"game", "default_region", EmptyValue::kEmpties,
     [](const TomlFile& f, const TomlEntry& e) {
         // An overlay file cannot set the region.
         if (f.region == nullptr) return Applied::kUnchanged;
         *f.region = e.value;
         return Applied::kSet;
     }},
};

// Where a key read more than once was given.
struct KeyLines {
    int first = 0;      // its first line
    int in_effect = 0;  // the last line whose value the field took; 0: none yet
};

// "[table] key is given again (first on line N); " and what this line did:
// its value is used; an empty one (or TBD) empties the key, or reads as false
// or 0, in place of the value in effect; or it changes nothing.
std::string given_again(const TomlEntry& e, const KeyRule& rule, const KeyLines& lines, Applied applied)
{
    std::string text = "[" + printable_text(e.table) + "] " + printable_text(e.key) +
                       " is given again (first on line " + std::to_string(lines.first) + "); ";
    const std::string earlier = "the value from line " + std::to_string(lines.in_effect);
    if (applied == Applied::kSet && e.value.empty() && rule.empty != EmptyValue::kKeeps) {
        text += e.placeholder ? "this later TBD stands for no value and " : "this later value is empty and ";
        if (rule.empty == EmptyValue::kEmpties)
            return text + (lines.in_effect != 0 ? "empties " + earlier : "leaves the key empty");
        text += rule.empty == EmptyValue::kFalse ? "reads as false" : "reads as 0 (not checked)";
        return lines.in_effect != 0 ? text + " in place of " + earlier : text;
    }
    if (applied == Applied::kSet) return text + "this later value is used";
    if (lines.in_effect == 0) return text + "this later value changes nothing either";
    return text + "this later value changes nothing, so " + earlier + " stays";
}

const KeyRule* find_key_rule(const std::string& table, const std::string& key)
{
    for (const KeyRule& r : kKeyRules) {
        if (table == r.table && key == r.key) return &r;
    }
    return nullptr;
}

// Exists, does not exist, or could not be asked.
enum class Presence { kMissing, kPresent, kUnknown };

Presence presence_of(const fs::path& path)
{
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec) return Presence::kUnknown;
    return present ? Presence::kPresent : Presence::kMissing;
}

std::vector<std::string> overlay_names(const std::string& region, const std::string& short_name)
{
    std::vector<std::string> names{region + ".toml"};
    if (short_name.empty()) return names;
    names.push_back(short_name + "_" + region + ".toml");
    if (short_name.find('_') != std::string::npos) {
        std::string joined;
        for (char c : short_name) {
            if (c != '_') joined += c;
        }
        names.push_back(joined + "_" + region + ".toml");
    }
    return names;
}

}  // namespace

std::string config_trim(const char* text, size_t length)
{
    return line_config_trim(text, length);
}

std::string config_resolve_path(const std::string& folder, const std::string& value)
{
    fs::path p(value);
    if (!p.is_absolute()) p = fs::path(folder) / p;
    return p.lexically_normal().make_preferred().string();
}

bool config_load_toml(const std::string& path, SessionConfig* config, std::string* region, std::string* error,
                      std::vector<std::string>* warnings)
{
    // A FIFO, a device or a folder is refused without blocking; a file above
    // the configuration limit is refused before it is read.
    std::string text;
    std::string refusal;
    const FileReadStatus read =
        read_input_file(path, FileKind{"a configuration file", {0, kTextFileMaxSize}}, &text, &refusal);
    if (file_read_refused(read)) return fail(error, "could not open config " + refusal);
    if (read != FileReadStatus::kOk) return fail(error, "could not open config " + printable_text(path));
    // Saved by an editor that marks its UTF-8.
    if (text.starts_with(kUtf8Bom)) text.erase(0, kUtf8Bom.size());
    LineConfigDocument doc;
    std::string syntax_error;
    if (!read_line_config(text, path, LineConfigOptions{LineConfigSyntax::kLoose}, doc, syntax_error)) {
        return fail(error, printable_text(syntax_error));
    }
    const TomlFile f{path, fs::path(path).parent_path().string(), config, region, error, warnings};
    // A line that sets nothing is skipped, with a warning.
    auto skip_fault = [&](const LineConfigFault& fault) {
        warn(f, where(f, fault.line) + ": " + printable_text(fault.text) + " is skipped (expected " + fault.expected +
                    ")");
    };
    // Each key read so far, by "table\nkey".
    std::map<std::string, KeyLines> keys;
    for (const LineConfigSection& section : doc.sections) {
        if (!is_session_table(section.name)) continue;
        // Warnings in file order.
        auto fault = section.faults.begin();
        for (const LineConfigPair& pair : section.pairs) {
            for (; fault != section.faults.end() && fault->line < pair.line; ++fault) skip_fault(*fault);
            const KeyRule* rule = find_key_rule(section.name, pair.key);
            if (rule == nullptr) continue;
            // A placeholder value stands for no value.
            const bool placeholder = pair.value.text == "TBD";
            const std::string value = placeholder ? std::string() : pair.value.text;
            const TomlEntry entry{section.name, pair.key, value, pair.line, placeholder};
            if (pair.open_quote) warn_value(f, entry, "has a '\"' that is never closed; it is kept in the value");
            const Applied applied = rule->apply(f, entry);
            if (applied == Applied::kStop) return false;
            KeyLines& lines = keys[section.name + "\n" + pair.key];
            if (lines.first != 0) warn(f, where(f, pair.line) + ": " + given_again(entry, *rule, lines, applied));
            if (lines.first == 0) lines.first = pair.line;
            if (applied == Applied::kSet) lines.in_effect = pair.line;
        }
        for (; fault != section.faults.end(); ++fault) skip_fault(*fault);
    }
    return true;
}

bool load_session_config(SessionConfig* config, std::string* error, std::vector<std::string>* warnings)
{
    if (config->config_path.empty()) return true;
    const Presence main_presence = presence_of(config->config_path);
    if (main_presence == Presence::kMissing) return true;
    std::error_code ec;
    fs::path main_path = fs::absolute(config->config_path, ec);
    if (main_presence == Presence::kUnknown || ec) {
        return fail(error, "could not open config " + printable_text(config->config_path));
    }
    main_path = main_path.lexically_normal();

    std::string region;
    if (!config_load_toml(main_path.string(), config, &region, error, warnings)) return false;
    if (region.empty()) return true;

    const fs::path overlay_folder = main_path.parent_path() / "config";
    for (const std::string& name : overlay_names(region, config->short_name)) {
        const fs::path candidate = overlay_folder / name;
        const Presence p = presence_of(candidate);
        if (p == Presence::kMissing) continue;
        if (p == Presence::kUnknown) return fail(error, "could not open config " + printable_text(candidate.string()));
        if (!config_load_toml(candidate.string(), config, nullptr, error, warnings)) return false;
    }
    return true;
}

bool parse_int_value(const char* text, size_t length, int32_t* out)
{
    if (text == nullptr) return false;
    const std::string copy(text, length);
    const char* begin = copy.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 0);
    if (end == begin || end != begin + copy.size()) return false;
    // Beyond 32 bits is refused rather than clamped, so that no option
    // silently takes a limit other than the one typed.
    if (errno == ERANGE || v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

bool parse_float_value(const char* text, size_t length, float* out)
{
    if (text == nullptr) return false;
    const std::string copy(text, length);
    const char* begin = copy.c_str();
    char* end = nullptr;
    const float v = std::strtof(begin, &end);
    if (end == begin || end != begin + copy.size() || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

uint32_t parse_crc32_text(const std::string& text)
{
    size_t pos = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) pos = 2;
    if (pos >= text.size()) return 0;
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return 0;
        }
        value = value * 16 + digit;
        if (value > 0xFFFFFFFFull) return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace ostrel
