// ostrel-gen's configuration: the file read with the shared configuration
// reader and the translator's entries taken from the document.
#include "armv4t/arm_codegen/gen_config.h"

#include <utility>

#include "platform/file_read.h"
#include "platform/line_config.h"

namespace ostrel {

namespace {

// Turns configuration text into a GenConfig, stopping at the first error with a message.
// load_gen_config reads the file and hands its text to parse_gen_config, which has the shared
// reader build a document; extract_config then passes extra_func and jump_table sections to their
// own readers. Those readers accept keys in any order, so missing keys and address alignment are
// checked after the loop. Entries collect in a local GenConfig that replaces the output on
// success, so a failed parse does not hand back a partial list.
struct EntryReader {
    const std::string& origin;
    const LineConfigSection& section;
    std::string& error;

    bool fail(int line, const std::string& message)
    {
        // Returns false so that callers can report and leave in one statement. A message reads
        // like gen.conf:12: [[extra_func]] needs addr.
        error = origin + ":" + std::to_string(line) + ": [[" + section.name + "]] " + message;
        return false;
    }

    bool get_u32(const LineConfigPair& pair, uint32_t& out)
    {
        const LineConfigValue& v = pair.value;
        // The range is tested on the wide value before the cast, since -1 would otherwise become
        // 0xFFFFFFFF. On failure out keeps its value.
        if (v.kind != LineConfigValue::Kind::kInteger || v.integer < 0 || v.integer > 0xFFFFFFFFll) {
            return fail(pair.line, pair.key + ": expected an integer from 0 to 0xFFFFFFFF");
        }
        out = static_cast<uint32_t>(v.integer);
        return true;
    }

