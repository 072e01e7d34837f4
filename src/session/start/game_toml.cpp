#include "session/start/game_toml.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "hardware/cart/save_type.h"
#include "platform/file_read.h"
#include "platform/line_config.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

constexpr int32_t kWidescreenMax = 0x3FFFFF87;

// What applying one file needs besides the key and the value.
struct TomlFile {
    std::string path;    // as opened, for messages
    std::string folder;  // where relative paths start
    SessionConfig* config;
    std::string* region;
    std::string* error;
};

// One key = value line of the file.
struct TomlEntry {
    const std::string& table;
    const std::string& key;
    const std::string& value;
    int line;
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

// "<path>:<line>: [table] key = value: expected ..."
bool bad_value(const TomlFile& f, const TomlEntry& e, const std::string& expected)
{
    return fail(f.error, f.path + ":" + std::to_string(e.line) + ": [" + e.table + "] " + e.key + " = " + e.value +
                             ": expected " + expected);
}

// true or 1, false or 0; nothing given counts as false.
bool read_bool(const TomlFile& f, const TomlEntry& e, bool* out)
{
    if (e.value == "true" || e.value == "1") {
        *out = true;
    } else if (e.value.empty() || e.value == "false" || e.value == "0") {
        *out = false;
    } else {
        return bad_value(f, e, "true or false");
    }
    return true;
}

// Hexadecimal with an optional 0x; nothing given is 0 (not checked).
bool read_crc32(const TomlFile& f, const TomlEntry& e, uint32_t* out)
{
    const std::string& v = e.value;
    const size_t digits = v.size() >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') ? 2 : 0;
    const bool well_formed = v.empty() || (v.size() > digits && v.size() - digits <= 8 &&
                                           v.find_first_not_of("0123456789abcdefABCDEF", digits) == std::string::npos);
    if (!well_formed) return bad_value(f, e, "a CRC-32 of up to 8 hexadecimal digits");
    *out = parse_crc32_text(v);
    return true;
}

// An integer in lo..hi; nothing given leaves *out alone.
bool read_int_between(const TomlFile& f, const TomlEntry& e, int32_t lo, int32_t hi, const char* expected, int32_t* out)
{
    if (e.value.empty()) return true;
    int32_t v = 0;
    if (!parse_int_value(e.value.data(), e.value.size(), &v) || v < lo || v > hi) return bad_value(f, e, expected);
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

bool apply_rom(const TomlFile& f, const TomlEntry& e)
{
    SessionConfig* c = f.config;
    if (e.key == "path")
        set_image_path(f, e.value, &c->rom_path, &c->rom_path_source);
    else if (e.key == "sha1")
        c->rom_sha1 = lowercase_string(e.value);
    else if (e.key == "crc32")
        return read_crc32(f, e, &c->rom_crc32);
    return true;
}

bool apply_bios(const TomlFile& f, const TomlEntry& e)
{
    SessionConfig* c = f.config;
    if (e.key == "path") {
        set_image_path(f, e.value, &c->bios_path, &c->bios_path_source);
    } else if (e.key == "sha1") {
        c->bios_sha1 = lowercase_string(e.value);
    } else if (e.key == "crc32") {
        return read_crc32(f, e, &c->bios_crc32);
    } else if (e.key == "hle") {
        return read_bool(f, e, &c->bios_hle);
    } else if (e.key == "hle_keep_intro") {
        return read_bool(f, e, &c->bios_hle_keep_intro);
    } else if (e.key == "skip_intro") {
        bool skip = false;
        if (!read_bool(f, e, &skip)) return false;
        c->bios_skip_intro = skip ? 1 : 0;
    }
    return true;
}

bool apply_save(const TomlFile& f, const TomlEntry& e)
{
    SessionConfig* c = f.config;
    const std::string where = f.path + ":" + std::to_string(e.line);
    if (e.key == "path") {
        set_path(f, e.value, &c->save_path);
    } else if (e.key == "type" && !e.value.empty()) {
        uint32_t type = 0;
        if (!gba::save_type_from_name(e.value, &type)) {
            return fail(f.error, "invalid [save].type value \"" + e.value + "\" in " + where +
                                     " (expected sram|eeprom|flash512|flash1m)");
        }
        c->save_type = type;
    } else if (e.key == "size" && !e.value.empty()) {
        uint64_t size = 0;
        if (!parse_size_value(e.value, &size)) {
            return fail(f.error, "invalid [save].size value in " + where + " (expected a number of bytes)");
        }
        c->save_size = size;
    }
    return true;
}

bool apply_video(const TomlFile& f, const TomlEntry& e)
{
    SessionConfig* c = f.config;
    if (e.key == "screen") {
        c->screen = e.value;
    } else if (e.key == "view_width") {
        return read_int_between(f, e, 240, std::numeric_limits<int32_t>::max(), "an integer of at least 240",
                                &c->view_width);
    } else if (e.key == "widescreen") {
        int32_t n = -1;
        if (!read_int_between(f, e, 0, kWidescreenMax, "an integer from 0 to 1073741703", &n)) return false;
        if (n >= 0) c->view_width = 240 + 2 * n;
    } else if (e.key == "resize_view") {
        return read_bool(f, e, &c->resize_view);
    } else if (e.key == "sharp_filter") {
        return read_bool(f, e, &c->sharp_filter);
    } else if (e.key == "affine_filter") {
        return read_bool(f, e, &c->affine_filter);
    }
    return true;
}

bool apply_key(const TomlFile& f, const TomlEntry& e)
{
    if (e.table == "rom") return apply_rom(f, e);
    if (e.table == "bios") return apply_bios(f, e);
    if (e.table == "save") return apply_save(f, e);
    if (e.table == "video") return apply_video(f, e);
    if (e.table == "audio") {
        if (e.key == "shadow") return read_bool(f, e, &f.config->audio_shadow);
    } else if (e.table == "game") {
        if (e.key == "short_name")
            f.config->short_name = e.value;
        else if (e.key == "default_region" && f.region != nullptr)
            *f.region = e.value;
    }
    return true;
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

bool config_load_toml(const std::string& path, SessionConfig* config, std::string* region, std::string* error)
{
    // A FIFO, a device or a folder is refused without blocking; a file above
    // the configuration limit is refused before it is read.
    std::string text;
    std::string refusal;
    const FileReadStatus read =
        read_input_file(path, FileKind{"a configuration file", {0, kTextFileMaxSize}}, &text, &refusal);
    if (file_read_refused(read)) return fail(error, "could not open config " + refusal);
    if (read != FileReadStatus::kOk) return fail(error, "could not open config " + path);
    LineConfigDocument doc;
    std::string syntax_error;
    if (!read_line_config(text, path, LineConfigOptions{LineConfigSyntax::kLoose}, doc, syntax_error)) {
        return fail(error, syntax_error);
    }
    const TomlFile f{path, fs::path(path).parent_path().string(), config, region, error};
    auto fault_line = [&](const LineConfigFault& fault) {
        return fail(error,
                    path + ":" + std::to_string(fault.line) + ": expected " + fault.expected + ", got " + fault.text);
    };
    for (const LineConfigSection& section : doc.sections) {
        if (!is_session_table(section.name)) continue;
        // In file order: a fault stops the file where it stands.
        auto fault = section.faults.begin();
        for (const LineConfigPair& pair : section.pairs) {
            if (fault != section.faults.end() && fault->line < pair.line) return fault_line(*fault);
            // A placeholder value stands for no value.
            const std::string value = pair.value.text == "TBD" ? std::string() : pair.value.text;
            if (!apply_key(f, TomlEntry{section.name, pair.key, value, pair.line})) return false;
        }
        if (fault != section.faults.end()) return fault_line(*fault);
    }
    return true;
}

bool load_session_config(SessionConfig* config, std::string* error)
{
    if (config->config_path.empty()) return true;
    const Presence main_presence = presence_of(config->config_path);
    if (main_presence == Presence::kMissing) return true;
    std::error_code ec;
    fs::path main_path = fs::absolute(config->config_path, ec);
    if (main_presence == Presence::kUnknown || ec) return fail(error, "could not open config " + config->config_path);
    main_path = main_path.lexically_normal();

    std::string region;
    if (!config_load_toml(main_path.string(), config, &region, error)) return false;
    if (region.empty()) return true;

    const fs::path overlay_folder = main_path.parent_path() / "config";
    for (const std::string& name : overlay_names(region, config->short_name)) {
        const fs::path candidate = overlay_folder / name;
        const Presence p = presence_of(candidate);
        if (p == Presence::kMissing) continue;
        if (p == Presence::kUnknown) return fail(error, "could not open config " + candidate.string());
        if (!config_load_toml(candidate.string(), config, nullptr, error)) return false;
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
