/*
 * Keeps a session log of guest addresses that had no translated function, and turns it into a
 * console report, a TOML proposal and a JSON summary. The recording calls fill address-ordered
 * maps and counters under one mutex; repeated reached targets and jump tables are filtered by a
 * small cache before the lock is taken. A report first copies the log into a snapshot, then groups
 * neighbouring misses into runs and adds the counters of healed functions. Text is formatted from
 * that snapshot, so recording is not blocked during formatting or file output. The game's code and
 * BIOS code are kept apart throughout, and only the former decides whether the session counts as
 * static.
 */
#include "runtime/heal/miss_log.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "platform/printable_text.h"
#include "platform/standard_output.h"
#include "runtime/core/symbols.h"
#include "runtime/heal/self_heal.h"
#include "runtime/runtime_arm.h"

extern "C" {
// Only the sum of the slots has a meaning: an instruction lands in a slot picked by bits 1 to 3 of
// its address. The miss log's mutex does not cover this array.
uint64_t g_runtime_translated_insns[RUNTIME_TRANSLATED_COUNTERS] = {};
}

namespace ostrel {
namespace {

// Largest distance in bytes between two neighbouring misses of one run. A run as a whole may span
// more, since the gap is measured from the previous entry and not from the first.
constexpr uint32_t kRunMaxGap = 128;
// Runs of at least this many misses are flagged as likely jump-table targets.
constexpr uint64_t kRunMinLength = 3;
// BIOS code runs in the interpreter by design; it is reported apart.
constexpr uint32_t kBiosEnd = 0x4000;

// The bound is exclusive: 0x3FFE is BIOS, 0x4000 is not.
bool in_bios(uint32_t pc)
{
    return pc < kBiosEnd;
}

struct Identity {
    std::string game;
    std::string code;
    std::string sha1;
};

// The mutex guards all the other fields. The maps are ordered by address, and the grouping into
// runs depends on that order.
struct MissLog {
    std::mutex mutex;
    std::map<uint32_t, MissRecord> records;        // keyed by pc with bit 0 clear
    std::map<uint32_t, uint8_t> reached;           // pc (bit 0 clear) -> thumb
    std::map<uint32_t, JumpTableSighting> tables;  // by base
    // Includes the BIOS part, so the game's own share is this value minus `interpreted_bios`.
    uint64_t interpreted = 0;
    uint64_t interpreted_bios = 0;  // the part of `interpreted` run below 0x4000
    Identity identity;
};

// Keys the guest thread has noted this session, so that a bridged loop
// notes its targets without taking the lock each time: 0 is empty.
std::array<uint64_t, 256> g_noted{};

// Remembers one key per slot and takes no lock. Two keys that share a slot evict each other, so a
// key seen earlier can come back as new; callers must therefore tolerate noting the same thing
// twice. True means the key is surely the last one stored in its slot.
bool noted_before(uint64_t key)
{
    // Folds higher bits into the slot index, which is the low 8 bits of the result. Key 0x102
    // gives 0x102 ^ 0x1 ^ 0 = 0x103, hence slot 3.
    uint64_t& slot = g_noted[(key ^ (key >> 8) ^ (key >> 17)) & (g_noted.size() - 1)];
    // Storing key + 1 keeps key 0 distinct from an empty slot.
    if (slot == key + 1) return true;
    slot = key + 1;
    return false;
}

MissLog& miss_log()
{
    // Built on the first call, so recording works even from a static initialiser that runs before
    // this file's own globals are set up. The language makes that first construction thread-safe.
    static MissLog log;
    return log;
}

// Counters of the healed set, as the reports print them: the game's code
// (healed_native, native_calls) apart from the BIOS.
struct HealCounters {
    uint64_t healed_native = 0;
    uint64_t native_calls = 0;
    uint64_t inflight = 0;
    uint64_t failed = 0;
    uint64_t bios_healed = 0;
};

// Null is passed for the totals that are not wanted here. Called after the miss log's lock has
// been released, so the two are not held together.
HealCounters heal_counters()
{
    HealCounters c;
    self_heal_stats(nullptr, nullptr, &c.inflight, &c.failed);
    self_heal_region_stats(false, &c.healed_native, &c.native_calls);
    self_heal_region_stats(true, &c.bios_healed, nullptr);
    return c;
}

struct ReachedEntry {
    uint32_t pc;
    uint8_t thumb;
};

// Everything a report reads, copied under the lock so formatting, the
// symbol lookup and the file writes run without it.
struct ReportData {
    // Ascending by pc. The runs below refer to entries by index, so this list must not change once
    // they are built.
    std::vector<MissListEntry> list;  // the game's code
    std::vector<MissListEntry> bios;
    std::vector<ReachedEntry> reached;  // not also in `list`
    std::vector<std::pair<uint32_t, JumpTableSighting>> tables;
    std::vector<MissRun> runs;
    size_t candidates = 0;
    uint64_t interpreted = 0;  // the game's code
    uint64_t interpreted_bios = 0;
    uint64_t translated = 0;
    Identity identity;
    HealCounters heal;

