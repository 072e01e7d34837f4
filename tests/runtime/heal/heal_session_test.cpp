// Run-time recompilation in whole sessions of a native runner of the heal
// RAM cartridge, whose function exists only in IWRAM: it is compiled at its
// first miss, runs natively from then on with every answer right, and a
// later session loads it from the cache without a compiler. Strict static
// mode stops at that miss instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/cart_image.h"
#include "support/native_backend.h"
#include "support/native_session.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrel_test::Backend;

constexpr int kFrames = 4;

// The value of "key": in one line of JSON, up to the next ',' or '}'.
std::string json_value(const std::string& json, const std::string& key, size_t from = 0)
{
    const std::string tag = "\"" + key + "\":";
    const size_t at = json.find(tag, from);
    if (at == std::string::npos) return "";
    const size_t start = at + tag.size();
    return json.substr(start, json.find_first_of(",}", start) - start);
}

class HealSession : public ostrel_test::NativeRunnerTest {
protected:
    void SetUp() override
    {
        NativeRunnerTest::SetUp();
        copy_in(OSTREL_NATIVE_HEAL_EXE, "heal_ram", OSTREL_TEST_BIOS);
        cache_ = at("cache");
    }

    ostrel_test::ProcessSpec spec(const std::string& name)
    {
        const std::string dir = at(name);
        fs::create_directories(dir);
        ostrel_test::ProcessSpec s;
        s.args = session_args(kFrames);
        s.args.insert(s.args.end(), {"--save-path", dir + "/cart.sav"});
        return s;
    }

    // One session in folder `name` with stage 2 on and its cache in cache_.
    ostrel_test::ProcessResult run(const std::string& name, std::vector<std::string> env)
    {
        env.insert(env.end(), {"OSTREL_SELFHEAL_RECOMPILE=1", "OSTREL_RAM_OVERLAY_HEAL=1",
                               "OSTREL_HEAL_CACHE=" + cache_, "OSTREL_COVERAGE_JSON=" + at(name) + "/coverage.json",
                               "OSTREL_MISS_FRAG=" + at(name) + "/misses.toml.frag"});
        return ostrel_test::run_native_session(spec(name), Backend::kNative, at(name), env);
    }

    // The cartridge's own account: no wrong answer, and how many calls.
    void expect_right_answers(const std::string& name, uint32_t* calls)
    {
        const std::string save = read(at(name) + "/cart.sav");
        ASSERT_GE(save.size(), 4u) << name;
        EXPECT_EQ(static_cast<uint8_t>(save[0]), 0u) << "wrong answers in " << name;
        *calls =
            static_cast<uint8_t>(save[1]) | static_cast<uint8_t>(save[2]) << 8 | static_cast<uint8_t>(save[3]) << 16;
        EXPECT_GT(*calls, 100u) << name;
    }

    // The coverage entry of the IWRAM function: bridged (misses), healed,
    // native calls.
    void expect_healed_entry(const std::string& name, uint32_t calls)
    {
        const std::string json = read(at(name) + "/coverage.json");
        const size_t entry = json.find("{\"pc\":\"0x03000400\",\"mode\":\"thumb\"");
        ASSERT_NE(entry, std::string::npos) << json;
        EXPECT_EQ(json_value(json, "bridged", entry), "1") << "one miss, then native: " << json;
        EXPECT_EQ(json_value(json, "healed", entry), "true") << json;
        // The last call may have been cut by the frame limit.
        const uint64_t native = std::stoull(json_value(json, "native_calls", entry));
        EXPECT_GE(native + 1, calls) << json;
        EXPECT_LE(native, calls + 1) << json;
        EXPECT_EQ(json_value(json, "interpreted_insns"), "0") << json;
        EXPECT_EQ(json_value(json, "enabled"), "true") << json;
    }

    std::string cache_;
};

