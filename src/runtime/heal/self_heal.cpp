/*
 * Replaces interpreted guest functions with native overlays while the program runs. A miss reaches
 * self_heal_try_sync, which compiles on the spot or queues a job for one worker thread; the
 * worker's results wait in a list until self_heal_drain installs them, and self_heal_run_healed
 * then runs them. The maps and sets of healed, pending and failed code have no lock and belong to
 * the guest thread, while jobs and completions cross threads under their own mutexes.
 * self_heal_init must come first, since it sets the folder, backend and callback table that the
 * worker reads unlocked; self_heal_shutdown joins the worker and drains once more.
 */
#include "runtime/heal/self_heal.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hardware/bios/bios_image.h"
#include "hardware/bus/gba_bus.h"
#include "platform/env_switch.h"
#include "platform/printable_text.h"
#include "platform/shared_library.h"
#include "platform/standard_output.h"
#include "runtime/heal/overlay_cache.h"
#include "runtime/time/bus_interface.h"

namespace ostrel {

namespace {

constexpr uint32_t kRomBase = 0x08000000u;
// Inclusive: the last BIOS address.
constexpr uint32_t kBiosTop = 0x3FFFu;
// More records than any function the finder builds around one address.
constexpr uint32_t kOverlayRangesMax = 65536;

// An overlay's entry at any of its instructions (overlay_enter).
using OverlayEnter = void (*)(uint32_t pc);

struct CodeRange {
    uint32_t start = 0;
    uint32_t end = 0;  // exclusive
};

// One installed overlay. fn starts the function at its entry and enter resumes it at another
// instruction; without enter, ranges covers the entry instruction alone.
struct HealedEntry {
    uint32_t pc = 0;
    uint8_t thumb = 0;
    OverlayFunction fn = nullptr;
    void* module = nullptr;
    uint32_t crc = 0;
    uint32_t end = 0;
    // Counts starts at the entry, not resumptions inside the function.
    uint64_t native_calls = 0;
    OverlayEnter enter = nullptr;   // null: only its entry
    std::vector<CodeRange> ranges;  // the instructions it runs
    // RAM and VRAM code: its instruction bytes as compiled, ranges in order.
    // Other bytes there retire the overlay.
    std::vector<uint8_t> ram_bytes;
};

// Guest RAM that code may run from and be healed in, with the bus's bytes.
struct RamArea {
    uint32_t first;
    uint32_t last;  // inclusive
    // A function rather than a pointer, because the memory belongs to whichever bus is active at
    // the time.
    uint8_t* (*bytes)(gba::GbaBus&);
    uint32_t size;
};

const RamArea kRamAreas[] = {
    {0x02000000u, 0x0203FFFFu, [](gba::GbaBus& b) { return b.ewram(); }, gba::GbaBus::kEwramSize},
    {0x03000000u, 0x03007FFFu, [](gba::GbaBus& b) { return b.iwram(); }, gba::GbaBus::kIwramSize},
    {0x06000000u, 0x06017FFFu, [](gba::GbaBus& b) { return b.vram(); }, gba::GbaBus::kVramSize},
};

// Mirrored addresses are not folded: 0x03007FFF is in the second area, 0x03008000 in none.
const RamArea* ram_area(uint32_t pc)
{
    for (const RamArea& a : kRamAreas) {
        if (pc >= a.first && pc <= a.last) return &a;
    }
    return nullptr;
}

// result means something only when ok is set; key is needed either way, to clear the pending mark.
struct HealCompletion {
    uint64_t key = 0;
    bool ok = false;
    HealResult result;
};

// Guest-thread state.
bool g_active = false;
bool g_enabled = false;
int g_backend = kOverlayBackendGcc;
std::string g_heal_root;
std::string g_cache_dir;
std::vector<uint8_t> g_bios_copy;
// Keyed by entry address and mode; addresses inside a function are found through g_healed_at.
std::unordered_map<uint64_t, HealedEntry> g_healed;
// Heal key of every instruction a healed entry runs -> that entry's key.
std::unordered_map<uint64_t, uint64_t> g_healed_at;
// Holds a key from queueing until self_heal_drain collects its result, so one miss does not queue
// twice.
std::unordered_set<uint64_t> g_inflight;
// Keys here are not tried again until self_heal_init clears the set.
std::unordered_set<uint64_t> g_failed;
uint64_t g_total_calls = 0;
uint64_t g_bios_calls = 0;  // the part of g_total_calls into BIOS code

// The ROM as background jobs read it: a copy shared by the jobs, taken
// again only when the bus's ROM write counter has moved, so a job never
// races the host's ROM patches.
std::shared_ptr<const std::vector<uint8_t>> g_rom_copy;
const gba::GbaBus* g_rom_copy_bus = nullptr;
const uint8_t* g_rom_copy_data = nullptr;
uint64_t g_rom_copy_writes = 0;

// Worker queues.
std::mutex g_job_mutex;
std::condition_variable g_job_cv;
std::deque<HealJob> g_jobs;
std::atomic<bool> g_stop{false};
std::mutex g_completion_mutex;
std::vector<HealCompletion> g_completions;
// Lets self_heal_drain find out without the mutex that there is nothing to do. It changes under
// g_completion_mutex, together with the list.
std::atomic<uint64_t> g_completion_count{0};
std::thread g_worker;

const char* mode_name(bool thumb)
{
    return thumb ? "thumb" : "arm";
}

// The cache folder names hold hexadecimal digests only.
std::string hex_digest_or_unknown(const std::string& text)
{
    if (text.empty()) return "unknown";
    for (const char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "unknown";
    }
    return text;
}

void print_disabled(const std::string& reason)
{
    std::printf("self_heal_recompile=DISABLED (%s - pure Stage-1 interpreter bridge this session)\n",
                printable_text(reason).c_str());
    flush_stdout();
}

// The live ROM of the active bus when pc lies in it.
bool rom_image(uint32_t pc, const uint8_t** data, uint64_t* size)
{
    const gba::GbaBus* bus = runtime_active_bus();
    if (!bus || !bus->rom_data || bus->rom_size == 0) return false;
    // The order matters: below kRomBase the subtraction would wrap. The outputs are written only
    // on success.
    if (pc < kRomBase || static_cast<uint64_t>(pc - kRomBase) >= bus->rom_size) return false;
    *data = bus->rom_data;
    *size = bus->rom_size;
    return true;
}

// For jobs whose image came from rom_image: the bus and its ROM are used without a null test.
// Replacing g_rom_copy leaves older jobs alone, as each holds its own snapshot through keep.
void share_rom_copy(HealJob& job)
{
    const gba::GbaBus* bus = runtime_active_bus();
    if (!g_rom_copy || g_rom_copy_bus != bus || g_rom_copy_data != bus->rom_data ||
        g_rom_copy->size() != bus->rom_size || g_rom_copy_writes != bus->rom_write_count) {
        g_rom_copy = std::make_shared<const std::vector<uint8_t>>(bus->rom_data, bus->rom_data + bus->rom_size);
        g_rom_copy_bus = bus;
        g_rom_copy_data = bus->rom_data;
        g_rom_copy_writes = bus->rom_write_count;
    }
    job.keep = g_rom_copy;
    job.image = g_rom_copy->data();
    job.image_size = g_rom_copy->size();
}

// Picks the job's code image; false when pc lies in none.
bool pick_image(uint32_t pc, HealJob& job)
{
    if (pc > kBiosTop) {
        if (rom_image(pc, &job.image, &job.image_size)) {
            job.image_base = kRomBase;
            return true;
        }
        return self_heal_ram_snapshot(pc, job);
    }
    if (!g_bios_copy.empty()) {
        // Jobs read this copy directly, without keep; it stays unchanged because self_heal_init
        // aborts while the worker runs.
        job.image = g_bios_copy.data();
        job.image_size = g_bios_copy.size();
        job.image_base = 0;
        return true;
    }
    // The RAM areas start at 0x02000000, so a BIOS address without a BIOS copy ends in false here.
    return self_heal_ram_snapshot(pc, job);
}

// Takes one job at a time and compiles it with no lock held, so the guest thread can queue more
// meanwhile. It touches none of the healed maps.
void worker_main()
{
    for (;;) {
        HealJob job;
        {
            std::unique_lock<std::mutex> lock(g_job_mutex);
            g_job_cv.wait(lock, [] { return g_stop.load() || !g_jobs.empty(); });
            // A stop request alone does not end the thread: jobs still queued are compiled first,
            // and shutdown waits for them.
            if (g_jobs.empty()) return;  // stopping with nothing left
            job = std::move(g_jobs.front());
            g_jobs.pop_front();
        }
        HealCompletion done;
        done.key = self_heal_key(job.pc, job.thumb != 0);
        std::string error;
        // An exception must not end the thread (and the process) with it.
        try {
            done.ok = overlay_compile(job, g_cache_dir, &g_overlay_callbacks, true, g_backend, done.result, &error);
        } catch (const std::exception& e) {
            error = std::string("exception: ") + e.what();
        } catch (...) {
            error = "unknown exception";
        }
        if (done.ok) {
            if (env_flag("OSTREL_SELFHEAL_VERBOSE")) {
                std::fprintf(stderr,
                             "self_heal: HEALED 0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); the "
                             "interpreter bridge stops for this PC.\n",
                             job.pc, mode_name(job.thumb), overlay_backend_name(g_backend), done.result.crc, job.pc,
                             done.result.end);
            }
        } else {
            std::fprintf(stderr,
                         "self_heal: compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
                         "session.\n",
                         job.pc, mode_name(job.thumb), printable_text(error).c_str());
        }
        std::lock_guard<std::mutex> lock(g_completion_mutex);
        // Failures are reported as well, since the drain has to move their keys from g_inflight to
        // g_failed.
        g_completions.push_back(std::move(done));
        g_completion_count.fetch_add(1);
    }
}

}  // namespace

namespace {

uint32_t insn_step(bool thumb)
{
    return thumb ? 2u : 4u;
}

// Removes the addresses that lead to this entry and leaves those that another healed function
// holds.
void forget_addresses(uint64_t key, const HealedEntry& e)
{
    for (const CodeRange& r : e.ranges) {
        // The counter has 64 bits so that stepping past the top of the address space ends the
        // loop: after 0xFFFFFFFC comes 0x100000000, not 0.
        for (uint64_t a = r.start; a < r.end; a += insn_step(e.thumb != 0)) {
            const auto it = g_healed_at.find(self_heal_key(static_cast<uint32_t>(a), e.thumb != 0));
            if (it != g_healed_at.end() && it->second == key) g_healed_at.erase(it);
        }
    }
    // The entry has a mapping of its own from self_heal_install, whether or not a range contains
    // it.
    if (const auto it = g_healed_at.find(key); it != g_healed_at.end() && it->second == key) g_healed_at.erase(it);
}

// The records an overlay says it runs (overlay_ranges: count, then entry and
// end of each), when they are sane; else its entry alone.
std::vector<CodeRange> overlay_code_ranges(const HealResult& r)
{
    const std::vector<CodeRange> entry_only = {{r.pc, r.pc + insn_step(r.thumb != 0)}};
    const auto* table =
        r.module ? static_cast<const uint32_t*>(shared_library_symbol(r.module, "overlay_ranges")) : nullptr;
    // The count is checked before it is used to index the table.
    if (!table || table[0] == 0 || table[0] > kOverlayRangesMax) return entry_only;
    std::vector<CodeRange> out;
    for (uint32_t i = 0; i < table[0]; ++i) {
        // After the count at index 0, record 0 is at indexes 1 and 2, record 1 at 3 and 4.
        const CodeRange c{table[1 + 2 * i], table[2 + 2 * i]};
        // One pair that is empty, reversed or outside the function discards the whole table,
        // leaving the entry as the one address to start from.
        if (c.end <= c.start || c.start < r.pc || c.end > r.end) return entry_only;
        out.push_back(c);
    }
    return out;
}

// Whether RAM code still holds the bytes its overlay was compiled from.
bool ram_code_unchanged(const HealedEntry& e)
{
    // ROM and BIOS entries carry no bytes and pass here at no cost.
    if (e.ram_bytes.empty()) return true;
    gba::GbaBus* bus = runtime_active_bus();
    const RamArea* area = ram_area(e.pc);
    // With no bus there is nothing to compare, which counts as unchanged.
    if (!bus || !area) return true;
    const uint8_t* live = area->bytes(*bus);
    // Walks ram_bytes in the order self_heal_install filled it, range after range without gaps.
    size_t at = 0;
    for (const CodeRange& r : e.ranges) {
        const size_t n = r.end - r.start;
        if (std::memcmp(live + (r.start - area->first), e.ram_bytes.data() + at, n) != 0) return false;
        at += n;
    }
    return true;
}

// Code copied over a healed RAM function: its overlay no longer runs, and
// the next miss there heals the new bytes.
void retire(uint64_t key)
{
    const auto it = g_healed.find(key);
    if (it == g_healed.end()) return;
    if (env_flag("OSTREL_SELFHEAL_VERBOSE")) {
        std::fprintf(stderr, "self_heal: RETIRED 0x%08X (%s): the code there changed; healing it again.\n",
                     it->second.pc, mode_name(it->second.thumb != 0));
    }
    // Must precede the erase, because the ranges to forget are stored in the entry.
    forget_addresses(key, it->second);
    g_healed.erase(it);
}

// The healed entry that runs (pc, thumb), after the RAM check.
HealedEntry* healed_at(uint32_t pc, bool thumb)
{
    const auto at = g_healed_at.find(self_heal_key(pc, thumb));
    if (at == g_healed_at.end()) return nullptr;
    // Copied, not referenced: retire erases the g_healed_at element it comes from.
    const uint64_t key = at->second;
    const auto it = g_healed.find(key);
    if (it == g_healed.end() || !it->second.fn) return nullptr;
    // RAM code is compared at each lookup, so an overlay of overwritten code is dropped before it
    // can run. Callers get null and treat it as a miss.
    if (!ram_code_unchanged(it->second)) {
        retire(key);
        return nullptr;
    }
    return &it->second;
}

}  // namespace

void self_heal_init(const std::string& cache_root, const std::string& rom_sha1, const gba::GbaBiosImage* bios)
{
    // The worker reads the cache folder, backend and BIOS copy without a lock, so they must not be
    // replaced under it.
    if (g_worker.joinable()) {
        std::fprintf(stderr, "self_heal: initialised again while the compile worker runs\n");
        std::abort();
    }
    // A session starts with nothing healed, queued or given up.
    g_active = false;
    g_healed.clear();
    g_healed_at.clear();
    g_inflight.clear();
    g_failed.clear();
    g_total_calls = 0;
    g_bios_calls = 0;
    g_rom_copy.reset();
    g_rom_copy_bus = nullptr;
    g_rom_copy_data = nullptr;

    if (env_flag("OSTREL_STRICT_STATIC")) {
        std::printf(
            "strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED interpreter_bridge=ABORT\n");
        flush_stdout();
        // g_active is still false, which makes the later try and run calls return at once.
        return;
    }
    const std::optional<std::string> recompile = env_string("OSTREL_SELFHEAL_RECOMPILE");
    // Healing is opt-in: unset and empty both leave it off, and values other than the three below
    // turn it on.
    if (!recompile || recompile->empty()) return print_disabled("build default");
    if (*recompile == "0" || *recompile == "false" || *recompile == "off") {
        return print_disabled("OSTREL_SELFHEAL_RECOMPILE=0");
    }

    std::string root = cache_root.empty() ? std::string("recomp_cache") : cache_root;
    const std::optional<std::string> env_root = env_string("OSTREL_HEAL_CACHE");
    // The environment wins over the caller's folder, which wins over the default.
    if (env_root && !env_root->empty()) root = *env_root;
    g_heal_root = (std::filesystem::path(root) / hex_digest_or_unknown(rom_sha1)).string();

    g_backend = overlay_choose_backend();
    // Needs g_heal_root, set just above.
    g_cache_dir = self_heal_cache_dir(g_backend);
    // Made when missing; nothing is written to or loaded from a folder that
    // is not ours alone.
    std::string refusal;
    // Only a stated refusal disables the session. Otherwise overlay_compile opens the folder again
    // for each job and reports its own failure.
    if (!overlay_cache_usable(g_cache_dir, true, &refusal) && !refusal.empty()) return print_disabled(refusal);

    g_bios_copy.clear();
    if (bios && bios->loaded) {
        g_bios_copy.resize(gba::GbaBiosImage::kSize);
        for (uint32_t i = 0; i < gba::GbaBiosImage::kSize; ++i) g_bios_copy[i] = bios->read8(i);
    }
    // Comes before the warm load, which hands this table to the overlays it loads.
    overlay_fill_callbacks(g_overlay_callbacks);
    g_active = true;
    g_enabled = true;

    std::unordered_set<uint64_t> seen;
    // Both folders are read whichever backend was chosen. Sharing seen gives the gcc folder
    // precedence for an address found in both.
    int warm = self_heal_warm_load(self_heal_cache_dir(kOverlayBackendGcc), kOverlayBackendGcc, seen);
    warm += self_heal_warm_load(self_heal_cache_dir(kOverlayBackendTcc), kOverlayBackendTcc, seen);

    g_stop.store(false);
    // Started last, when what it reads is set and the warm load has finished with the maps.
    g_worker = std::thread(worker_main);

    std::printf("self_heal_recompile=ENABLED backend=%s cache=\"%s\" warm_loaded=%d\n", overlay_backend_name(g_backend),
                printable_text(g_cache_dir).c_str(), warm);
    flush_stdout();
}

bool self_heal_ram_snapshot(uint32_t pc, HealJob& job)
{
    gba::GbaBus* bus = runtime_active_bus();
    if (!env_flag("OSTREL_RAM_OVERLAY_HEAL") || !bus) return false;
    const RamArea* area = ram_area(pc & ~1u);
    if (!area) return false;
    const uint8_t* bytes = area->bytes(*bus);
    // The whole area is copied, so the finder can follow branches anywhere in it while the job no
    // longer depends on live memory.
    job.ram_copy.assign(bytes, bytes + area->size);
    job.image = job.ram_copy.data();
    job.image_size = area->size;
    job.image_base = area->first;
    return true;
}

// True means an overlay is ready to run now; false leaves this miss to the interpreter, with a job
// possibly queued for later.
bool self_heal_try_sync(uint32_t pc, bool thumb)
{
    if (!g_active) return false;
    const uint64_t key = self_heal_key(pc, thumb);
    // This lookup may retire changed RAM code, in which case the same call goes on to heal the new
    // bytes.
    if (healed_at(pc, thumb)) return true;
    if (g_inflight.count(key) || g_failed.count(key)) return false;

    HealJob job;
    job.pc = pc & ~1u;
    job.thumb = thumb ? 1 : 0;
    if (!pick_image(job.pc, job)) {
        g_failed.insert(key);
        return false;
    }
    const bool ram = !job.ram_copy.empty();
    // RAM code is compiled here, with the guest waiting, because self_heal_install records the
    // bytes live at that moment. If the guest ran on, they could differ from the bytes compiled.
    if (ram || env_flag("OSTREL_SYNC_OVERLAY_HEAL")) {
        HealResult result;
        std::string error;
        if (overlay_compile(job, g_cache_dir, &g_overlay_callbacks, true, g_backend, result, &error)) {
            self_heal_install(key, result);
            if (env_flag("OSTREL_SELFHEAL_VERBOSE")) {
                std::fprintf(stderr,
                             "self_heal: HEALED %s0x%08X (%s) -> native via %s (crc=%08X, [0x%08X,0x%08X)); "
                             "dispatching immediately.\n",
                             ram ? "RAM " : "", job.pc, mode_name(thumb), overlay_backend_name(g_backend), result.crc,
                             job.pc, result.end);
            }
            return true;
        }
        g_failed.insert(key);
        std::fprintf(stderr,
                     "self_heal: sync compile FAILED for 0x%08X (%s): %s - staying on the interpreter bridge this "
                     "session.\n",
                     job.pc, mode_name(thumb), printable_text(error).c_str());
        return false;
    }

    // Until here the image is the live ROM, which the guest thread may patch while the worker
    // reads.
    if (job.image_base == kRomBase) share_rom_copy(job);
    g_inflight.insert(key);
    {
        std::lock_guard<std::mutex> lock(g_job_mutex);
        g_jobs.push_back(std::move(job));
    }
    g_job_cv.notify_one();
    return false;
}

int self_heal_run_healed(uint32_t pc, bool thumb)
{
    if (!g_active) return 0;
    HealedEntry* e = healed_at(pc, thumb);
    if (!e) return 0;
    pc &= ~1u;
    // enter is not null here: an entry without it maps its own address alone, so no other pc could
    // have found it.
    if (pc != e->pc) {
        // Inside the function: the code after a call, a resumed yield.
        e->enter(pc);
        return 1;
    }
    // Counting comes first, and e is not touched after fn, so the maps may change during the call.
    ++e->native_calls;
    ++g_total_calls;
    if (e->pc <= kBiosTop) ++g_bios_calls;
    e->fn();
    return 1;
}

bool self_heal_has_healed(uint32_t pc, bool thumb)
{
    // Not a pure query: the lookup retires RAM code whose bytes have changed.
    return g_active && healed_at(pc, thumb) != nullptr;
}

// Runs on the guest thread. An entry already under this key is replaced and its call count starts
// again at 0.
void self_heal_install(uint64_t key, const HealResult& r)
{
    // The new ranges may be shorter, so the old addresses go first or some would lead to code that
    // no longer covers them.
    if (const auto old = g_healed.find(key); old != g_healed.end()) forget_addresses(key, old->second);
    HealedEntry e{r.pc, r.thumb, r.fn, r.module, r.crc, r.end, 0, nullptr, {}, {}};
    e.enter = r.module ? reinterpret_cast<OverlayEnter>(shared_library_symbol(r.module, "overlay_enter")) : nullptr;
    e.ranges = e.enter ? overlay_code_ranges(r) : std::vector<CodeRange>{{r.pc, r.pc + insn_step(r.thumb != 0)}};
    gba::GbaBus* bus = runtime_active_bus();
    if (const RamArea* area = ram_area(r.pc); area && bus) {
        const uint8_t* live = area->bytes(*bus);
        for (const CodeRange& c : e.ranges) {
            // Kept in range order, as ram_code_unchanged reads them back.
            e.ram_bytes.insert(e.ram_bytes.end(), live + (c.start - area->first), live + (c.end - area->first));
        }
    }
    // Another healed function that already runs an address keeps it; the
    // entry always runs its own.
    for (const CodeRange& c : e.ranges) {
        for (uint64_t a = c.start; a < c.end; a += insn_step(r.thumb != 0)) {
            // emplace leaves an existing mapping alone. If A runs 0x08000100 to 0x08000140 and B
            // is then healed at 0x08000120, A keeps 0x08000122 onward and B gets 0x08000120
            // through the assignment below.
            g_healed_at.emplace(self_heal_key(static_cast<uint32_t>(a), r.thumb != 0), key);
        }
    }
    g_healed_at[key] = key;
    g_healed[key] = std::move(e);
}

void self_heal_drain()
{
    if (g_completion_count.load(std::memory_order_acquire) == 0) return;
    std::vector<HealCompletion> done;
    {
        std::lock_guard<std::mutex> lock(g_completion_mutex);
        // Swapping keeps the lock short; the installing happens after it is released.
        done.swap(g_completions);
        // Reset under the lock the worker holds to add, so no result is left in the list
        // uncounted.
        g_completion_count.store(0);
    }
    for (const HealCompletion& c : done) {
        g_inflight.erase(c.key);
        if (c.ok) {
            self_heal_install(c.key, c.result);
        } else {
            g_failed.insert(c.key);
        }
    }
}

void self_heal_shutdown()
{
    if (g_worker.joinable()) {
        {
            // Holding the mutex keeps the stop from falling between the worker's test and its
            // wait, where the wake-up would be lost.
            std::lock_guard<std::mutex> lock(g_job_mutex);
            g_stop.exchange(true);
        }
        g_job_cv.notify_all();
        g_worker.join();
        g_worker = std::thread();
    }
    // After the join no more results can arrive, so this collects the last of them.
    self_heal_drain();
    g_active = false;
}

// Loads what the folder holds without compiling and returns how many overlays it installed. An
// error while listing ends the walk and keeps what was loaded.
int self_heal_warm_load(const std::string& cache_dir, int backend, std::unordered_set<uint64_t>& seen)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!overlay_cache_usable(cache_dir, false, nullptr)) return 0;
    int count = 0;
    fs::directory_iterator it(cache_dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        // "%08X_%08X_%c.so"
        const std::string name = it->path().filename().string();
        // 8 digits, '_', 8 digits, '_', the mode letter and ".so" make 22 characters, with the
        // letter at index 18.
        if (name.size() != 22 || name[8] != '_' || name[17] != '_' || (name[18] != 't' && name[18] != 'a') ||
            name.compare(19, 3, ".so") != 0) {
            continue;
        }
        bool hex = true;
        for (size_t i = 0; i < 17; ++i) {
            if (i != 8 && !std::isxdigit(static_cast<unsigned char>(name[i]))) hex = false;
        }
        if (!hex) continue;
        const uint32_t pc = static_cast<uint32_t>(std::strtoul(name.substr(0, 8).c_str(), nullptr, 16)) & ~1u;
        const bool thumb = name[18] == 't';
        const uint64_t key = self_heal_key(pc, thumb);
        // The CRC in the file name is not used: overlay_compile computes the key from the current
        // bytes, so several files for one address lead to the same library.
        if (!seen.insert(key).second) continue;

        HealJob job;
        job.pc = pc;
        job.thumb = thumb ? 1 : 0;
        if (pc > kBiosTop) {
            // RAM addresses fail here, so libraries of RAM code are not loaded ahead of a miss.
            if (!rom_image(pc, &job.image, &job.image_size)) continue;
            job.image_base = kRomBase;
        } else {
            if (g_bios_copy.empty()) continue;
            job.image = g_bios_copy.data();
            job.image_size = g_bios_copy.size();
            job.image_base = 0;
        }
        HealResult result;
        // Compiling is off, so code whose bytes changed since the build finds no library and is
        // skipped.
        if (!overlay_compile(job, cache_dir, &g_overlay_callbacks, false, backend, result, nullptr)) continue;
        self_heal_install(key, result);
        ++count;
    }
    return count;
}

