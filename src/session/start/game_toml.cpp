#include "session/start/game_toml.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "hardware/cart/save_type.h"
#include "platform/file_read.h"
#include "platform/line_config.h"
#include "session/start/command_line.h"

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

bool toml_bool(const std::string& v)
{
    return v == "true" || v == "1";
}

bool fail(std::string* error, const std::string& message)
{
    if (error != nullptr) *error = message;
    return false;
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

void set_widescreen(const std::string& value, SessionConfig* c)
{
    int32_t n = 0;
    if (parse_int_value(value.data(), value.size(), &n) && n >= 0 && n <= kWidescreenMax) c->view_width = 240 + 2 * n;
}

bool apply_rom(const TomlFile& f, const std::string& key, const std::string& value)
{
    SessionConfig* c = f.config;
    if (key == "path")
        set_path(f, value, &c->rom_path);
    else if (key == "sha1")
        c->rom_sha1 = lowercase_string(value);
    else if (key == "crc32")
        c->rom_crc32 = parse_crc32_text(value);
    return true;
}

bool apply_bios(const TomlFile& f, const std::string& key, const std::string& value)
{
    SessionConfig* c = f.config;
    if (key == "path")
        set_path(f, value, &c->bios_path);
    else if (key == "sha1")
        c->bios_sha1 = lowercase_string(value);
    else if (key == "crc32")
        c->bios_crc32 = parse_crc32_text(value);
    else if (key == "hle")
        c->bios_hle = toml_bool(value);
    else if (key == "hle_keep_intro")
        c->bios_hle_keep_intro = toml_bool(value);
    else if (key == "skip_intro")
        c->bios_skip_intro = toml_bool(value) ? 1 : 0;
    return true;
}

bool apply_save(const TomlFile& f, const std::string& key, const std::string& value)
{
    SessionConfig* c = f.config;
    if (key == "path") {
        set_path(f, value, &c->save_path);
    } else if (key == "type" && !value.empty()) {
        uint32_t type = 0;
        if (!gba::save_type_from_name(value, &type)) {
            return fail(f.error, "invalid [save].type value \"" + value + "\" in " + f.path +
                                     " (expected sram|eeprom|flash512|flash1m)");
        }
        c->save_type = type;
    } else if (key == "size" && !value.empty()) {
        uint64_t size = 0;
        if (!parse_size_value(value, &size)) return fail(f.error, "invalid [save].size value in " + f.path);
        c->save_size = size;
    }
    return true;
}

bool apply_video(const TomlFile& f, const std::string& key, const std::string& value)
{
    SessionConfig* c = f.config;
    if (key == "screen") {
        c->screen = value;
    } else if (key == "view_width") {
        int32_t w = 0;
        if (parse_int_value(value.data(), value.size(), &w) && w >= 240) c->view_width = w;
    } else if (key == "widescreen") {
        set_widescreen(value, c);
    } else if (key == "resize_view") {
        c->resize_view = toml_bool(value);
    } else if (key == "sharp_filter") {
        c->sharp_filter = toml_bool(value);
    } else if (key == "affine_filter") {
        c->affine_filter = toml_bool(value);
    }
    return true;
}

bool apply_key(const TomlFile& f, const std::string& table, const std::string& key, const std::string& value)
{
    if (table == "rom") return apply_rom(f, key, value);
    if (table == "bios") return apply_bios(f, key, value);
    if (table == "save") return apply_save(f, key, value);
    if (table == "video") return apply_video(f, key, value);
    if (table == "audio") {
        if (key == "shadow") f.config->audio_shadow = toml_bool(value);
    } else if (table == "game") {
        if (key == "short_name")
            f.config->short_name = value;
        else if (key == "default_region" && f.region != nullptr)
            *f.region = value;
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
    if (read_input_file(path, FileSizeRange{0, kTextFileMaxSize}, &text) != FileReadStatus::kOk) {
        return fail(error, "could not open config " + path);
    }
    // The loose syntax skips what it cannot read; it never fails.
    LineConfigDocument doc;
    std::string unused;
    read_line_config(text, path, LineConfigOptions{LineConfigSyntax::kLoose}, doc, unused);
    const TomlFile f{path, fs::path(path).parent_path().string(), config, region, error};
    for (const LineConfigSection& section : doc.sections) {
        for (const LineConfigPair& pair : section.pairs) {
            // A placeholder value stands for no value.
            const std::string value = pair.value.text == "TBD" ? std::string() : pair.value.text;
            if (!apply_key(f, section.name, pair.key, value)) return false;
        }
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

}  // namespace ostrel
