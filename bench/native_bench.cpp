// Headless runs of a cartridge through its native runner: the translated
// code and/or the interpreter (OSTREL_FORCE_INTERP=1), with idle elision off
// (OSTREL_IDLE_ELISION=0 OSTREL_VCOUNT_SPIN_ELISION=0) and/or on (both
// unset), each for the same number of frames. Prints headless frames per
// second and guest instructions per second of each run, and with the
// default choice (both back ends, elision off) their ratio.
//
//   native_bench [--cart bench_loop|demo_game|idle_picture] [--frames N] [--repeat N]
//                [--backend native|interpreted|both] [--elision off|on|both]
//                [--calibrate-frames N] [--insns-per-frame X]
//
// Each figure is the best of the repeats and includes start-up. A run's
// guest time is taken from its final frame count and line (ppu_frames +
// ppu_vcount / 228): the translated code stops at its next yield after the
// frame limit, the interpreter at the limit itself. Guest instructions are
// the console's: the steps per frame of an interpreted run with elision off
// (one guest instruction per step; a halted stretch is one step too) times
// the guest frames run. That count comes from the interpreted run of this
// invocation when there is one, else from a calibration run of
// --calibrate-frames frames (default 300), or from --insns-per-frame.
// steps_per_frame is the main loop's round trips per frame; peak_rss_kb the
// largest resident set of the runs, in KiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hardware/digest.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Scratch {
    fs::path dir;
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-native-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

struct Run {
    int code = -1;
    double seconds = 0.0;
    long peak_rss_kb = 0;
    std::string out;
};

// Runs the program in `cwd` (standard output kept, standard error dropped)
// with this process's environment minus every OSTREL_ variable, plus `extra_env`.
Run run_program(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OSTREL_", 7) != 0) env.emplace_back(*e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const fs::path out_path = cwd / "stdout.txt";

    Run run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null_fd = open("/dev/null", O_RDWR);
        if (out < 0 || null_fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(null_fd, 0);
        dup2(out, 1);
        dup2(null_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.peak_rss_kb = usage.ru_maxrss;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    return run;
}

// The value of " key=" in the exit summary, or 0.
uint64_t summary_value(const std::string& out, const char* key)
{
    const std::string needle = std::string(" ") + key + "=";
    const size_t at = out.find(needle);
    if (at == std::string::npos) return 0;
    return std::strtoull(out.c_str() + at + needle.size(), nullptr, 10);
}

struct Backend {
    const char* name;
    bool interpreted;
    double best_seconds;
    uint64_t steps;
    double frames;  // guest time run, in frames
    long peak_rss_kb;
};

constexpr double kLinesPerFrame = 228.0;

bool parse_count(const char* text, int* out)
{
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || v < 1 || v > 1000000) return false;
    *out = static_cast<int>(v);
    return true;
}

struct Cart {
    const char* name;
    const char* runner;
};

const Cart kCarts[] = {
    {"bench_loop", OSTREL_NATIVE_BENCH_EXE},
    {"demo_game", OSTREL_NATIVE_DEMO_EXE},
    {"idle_picture", OSTREL_NATIVE_IDLE_EXE},
};

struct Plan {
    const Cart* cart = &kCarts[0];
    int frames = 600;
    int repeat = 3;
    int calibrate_frames = 300;
    double insns_per_frame = 0.0;  // 0: measured
    bool native = true, interpreted = true;
    bool elision_off = true, elision_on = false;
};

// Both, one or the other of a pair of choices.
bool parse_pair(const std::string& v, const char* first, const char* second, bool* a, bool* b)
{
    if (v == "both") {
        *a = *b = true;
    } else if (v == first) {
        *a = true;
        *b = false;
    } else if (v == second) {
        *a = false;
        *b = true;
    } else {
        return false;
    }
    return true;
}

bool parse_args(int argc, char** argv, Plan* plan)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        if (arg == "--frames") {
            if (!parse_count(value, &plan->frames)) return false;
        } else if (arg == "--repeat") {
            if (!parse_count(value, &plan->repeat)) return false;
        } else if (arg == "--calibrate-frames") {
            if (!parse_count(value, &plan->calibrate_frames)) return false;
        } else if (arg == "--insns-per-frame") {
            char* end = nullptr;
            plan->insns_per_frame = std::strtod(value, &end);
            if (!end || *end != '\0' || !(plan->insns_per_frame > 0.0)) return false;
        } else if (arg == "--cart") {
            plan->cart = nullptr;
            for (const Cart& c : kCarts) {
                if (c.name == std::string(value)) plan->cart = &c;
            }
            if (!plan->cart) return false;
        } else if (arg == "--backend") {
            if (!parse_pair(value, "native", "interpreted", &plan->native, &plan->interpreted)) return false;
        } else if (arg == "--elision") {
            if (!parse_pair(value, "off", "on", &plan->elision_off, &plan->elision_on)) return false;
        } else {
            return false;
        }
    }
    return true;
}

struct Bench {
    const Plan& plan;
    fs::path scratch;
    std::string rom, bios, rom_sha1, bios_sha1;
};

