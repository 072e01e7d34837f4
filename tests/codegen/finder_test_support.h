// Shared helpers of the function finder tests: assembled images with their
// symbols, record lookup and a child process for once-per-process switches.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "armv4t/arm_codegen/function_finder.h"

namespace ostrel::finder_test {

inline constexpr uint32_t kRom = 0x08000000;

struct AsmImage {
    std::vector<uint8_t> bytes;
    std::map<std::string, uint32_t> symbols;

    uint32_t sym(const std::string& name) const
    {
        const auto it = symbols.find(name);
        if (it == symbols.end()) {
            ADD_FAILURE() << "no symbol " << name;
            return 0;
        }
        return it->second;
    }
};

// Loads <dir>/<name>.bin and the nm listing <dir>/<name>.syms.
inline AsmImage load_image(const std::string& name)
{
    AsmImage img;
    const std::string dir = OSTREL_FINDER_IMAGE_DIR;
    std::ifstream bin(dir + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(bin.good()) << "missing image " << name;
    img.bytes.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
    std::ifstream syms(dir + "/" + name + ".syms");
    EXPECT_TRUE(syms.good()) << "missing symbols of " << name;
    std::string line;
    while (std::getline(syms, line)) {
        std::istringstream in(line);
        std::string value, type, sym;
        if (in >> value >> type >> sym) img.symbols[sym] = static_cast<uint32_t>(std::stoul(value, nullptr, 16));
    }
    return img;
}

inline FinderSeed seed_at(uint32_t address, uint8_t thumb, const std::string& name = "")
{
    FinderSeed s;
    s.address = address;
    s.thumb = thumb;
    s.name = name;
    return s;
}

// Our symbols start with t_ for Thumb code; every other code symbol is ARM.
inline FinderSeed seed_sym(const AsmImage& img, const std::string& name, bool keep_name = false)
{
    return seed_at(img.sym(name), name.rfind("t_", 0) == 0 ? 1 : 0, keep_name ? name : "");
}

inline const FunctionRecord* find_record(const FunctionFinder& f, uint32_t entry, uint8_t thumb)
{
    for (const FunctionRecord& r : f.results) {
        if (r.entry == entry && r.thumb == thumb) return &r;
    }
    return nullptr;
}

inline const FunctionRecord* find_named(const FunctionFinder& f, const std::string& name)
{
    for (const FunctionRecord& r : f.results) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

struct ExpectedRecord {
    uint32_t entry;
    uint8_t thumb;
    std::string name;
    uint32_t end;
    uint32_t end_walked;
};

// The whole result list, in its final order.
inline void expect_records(const FunctionFinder& f, const std::vector<ExpectedRecord>& want)
{
    ASSERT_EQ(f.results.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const FunctionRecord& r = f.results[i];
        SCOPED_TRACE("record " + std::to_string(i) + " " + want[i].name);
        EXPECT_EQ(r.entry, want[i].entry);
        EXPECT_EQ(r.thumb, want[i].thumb);
        EXPECT_EQ(r.name, want[i].name);
        EXPECT_EQ(r.end, want[i].end);
        EXPECT_EQ(r.end_walked, want[i].end_walked);
        EXPECT_EQ(r.source, r.entry);
        EXPECT_EQ(r.merged, 0);
    }
}

// Every listed assembler symbol starts a record of its mode.
inline void expect_symbol_entries(const FunctionFinder& f, const AsmImage& img, const std::vector<std::string>& names)
{
    for (const std::string& n : names) {
        const FinderSeed s = seed_sym(img, n);
        EXPECT_NE(find_record(f, s.address, s.thumb), nullptr) << n << " starts no record";
    }
}

struct FinderRun {
    AsmImage img;
    FunctionFinder finder;

    explicit FinderRun(const std::string& image)
        : img(load_image(image)), finder(img.bytes.data(), img.bytes.size(), kRom)
    {
    }
    FinderRun(const FinderRun&) = delete;
    FinderRun& operator=(const FinderRun&) = delete;

    void seed(const std::string& name, bool keep_name = false)
    {
        finder_add_seed(finder, seed_sym(img, name, keep_name));
    }
    void run(size_t limit = 256) { finder_run(finder, limit); }
    uint32_t at(const std::string& name) const { return img.sym(name); }
};

// Runs `body` in a re-executed child process with `var` set to `value`, so
// switches that are read once per process see it. `body` returns what it
// found wrong (empty: nothing); that text becomes the child's stderr.
inline void run_in_child(const char* var, const char* value, const std::function<std::string()>& body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv(var, value, 1);
            const std::string problem = body();
            std::fputs(problem.c_str(), stderr);
            std::exit(problem.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Standard error written while `fn` runs.
inline std::string capture_stderr(const std::function<void()>& fn)
{
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace ostrel::finder_test
