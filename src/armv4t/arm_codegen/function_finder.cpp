// Function finder object, address helpers, worklist driver and the finishing
// passes that sort, clip and merge the records.
#include "armv4t/arm_codegen/function_finder.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "armv4t/arm_codegen/finder_internal.h"

namespace ostrel {

// Takes configured seeds to a sorted list of function records in f.results. finder_run drives the
// stages: prepare_run queues the seeds, drive_worklist walks items one at a time and queues what
// each new record reaches, and the finishing passes remove, sort, clip, merge and count. Seeds,
// data ranges, copy regions and exclusions must be in place before that call. The finishing order
// matters, because clipping needs sorted entries, merging needs clipped ends and the index is
// rebuilt once positions are final. A null image gets size 0, so the bounds check in image_holds
// refuses reads from it.
FunctionFinder::FunctionFinder(const uint8_t* image_bytes, uint64_t size, uint32_t base_address)
    : image(image_bytes), image_size(image_bytes != nullptr ? size : 0), base(base_address)
{
}

void finder_add_seed(FunctionFinder& f, const FinderSeed& seed)
{
    f.seeds.push_back(seed);
    // The key includes the mode: forcing Thumb code at 0x100 stores 0x201 and leaves an ARM entry
    // there, key 0x200, unforced.
    if (seed.forced != 0) f.forced_keys.insert(finder_key(seed.address, seed.thumb));
}

void finder_add_data_range(FunctionFinder& f, uint32_t start, uint32_t end, const std::string& name)
{
    f.data_ranges.push_back(DataRange{start, end, name});
}

void finder_add_code_copy(FunctionFinder& f, uint32_t run_address, uint32_t load_address, uint32_t size,
                          const std::string& name)
{
    f.code_copy_regions.push_back(CodeCopyRegion{run_address, load_address, size, name});
}

void finder_exclude_function(FunctionFinder& f, uint32_t address, const std::string& note)
{
    // Exclusion goes by address alone, so it drops both an ARM and a Thumb record there. A second
    // call for the same address replaces the note.
    f.excluded_entries.insert(address);
    f.exclusion_notes[address] = note;
}

namespace {

uint32_t map_address(const FunctionFinder& f, uint32_t address)
{
    // The first matching region wins. With run address 0x03000000 and load address 0x08001000,
    // 0x03000010 maps to 0x08001010. The end is computed in 64 bits so that a region touching the
    // top of the address space does not wrap to 0.
    for (const CodeCopyRegion& r : f.code_copy_regions) {
        if (address >= r.run_address && uint64_t(address) < uint64_t(r.run_address) + r.size) {
            return address - r.run_address + r.load_address;
        }
    }
    return address;
}

bool image_holds(const FunctionFinder& f, uint64_t address, uint64_t n)
{
    if (address < f.base) return false;
    const uint64_t offset = address - f.base;
    // Comparing the bytes left with n avoids a sum that could overflow. In a 0x100-byte image,
    // offset 0xFE leaves 2 bytes, so a 4-byte read is refused.
    return offset < f.image_size && f.image_size - offset >= n;
}

uint32_t load_le(const FunctionFinder& f, uint32_t address, unsigned n)
{
    // Does no bounds check; callers must have image_holds confirm all n bytes first.
    const uint8_t* p = f.image + (address - f.base);
    uint32_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// Reads at the mapped address when it lies in the image, else at the address
// itself; bytes the image does not hold read as 0.
uint32_t read_le(const FunctionFinder& f, uint32_t address, unsigned n)
{
    const uint32_t mapped = map_address(f, address);
    // One byte decides which address is used. If the mapped start is in the image but the rest
    // runs past its end, the read gives 0 and does not fall back.
    const uint32_t at = image_holds(f, mapped, 1) ? mapped : address;
    return image_holds(f, at, n) ? load_le(f, at, n) : 0;
}

}  // namespace

bool finder_map_address(const FunctionFinder& f, uint32_t address, uint32_t* out)
{
    const uint32_t mapped = map_address(f, address);
    // The mapped address is written even when the result is false.
    if (out != nullptr) *out = mapped;
    return image_holds(f, mapped, 1);
}

bool finder_has_bytes(const FunctionFinder& f, uint32_t address, uint64_t n)
{
    // Only the start is mapped; the n bytes are then taken as contiguous in the stored image.
    return image_holds(f, map_address(f, address), n);
}

const DataRange* finder_find_data_range(const FunctionFinder& f, uint32_t address)
{
    for (const DataRange& r : f.data_ranges) {
        // The end is exclusive and the first match wins. The pointer refers into f.data_ranges, so
        // adding a range can invalidate it.
        if (address >= r.start && address < r.end) return &r;
    }
    return nullptr;
}

bool finder_in_data_range(const FunctionFinder& f, uint32_t address)
{
    return finder_find_data_range(f, address) != nullptr;
}

uint32_t finder_read_u32(const FunctionFinder& f, uint32_t address)
{
    return read_le(f, address, 4);
}

uint16_t finder_read_u16(const FunctionFinder& f, uint32_t address)
{
    return static_cast<uint16_t>(read_le(f, address, 2));
}

uint32_t finder_read_u32_or_zero(const FunctionFinder& f, uint32_t address)
{
    const uint32_t mapped = map_address(f, address);
    // Unlike finder_read_u32, this does not retry at the unmapped address.
    return image_holds(f, mapped, 4) ? load_le(f, mapped, 4) : 0;
}

bool finder_read_rotated_word(const FunctionFinder& f, uint32_t address, uint32_t* out)
{
    const uint32_t aligned = address & ~3u;
    // Both the span at the given address and the aligned word must be present; for 0x101 that
    // means 0x100 to 0x104. On failure *out is left alone.
    if (!finder_has_bytes(f, address, 4) || !finder_has_bytes(f, aligned, 4)) return false;
    const uint32_t word = finder_read_u32_or_zero(f, aligned);
    // Bytes 11 22 33 44 at 0x100 form 0x44332211; reading at 0x101 rotates right by 8 and gives
    // 0x11443322. Rotation 0 is handled apart because a shift by 32 is undefined.
    const unsigned rot = 8u * (address & 3u);
    *out = rot == 0 ? word : (word >> rot) | (word << (32u - rot));
    return true;
}

bool finder_decode_stored(const FunctionFinder& f, uint64_t stored, uint8_t thumb, uint32_t pc,
                          armv4t::DecodedInsn* out)
{
    // The bytes come from the stored address while the decoder is given pc, the address the code
    // runs at, so the two may differ for copied code. A stored value above 32 bits fails the image
    // check before it is narrowed.
    const unsigned n = thumb != 0 ? 2 : 4;
    if (!image_holds(f, stored, n)) return false;
    const uint32_t raw = load_le(f, static_cast<uint32_t>(stored), n);
    *out = thumb != 0 ? armv4t::decode_thumb(static_cast<uint16_t>(raw), pc) : armv4t::decode_arm(raw, pc);
    return true;
}

bool finder_decode_at(const FunctionFinder& f, uint32_t address, uint8_t thumb, armv4t::DecodedInsn* out)
{
    return finder_decode_stored(f, map_address(f, address), thumb, address, out);
}

void finder_note_conflict(FunctionFinder& f, uint32_t address, uint32_t owner, const std::string& owner_name,
                          const std::string& reason)
{
    // During a speculative walk, meeting data means the guess was wrong, so a flag is raised and
    // no conflict is listed.
    if (f.current_speculative != 0) {
        f.speculative_failed = 1;
        return;
    }
    DataRangeConflict c;
    c.address = address;
    c.owner = owner;
    c.owner_name = owner_name;
    c.reason = reason;
    // When no range covers the address, start and end stay 0 and the range name stays empty.
    if (const DataRange* r = finder_find_data_range(f, address)) {
        c.start = r->start;
        c.end = r->end;
        c.name = r->name;
    }
    f.conflicts.push_back(std::move(c));
}

namespace {

// Worklist of finder_run. Items not yet taken are kept in reverse order, so
// inserting right after the current item is a push at the back.
struct Worklist {
    std::vector<FinderWorkItem> pending;
    size_t taken = 0;

