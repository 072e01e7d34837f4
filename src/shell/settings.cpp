/*
 * Keeps the shell's settings in memory and mirrors them to a small text file. A getter or setter
 * first triggers the one read of the file, and a setter then changes its value and rewrites the
 * file from memory. The free functions pass their calls to one shared instance built on first use.
 * The battle speed has a second source, an override held outside that instance, which wins over
 * the stored value and never reaches the file.
 */
#include "shell/settings.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/file_read.h"
#include "platform/file_replace.h"

namespace korvs {
namespace {

constexpr const char* kSettingsFile = "korvs_settings.ini";
// Settings are a few lines; a larger file is refused unread.
constexpr uint64_t kSettingsFileMaxSize = uint64_t{1} << 20;
// Lines are matched in pieces of at most this many characters.
constexpr size_t kLinePiece = 127;

// Reads a number as strtod does; false when no number starts the text.
bool parse_number(const char* text, double* out)
{
    // Text after the number is ignored, so "1.5x" gives 1.5, while "x" leaves the end pointer at
    // the start and the caller's value untouched.
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text) return false;
    *out = value;
    return true;
}

// Zero means no override; a set one is at least 1.0 because it passes through the clamp.
double g_battle_speed_override = 0.0;

ShellSettings& process_settings()
{
    static ShellSettings settings(settings_path());
    return settings;
}

}  // namespace

double battle_speed_clamp(double x)
{
    // NaN fails both comparisons below and would come back unchanged without this test.
    if (std::isnan(x)) return kBattleSpeedMin;
    if (x < kBattleSpeedMin) return kBattleSpeedMin;
    if (x > kBattleSpeedMax) return kBattleSpeedMax;
    return x;
}

void ShellSettings::apply_line(const char* line)
{
    if (std::strncmp(line, "widescreen=", 11) == 0) {
        // Just the character after the equals sign counts: "10" is on, and a line that ends there
        // yields the terminator, so off.
        widescreen_ = line[11] == '1';
    } else if (std::strncmp(line, "fps_counter=", 12) == 0) {
        fps_counter_ = line[12] == '1';
    } else if (std::strncmp(line, "battle_speed=", 13) == 0) {
        double value = 0.0;
        // A malformed number (NaN included) reads as 0, limited to 1.0
        // where it is used.
        if (!parse_number(line + 13, &value) || std::isnan(value)) value = 0.0;
        // Kept unlimited, so a 9 in the file is written back as 9.00 while battle_speed() reports
        // 3.0.
        battle_speed_ = value;
    } else if (std::strncmp(line, "mod.", 4) == 0) {
        const char* equals = std::strchr(line + 4, '=');
        if (equals == nullptr) return;
        // A repeated id overwrites the earlier one, so the last line in the file wins.
        mods_[std::string(line + 4, equals)] = equals[1] == '1';
    }
}

void ShellSettings::load()
{
    if (loaded_) return;
    // Set before the read, so a failed attempt also counts as the one attempt.
    loaded_ = true;
    std::string text;
    std::string refusal;
    const ostrel::FileReadStatus status =
        ostrel::read_input_file(path_, ostrel::FileKind{"a settings file", {0, kSettingsFileMaxSize}}, &text, &refusal);
    if (ostrel::file_read_refused(status)) std::fprintf(stderr, "[korvs] settings not read: %s\n", refusal.c_str());
    if (status != ostrel::FileReadStatus::kOk) return;
    // A line longer than kLinePiece characters is taken in pieces, each
    // matched like a line of its own.
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        // The newline belongs to its piece, so each round advances by at least one character. A
        // line of 300 characters, newline included, goes in as 127, 127 and 46.
        if (end - pos > kLinePiece) end = pos + kLinePiece;
        apply_line(text.substr(pos, end - pos).c_str());
        pos = end;
    }
}