    // Something of the game's code ran without a translated function.
    bool game_gaps() const { return !list.empty() || !reached.empty() || !tables.empty(); }
    // Healed functions count as well: they run natively now, but were not part of the static
    // translation. BIOS misses do not count.
    bool not_static() const { return game_gaps() || heal.healed_native != 0; }
    uint64_t guest() const { return translated + interpreted + interpreted_bios; }
};

// Takes no lock itself, so the caller must hold the one that guards `records`. The result is in
// ascending pc order, as miss_group_runs needs.
std::vector<MissListEntry> flatten(const std::map<uint32_t, MissRecord>& records)
{
    std::vector<MissListEntry> list;
    list.reserve(records.size());
    for (const auto& [pc, record] : records) list.push_back({pc, record.thumb, record.count});
    return list;
}

// Builds the snapshot in two stages: the log's own data under the lock, then the translated
// counts, runs and heal counters without it. Those later values are sampled slightly after the
// first ones.
ReportData collect_report()
{
    ReportData data;
    {
        MissLog& log = miss_log();
        std::lock_guard<std::mutex> lock(log.mutex);
        // Splits the records at the BIOS boundary; both halves stay sorted by pc.
        for (const MissListEntry& e : flatten(log.records)) (in_bios(e.pc) ? data.bios : data.list).push_back(e);
        for (const auto& [pc, thumb] : log.reached) {
            // An address with a miss record is left out here, whatever its mode, so that it is not
            // proposed twice.
            if (log.records.count(pc) == 0) data.reached.push_back({pc, thumb});
        }
        data.tables.assign(log.tables.begin(), log.tables.end());
        // With 1000 interpreted instructions of which 300 ran in the BIOS, the report shows 700
        // for the game.
        data.interpreted = log.interpreted - log.interpreted_bios;
        data.interpreted_bios = log.interpreted_bios;
        data.identity = log.identity;
    }
    for (const uint64_t n : g_runtime_translated_insns) data.translated += n;
    // Groups only the game's misses, and only once the list is complete, because each run stores
    // indexes into it.
    data.runs = miss_group_runs(data.list, kRunMaxGap, kRunMinLength);
    for (const MissRun& run : data.runs) data.candidates += run.candidate ? 1 : 0;
    data.heal = heal_counters();
    return data;
}

// The same two words serve the console, the TOML `mode` key and the JSON, so changing them changes
// the file formats too.
const char* mode_name(uint8_t thumb)
{
    return thumb ? "thumb" : "arm";
}

// uint64_t is `unsigned long` on some platforms, while %llu requires `unsigned long long`.
unsigned long long ull(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and the values start at 3.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Formats twice: once without a buffer to learn the length, then straight into the grown string.
// Output of any length fits without truncation. An empty result or a formatting error leaves `out`
// unchanged.
void appendf(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // A va_list is used up by the first vsnprintf, so the measuring pass works on a copy and the
    // original stays fresh for the writing pass.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        const size_t old = out.size();
        // One extra byte makes room for the terminator vsnprintf writes; the last resize drops it
        // again. With 5 characters present and n = 3, the size goes to 9 and then to 8.
        out.resize(old + static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, args);
        out.resize(old + static_cast<size_t>(n));
    }
    va_end(args);
}

// Translated instructions as a share of all guest instructions, cut (not
// rounded) to three decimals so that any interpreted instruction shows.
std::string translated_share(const ReportData& data)
{
    const uint64_t all = data.guest();
    // Nothing has run yet, and the division below would be by zero.
    if (all == 0) return "n/a";
    // Thousandths of a percent: 999999 of 1000000 gives 99999, printed as 99.999%. Since
    // `translated` is at most `all`, the product fits in 64 bits whenever `all` passes the test;
    // above that, the total is scaled down first, at the cost of a little precision.
    const uint64_t milli =
        all <= UINT64_MAX / 100000u ? data.translated * 100000u / all : data.translated / (all / 100000u);
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%03llu%%", ull(milli / 1000), ull(milli % 1000));
    return text;
}

// The keys both coverage lines end with: the BIOS apart, what the bridge
// reached, the instruction counts.
std::string closing_keys(const ReportData& data)
{
    // The text begins with a space, so the callers' formats put their final %s directly after the
    // last value.
    std::string out;
    appendf(out,
            " bios_misses=%zu bios_interpreted_insns=%llu reached_targets=%zu translated_insns=%llu guest_insns=%llu "
            "translated_share=%s",
            data.bios.size(), ull(data.interpreted_bios), data.reached.size(), ull(data.translated), ull(data.guest()),
            translated_share(data).c_str());
    return out;
}

// A BX takes the mode from bit 0 of each target, so a table dispatched that way may mix modes and
// gets "auto". Otherwise all entries share the recorded mode.
const char* entries_mode_name(const JumpTableSighting& t)
{
    return t.via_bx ? "auto" : mode_name(t.thumb);
}

// The sighted table one of whose entries is (pc, thumb), if any.
const std::pair<uint32_t, JumpTableSighting>* table_holding(const ReportData& data, uint32_t pc, uint8_t thumb)
{
    // Targets carry the mode in bit 0: 0x08000101 matches pc 0x08000100 with `thumb` 1. The table
    // with the lowest base wins if several hold the address. The returned pointer leads into
    // `data` and is valid only as long as that is.
    for (const auto& t : data.tables) {
        for (const uint32_t target : t.second.targets) {
            if ((target & ~1u) == pc && (target & 1u) == thumb) return &t;
        }
    }
    return nullptr;
}

// The identity comes from the ROM header: keep the JSON valid and on one
// line whatever bytes it holds.
std::string json_escape(const std::string& text)
{
    std::string out;
    // Must be unsigned: where char is signed, a byte such as 0xE3 would be negative and pass for a
    // control character. Bytes from 0x20 up, other than the quote and the backslash, are copied as
    // they are.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            appendf(out, "\\u%04x", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Identity text for a proposal comment line: one line, "(unknown)" if empty.
std::string comment_text(const std::string& text)
{
    if (text.empty()) return "(unknown)";
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        // A newline in the identity would end the comment, and the rest of the text would be read
        // as TOML.
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return out;
}

// The house-rule quotes keep their backslashes: the header is 792 bytes.
const char* const kProposalHeader =
    "# recomp_master_misses.toml.frag — AUTO-GENERATED proposal.\n"
    "# These guest PCs were reached by runtime_dispatch with no generated\n"
    "# function and were bridged through the interpreter this session.\n"
    "# A HUMAN reviews these and merges the genuine ones into the binary's\n"
    "# config; this file is NEVER auto-merged (house rule: \\\"Never\n"
    "# auto-write game.toml\\\").\n"
    "#\n"
    "# Proposal shapes:\n"
    "#   [[extra_func]]  — a standalone missed function entry.\n"
    "#   [[jump_table]]  — flagged in a comment when a tight run of\n"
    "#       consecutive same-mode misses looks like a computed-jump\n"
    "#       switch's case targets. Sizing the table covers the whole\n"
    "#       switch in ONE entry; prefer it over the per-case [[extra_func]].\n"
    "# BIOS PCs (< 0x4000) belong in bios/gba_bios.toml; cart PCs in the\n"
    "# game's game.toml.\n";

// Writes the header and identity, then the misses run by run, the reached targets and last the
// sighted tables. Apart from the explanations in comment lines, each entry is a complete TOML
// table, so a reader can copy entries one at a time.
std::string proposal_text(const ReportData& data)
{
    std::string out = kProposalHeader;
    appendf(out, "#\n# game:  %s\n# code:  %s\n# sha1:  %s\n\n", comment_text(data.identity.game).c_str(),
            comment_text(data.identity.code).c_str(), comment_text(data.identity.sha1).c_str());
    for (const MissRun& run : data.runs) {
        // `end` is one past the last entry, so the last miss of the run is at `end - 1`.
        const size_t length = static_cast<size_t>(run.end - run.first);
        if (run.candidate) {
            appendf(out,
                    "# ── JUMP-TABLE CANDIDATE: %zu consecutive %s misses in [0x%08X, 0x%08X] ──\n"
                    "# Likely the case targets of a computed-jump switch the finder\n"
                    "# could not size. PREFER one sized [[jump_table]] over the %zu\n"
                    "# [[extra_func]] below: find the abs32 table base (the\n"
                    "# `ldr rT,[pc,#..]; add rT,index<<2; ldr/mov pc` dispatcher) and\n"
                    "# add `[[jump_table]] addr=<base> stride=4 count=<CMP bound> format=\"abs32\" "
                    "entries_mode=\"auto\"`.\n",
                    length, mode_name(data.list[run.first].thumb), data.list[run.first].pc, data.list[run.end - 1].pc,
                    length);
            const MissListEntry& first = data.list[run.first];
            // Looks up only the first miss of the run. A hit means the bridge actually dispatched
            // through a table containing that address, which is stronger evidence than the spacing
            // of the misses.
            if (const auto* t = table_holding(data, first.pc, first.thumb)) {
                appendf(out, "# The bridge ran this switch: table at 0x%08X, %zu entries (the [[jump_table]] below).\n",
                        t->first, t->second.targets.size());
            }
        }
        // Candidate runs still get their per-address entries, with a note that a table is
        // preferable, because the grouping is only a guess.
        for (uint64_t i = run.first; i < run.end; ++i) {
            const MissListEntry& e = data.list[i];
            appendf(out,
                    "[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\nnote = \"proposed from self-heal miss-log; "
                    "bridged x%llu%s\"\n\n",
                    e.pc, mode_name(e.thumb), ull(e.count),
                    run.candidate ? "; part of a JUMP-TABLE CANDIDATE (prefer a sized [[jump_table]])" : "");
        }
    }
    if (!data.reached.empty()) {
        out +=
            "# Reached while interpreting, with no translated function: targets of\n"
            "# computed jumps, calls and returns that the finder cannot follow.\n";
    }
    for (const ReachedEntry& e : data.reached) {
        appendf(
            out,
            "[[extra_func]]\naddr = 0x%08X\nmode = \"%s\"\nnote = \"proposed from self-heal miss-log; reached while "
            "interpreting\"\n\n",
            e.pc, mode_name(e.thumb));
    }
    // The count is the number of targets in the longest sighting kept for that base.
    for (const auto& [base, t] : data.tables) {
        appendf(out,
                "# Table dispatch run by the bridge at 0x%08X: %zu entries.\n[[jump_table]]\naddr = 0x%08X\nstride = "
                "4\ncount = %zu\nformat = \"abs32\"\nentries_mode = \"%s\"\n\n",
                t.site, t.targets.size(), base, t.targets.size(), entries_mode_name(t));
    }
    return out;
}

// Called on both outcomes of the exit report, since BIOS misses are listed even when the game
// itself is fully static.
void print_bios_list(const ReportData& data)
{
    if (data.bios.empty()) return;
    std::printf("  (BIOS code runs in the interpreter by design: %zu address(es), %llu instructions)\n",
                data.bios.size(), ull(data.interpreted_bios));
    for (const MissListEntry& e : data.bios) {
        const bool healed = self_heal_is_healed(e.pc, e.thumb != 0, nullptr);
        std::printf("    bios 0x%08X (%s) x%llu%s\n", e.pc, mode_name(e.thumb), ull(e.count),
                    healed ? " [HEALED->native]" : "");
    }
}

void print_reached_list(const ReportData& data, const char* proposal_path)
{
    if (!data.reached.empty() || !data.tables.empty()) {
        std::printf(
            "  (%zu target(s) and %zu jump table(s) reached while interpreting have no translated function; "
            "see %s)\n",
            data.reached.size(), data.tables.size(), proposal_path ? proposal_path : "(none)");
    }
    for (const ReachedEntry& e : data.reached) {
        // A null result means no symbol was found, and the " near " part is then left out.
        const char* symbol = guest_symbol_lookup(e.pc, nullptr);
        std::printf("    reached 0x%08X (%s)%s%s\n", e.pc, mode_name(e.thumb), symbol ? " near " : "",
                    symbol ? symbol : "");
    }
    for (const auto& [base, t] : data.tables) {
        std::printf("    jump table 0x%08X (%zu entries) run by the bridge at 0x%08X\n", base, t.targets.size(),
                    t.site);
    }
}

void print_miss_list(const ReportData& data, const char* proposal_path)
{
    std::printf(
        "  (the interpreter bridged %zu distinct PC(s) this session; see %s for [[extra_func]] / "
        "[[jump_table]] proposals — human-review + merge, never auto-merged)\n",
        data.list.size(), proposal_path ? proposal_path : "(none)");
    if (data.candidates > 0) {
        std::printf(
            "  %zu jump-table candidate region(s) flagged — prefer a sized [[jump_table]] over the "
            "per-PC [[extra_func]] runs.\n",
            data.candidates);
    }
    // The healed state is asked for at print time, so it can be newer than the snapshot's
    // counters.
    for (const MissListEntry& e : data.list) {
        uint64_t calls = 0;
        const bool healed = self_heal_is_healed(e.pc, e.thumb != 0, &calls);
        const char* symbol = guest_symbol_lookup(e.pc, nullptr);
        std::printf("    bridged 0x%08X (%s) x%llu%s%s%s\n", e.pc, mode_name(e.thumb), ull(e.count),
                    healed ? " [HEALED->native]" : "", symbol ? " near " : "", symbol ? symbol : "");
    }
}

// Opening with "w" discards the proposal of an earlier session. A failure to open is reported on
// stderr and ends only this step.
void write_proposal(const ReportData& data, const char* path)
{
    std::FILE* file = std::fopen(path, "w");
    if (!file) {
        std::fprintf(stderr, "self_heal: could not open %s for the miss proposal\n", printable_text(path).c_str());
        return;
    }
    const std::string text = proposal_text(data);
    std::fwrite(text.data(), 1, text.size(), file);  // write errors are ignored
    std::fclose(file);
}

}  // namespace

// Returns the count before this miss, so 0 marks the first one at that address. Both modes share a
// record, because bit 0 is removed from the key; the mode of the latest call is the one kept.
uint64_t self_heal_record_miss(uint32_t pc, bool thumb)
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    MissRecord& record = log.records[pc & ~1u];
    record.thumb = thumb ? 1 : 0;
    return record.count++;
}

// Returns true once per address until the log is reset, which lets a caller act on the first
// occurrence only. It creates the record if there is none, so the address then appears in the miss
// lists even without a recorded miss.
bool self_heal_note_top_level_bridge(uint32_t pc)
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    MissRecord& record = log.records[pc & ~1u];
    if (record.top_level_logged) return false;
    record.top_level_logged = 1;
    return true;
}

