// Headless frames per second of the demo game cartridge: each iteration runs
// the real program (ostrel-run, interpreter back end) for a fixed number of
// frames in a scratch folder and times the whole run, start-up included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hardware/digest.h"

// Times a child process by wall clock from the parent. Each benchmark passes a key trace, possibly
// empty, to run_demo, which hashes the ROM and BIOS for the command line, writes the trace into a
// scratch folder and starts one child per iteration through run_program. The parent measures from
// before the fork until the child is reaped, hands that to the library as manual time, and sums it
// for the frame rate counter.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 600;

// An unreadable file and an empty one both give an empty string, which run_demo takes as the sign
// that an input is missing.
std::string file_sha1(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return std::string();
    return gba::sha1_to_hex(gba::sha1_digest(bytes.data(), bytes.size()));
}

// Owns a temporary folder and deletes it with its contents on destruction. If creation fails, dir
// stays empty and the destructor does nothing.
struct Scratch {
    fs::path dir;
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern holds the real name afterwards.
        if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~Scratch()
    {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// Runs the program in `cwd` with its output discarded; the exit status, or -1.
int run_program(const std::vector<std::string>& args, const fs::path& cwd, const std::vector<std::string>& extra_env)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Drops inherited OSTREL_ settings so the caller's shell can't change what is measured.
        // The settings wanted here are added after this filter.
        if (std::strncmp(*e, "OSTREL_", 7) != 0) env.emplace_back(*e);
    }
    env.emplace_back("OSTREL_FORCE_INTERP=1");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> argv;
    // argv and envp borrow the strings' buffers, so args and env must not change from here until
    // execve.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        // The folder changes before execve, so relative paths in args would resolve against the
        // scratch folder.
        if (null_fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached when execve fails. _exit skips the exit handlers and stdio flush inherited from
        // the parent.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child killed by a signal gives -1, so the caller sees it as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A run of kFrames frames; `trace` non-empty replays it as the key input.
void run_demo(benchmark::State& state, const std::string& trace)
{
    const std::string rom = std::string(OSTREL_CART_DIR) + "/demo_game.gba";
    const std::string bios = OSTREL_TEST_BIOS;
    const std::string rom_sha1 = file_sha1(rom);
    const std::string bios_sha1 = file_sha1(bios);
    if (rom_sha1.empty() || bios_sha1.empty()) {
        state.SkipWithError(
            "demo_game.gba or the test BIOS is missing; build the test_carts and ostrel_test_bios targets");
        return;
    }
    // Lives across the whole loop, so iterations share one folder and one save path.
    Scratch scratch;
    std::vector<std::string> env;
    if (!trace.empty()) {
        const fs::path trace_path = scratch.dir / "keys.txt";
        // The temporary stream closes at the end of this statement, so the trace is on disk before
        // the first child starts.
        std::ofstream(trace_path) << "# ostrel-keyinput-v1\n# frame,keyinput_active_low\n" << trace;
        env.push_back("OSTREL_INPUT_REPLAY=" + trace_path.string());
    }
    const std::vector<std::string> args = {OSTREL_RUN_EXE, "--quiet",
                                           "--rom",        rom,
                                           "--rom-sha1",   rom_sha1,
                                           "--bios",       bios,
                                           "--bios-sha1",  bios_sha1,
                                           "--save-path",  (scratch.dir / "demo.sav").string(),
                                           "--frames",     std::to_string(kFrames)};
    double total_seconds = 0.0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const int rc = run_program(args, scratch.dir, env);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (rc != 0) {
            state.SkipWithError("ostrel-run failed");
            return;
        }
        state.SetIterationTime(elapsed.count());
        total_seconds += elapsed.count();
    }
    if (total_seconds > 0.0) {
        // Averages over all iterations: 5 runs of 600 frames in 10 seconds give 300.
        state.counters["frames_per_second"] =
            static_cast<double>(kFrames) * static_cast<double>(state.iterations()) / total_seconds;
    }
}

// The text screen with no input: mostly halted in VBlankIntrWait.
void BM_DemoHeadlessIdle(benchmark::State& state)
{
    run_demo(state, std::string());
}

// A held at frame 1: the bitmap screen is drawn pixel by pixel first.
void BM_DemoHeadlessBitmapDraw(benchmark::State& state)
{
    // Keys are active low: 0x03FE clears bit 0, the A button, and 0x03FF releases it at frame 2.
    run_demo(state, "1,0x03FE\n2,0x03FF\n");
}

BENCHMARK(BM_DemoHeadlessIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DemoHeadlessBitmapDraw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