bool self_heal_enabled()
{
    return g_enabled;
}

bool self_heal_active()
{
    return g_active;
}

bool self_heal_is_healed(uint32_t pc, bool thumb, uint64_t* calls)
{
    // Looks at entries only: an address inside a healed function gives false, and RAM bytes are
    // not compared.
    const auto it = g_healed.find(self_heal_key(pc, thumb));
    if (it == g_healed.end()) return false;
    if (calls) *calls = it->second.native_calls;
    return true;
}

void self_heal_stats(uint64_t* healed_native, uint64_t* native_calls, uint64_t* inflight, uint64_t* failed)
{
    if (healed_native) *healed_native = g_healed.size();
    if (native_calls) *native_calls = g_total_calls;
    if (inflight) *inflight = g_inflight.size();
    if (failed) *failed = g_failed.size();
}

void self_heal_region_stats(bool bios, uint64_t* healed, uint64_t* calls)
{
    uint64_t n = 0;
    // An entry counts when its side of kBiosTop matches the side asked for.
    for (const auto& [key, entry] : g_healed) n += (entry.pc <= kBiosTop) == bios ? 1 : 0;
    if (healed) *healed = n;
    if (calls) *calls = bios ? g_bios_calls : g_total_calls - g_bios_calls;
}

uint64_t self_heal_compile_time_ns()
{
    return 0;
}

std::string self_heal_cache_dir(int backend)
{
    // Depends on g_heal_root, so it is meaningful once self_heal_init has set that.
    return overlay_cache_dir(g_heal_root, backend);
}

}  // namespace ostrel