// `bios` is the part of `n` that ran in the BIOS, not an addition to it, and must not exceed `n`.
// Otherwise the subtraction in collect_report would wrap around.
void self_heal_add_interpreted(uint64_t n, uint64_t bios)
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.interpreted += n;
    log.interpreted_bios += bios;
}

void self_heal_note_reached(uint32_t pc, bool thumb)
{
    pc &= ~1u;
    // Bit 0 is cleared first, so an address gives the same key whether or not the caller left it
    // set. The cache is consulted before the lock, which keeps a loop that hits the same target
    // cheap.
    if (in_bios(pc) || noted_before(self_heal_key(pc, thumb))) return;
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.reached[pc] = thumb ? 1 : 0;
}

// The cache key combines base and entry count, so a longer sighting of a known table gets past the
// cache. Base 0x08001000 with 5 targets gives 0x8001000005, and shifting in the set bit makes it
// 0x1000200000B. Sightings without targets are dropped.
void self_heal_note_table(uint32_t base, const JumpTableSighting& sighting)
{
    // Tables are noted with bit 0 of the key set, apart from reached targets.
    if (sighting.targets.empty() || noted_before((uint64_t{base} << 12 | sighting.targets.size()) << 1 | 1u)) return;
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    JumpTableSighting& t = log.tables[base];
    // Keeps the longest sighting per base. A newly created entry has no targets, so the first
    // sighting is stored as well; one of equal length does not replace it.
    if (sighting.targets.size() > t.targets.size()) t = sighting;
}