std::string ShellSettings::text() const
{
    // A stored speed is written as read, however long its digits run.
    constexpr const char* kFixedLines = "widescreen=%d\nfps_counter=%d\nbattle_speed=%.2f\n";
    const int ws = widescreen_ ? 1 : 0;
    const int fps = fps_counter_ ? 1 : 0;
    // The first call just measures; the buffer gets one extra byte for the terminator, which the
    // resize drops again.
    const int length = std::snprintf(nullptr, 0, kFixedLines, ws, fps, battle_speed_);
    std::string out(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), kFixedLines, ws, fps, battle_speed_);
    out.resize(out.size() - 1);
    for (const auto& [id, on] : mods_) out += "mod." + id + "=" + (on ? "1" : "0") + "\n";
    return out;
}

bool ShellSettings::save() const
{
    const std::string bytes = text();
    return ostrel::replace_file(path_, bytes.data(), bytes.size()).ok();
}

bool ShellSettings::widescreen()
{
    load();
    return widescreen_;
}

bool ShellSettings::fps_counter()
{
    load();
    return fps_counter_;
}

double ShellSettings::battle_speed()
{
    load();
    return battle_speed_clamp(battle_speed_);
}

double ShellSettings::battle_speed_stored()
{
    load();
    return battle_speed_;
}

bool ShellSettings::mod_enabled(const std::string& id, bool fallback)
{
    load();
    const auto it = mods_.find(id);
    // An unknown id gets the fallback and is not added, so asking does not put a line in the file.
    return it == mods_.end() ? fallback : it->second;
}

void ShellSettings::set_widescreen(bool on)
{
    // Reading first matters: the rewrite covers the whole file, so saving unread defaults would
    // wipe the user's other settings.
    load();
    widescreen_ = on;
    save();
}

void ShellSettings::set_fps_counter(bool on)
{
    load();
    fps_counter_ = on;
    save();
}

void ShellSettings::set_battle_speed(double x)
{
    load();
    battle_speed_ = battle_speed_clamp(x);
    save();
}

void ShellSettings::set_mod_enabled(const std::string& id, bool on)
{
    load();
    mods_[id] = on;
    save();
}

std::string settings_path()
{
    char* base = SDL_GetBasePath();
    if (base == nullptr) return kSettingsFile;
    std::string path = std::string(base) + kSettingsFile;
    SDL_free(base);
    return path;
}

void settings_load()
{
    process_settings().load();
}
void settings_save()
{
    process_settings().save();
}
bool settings_widescreen()
{
    return process_settings().widescreen();
}
bool settings_fps_counter()
{
    return process_settings().fps_counter();
}
double settings_battle_speed()
{
    return process_settings().battle_speed();
}
bool settings_mod_enabled(const std::string& id, bool fallback)
{
    return process_settings().mod_enabled(id, fallback);
}
void settings_set_widescreen(bool on)
{
    process_settings().set_widescreen(on);
}
void settings_set_fps_counter(bool on)
{
    process_settings().set_fps_counter(on);
}
void settings_set_battle_speed(double x)
{
    process_settings().set_battle_speed(x);
}
void settings_set_mod_enabled(const std::string& id, bool on)
{
    process_settings().set_mod_enabled(id, on);
}

void battle_speed_set_override(double x)
{
    g_battle_speed_override = battle_speed_clamp(x);
}

double battle_speed_effective()
{
    return g_battle_speed_override > 0.0 ? g_battle_speed_override : settings_battle_speed();
}

void battle_speed_parse_args(std::vector<std::string>& args)
{
    const std::string option = kBattleSpeedOption;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        double value = 0.0;
        if (arg == option && i + 1 < args.size()) {
            // The value is removed even when it is no number; an option standing last, without a
            // value, stays in the list.
            if (parse_number(args[i + 1].c_str(), &value) && !std::isnan(value)) battle_speed_set_override(value);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return;
        }
        if (arg.compare(0, option.size() + 1, option + "=") == 0) {
            if (parse_number(arg.c_str() + option.size() + 1, &value) && !std::isnan(value))
                battle_speed_set_override(value);
            // arg refers into the list, so the number has to be read before this removal.
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

}  // namespace korvs