    // Counts items already taken as well as waiting ones, so it does not shrink as work is done
    // and can expose a run that fails to converge.
    size_t length() const { return taken + pending.size(); }
};

// Bookkeeping for one run. In state, bit 1 marks a configured key and bit 2 one found by the scan
// or reached from a record; remaining counts required items still pending.
struct RunState {
    size_t n0 = 0;
    std::unordered_set<FinderKey> configured;
    std::unordered_map<FinderKey, const FinderSeed*> seed_map;
    std::unordered_set<FinderKey> queued;
    std::unordered_set<FinderKey> seen;
    std::unordered_map<FinderKey, uint8_t> state;
    size_t remaining = 0;
};

void prepare_run(FunctionFinder& f, RunState& rs, Worklist& wl)
{
    // Taken before the scanned seeds are appended, so an index below n0 identifies a configured
    // seed from here on.
    rs.n0 = f.seeds.size();
    for (size_t i = 0; i < rs.n0; ++i) rs.configured.insert(finder_key(f.seeds[i].address, f.seeds[i].thumb));

    std::vector<FinderSeed> scanned = finder_scan_copy_prologues(f);
    f.stats.prologue_scan_seeds = scanned.size();
    f.seeds.insert(f.seeds.end(), scanned.begin(), scanned.end());

    for (const FinderSeed& s : f.seeds) {
        // The conflict is only noted; the seed is still queued.
        if (finder_in_data_range(f, s.address)) finder_note_conflict(f, s.address, 0, s.name, "seed");
    }
    for (size_t i = 0; i < f.seeds.size(); ++i) {
        const FinderSeed& s = f.seeds[i];
        const FinderKey key = finder_key(s.address, s.thumb);
        // The first seed for a key wins. These are pointers into f.seeds, so they are taken after
        // the insert above and the vector must not grow while they are used.
        rs.seed_map.emplace(key, &s);
        rs.queued.insert(key);
        rs.state[key] |= i < rs.n0 ? 1 : 2;
    }
    // Starting from the seed keys keeps a branch to a seed from queuing it again.
    rs.seen = rs.queued;
    f.stats.configured_seeds = rs.n0;

    wl.pending.reserve(f.seeds.size());
    // Pushed last to first, because items are taken from the back and the seeds should be walked
    // in their given order.
    for (size_t i = f.seeds.size(); i-- > 0;) {
        FinderWorkItem item;
        static_cast<FinderSeed&>(item) = f.seeds[i];
        item.required = i < rs.n0 ? 1 : 0;
        wl.pending.push_back(std::move(item));
    }
    rs.remaining = rs.n0;
}

// Source of a target of record r: the same offset into the stored copy.
uint32_t target_source(const FunctionFinder& f, const FunctionRecord& r, uint32_t t)
{
    // Source 0 tells the walk to map the address itself. For a copied record with entry 0x03000000
    // and source 0x08001000, target 0x03000020 gives 0x08001020; results outside 32 bits or the
    // image also fall back to 0.
    if (r.source == r.entry) return 0;
    const int64_t s = int64_t(t) + (int64_t(r.source) - int64_t(r.entry));
    if (s < 0 || s > int64_t(UINT32_MAX)) return 0;
    if (!image_holds(f, uint64_t(s), 1)) return 0;
    return static_cast<uint32_t>(s);
}

void queue_new_items(FunctionFinder& f, RunState& rs, Worklist& wl, const FinderWorkItem& item, uint8_t inherit)
{
    // The caller must have checked that the walk added a record, since this takes the last one as
    // its result.
    const FunctionRecord& r = f.results.back();
    std::vector<FinderWorkItem> fresh;
    auto offer = [&](const FinderSeed& s) {
        const FinderKey key = finder_key(s.address, s.thumb);
        // Marked before the duplicate test, so a configured seed that is also a target ends up
        // with 1 | 2 = 3.
        rs.state[key] |= 2;
        if (!rs.seen.insert(key).second) return;
        FinderWorkItem w;
        static_cast<FinderSeed&>(w) = s;
        w.required = inherit;
        fresh.push_back(std::move(w));
        // Kept in step with the required flag; otherwise drive_worklist could stop at the limit
        // with required items still waiting.
        rs.remaining += inherit;
    };
    for (uint32_t t : r.targets) {
        FinderSeed s;
        s.address = t;
        s.thumb = r.thumb;
        s.source = target_source(f, r, t);
        s.speculative = item.speculative;
        offer(s);
    }
    // These seeds carry their own mode, unlike the targets above, which share the record's.
    // Clearing the lists keeps the next record from offering them again.
    for (auto* list : {&f.other_mode_seeds, &f.literal_pointer_seeds, &f.pointer_table_seeds}) {
        for (const FinderSeed& s : *list) offer(s);
        list->clear();
    }
    // Reverse order puts the first new item at the back, so a record's targets are walked before
    // older pending work.
    for (size_t i = fresh.size(); i-- > 0;) wl.pending.push_back(std::move(fresh[i]));
    const FinderKey own = finder_key(r.entry, r.thumb);
    // Original seeds are left out here; otherwise walking a configured seed would by itself count
    // it as reached.
    if (rs.queued.count(own) == 0) rs.state[own] |= 2;
}

void drive_worklist(FunctionFinder& f, RunState& rs, Worklist& wl, size_t limit)
{
    while (!wl.pending.empty()) {
        // The limit ends the loop only when no required item is pending, so the result can exceed
        // it.
        if (f.results.size() >= limit && rs.remaining == 0) break;
        // Stopping here keeps the records found so far, and the finishing passes still run on
        // them.
        if (wl.length() > kFinderWorklistBrake) {
            std::fprintf(stderr,
                         "[finder] WORKLIST BRAKE at %zu (pos=%zu functions=%zu) \xe2\x80\x94 halting; discovery "
                         "is not converging\n",
                         wl.length(), wl.taken, f.results.size());
            std::fflush(stderr);
            break;
        }
        FinderWorkItem item = std::move(wl.pending.back());
        wl.pending.pop_back();
        ++wl.taken;
        if (rs.remaining > 0 && item.required != 0) --rs.remaining;

        const FinderKey key = finder_key(item.address, item.thumb);
        if (auto it = rs.seed_map.find(key); it != rs.seed_map.end()) {
            // A name given by the seed overrides the item's, while the seed's source only fills in
            // a missing one.
            if (!it->second->name.empty()) item.name = it->second->name;
            if (item.source == 0 && it->second->source != 0) item.source = it->second->source;
        }
        uint8_t inherit = 1;
        if (item.required == 0 && rs.configured.count(key) == 0) {
            // Skips this item without leaving the loop, because required items may lie deeper in
            // the list.
            if (f.results.size() >= limit) continue;
            inherit = 0;
        }
        const size_t before = f.results.size();
        finder_discover_function(f, item.address, item.thumb, item.name, item.source, item.speculative);
        // A walk may add nothing, and then the last record belongs to an earlier item whose
        // targets were already queued.
        if (f.results.size() > before) queue_new_items(f, rs, wl, item, inherit);
    }
}

int64_t copy_offset(const FunctionRecord& r)
{
    // Signed 64-bit, since a copy may be stored below its run address. Code that runs where it is
    // stored gives 0.
    return int64_t(r.source) - int64_t(r.entry);
}

bool is_forced(const FunctionFinder& f, const FunctionRecord& r)
{
    return f.forced_keys.count(finder_key(r.entry, r.thumb)) != 0;
}

void remove_excluded(FunctionFinder& f)
{
    if (f.excluded_entries.empty()) return;
    const size_t before = f.results.size();
    std::erase_if(f.results, [&](const FunctionRecord& r) { return f.excluded_entries.count(r.entry) != 0; });
    f.stats.excluded_removed = before - f.results.size();
}

// Each record ends at the next entry of its mode and mapping; a forced
// record neither clips nor is clipped.
void clip_ends(FunctionFinder& f)
{
    const bool with_forced = !f.forced_keys.empty();
    std::map<std::pair<uint8_t, int64_t>, uint32_t> next_entry;
    // Going backwards over sorted records, the map holds the nearest later entry of each group. A
    // record 0x100 to 0x180 followed by 0x140 in its group is cut to end at 0x140; one that
    // already ended earlier keeps its end.
    for (size_t i = f.results.size(); i-- > 0;) {
        FunctionRecord& r = f.results[i];
        const auto group = std::make_pair(r.thumb, copy_offset(r));
        const bool forced = with_forced && is_forced(f, r);
        if (!forced) {
            if (auto it = next_entry.find(group); it != next_entry.end()) r.end = std::min(r.end, it->second);
            next_entry[group] = r.entry;
        }
    }
}

void count_interior(FunctionFinder& f)
{
    uint64_t with = 0;
    for (const FunctionRecord& r : f.results) with += r.interior_entries.empty() ? 0 : 1;
    f.stats.functions_with_interior = with;
}

void merge_forced(FunctionFinder& f)
{
    if (f.forced_keys.empty()) return;
    uint64_t merged = 0;
    for (FunctionRecord& inner : f.results) {
        if (!is_forced(f, inner)) continue;
        FunctionRecord* outer = nullptr;
        for (FunctionRecord& r : f.results) {
            if (is_forced(f, r) || r.thumb != inner.thumb || copy_offset(r) != copy_offset(inner)) continue;
            // Picks the closest enclosing record by taking the highest entry. A forced 0x120
            // inside 0x100 to 0x140 becomes an interior entry of 0x100.
            if (r.entry < inner.entry && inner.entry < r.end && (outer == nullptr || r.entry > outer->entry)) {
                outer = &r;
            }
        }
        // With no enclosing record, the forced one stays a function of its own.
        if (outer == nullptr) continue;
        outer->interior_entries.push_back(inner.entry);
        // Only flagged for now, because erasing would disturb the loops and pointers over
        // f.results.
        inner.merged = 1;
        ++merged;
    }
    for (FunctionRecord& r : f.results) std::sort(r.interior_entries.begin(), r.interior_entries.end());
    f.stats.interior_entries_total = merged;
    count_interior(f);
    std::erase_if(f.results, [](const FunctionRecord& r) { return r.merged != 0; });
}

void add_resume_points(FunctionFinder& f)
{
    if (f.all_resume_points != 1) return;
    uint64_t total = 0;
    for (FunctionRecord& r : f.results) {
        const uint64_t step = r.thumb != 0 ? 2 : 4;
        // An ARM record 0x100 to 0x10C gains 0x104 and 0x108; the entry itself is left out. The
        // 64-bit counter cannot wrap at the top of the address space.
        for (uint64_t a = uint64_t(r.entry) + step; a < r.end && a <= UINT32_MAX; a += step) {
            r.interior_entries.push_back(static_cast<uint32_t>(a));
        }
        std::sort(r.interior_entries.begin(), r.interior_entries.end());
        // Merged forced entries may already be listed, so duplicates are removed after sorting.
        r.interior_entries.erase(std::unique(r.interior_entries.begin(), r.interior_entries.end()),
                                 r.interior_entries.end());
        total += r.interior_entries.size();
    }
    f.stats.interior_entries_total = total;
    count_interior(f);
}

void count_results(FunctionFinder& f, const RunState& rs)
{
    f.stats.functions = f.results.size();
    for (const FunctionRecord& r : f.results) {
        ++(r.thumb != 0 ? f.stats.thumb_functions : f.stats.arm_functions);
        const auto it = rs.state.find(finder_key(r.entry, r.thumb));
        // A key without state counts as 0 and goes into none of the three origin counters.
        const uint8_t st = it != rs.state.end() ? it->second : 0;
        if (st == 1) ++f.stats.configured_only;
        if (st == 3) ++f.stats.configured_and_reached;
        if (st == 2) ++f.stats.discovered_only;
    }
}

// Indices into the results moved with the finishing passes; keys whose
// record was removed keep no index that could point at another record.
void reindex_discovered(FunctionFinder& f)
{
    f.discovered.clear();
    for (size_t i = 0; i < f.results.size(); ++i) {
        f.discovered[finder_key(f.results[i].entry, f.results[i].thumb)] = i;
    }
}

}  // namespace

void finder_run(FunctionFinder& f, size_t limit)
{
    RunState rs;
    Worklist wl;
    prepare_run(f, rs, wl);
    drive_worklist(f, rs, wl, limit);

    // Runs before clipping, so an excluded entry no longer cuts short the record in front of it.
    remove_excluded(f);
    std::sort(f.results.begin(), f.results.end(), [](const FunctionRecord& a, const FunctionRecord& b) {
        // At equal addresses the ARM record comes before the Thumb one, which keeps the order well
        // defined.
        return a.entry != b.entry ? a.entry < b.entry : a.thumb < b.thumb;
    });
    clip_ends(f);
    merge_forced(f);
    add_resume_points(f);
    count_results(f, rs);
    reindex_discovered(f);
}

}  // namespace ostrel