// Starts the counts afresh but keeps the identity, which describes the game and not the session's
// activity.
void self_heal_reset()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.records.clear();
    log.reached.clear();
    log.tables.clear();
    log.interpreted = 0;
    log.interpreted_bios = 0;
    std::fill(std::begin(g_runtime_translated_insns), std::end(g_runtime_translated_insns), 0);
    // The cache must be emptied together with the maps. Otherwise targets noted before the reset
    // would be taken as already logged and stay out of the new log.
    g_noted.fill(0);
}

void self_heal_set_identity(const char* game, const char* code, const char* sha1)
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Null becomes an empty string, which the JSON shows as "" and the proposal as "(unknown)".
    log.identity = {game ? game : "", code ? code : "", sha1 ? sha1 : ""};
}

void self_heal_exit_report(const char* proposal_path)
{
    const ReportData data = collect_report();
    // The fixed zeros in the line below follow from this test: with no gaps and nothing healed,
    // both numbers can only be 0.
    if (!data.not_static()) {
        std::printf("self_heal_coverage=FULLY_STATIC dispatch_misses=0 interpreted_insns=%llu healed_native=0%s\n",
                    ull(data.interpreted), closing_keys(data).c_str());
        print_bios_list(data);
        flush_stdout();
        return;
    }
    std::printf(
        "self_heal_coverage=NOT_STATIC dispatch_misses=%zu interpreted_insns=%llu healed_native=%llu "
        "native_calls=%llu inflight=%llu failed=%llu%s\n",
        data.list.size(), ull(data.interpreted), ull(data.heal.healed_native), ull(data.heal.native_calls),
        ull(data.heal.inflight), ull(data.heal.failed), closing_keys(data).c_str());
    if (!data.list.empty()) print_miss_list(data, proposal_path);
    print_reached_list(data, proposal_path);
    print_bios_list(data);
    // Pushes the report out before the proposal is written, so that an error message on stderr
    // comes after it.
    flush_stdout();
    // Healed functions alone make the session NOT_STATIC but leave nothing to propose, so no file
    // is written. An existing proposal is then left untouched.
    if (proposal_path && data.game_gaps()) write_proposal(data, proposal_path);
}

