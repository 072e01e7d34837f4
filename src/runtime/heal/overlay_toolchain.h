// Overlay toolchain and cache: one guest function turned into a loaded
// overlay library. The source is generated, named by a key holding the CRC
// of the function's bytes, compiled by an external compiler (tcc as C, or a
// gcc-compatible compiler as C++) into the cache folder of the backend, and
// loaded; a library already in the cache for the key is loaded directly.
#ifndef OSTREL_RUNTIME_OVERLAY_TOOLCHAIN_H
#define OSTREL_RUNTIME_OVERLAY_TOOLCHAIN_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/heal/overlay_interface.h"

namespace ostrel {

inline constexpr int kOverlayBackendGcc = 0;
inline constexpr int kOverlayBackendTcc = 1;

// One function to compile. The image is ram_copy when that is not empty,
// else [image, image + image_size) with its first byte at image_base. A job
// never owns the ROM or the BIOS copy; `keep` holds a shared snapshot alive
// for a job that reads one.
struct HealJob {
    uint32_t pc = 0;  // bit 0 clear
    uint8_t thumb = 0;
    const uint8_t* image = nullptr;
    uint64_t image_size = 0;
    uint32_t image_base = 0;
    std::vector<uint8_t> ram_copy;
    std::shared_ptr<const std::vector<uint8_t>> keep;
};

struct HealResult {
    uint32_t pc = 0;
    uint8_t thumb = 0;
    uint32_t crc = 0;  // CRC-32 of the function's bytes
    uint32_t end = 0;  // just past the function
    void* module = nullptr;
    OverlayFunction fn = nullptr;
};

// "tcc" for 1, "gcc" otherwise.
const char* overlay_backend_name(int backend);

// The running program's folder; empty when unknown.
std::string overlay_exe_dir();
// overlay_toolchain/tcc/tcc beside the program when it exists, else empty.
std::string overlay_toolchain_tcc_path();
bool overlay_toolchain_tcc_available();
// OSTREL_HEAL_TCC, else the toolchain's tcc, else "tcc" (found on PATH).
std::string overlay_tcc_path();
// OSTREL_HEAL_CXX, else the C++ compiler this program was built with.
std::string overlay_cxx_path();
// The compilers' include options, one argument each ("-I<folder>").
std::vector<std::string> overlay_include_options();
// The same, each preceded by a space, for messages.
std::string overlay_include_flags();

// Whether one of the folders of a PATH value holds g++, gcc, cc or clang as
// a regular file this process may run.
bool overlay_compiler_on_path(const std::string& path_value);
// The backend OSTREL_HEAL_BACKEND asks for; "auto" looks for the
// toolchain's tcc, then for a gcc-compatible compiler on PATH (once per
// process).
int overlay_choose_backend();

// <heal root>/<backend>/linux-<arch>/abi6-ram3.
std::string overlay_cache_dir(const std::string& heal_root, int backend);

// The argument vector that compiles c_path into out_path.
std::vector<std::string> overlay_compiler_command(int backend, const std::string& c_path, const std::string& out_path);
// Runs a compiler with its output in log_path: its exit code, or -1 when it
// could not be started.
int overlay_run_compiler(const std::vector<std::string>& argv, const std::string& log_path);
// Runs the compilers through `runner` instead (null: as child processes
// again), for tests that stand in for a compiler.
using OverlayCompilerRunner = int (*)(const std::vector<std::string>& argv, const std::string& log_path);
void overlay_set_compiler_runner(OverlayCompilerRunner runner);

// Turns the job's function into a loaded overlay, compiling it first unless
// the cache folder holds the library of its key already (or allow_compile is
// false: then a missing library is a failure). cache_dir is a folder of
// overlay_cache_dir; what may be loaded from it is in overlay_cache.h. A
// cached library that fails to load is removed (and, with allow_compile,
// built again at once). *error gets the reason of a failure.
bool overlay_compile(const HealJob& job, const std::string& cache_dir, const GbaOverlayCallbacks* table,
                     bool allow_compile, int backend, HealResult& out, std::string* error);

}  // namespace ostrel

#endif  // OSTREL_RUNTIME_OVERLAY_TOOLCHAIN_H