TEST_F(HealSession, RamFunctionIsCompiledOnceThenLoadedFromTheCache)
{
    struct Run {
        const char* name;
        std::vector<std::string> env;
        const char* backend;
    };
    // The second run of each backend has no compiler at all.
    const Run runs[] = {
        {"tcc_first", {"OSTREL_HEAL_BACKEND=tcc"}, "tcc"},
        {"tcc_again", {"OSTREL_HEAL_BACKEND=tcc", "OSTREL_HEAL_TCC=/nonexistent/tcc"}, "tcc"},
        {"gcc_first", {"OSTREL_HEAL_BACKEND=gcc"}, "gcc"},
        {"gcc_again", {"OSTREL_HEAL_BACKEND=gcc", "OSTREL_HEAL_CXX=/nonexistent/g++"}, "gcc"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const ostrel_test::ProcessResult result = run(r.name, r.env);
        ASSERT_FALSE(HasFailure()) << result.out << result.err;
        EXPECT_NE(result.out.find(std::string("self_heal_recompile=ENABLED backend=") + r.backend), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err.find("FAILED"), std::string::npos) << result.err;
        uint32_t calls = 0;
        expect_right_answers(r.name, &calls);
        expect_healed_entry(r.name, calls);
    }
    // One library per backend, built once.
    for (const char* backend : {"tcc", "gcc"}) {
        size_t libraries = 0;
        const std::string folder = "/" + ostrel_test::sha1_hex(read(rom_)) + "/" + backend + "/";
        for (const auto& e : fs::recursive_directory_iterator(cache_)) {
            const std::string n = e.path().filename().string();
            if (e.path().string().find(folder) == std::string::npos) continue;
            if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) {
                ++libraries;
                EXPECT_EQ(n.substr(0, 9), "03000400_") << n;
                EXPECT_EQ(n.substr(n.size() - 5), "_t.so") << n;
            }
        }
        EXPECT_EQ(libraries, 1u) << backend;
    }
}

// Twenty changed bytes in the cached library: the next session refuses it
// before loading it, builds it again and runs with every answer right.
TEST_F(HealSession, DamagedCachedLibraryIsBuiltAgainNotLoaded)
{
    ASSERT_EQ(run("first", {"OSTREL_HEAL_BACKEND=tcc"}).code, 0);
    std::string library;
    for (const auto& e : fs::recursive_directory_iterator(cache_)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) library = e.path().string();
    }
    ASSERT_FALSE(library.empty());
    const std::string built = read(library);
    std::string damaged = built;
    for (size_t i = 0; i < 20; ++i) damaged[damaged.size() / 3 + i * 7] ^= 0x5A;
    write(fs::relative(library, root_).string(), damaged);

    const ostrel_test::ProcessResult r = run("damaged", {"OSTREL_HEAL_BACKEND=tcc"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.signal, 0);
    EXPECT_NE(r.err.find("[ostrel:heal] \"" + library +
                         "\" refused: its bytes do not match the SHA-256 recorded when it was built; removed from "
                         "the cache\n"),
              std::string::npos)
        << r.err;
    uint32_t calls = 0;
    expect_right_answers("damaged", &calls);
    expect_healed_entry("damaged", calls);
    EXPECT_EQ(read(library), built);
}

TEST_F(HealSession, StrictStaticStopsAtTheFirstMiss)
{
    ostrel_test::ProcessSpec s = spec("strict");
    s.env = ostrel_test::environment_without("OSTREL_");
    s.env.insert(s.env.end(), {"OSTREL_STRICT_STATIC=1", "OSTREL_SELFHEAL_RECOMPILE=1", "OSTREL_RAM_OVERLAY_HEAL=1",
                               "OSTREL_HEAL_CACHE=" + cache_});
    s.dir = at("strict");
    s.out_path = s.dir + "/stdout.txt";
    s.err_path = s.dir + "/stderr.txt";
    const ostrel_test::ProcessResult r = ostrel_test::run_process(s);
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("strict_static=ENABLED self_heal_recompile=DISABLED cache_load=DISABLED "
                         "interpreter_bridge=ABORT\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("runtime_arm: STRICT_STATIC dispatch miss for pc=0x03000400 (thumb) — interpreter and "
                         "overlay fallback are disabled. Add reviewed static discovery/code-copy metadata and "
                         "regenerate.\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(cache_)) << "strict mode reads and writes no cache";
}

}  // namespace