// Builds one JSON object on a single line, without a trailing newline. It works at any time during
// the session and does not alter the log.
std::string self_heal_coverage_json()
{
    const ReportData data = collect_report();
    const bool not_static = data.not_static();
    std::string out;
    appendf(out,
            "{\"ok\":true,\"program\":\"%s\",\"code\":\"%s\",\"sha1\":\"%s\",\"coverage\":\"%s\",\"enabled\":%s,"
            "\"distinct_misses\":%zu,\"interpreted_insns\":%llu,\"healed_native\":%llu,\"native_calls\":%llu,"
            "\"inflight\":%llu,\"failed\":%llu,\"jump_table_candidate_regions\":%zu,\"misses\":[",
            json_escape(data.identity.game).c_str(), json_escape(data.identity.code).c_str(),
            json_escape(data.identity.sha1).c_str(), not_static ? "NOT_STATIC" : "FULLY_STATIC",
            self_heal_enabled() ? "true" : "false", data.list.size(), ull(data.interpreted),
            ull(data.heal.healed_native), ull(data.heal.native_calls), ull(data.heal.inflight), ull(data.heal.failed),
            data.candidates);
    // Tracks whether a comma is due before the next element. It is set again for each array, and
    // an empty array comes out as [].
    bool first = true;
    // Goes through the runs instead of the list to know each entry's candidate flag. The runs
    // cover the list without gaps or overlaps, so each miss appears exactly once and in pc order.
    for (const MissRun& run : data.runs) {
        for (uint64_t i = run.first; i < run.end; ++i) {
            const MissListEntry& e = data.list[i];
            uint64_t calls = 0;
            const bool healed = self_heal_is_healed(e.pc, e.thumb != 0, &calls);
            appendf(out,
                    "%s{\"pc\":\"0x%08X\",\"mode\":\"%s\",\"bridged\":%llu,\"healed\":%s,\"native_calls\":%llu,"
                    "\"jump_table_candidate\":%s}",
                    first ? "" : ",", e.pc, mode_name(e.thumb), ull(e.count), healed ? "true" : "false",
                    ull(healed ? calls : 0), run.candidate ? "true" : "false");
            first = false;
        }
    }
    appendf(out, "],\"bios_misses\":%zu,\"bios_interpreted_insns\":%llu,\"bios_healed\":%llu,\"bios\":[",
            data.bios.size(), ull(data.interpreted_bios), ull(data.heal.bios_healed));
    first = true;
    for (const MissListEntry& e : data.bios) {
        uint64_t calls = 0;
        const bool healed = self_heal_is_healed(e.pc, e.thumb != 0, &calls);
        appendf(out, "%s{\"pc\":\"0x%08X\",\"mode\":\"%s\",\"bridged\":%llu,\"healed\":%s,\"native_calls\":%llu}",
                first ? "" : ",", e.pc, mode_name(e.thumb), ull(e.count), healed ? "true" : "false",
                ull(healed ? calls : 0));
        first = false;
    }
    appendf(out, "],\"reached_targets\":%zu,\"reached\":[", data.reached.size());
    first = true;
    for (const ReachedEntry& e : data.reached) {
        appendf(out, "%s{\"pc\":\"0x%08X\",\"mode\":\"%s\"}", first ? "" : ",", e.pc, mode_name(e.thumb));
        first = false;
    }
    out += "],\"jump_tables\":[";
    first = true;
    for (const auto& [base, t] : data.tables) {
        appendf(out, "%s{\"base\":\"0x%08X\",\"count\":%zu,\"entries_mode\":\"%s\",\"site\":\"0x%08X\"}",
                first ? "" : ",", base, t.targets.size(), entries_mode_name(t), t.site);
        first = false;
    }
    appendf(out, "],\"translated_insns\":%llu,\"guest_insns\":%llu}", ull(data.translated), ull(data.guest()));
    return out;
}

