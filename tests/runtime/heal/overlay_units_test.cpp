// The pieces of run-time recompilation one at a time: the callback table's
// layout on both sides, the generated overlay text, the compiler choice and
// command lines, and the checks of overlay_compile and overlay_load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "callback_fields.h"
#include "heal_fixture.h"
#include "platform/shared_library.h"
#include "runtime/heal/overlay_interface.h"
#include "runtime/heal/overlay_source.h"
#include "runtime/heal/overlay_toolchain.h"

std::vector<size_t> overlay_header_offsets();

namespace heal_test {
namespace {

TEST(OverlayTable, BothViewsHaveOneLayoutOfFiftyPointersAfterTheVersion)
{
#define OFFSET_OF(field) offsetof(GbaOverlayCallbacks, field),
    const std::vector<size_t> runtime_view = {OVERLAY_CALLBACK_FIELDS(OFFSET_OF) sizeof(GbaOverlayCallbacks)};
#undef OFFSET_OF
    std::vector<size_t> expected = {0};
    for (size_t i = 1; i <= 50; ++i) expected.push_back(8 * i);
    expected.push_back(408);
    EXPECT_EQ(runtime_view, expected);
    EXPECT_EQ(overlay_header_offsets(), expected);
}

TEST(OverlayTable, FilledTableHasNoEmptySlotAndPointsAtTheLiveObjects)
{
    GbaOverlayCallbacks t = {};
    ostrel::overlay_fill_callbacks(t);
    EXPECT_EQ(t.version, 6u);
    const void* const* slots = reinterpret_cast<const void* const*>(reinterpret_cast<const char*>(&t) + 8);
    for (int i = 0; i < 50; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i + 1;
    EXPECT_EQ(t.cpu, &g_cpu);
    EXPECT_EQ(t.waits, &g_runtime_waits);
    EXPECT_EQ(t.trace_on, &g_runtime_trace_on);
    EXPECT_EQ(t.fn_entry_hook, &g_runtime_fn_entry_hook);
    EXPECT_EQ(t.cycles, &g_runtime_cycles);
}

// ram_double_add as the tests place it in EWRAM.
class OverlaySource : public ::testing::Test {
protected:
    void SetUp() override
    {
        rom = ostrel::test::read_binary(OSTREL_HEAL_ROM);
        ASSERT_GE(rom.size(), 0x200u);
        ewram.assign(0x40000, 0);
        std::copy_n(rom.begin() + (kRamDoubleAdd - 0x08000000u), kRamDoubleAddSize, ewram.begin() + 0x100);
    }
    std::vector<uint8_t> rom;
    std::vector<uint8_t> ewram;
};

TEST_F(OverlaySource, ThumbFunctionInEwramIsWrappedInTheThreeExports)
{
    uint32_t end = 0;
    const std::string text =
        ostrel::overlay_generate_source(0x02000100u, true, ewram.data(), ewram.size(), 0x02000000u, &end);
    EXPECT_EQ(end, 0x02000100u + kRamDoubleAddSize);
    const std::string head =
        "// AUTO-GENERATED Stage-2 self-heal overlay. Do not edit.\n"
        "// function 0x02000100 mode=thumb end=0x02000106\n"
        "#include \"overlay_runtime_arm.h\"\n\n"
        "#ifdef _WIN32\n"
        "#define OVL_DLLEXPORT __declspec(dllexport)\n"
        "#else\n"
        "#define OVL_DLLEXPORT __attribute__((visibility(\"default\")))\n"
        "#endif\n"
        "#ifdef __cplusplus\n"
        "#define OVL_EXPORT extern \"C\" OVL_DLLEXPORT\n"
        "#else\n"
        "#define OVL_EXPORT OVL_DLLEXPORT\n"
        "#endif\n"
        "\n"
        "const GbaOverlayCallbacks* g_ovl = 0;\n"
        "OVL_EXPORT uint32_t overlay_abi(void) { return 6u; }\n"
        "OVL_EXPORT void overlay_init(const GbaOverlayCallbacks* cb) { g_ovl = cb; }\n\n"
        "static void ovl_tfunc_02000100(void);\n\n"
        "static void ovl_tfunc_02000100(void) {\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    const std::string tail =
        "}\n\n"
        "OVL_EXPORT void func_02000100(void) { ovl_tfunc_02000100(); }\n\n"
        "OVL_EXPORT void overlay_enter(uint32_t pc) {\n"
        "    if (pc >= 0x02000100u && pc < 0x02000106u) { g_runtime_resume_pc = pc == 0x02000100u ? 0u : pc; "
        "ovl_tfunc_02000100(); return; }\n"
        "}\n\n"
        "OVL_EXPORT const uint32_t overlay_ranges[] = {1u, 0x02000100u, 0x02000106u};\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // Every instruction after the first is a resume point.
    EXPECT_NE(text.find("case 0x02000102u: goto L_02000102;"), std::string::npos) << text;
    EXPECT_NE(text.find("case 0x02000104u: goto L_02000104;"), std::string::npos) << text;
    // The mod-hook test of its own key comes before the first instruction.
    const size_t hook = text.find("if (gba_mod_function_entry(0x02000100u, 1u, &g_cpu)) return;");
    const size_t first = text.find("/* 02000100  02000100 T ");
    ASSERT_NE(hook, std::string::npos) << text;
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(hook, first);
    EXPECT_NE(text.find("/* 02000104  02000104 T ", first), std::string::npos) << "the body follows";
}

TEST_F(OverlaySource, CallsGoThroughRuntimeDispatchNeverHostNames)
{
    uint32_t end = 0;
    const std::string text =
        ostrel::overlay_generate_source(kSumPlusSeven, true, rom.data(), rom.size(), 0x08000000u, &end);
    ASSERT_FALSE(text.empty());
    // The call's target is dispatched; the return point after it, a record
    // of its own, belongs to the overlay and is reached by dispatch too.
    EXPECT_NE(text.find("runtime_call_push_return(0x08000108u);"), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_dispatch(_blt_08000106);"), std::string::npos) << text;
    EXPECT_NE(text.find("runtime_dispatch(0x08000108u);"), std::string::npos) << text;
    EXPECT_NE(text.find("static void ovl_tfunc_08000108(void) {"), std::string::npos) << text;
    EXPECT_EQ(text.find("ovl_tfunc_08000140"), std::string::npos) << "the callee is not part of it";
    EXPECT_EQ(end, kSumPlusSeven + 10);
    EXPECT_EQ(text.find("gf_"), std::string::npos) << text;
    EXPECT_NE(text.find("OVL_EXPORT void func_08000100(void) { ovl_tfunc_08000100(); }"), std::string::npos);
    EXPECT_NE(text.find("overlay_ranges[] = {2u, 0x08000100u, 0x08000108u, 0x08000108u, 0x0800010Au};"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mode=thumb"), std::string::npos);
}

TEST_F(OverlaySource, LoopHeadAndTheCodeAfterTheLoopAreOneOverlay)
{
    uint32_t end = 0;
    const std::string text = ostrel::overlay_generate_source(kLoopSum, true, rom.data(), rom.size(), 0x08000000u, &end);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(end, kLoopSum + 12);
    EXPECT_NE(text.find("overlay_ranges[] = {3u, 0x08000200u, 0x08000204u, 0x08000204u, 0x0800020Au, 0x0800020Au, "
                        "0x0800020Cu};"),
              std::string::npos)
        << text;
    // The branch past the loop calls the record after it directly; the
    // loop's own back edge stays inside its record.
    EXPECT_NE(text.find("ovl_tfunc_0800020A();"), std::string::npos) << text;
    EXPECT_NE(text.find("goto L_08000204;"), std::string::npos) << text;
}

struct CompileErrorCase {
    const char* what;
    uint32_t pc;
    uint64_t size;
    bool allow_compile;
    const char* error;
};

TEST_F(OverlaySource, CompileRefusesBadJobsBeforeWritingAnything)
{
    const std::string root = ::testing::TempDir() + "overlay_errors_" + std::to_string(::getpid());
    const std::string dir = ostrel::overlay_cache_dir(root + "/" + kSha1, ostrel::kOverlayBackendTcc);
    const CompileErrorCase cases[] = {
        {"no image", kSumPlusSeven, 0, true, "no code image for the overlay function"},
        {"below the image", 0x07FFFFFEu, 0x400, true, "overlay PC is outside the supplied code image"},
        {"past the image", 0x08000400u, 0x400, true, "overlay PC is outside the supplied code image"},
        {"load-only", kSumPlusSeven, 0x400, false, "no cached DLL (load-only)"},
    };
    rom.resize(0x400, 0);
    for (const CompileErrorCase& c : cases) {
        ostrel::HealJob job;
        job.pc = c.pc;
        job.thumb = 1;
        job.image = c.size ? rom.data() : nullptr;
        job.image_size = c.size;
        job.image_base = 0x08000000u;
        ostrel::HealResult out;
        std::string error;
        EXPECT_FALSE(ostrel::overlay_compile(job, dir, &g_overlay_callbacks, c.allow_compile,
                                             ostrel::kOverlayBackendTcc, out, &error))
            << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is written";
}

struct LoadCase {
    const char* fixture;
    const char* message;  // null: loads
};

// overlay_load takes the library through its descriptor and deletes
// nothing: what fails to load is the cache's to remove.
TEST(OverlayLoad, ChecksAbiInitAndExportInThatOrder)
{
    const std::string dir = ::testing::TempDir() + "overlay_load_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const LoadCase cases[] = {
        {OSTREL_FOREIGN_COMPLETE, nullptr},
        {OSTREL_FOREIGN_ABI5, "ABI mismatch in @ (dll=5 runtime=6) — rejecting + deleting stale cache entry"},
        {OSTREL_FOREIGN_NO_ABI, "ABI mismatch in @ (dll=0 runtime=6) — rejecting + deleting stale cache entry"},
        {OSTREL_FOREIGN_NO_INIT, "no overlay_init in @"},
        {OSTREL_FOREIGN_NO_FUNC, "no func_08000100 export in @"},
        {nullptr, "dlopen(@) failed: "},
    };
    GbaOverlayCallbacks table = {};
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.fixture ? c.fixture : "not a library");
        const std::string path = dir + "/" + std::to_string(&c - cases) + ".so";
        if (c.fixture) {
            std::filesystem::copy_file(c.fixture, path);
        } else {
            std::ofstream(path) << "not a library at all, but long enough for an ELF header's 64 bytes to be read";
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* module = nullptr;
        ostrel::OverlayFunction fn = nullptr;
        std::string error;
        const bool ok = ostrel::overlay_load(fd, path, kSumPlusSeven, &table, &module, &fn, &error);
        ::close(fd);
        EXPECT_EQ(ok, c.message == nullptr);
        if (c.message) {
            std::string expected = c.message;
            expected.replace(expected.find('@'), 1, path);
            EXPECT_EQ(error.substr(0, expected.size()), expected);
        } else {
            EXPECT_NE(module, nullptr);
            ASSERT_NE(fn, nullptr);
            fn();
        }
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    std::filesystem::remove_all(dir);
}

// The loader knows an object by the name it was opened by and answers that
// name without opening the file again: a descriptor number used again for
// another library must still load that library.
TEST(OverlayLoad, ADescriptorNumberUsedAgainLoadsItsOwnFile)
{
    std::string error;
    const int first = ::open(OSTREL_FOREIGN_NO_FUNC, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    void* held = ostrel::shared_library_open_fd(first, OSTREL_FOREIGN_NO_FUNC, &error);
    ::close(first);
    ASSERT_NE(held, nullptr) << error;
    const int second = ::open(OSTREL_FOREIGN_COMPLETE, O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(second, first) << "the number is not used again";
    void* library = ostrel::shared_library_open_fd(second, OSTREL_FOREIGN_COMPLETE, &error);
    ::close(second);
    ASSERT_NE(library, nullptr) << error;
    EXPECT_NE(library, held);
    EXPECT_NE(ostrel::shared_library_symbol(library, "func_08000100"), nullptr);
    EXPECT_EQ(ostrel::shared_library_symbol(held, "func_08000100"), nullptr);
}

// ---- Compiler choice ----------------------------------------------------

class OverlayToolchain : public ostrel_test::EnvTempDirTest {
protected:
    OverlayToolchain() : EnvTempDirTest({"OSTREL_HEAL_BACKEND", "OSTREL_HEAL_TCC", "OSTREL_HEAL_CXX"}) {}
};

TEST_F(OverlayToolchain, PathSearchFindsAnyGccCompatibleNameInUsableElements)
{
    // A compiler is a regular file that may be run.
    const auto program = [&](const std::string& relative) {
        const std::string path = write(relative, "");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec);
    };
    program("clang_only/clang");
    make_dir("empty");
    // Folders whose absolute paths are 480 and 479 characters long.
    std::string rel(480 - root_.string().size() - 1, 'x');
    rel[150] = '/';
    rel[300] = '/';
    const std::string shorter = rel.substr(0, rel.size() - 1);
    program(rel + "/gcc");
    program(shorter + "/g++");
    const std::string too_long = at(rel);
    const std::string just_fits = at(shorter);
    ASSERT_EQ(too_long.size(), 480u);

    // Names that are no compiler: looked at, never opened, so a FIFO nobody
    // writes holds nothing up.
    write("plain/cc", "");  // not executable
    make_dir("fifo");
    ASSERT_EQ(::mkfifo(at("fifo/g++").c_str(), 0755), 0);
    make_dir("folder/gcc");
    make_dir("linked");
    std::filesystem::create_symlink(at("clang_only/clang"), at("linked/clang"));

    struct PathCase {
        std::string value;
        bool found;
    };
    const PathCase cases[] = {
        {at("clang_only"), true},
        {at("empty") + "::" + at("clang_only"), true},
        {at("empty") + ":" + at("empty"), false},
        {too_long, false},
        {just_fits, true},
        {"", false},
        {at("plain"), false},
        {at("fifo"), false},
        {at("folder"), false},
        {at("fifo") + ":" + at("plain") + ":" + at("folder") + ":" + at("linked"), true},
    };
    for (const PathCase& c : cases) EXPECT_EQ(ostrel::overlay_compiler_on_path(c.value), c.found) << c.value;
}

TEST_F(OverlayToolchain, NamedBackendsAndCommandLines)
{
    const std::pair<const char*, int> named[] = {{"gcc", ostrel::kOverlayBackendGcc},
                                                 {"tcc", ostrel::kOverlayBackendTcc},
                                                 {"auto-no-gcc", ostrel::kOverlayBackendTcc}};
    for (const auto& [value, backend] : named) {
        setenv("OSTREL_HEAL_BACKEND", value, 1);
        EXPECT_EQ(ostrel::overlay_choose_backend(), backend) << value;
    }
    unsetenv("OSTREL_HEAL_BACKEND");
    EXPECT_STREQ(ostrel::overlay_backend_name(ostrel::kOverlayBackendTcc), "tcc");
    EXPECT_STREQ(ostrel::overlay_backend_name(ostrel::kOverlayBackendGcc), "gcc");

    setenv("OSTREL_HEAL_TCC", "/opt/tcc", 1);
    setenv("OSTREL_HEAL_CXX", "/opt/g++", 1);
    const std::vector<std::string> inc = ostrel::overlay_include_options();
    ASSERT_FALSE(inc.empty());
    std::vector<std::string> tcc = {"/opt/tcc", "-shared"};
    tcc.insert(tcc.end(), inc.begin(), inc.end());
    tcc.insert(tcc.end(), {"-o", "k.so.tmp", "k.c"});
    EXPECT_EQ(ostrel::overlay_compiler_command(ostrel::kOverlayBackendTcc, "k.c", "k.so.tmp"), tcc);
    std::vector<std::string> gcc = {"/opt/g++",  "-O2",   "-std=gnu++17", "-fno-exceptions",
                                    "-fno-rtti", "-fPIC", "-shared"};
    gcc.insert(gcc.end(), inc.begin(), inc.end());
    gcc.insert(gcc.end(), {"-o", "k.so.tmp", "-x", "c++", "k.c", "-Wl,--no-undefined"});
    EXPECT_EQ(ostrel::overlay_compiler_command(ostrel::kOverlayBackendGcc, "k.c", "k.so.tmp"), gcc);
    // The source tree's header wins over the toolchain copy.
    EXPECT_EQ(inc.size(), 2u);
    EXPECT_EQ(inc[0].substr(inc[0].size() - 12), "/src/runtime");
    EXPECT_EQ(inc[1].substr(inc[1].size() - 11), "/src/armv4t");
}

}  // namespace
}  // namespace heal_test