// The best of `repeat` runs of one back end and elision setting for `frames` frames.
bool measure(const Bench& bench, Backend& b, bool elision, int frames, int repeat)
{
    const fs::path dir = bench.scratch / (std::string(b.name) + (elision ? "-on" : "-off"));
    fs::create_directories(dir);
    std::vector<std::string> env;
    if (!elision) env = {"OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0"};
    if (b.interpreted) env.emplace_back("OSTREL_FORCE_INTERP=1");
    const std::vector<std::string> args = {bench.plan.cart->runner,
                                           "--rom",
                                           bench.rom,
                                           "--rom-sha1",
                                           bench.rom_sha1,
                                           "--bios",
                                           bench.bios,
                                           "--bios-sha1",
                                           bench.bios_sha1,
                                           "--frames",
                                           std::to_string(frames),
                                           "--quiet"};
    for (int r = 0; r < repeat; ++r) {
        const Run run = run_program(args, dir, env);
        if (run.code != 0) {
            std::fprintf(stderr, "native_bench: the %s run of %s failed (exit %d):\n%s", b.name, bench.plan.cart->name,
                         run.code, run.out.c_str());
            return false;
        }
        if (r == 0 || run.seconds < b.best_seconds) b.best_seconds = run.seconds;
        b.peak_rss_kb = std::max(b.peak_rss_kb, run.peak_rss_kb);
        b.steps = summary_value(run.out, "steps");
        b.frames = static_cast<double>(summary_value(run.out, "ppu_frames")) +
                   static_cast<double>(summary_value(run.out, "ppu_vcount")) / kLinesPerFrame;
    }
    if (b.frames <= 0.0 || b.best_seconds <= 0.0) {
        std::fprintf(stderr, "native_bench: the %s run of %s printed no frame count\n", b.name, bench.plan.cart->name);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Plan plan;
    if (!parse_args(argc, argv, &plan)) {
        std::fprintf(stderr,
                     "usage: native_bench [--cart bench_loop|demo_game|idle_picture] [--frames N] [--repeat N]\n"
                     "                    [--backend native|interpreted|both] [--elision off|on|both]\n"
                     "                    [--calibrate-frames N] [--insns-per-frame X]\n");
        return 2;
    }

    Scratch scratch;
    if (scratch.dir.empty()) {
        std::fprintf(stderr, "native_bench: cannot make a scratch folder\n");
        return 1;
    }
    Bench bench{plan, scratch.dir, std::string(OSTREL_CART_DIR) + "/" + plan.cart->name + ".gba", OSTREL_TEST_BIOS,
                "",   ""};
    const std::string rom_bytes = read_file(bench.rom), bios_bytes = read_file(bench.bios);
    if (rom_bytes.empty() || bios_bytes.empty()) {
        std::fprintf(stderr, "native_bench: cannot read %s or %s\n", bench.rom.c_str(), bench.bios.c_str());
        return 1;
    }
    bench.rom_sha1 = gba::sha1_to_hex(gba::sha1_digest(rom_bytes.data(), rom_bytes.size()));
    bench.bios_sha1 = gba::sha1_to_hex(gba::sha1_digest(bios_bytes.data(), bios_bytes.size()));

    struct Slot {
        Backend backend;
        bool elision;
    };
    std::vector<Slot> slots;
    for (const bool elision : {false, true}) {
        if (elision ? !plan.elision_on : !plan.elision_off) continue;
        if (plan.native) slots.push_back({{"native", false, 0.0, 0, 0.0, 0}, elision});
        if (plan.interpreted) slots.push_back({{"interpreted", true, 0.0, 0, 0.0, 0}, elision});
    }
    for (Slot& slot : slots) {
        if (!measure(bench, slot.backend, slot.elision, plan.frames, plan.repeat)) return 1;
    }

    double insns_per_frame = plan.insns_per_frame;
    const char* insns_from = "given";
    if (insns_per_frame <= 0.0) {
        const Backend* counted = nullptr;
        for (const Slot& slot : slots) {
            if (slot.backend.interpreted && !slot.elision) counted = &slot.backend;
        }
        Backend calibration{"interpreted", true, 0.0, 0, 0.0, 0};
        insns_from = "interpreted run";
        if (!counted) {
            if (!measure(bench, calibration, false, std::min(plan.frames, plan.calibrate_frames), 1)) return 1;
            counted = &calibration;
            insns_from = "calibration run";
        }
        insns_per_frame = static_cast<double>(counted->steps) / counted->frames;
    }

    std::printf("cartridge=%s frame_limit=%d repeats=%d insns_per_frame=%.0f insns_from=\"%s\"\n", plan.cart->name,
                plan.frames, plan.repeat, insns_per_frame, insns_from);
    for (const Slot& slot : slots) {
        const Backend& b = slot.backend;
        std::printf(
            "%-11s elision=%-3s seconds=%.3f guest_frames=%.2f frames_per_second=%.1f "
            "guest_insns_per_second=%.4g steps_per_frame=%.0f peak_rss_kb=%ld\n",
            b.name, slot.elision ? "on" : "off", b.best_seconds, b.frames, b.frames / b.best_seconds,
            insns_per_frame * b.frames / b.best_seconds, static_cast<double>(b.steps) / b.frames, b.peak_rss_kb);
    }
    if (slots.size() == 2 && slots[0].elision == slots[1].elision) {
        const Backend& n = slots[0].backend;
        const Backend& i = slots[1].backend;
        std::printf("ratio native/interpreted=%.2f\n", (n.frames / n.best_seconds) / (i.frames / i.best_seconds));
    }
    return 0;
}
