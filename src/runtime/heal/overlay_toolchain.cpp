/*
 * Turns one guest function into native code loaded in this process. overlay_compile selects the
 * code bytes, has the source generated, derives a cache key from address, bytes and mode, then
 * takes the library of that key from the cache folder or has build_library make it with an
 * external compiler. The smaller functions settle which compiler runs, with which options and in
 * which folder, from environment variables, a toolchain folder beside the program and PATH. What
 * they share is a memo of the PATH search and a replaceable compiler runner.
 */
#include "runtime/heal/overlay_toolchain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "hardware/digest.h"
#include "platform/child_process.h"
#include "platform/env_switch.h"
#include "platform/exe_path.h"
#include "runtime/heal/overlay_cache.h"
#include "runtime/heal/overlay_source.h"

#ifndef OSTREL_SOURCE_ROOT
#define OSTREL_SOURCE_ROOT ""
#endif
#ifndef OSTREL_DEFAULT_CXX
#define OSTREL_DEFAULT_CXX "g++"
#endif

namespace ostrel {

namespace {

#if defined(__x86_64__)
// Part of the cache path, so libraries built for different processors under one heal root stay
// apart.
constexpr const char* kPlatformFolder = "linux-x64";
#elif defined(__aarch64__)
constexpr const char* kPlatformFolder = "linux-arm64";
#else
constexpr const char* kPlatformFolder = "linux";
#endif

// A PATH element longer than this is skipped.
constexpr size_t kPathElementMax = 479;

int g_compiler_on_path = -1;  // memo: -1 not yet looked
// Atomic because the compile worker reads it while another thread may be setting it.
std::atomic<OverlayCompilerRunner> g_compiler_runner{nullptr};

// An empty folder gives the bare name, a relative path; a slash at the end is not doubled, so "a"
// and "a/" with "b" both give "a/b".
std::string join(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// stat follows symbolic links, so a link to a regular file counts. An error of stat reads as "not
// there".
bool is_regular_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looked at, never opened: an open of a FIFO of that name would wait for a
// writer for good.
bool is_executable_file(const std::string& path)
{
    // The file type is tested as well because directories carry execute permission too.
    return is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Unset and set-but-empty come out alike, so callers test for empty() alone.
std::string non_empty_env(const char* name)
{
    const std::optional<std::string> v = env_string(name);
    return v ? *v : std::string();
}

std::string toolchain_dir()
{
    const std::string exe = overlay_exe_dir();
    // Without this test join would turn an unknown program folder into a relative path, looked up
    // in the current directory.
    return exe.empty() ? std::string() : join(exe, "overlay_toolchain");
}

// Writes text to path through a temporary of this process, so a compiler
// of another process never reads a half-written source.
bool write_source(const std::string& path, const std::string& text)
{
    const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered bytes may reach the disk only at fclose, so a full disk can first show here.
    if (std::fclose(f) != 0) ok = false;
    // The rename replaces an older source in one step; on failure that older file stays as it was
    // and the temporary is removed.
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
    std::remove(temp.c_str());
    return false;
}

}  // namespace

const char* overlay_backend_name(int backend)
{
    // The name is also a folder in overlay_cache_dir, so changing it leaves the libraries cached
    // so far unfound.
    return backend == kOverlayBackendTcc ? "tcc" : "gcc";
}

std::string overlay_exe_dir()
{
    return executable_folder();
}

std::string overlay_toolchain_tcc_path()
{
    const std::string dir = toolchain_dir();
    if (dir.empty()) return {};
    const std::string tcc = join(join(dir, "tcc"), "tcc");
    return is_regular_file(tcc) ? tcc : std::string();
}

bool overlay_toolchain_tcc_available()
{
    return !overlay_toolchain_tcc_path().empty();
}

std::string overlay_tcc_path()
{
    std::string tcc = non_empty_env("OSTREL_HEAL_TCC");
    if (!tcc.empty()) return tcc;
    tcc = overlay_toolchain_tcc_path();
    return tcc.empty() ? std::string("tcc") : tcc;
}

std::string overlay_cxx_path()
{
    const std::string cxx = non_empty_env("OSTREL_HEAL_CXX");
    return cxx.empty() ? std::string(OSTREL_DEFAULT_CXX) : cxx;
}

std::vector<std::string> overlay_include_options()
{
    std::vector<std::string> toolchain;
    const std::string dir = toolchain_dir();
    if (!dir.empty()) toolchain.push_back("-I" + join(dir, "include"));
    const std::string root = OSTREL_SOURCE_ROOT;
    const std::vector<std::string> sources = {"-I" + root + "/src/runtime", "-I" + root + "/src/armv4t"};
    // This setting takes the headers beside the program even when the source tree is present.
    if (non_empty_env("OSTREL_HEAL_BACKEND") == "auto-no-gcc" && !toolchain.empty()) return toolchain;
    // The source tree is known from build time and may be gone at run time, so a header in it is
    // probed first.
    if (!root.empty() && is_regular_file(root + "/src/runtime/overlay_runtime_arm.h")) return sources;
    // With neither place found the source folders are still named, so the list is never empty.
    return toolchain.empty() ? sources : toolchain;
}

std::string overlay_include_flags()
{
    std::string flags;
    for (const std::string& option : overlay_include_options()) flags += " " + option;
    return flags;
}

bool overlay_compiler_on_path(const std::string& path_value)
{
    static const char* const kNames[] = {"g++", "gcc", "cc", "clang"};
    size_t start = 0;
    // Using <= lets the last element through and still ends the loop: for "/a:/b" (size 5) start
    // goes 0, 3, 6.
    while (start <= path_value.size()) {
        size_t stop = path_value.find(':', start);
        if (stop == std::string::npos) stop = path_value.size();
        const std::string element = path_value.substr(start, stop - start);
        start = stop + 1;
        // An empty element means the current directory to a shell; here it is passed over, since
        // it would otherwise probe "/g++".
        if (element.empty() || element.size() > kPathElementMax) continue;
        for (const char* name : kNames) {
            if (is_executable_file(element + "/" + name)) return true;
        }
    }
    return false;
}

int overlay_choose_backend()
{
    const std::string asked = non_empty_env("OSTREL_HEAL_BACKEND");
    if (asked == "gcc") return kOverlayBackendGcc;
    // "auto-no-gcc" settles on tcc without looking for any compiler; values not named here go on
    // to the search below.
    if (asked == "tcc" || asked == "auto-no-gcc") return kOverlayBackendTcc;
    if (overlay_toolchain_tcc_available()) return kOverlayBackendTcc;
    // The memo has no lock. self_heal_init gets here before it starts its worker thread.
    if (g_compiler_on_path < 0) g_compiler_on_path = overlay_compiler_on_path(non_empty_env("PATH")) ? 1 : 0;
    return g_compiler_on_path ? kOverlayBackendGcc : kOverlayBackendTcc;
}

std::string overlay_cache_dir(const std::string& heal_root, int backend)
{
    char abi[24];
    // The ABI version in the folder name keeps libraries built against another callback table out
    // of reach. Version 6 gives "abi6-ram3"; even a ten-digit version needs 19 bytes with its
    // terminator.
    std::snprintf(abi, sizeof(abi), "abi%u-ram3", kOverlayAbiVersion);
    return join(join(join(heal_root, overlay_backend_name(backend)), kPlatformFolder), abi);
}

std::vector<std::string> overlay_compiler_command(int backend, const std::string& c_path, const std::string& out_path)
{
    std::vector<std::string> argv;
    const std::vector<std::string> includes = overlay_include_options();
    if (backend == kOverlayBackendTcc) {
        argv = {overlay_tcc_path(), "-shared"};
        argv.insert(argv.end(), includes.begin(), includes.end());
        argv.insert(argv.end(), {"-o", out_path, c_path});
        return argv;
    }
    argv = {overlay_cxx_path(), "-O2", "-std=gnu++17", "-fno-exceptions", "-fno-rtti", "-fPIC", "-shared"};
    argv.insert(argv.end(), includes.begin(), includes.end());
    // "-x c++" must come before c_path: the file ends in .c and the option acts on the files after
    // it. "--no-undefined" makes a missing symbol fail the link, with the reason in the log,
    // instead of the later load.
    argv.insert(argv.end(), {"-o", out_path, "-x", "c++", c_path, "-Wl,--no-undefined"});
    return argv;
}

int overlay_run_compiler(const std::vector<std::string>& argv, const std::string& log_path)
{
    // The pointer is loaded once, so a runner reset between test and call cannot leave a null to
    // call.
    if (const OverlayCompilerRunner runner = g_compiler_runner.load()) return runner(argv, log_path);
    return run_child_process(argv, log_path);
}

namespace {

// Compiles source into `name` of the opened cache folder: the source file,
// the compiler's output in a temporary of this process (private), its
// digest, then the rename that makes it the key's library.
bool build_library(const std::string& source, const PrivateEntry& folder, const std::string& cache_dir,
                   const std::string& key, int backend, std::string* error)
{
    // Unlike the one in overlay_compile, this writes *error without a test, so callers must pass a
    // string.
    auto fail = [&](const std::string& text) {
        *error = text;
        return false;
    };
    // For the key 08000100_1A2B3C4D_t the folder gets that name with .c, .log and .so.
    const std::string stem = join(cache_dir, key);
    const std::string name = key + ".so";
    const std::string library = stem + ".so";
    const std::string c_path = stem + ".c";
    const std::string log_path = stem + ".log";
    if (!write_source(c_path, source)) return fail("cannot write " + c_path);
    // Another process may build the same key: its own temporary, and the
    // rename decides.
    const std::string temp_name = key + "." + std::to_string(::getpid()) + ".so.tmp";
    const std::string temp = join(cache_dir, temp_name);
    const int code = overlay_run_compiler(overlay_compiler_command(backend, c_path, temp), log_path);
    if (code != 0) {
        ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        return fail(std::string(overlay_backend_name(backend)) + " exit " + std::to_string(code) + " compiling " +
                    c_path + " — see " + log_path);
    }
    // Whatever the umask let the compiler give it, only we may change it.
    ::fchmodat(folder.fd(), temp_name.c_str(), 0700, 0);
    // The digest is recorded for the final name while the library still has its temporary one, so
    // it is in place before the library appears.
    if (!overlay_cache_record_digest(folder.fd(), cache_dir, temp_name, name, error)) {
        ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        return false;
    }
    if (::renameat(folder.fd(), temp_name.c_str(), folder.fd(), name.c_str()) != 0) {
        // Saved at once, because unlinkat may overwrite errno.
        const int why = errno;
        ::unlinkat(folder.fd(), temp_name.c_str(), 0);
        // A library already standing under the final name is accepted as the result;
        // overlay_compile still has to take it from the cache.
        if (!is_regular_file(library)) {
            overlay_cache_remove(folder.fd(), name);
            return fail("rename " + temp + " -> " + library + " failed: " + std::strerror(why));
        }
    }
    return true;
}

}  // namespace

void overlay_set_compiler_runner(OverlayCompilerRunner runner)
{
    g_compiler_runner = runner;
}

// Source is generated even for a cached library, because the function's end, and with it the CRC
// in the key, comes from the finder. out is written on success alone.
bool overlay_compile(const HealJob& job, const std::string& cache_dir, const GbaOverlayCallbacks* table,
                     bool allow_compile, int backend, HealResult& out, std::string* error)
{
    auto fail = [&](const std::string& text) {
        // The warm load passes no error string.
        if (error) *error = text;
        return false;
    };
    const bool copy = !job.ram_copy.empty();
    const uint8_t* image = copy ? job.ram_copy.data() : job.image;
    const uint64_t size = copy ? job.ram_copy.size() : job.image_size;
    const uint32_t base = job.image_base;
    const uint32_t pc = job.pc & ~1u;
    if (!image || size == 0) return fail("no code image for the overlay function");
    // The first test keeps the subtraction from wrapping. With base 0x08000000 and size 0x1000,
    // 0x08000FFE is accepted and 0x08001000 refused.
    if (pc < base || pc - base >= size) return fail("overlay PC is outside the supplied code image");

    uint32_t end = 0;
    const std::string source = overlay_generate_source(pc, job.thumb != 0, image, size, base, &end);
    if (source.empty() || end <= pc) return fail("function finder found no entry at the miss PC");
    // Bounds the CRC read that follows.
    if (end - base > size) return fail("overlay function extends past the supplied code image");

    // Covers pc up to end, gaps between records included, so changed bytes lead to a different
    // key.
    const uint32_t crc = gba::crc32(image + (pc - base), end - pc);
    char key[40];
    std::snprintf(key, sizeof(key), "%08X_%08X_%c", pc, crc, job.thumb ? 't' : 'a');
    const std::string name = std::string(key) + ".so";
    const std::string library = join(cache_dir, name);

    std::string refusal;
    const PrivateEntry folder = overlay_cache_open(cache_dir, allow_compile, &refusal);
    // Tested before ok() so that a specific reason wins over the general message.
    if (!refusal.empty()) return fail(refusal);
    if (!folder.ok()) return fail(allow_compile ? "cannot create " + cache_dir : "no cached DLL (load-only)");

    // A cached library that fails to load is removed and built once more.
    for (int attempt = 0;; ++attempt) {
        PrivateEntry file = overlay_cache_take(folder.fd(), cache_dir, name);
        const bool built = !file.ok();
        if (built) {
            if (!allow_compile) return fail("no cached DLL (load-only)");
            std::string why;
            if (!build_library(source, folder, cache_dir, key, backend, &why)) return fail(why);
            // A new build goes through the same taking step as a cached library.
            file = overlay_cache_take(folder.fd(), cache_dir, name);
            if (!file.ok()) return fail(library + " refused after its build: " + file.problem());
        }
        void* module = nullptr;
        OverlayFunction fn = nullptr;
        std::string why;
        // Loading goes by the descriptor just taken, so file must live until the call returns; the
        // path serves messages.
        if (overlay_load(file.fd(), library, pc, table, &module, &fn, &why)) {
            out = HealResult{pc, job.thumb, crc, end, module, fn};
            return true;
        }
        // Done for a fresh build too, so a library that cannot load is not met again next time.
        const bool removed = overlay_cache_remove(folder.fd(), name);
        if (built || attempt > 0) return fail(why);
        overlay_cache_report("\"" + library + "\" failed to load: " + why +
                             (removed ? "; removed from the cache" : "; left in place"));
        // Going round again needs both: a file left in place would just be taken again, and
        // load-only mode cannot build.
        if (!allow_compile || !removed) return fail(why);
    }
}

}  // namespace ostrel
