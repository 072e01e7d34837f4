// Translated against interpreted: the bench_loop cartridge (an endless
// CPU-bound loop) run headless by its native runner for the same number of
// frames, once on the translated code and once with OSTREL_FORCE_INTERP=1,
// elision off on both sides. Prints headless frames per second and guest
// instructions per second of each back end and their ratio.
//
//   native_bench [--frames N] [--repeat N]
//
// Each figure is the best of the repeats and includes start-up. The
// interpreter executes one guest instruction per step, so its step count is
// the instruction count (short by the few yield steps at frame ends). The
// translated code executes the same instructions (tests/native checks that
// instruction by instruction) but stops at its next yield after the frame
// limit, the following vblank, while the interpreter stops at the limit
// itself; each run's guest time is therefore taken from its final frame
// count and line (ppu_frames + ppu_vcount / 228), and the translated run's
// instructions from the interpreter's instructions per frame.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (waitpid(pid, &status, 0) != pid) return run;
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

}  // namespace

int main(int argc, char** argv)
{
    int frames = 600;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int* target = arg == "--frames" ? &frames : arg == "--repeat" ? &repeat : nullptr;
        if (!target || i + 1 >= argc || !parse_count(argv[++i], target)) {
            std::fprintf(stderr, "usage: native_bench [--frames N] [--repeat N]\n");
            return 2;
        }
    }

    Scratch scratch;
    if (scratch.dir.empty()) {
        std::fprintf(stderr, "native_bench: cannot make a scratch folder\n");
        return 1;
    }
    const std::string rom = std::string(OSTREL_CART_DIR) + "/bench_loop.gba";
    const std::string bios = OSTREL_TEST_BIOS;
    const std::string rom_bytes = read_file(rom), bios_bytes = read_file(bios);
    if (rom_bytes.empty() || bios_bytes.empty()) {
        std::fprintf(stderr, "native_bench: cannot read %s or %s\n", rom.c_str(), bios.c_str());
        return 1;
    }
    const std::string rom_sha1 = gba::sha1_to_hex(gba::sha1_digest(rom_bytes.data(), rom_bytes.size()));
    const std::string bios_sha1 = gba::sha1_to_hex(gba::sha1_digest(bios_bytes.data(), bios_bytes.size()));

    Backend backends[2] = {{"native", false, 0.0, 0, 0.0}, {"interpreted", true, 0.0, 0, 0.0}};
    for (Backend& b : backends) {
        const fs::path dir = scratch.dir / b.name;
        fs::create_directories(dir);
        std::vector<std::string> env = {"OSTREL_IDLE_ELISION=0", "OSTREL_VCOUNT_SPIN_ELISION=0"};
        if (b.interpreted) env.emplace_back("OSTREL_FORCE_INTERP=1");
        const std::vector<std::string> args = {
            OSTREL_NATIVE_BENCH_EXE, "--rom",   rom,        "--rom-sha1",           rom_sha1, "--bios", bios,
            "--bios-sha1",           bios_sha1, "--frames", std::to_string(frames), "--quiet"};
        for (int r = 0; r < repeat; ++r) {
            const Run run = run_program(args, dir, env);
            if (run.code != 0) {
                std::fprintf(stderr, "native_bench: the %s run failed (exit %d):\n%s", b.name, run.code,
                             run.out.c_str());
                return 1;
            }
            if (r == 0 || run.seconds < b.best_seconds) b.best_seconds = run.seconds;
            b.steps = summary_value(run.out, "steps");
            b.frames = static_cast<double>(summary_value(run.out, "ppu_frames")) +
                       static_cast<double>(summary_value(run.out, "ppu_vcount")) / kLinesPerFrame;
        }
        if (b.frames <= 0.0 || b.best_seconds <= 0.0) {
            std::fprintf(stderr, "native_bench: the %s run printed no frame count:\n", b.name);
            return 1;
        }
    }

    const Backend& interp = backends[1];
    const double insns_per_frame = static_cast<double>(interp.steps) / interp.frames;
    std::printf("cartridge=bench_loop frame_limit=%d repeats=%d interpreted_insns=%llu insns_per_frame=%.0f\n", frames,
                repeat, static_cast<unsigned long long>(interp.steps), insns_per_frame);
    double ips[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        const Backend& b = backends[i];
        ips[i] = insns_per_frame * b.frames / b.best_seconds;
        std::printf("%-11s seconds=%.3f guest_frames=%.2f frames_per_second=%.1f guest_insns_per_second=%.4g\n", b.name,
                    b.best_seconds, b.frames, b.frames / b.best_seconds, ips[i]);
    }
    std::printf("ratio native/interpreted=%.2f\n", ips[0] / ips[1]);
    return 0;
}