// A null path or a file that cannot be opened gives false. The summary is complete before the file
// is opened, and opening replaces earlier contents.
bool self_heal_write_coverage(const char* path)
{
    if (!path) return false;
    const std::string summary = self_heal_coverage_json();
    std::FILE* file = std::fopen(path, "w");
    if (!file) {
        std::fprintf(stderr, "self_heal: could not open %s for the coverage summary\n", printable_text(path).c_str());
        return false;
    }
    std::fwrite(summary.data(), 1, summary.size(), file);
    std::fputc('\n', file);
    std::fclose(file);
    return true;
}

// BIOS records count here, unlike in the reports' `distinct_misses`.
bool self_heal_has_misses()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return !log.records.empty();
}

uint32_t self_heal_miss_count()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return static_cast<uint32_t>(log.records.size());
}

uint64_t self_heal_interpreted_insns()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // The full total with the BIOS part included, whereas the reports print the game's share under
    // the name interpreted_insns.
    return log.interpreted;
}

uint64_t self_heal_interpreted_bios_insns()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.interpreted_bios;
}

// Returns a copy in pc order that holds game and BIOS misses together; its mode and count values
// do not follow later changes to the log.
std::vector<MissListEntry> miss_log_list()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return flatten(log.records);
}

std::vector<std::pair<uint32_t, bool>> self_heal_reached_list()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    std::vector<std::pair<uint32_t, bool>> out;
    for (const auto& [pc, thumb] : log.reached) out.emplace_back(pc, thumb != 0);
    return out;
}