    bool get_string(const LineConfigPair& pair, std::string& out)
    {
        if (pair.value.kind != LineConfigValue::Kind::kString) return fail(pair.line, pair.key + ": expected a string");
        out = pair.value.text;
        return true;
    }
};

bool read_extra_func(const std::string& origin, const LineConfigSection& section, GenConfig& config, std::string& error)
{
    EntryReader r{origin, section, error};
    ExtraFuncEntry e;
    e.line = section.line;
    // Flags record presence because 0 is itself an accepted address and cannot stand for a missing
    // key.
    bool have_addr = false;
    bool have_mode = false;
    for (const LineConfigPair& p : section.pairs) {
        if (p.key == "addr") {
            if (!r.get_u32(p, e.addr)) return false;
            have_addr = true;
        } else if (p.key == "mode") {
            std::string mode;
            if (!r.get_string(p, mode)) return false;
            // The match is exact, so "Thumb" with a capital is refused.
            if (mode != "thumb" && mode != "arm") return r.fail(p.line, "mode: expected \"thumb\" or \"arm\"");
            e.thumb = mode == "thumb" ? 1 : 0;
            have_mode = true;
        } else if (p.key == "name") {
            if (!r.get_string(p, e.name)) return false;
            // The name key is optional, but once written it may not be empty.
            if (!is_identifier_name(e.name)) {
                return r.fail(p.line, "name: only letters, digits and '_' are allowed");
            }
        } else if (p.key == "note") {
            if (!r.get_string(p, e.note)) return false;
        } else {
            // Unknown keys are errors, so a misspelled optional key such as "nmae" is reported and
            // not ignored.
            return r.fail(p.line, "unknown key '" + p.key + "'");
        }
    }
    // A missing key has no line of its own, so the section's line is reported.
    if (!have_addr) return r.fail(section.line, "needs addr");
    if (!have_mode) return r.fail(section.line, "needs mode");
    // Checked here because addr may be written before mode. 0x102 passes for Thumb, but as ARM
    // code it leaves 2 under the mask 3 and is refused.
    if ((e.addr & (e.thumb ? 1u : 3u)) != 0) {
        return r.fail(section.line,
                      e.thumb ? "addr must be even for Thumb code" : "addr must be word-aligned for ARM code");
    }
    // Reached only after the checks above, so a rejected section adds nothing to the list.
    config.extra_funcs.push_back(std::move(e));
    return true;
}

bool read_jump_table(const std::string& origin, const LineConfigSection& section, GenConfig& config, std::string& error)
{
    EntryReader r{origin, section, error};
    JumpTableEntry t;
    t.line = section.line;
    bool have_addr = false;
    bool have_count = false;
    for (const LineConfigPair& p : section.pairs) {
        std::string text;
        if (p.key == "addr") {
            if (!r.get_u32(p, t.addr)) return false;
            have_addr = true;
        } else if (p.key == "stride") {
            if (!r.get_u32(p, t.stride)) return false;
            // The first test catches 0, which is itself a multiple of 4. A stride of 8 passes and
            // 6 does not.
            if (t.stride < 4 || t.stride % 4 != 0) return r.fail(p.line, "stride: expected a multiple of 4");
        } else if (p.key == "count") {
            if (!r.get_u32(p, t.count)) return false;
            // A table must have at least one entry, and the upper bound keeps a mistyped count
            // from asking for a huge table.
            if (t.count < 1 || t.count > kMaxConfiguredTableEntries) {
                return r.fail(p.line, "count: expected 1 to " + std::to_string(kMaxConfiguredTableEntries));
            }
            have_count = true;
        } else if (p.key == "format") {
            if (!r.get_string(p, text)) return false;
            // The value is checked but not stored; leaving the key out has the same effect as
            // writing "abs32".
            if (text != "abs32") return r.fail(p.line, "format: only \"abs32\" is supported");
        } else if (p.key == "entries_mode") {
            if (!r.get_string(p, text)) return false;
            // Leaving the key out keeps the default set by JumpTableEntry.
            if (text == "auto")
                t.entries_mode = JumpTableEntriesMode::kAuto;
            else if (text == "thumb")
                t.entries_mode = JumpTableEntriesMode::kThumb;
            else if (text == "arm")
                t.entries_mode = JumpTableEntriesMode::kArm;
            else
                return r.fail(p.line, "entries_mode: expected \"auto\", \"thumb\" or \"arm\"");
        } else {
            return r.fail(p.line, "unknown key '" + p.key + "'");
        }
    }
    if (!have_addr) return r.fail(section.line, "needs addr");
    if (!have_count) return r.fail(section.line, "needs count");
    if ((t.addr & 3u) != 0) return r.fail(section.line, "addr must be word-aligned");
    config.jump_tables.push_back(t);
    return true;
}

bool extract_config(const std::string& origin, const LineConfigDocument& doc, GenConfig& config, std::string& error)
{
    // Needs the document to hold at least one section. A plain key of either name there is refused
    // with a hint, as the loop below looks only at section names and would pass over it.
    for (const LineConfigPair& p : doc.sections.front().pairs) {
        if (p.key == "extra_func" || p.key == "jump_table") {
            error = origin + ":" + std::to_string(p.line) + ": write " + p.key + " entries as [[" + p.key + "]] tables";
            return false;
        }
    }
    for (const LineConfigSection& section : doc.sections) {
        const bool ours = section.name == "extra_func" || section.name == "jump_table";
        // Sections with other names are skipped without an error, unlike unknown keys inside the
        // two handled here.
        if (!ours) continue;
        // A single-bracket header is refused even if it appears once, so an entry has one accepted
        // spelling.
        if (!section.array) {
            error = origin + ":" + std::to_string(section.line) + ": [" + section.name +
                    "] must be an array of tables: write [[" + section.name + "]]";
            return false;
        }
        const bool ok = section.name == "extra_func" ? read_extra_func(origin, section, config, error)
                                                     : read_jump_table(origin, section, config, error);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool is_identifier_name(const std::string& name)
{
    if (name.empty()) return false;
    for (const char c : name) {
        // Compares ASCII ranges directly, so the result does not depend on the locale.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool parse_gen_config(const std::string& text, const std::string& origin, GenConfig& out, std::string& error)
{
    // Cleared first, so a failed parse leaves default values and not those of an earlier call.
    out = GenConfig{};
    LineConfigDocument doc;
    if (!read_line_config(text, origin, LineConfigOptions{}, doc, error)) return false;
    GenConfig config;
    if (!extract_config(origin, doc, config, error)) return false;
    out = std::move(config);
    return true;
}

bool load_gen_config(const std::string& path, GenConfig& out, std::string& error)
{
    // A folder, a FIFO or a device is refused without blocking; a file above
    // the configuration limit before it is read.
    InputFile file;
    const FileReadStatus opened = file.open(path);
    if (opened != FileReadStatus::kOk) {
        error = "cannot open configuration " + path;
        // A missing file gets the short message; other failures add the reason.
        if (opened != FileReadStatus::kMissing) error += std::string(": ") + file_read_reason(opened);
        return false;
    }
    // The lower bound is 0, so an empty file passes this check and goes on to the parser.
    if (file.check_size(FileSizeRange{0, kTextFileMaxSize}) != FileReadStatus::kOk) {
        error = "configuration " + path + " is " + std::to_string(file.size()) + " bytes, larger than 16 MiB";
        return false;
    }
    std::string text;
    if (file.read_all(&text) != FileReadStatus::kOk) {
        error = "cannot read configuration " + path;
        return false;
    }
    // The path serves as the origin, so messages about entries start with the file and line.
    return parse_gen_config(text, path, out, error);
}

}  // namespace ostrel