// Cuts the list into consecutive half-open index ranges that together cover it. A run continues
// while the mode stays the same and the next pc is at most `max_gap` higher. With a gap of 128 and
// a minimum of 3, Thumb misses at 0x08000100, 0x08000110, 0x08000120 and 0x08000400 give [0, 3),
// flagged, and [3, 4), not flagged. An empty list gives no runs.
std::vector<MissRun> miss_group_runs(const std::vector<MissListEntry>& list, uint32_t max_gap, uint64_t min_run)
{
    std::vector<MissRun> runs;
    const uint64_t n = list.size();
    uint64_t s = 0;
    while (s < n) {
        // Starting one past `s` puts at least one entry in each run, so the outer loop always
        // advances.
        uint64_t i = s + 1;
        // The order test comes before the subtraction, which is unsigned and would wrap for a
        // descending pair. In an unsorted list, such a pair simply ends the run.
        while (i < n && list[i].thumb == list[s].thumb && list[i].pc >= list[i - 1].pc &&
               list[i].pc - list[i - 1].pc <= max_gap) {
            ++i;
        }
        runs.push_back({s, i, static_cast<uint8_t>(i - s >= min_run ? 1 : 0)});
        s = i;
    }
    return runs;
}

SelfHealMissInfo self_heal_miss_info(uint32_t pc)
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    // Uses find, since operator[] would create a record and a mere query would then show up as a
    // miss.
    auto it = log.records.find(pc & ~1u);
    if (it == log.records.end()) return {false, false, 0, false};
    return {true, it->second.thumb != 0, it->second.count, it->second.top_level_logged != 0};
}

// The same number as self_heal_miss_count, without the narrowing to 32 bits.
uint64_t self_heal_distinct_misses()
{
    MissLog& log = miss_log();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.records.size();
}

}  // namespace ostrel
