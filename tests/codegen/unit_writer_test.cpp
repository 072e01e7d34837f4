// Writer of translation units and tables, and the ostrel-gen tool around it.
#include "armv4t/arm_codegen/unit_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ostrel::FunctionRecord;
using ostrel::GeneratedFile;

// Builds a finder record by hand. source equals entry, so the code is read at the address it runs
// from; end is the address just past the last instruction, and end == entry gives a function
// without instructions.
FunctionRecord record(uint32_t entry, uint32_t end, bool thumb, const std::string& name,
                      std::vector<uint32_t> interior = {})
{
    FunctionRecord r;
    r.entry = entry;
    r.source = entry;
    r.thumb = thumb ? 1 : 0;
    r.end = end;
    r.name = name;
    r.interior_entries = std::move(interior);
    return r;
}

// Answers with a pointer into files, so the vector must outlive it; nullptr means that no file has
// the name. The tests dereference the result at once, so a name asked for has to belong to the
// generated set.
const GeneratedFile* find_file(const std::vector<GeneratedFile>& files, const std::string& name)
{
    for (const GeneratedFile& f : files) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Restarts one character after each match, so overlapping matches count as well: "aa" occurs twice
// in "aaa".
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Holds the smallest input that covers the cases of the writer. input keeps pointers to rom and
// records rather than copies, so a test may change records, unit_count or the hooks and then call
// generate(), but rom must not be resized after the constructor.
class UnitWriter : public testing::Test {
protected:
    UnitWriter() : rom(0x100, 0)
    {
        // ARM "movnv r0, r1" everywhere: blocks that need no lowering.
        for (size_t i = 0; i < rom.size(); i += 4) {
            // The bytes are little-endian and form 0xF1A00001. The condition field 0xF means
            // "never" on ARMv4, so the instruction has no effect. The Thumb record reads the same
            // memory as the halfwords 0x0001 and 0xF1A0.
            rom[i] = 0x01;
            rom[i + 1] = 0x00;
            rom[i + 2] = 0xA0;
            rom[i + 3] = 0xF1;
        }
        // The set is in address order. The second record is empty, and the third shares its
        // address in the other mode, so an address alone does not identify a function. Four
        // entries plus three interior entries give the seven dispatch rows that later tests count.
        records = {
            record(0x08000000, 0x08000008, false, "afunc_08000000", {0x08000004}),
            record(0x08000008, 0x08000008, false, "afunc_08000008"),
            record(0x08000008, 0x0800000C, true, "tfunc_08000008", {0x0800000A}),
            record(0x08000010, 0x08000018, false, "boot_entry", {0x08000014}),
        };
        input.image = ostrel::CodeImage{rom.data(), rom.size(), 0x08000000};
        // Points at the vector object, not at its elements, so push_back and clear in a test reach
        // the generator even when the elements move.
        input.records = &records;
        input.unit_count = 3;
    }

    // Uses EXPECT_TRUE because the ASSERT macros return without a value and work only in void
    // functions. After a failure the caller still gets the vector, and the error text is in the
    // test log.
    std::vector<GeneratedFile> generate()
    {
        std::vector<GeneratedFile> files;
        std::string error;
        EXPECT_TRUE(ostrel::generate_translation(input, files, nullptr, error)) << error;
        return files;
    }

    std::vector<uint8_t> rom;
    std::vector<FunctionRecord> records;
    ostrel::TranslationInput input;
};

TEST_F(UnitWriter, FileSet)
{
    const std::vector<GeneratedFile> files = generate();
    std::vector<std::string> names;
    for (const GeneratedFile& f : files) names.push_back(f.name);
    // Compares the order too: header first, then the units by number, then the tables and the flag
    // mask. The three units follow from unit_count = 3.
    EXPECT_EQ(names, (std::vector<std::string>{"guest_functions.h", "guest_unit_00.c", "guest_unit_01.c",
                                               "guest_unit_02.c", "guest_tables.cpp", "guest_flag_mask.txt"}));
    // The number is padded to at least two digits and never cut: 7 becomes 07, while 123 keeps its
    // three digits.
    EXPECT_EQ(ostrel::unit_file_name(7), "guest_unit_07.c");
    EXPECT_EQ(ostrel::unit_file_name(123), "guest_unit_123.c");
}

TEST_F(UnitWriter, EveryFunctionIsDeclaredAndDefinedOnce)
{
    const std::vector<GeneratedFile> files = generate();
    const std::string& header = find_file(files, "guest_functions.h")->text;
    EXPECT_NE(header.find("#include \"runtime/generated_code.h\"\n"), std::string::npos);
    std::string units;
    for (const GeneratedFile& f : files) {
        if (f.name.rfind("guest_unit_", 0) == 0) {
            // The position after the first newline is the start of the second line, so the include
            // must stand exactly there, below one leading line.
            EXPECT_EQ(f.text.find("#include \"guest_functions.h\"\n"), f.text.find('\n') + 1) << f.name;
            units += f.text;
        }
    }
    // Rebuilds the name map from entry address and mode to host name, so that emit_function can be
    // called here with the names the generator uses. The mode has to be in the key because
    // 0x08000008 is both an ARM and a Thumb entry.
    ostrel::KnownEntryMap known;
    for (const FunctionRecord& r : records) known[ostrel::finder_key(r.entry, r.thumb)] = "gf_" + r.name;
    for (const FunctionRecord& r : records) {
        const std::string name = "gf_" + r.name;
        // The closing ";" is part of the search text, so only a declaration matches and a
        // definition does not.
        EXPECT_EQ(count_of(header, "void " + name + "(void);\n"), 1u) << name;
        std::string definition;
        // Emits the function a second time on its own and looks for the whole text in the units.
        // This shows that the writer places each body unchanged and once; it does not judge the
        // body itself. The emit options here must match those of the writer, or the texts differ.
        ostrel::append_host_function(definition, name,
                                     ostrel::emit_function(r, input.image, {&known, nullptr, nullptr, true}));
        EXPECT_EQ(count_of(units, definition), 1u) << name;
    }
}

TEST_F(UnitWriter, UnitsHoldContiguousRunsInRecordOrder)
{
    input.unit_count = 2;
    const std::vector<GeneratedFile> files = generate();
    // Joining the units in number order turns "contiguous runs in record order" into one simple
    // check: the definitions must lie at rising positions in the joined text.
    std::string joined = find_file(files, "guest_unit_00.c")->text + find_file(files, "guest_unit_01.c")->text;
    size_t last = 0;
    for (const FunctionRecord& r : records) {
        // The opening brace in the search text selects the definition, not a call or a
        // declaration.
        const size_t at = joined.find("void gf_" + r.name + "(void)\n{\n");
        // Must come before the comparison: npos is the largest size_t, so a missing function would
        // otherwise pass as lying after the last one.
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(at, last);
        last = at;
    }
    // Both units must hold a function; rising positions alone would also allow one unit to take
    // all four.
    EXPECT_NE(find_file(files, "guest_unit_00.c")->text.find("void gf_"), std::string::npos);
    EXPECT_NE(find_file(files, "guest_unit_01.c")->text.find("void gf_"), std::string::npos);
}

TEST_F(UnitWriter, DispatchTableIsSortedByPcThenMode)
{
    // Added last but expected second, so the table has to be sorted rather than written in record
    // order. The address is already an interior entry of the first function; the function entry
    // wins and replaces that row, so the total stays 7 (five entries and two interior ones)
    // instead of 8.
    records.push_back(record(0x08000004, 0x08000004, false, "afunc_08000004"));  // also an interior entry above
    const std::vector<GeneratedFile> files = generate();
    const std::string& tables = find_file(files, "guest_tables.cpp")->text;
    // The columns are pc, thumb, interior, a zero and the host function. At 0x08000008 ARM comes
    // before Thumb, and the empty ARM function keeps its row. An interior row names the function
    // that contains it, as 0x0800000A does with gf_tfunc_08000008.
    const std::string expected =
        "const GuestDispatchEntry guest_dispatch_table[7] = {\n"
        "    {0x08000000u, 0u, 0u, 0u, gf_afunc_08000000},\n"
        "    {0x08000004u, 0u, 0u, 0u, gf_afunc_08000004},\n"
        "    {0x08000008u, 0u, 0u, 0u, gf_afunc_08000008},\n"
        "    {0x08000008u, 1u, 0u, 0u, gf_tfunc_08000008},\n"
        "    {0x0800000Au, 1u, 1u, 0u, gf_tfunc_08000008},\n"
        "    {0x08000010u, 0u, 0u, 0u, gf_boot_entry},\n"
        "    {0x08000014u, 0u, 1u, 0u, gf_boot_entry},\n"
        "};\n"
        "const uint32_t guest_dispatch_count = 7u;\n";
    EXPECT_NE(tables.find(expected), std::string::npos) << tables;
    // An array cannot have zero elements, so the empty BIOS table has one blank row and its count
    // of 0 tells readers to ignore it.
    EXPECT_NE(tables.find("const GuestDispatchEntry bios_dispatch_table[1] = {{0u, 0u, 0u, 0u, 0}};\n"
                          "const uint32_t bios_dispatch_count = 0u;\n"),
              std::string::npos);
}

TEST_F(UnitWriter, NameTableIsInstalledBeforeMain)
{
    const std::vector<GeneratedFile> files = generate();
    const std::string& tables = find_file(files, "guest_tables.cpp")->text;
    // One row per function and none for interior entries, hence 4 and not 7. The two functions at
    // 0x08000008 both appear, although a row does not carry the mode.
    EXPECT_NE(tables.find("const GuestNameEntry kGuestNames[4] = {\n"
                          "    {0x08000000ull, \"gf_afunc_08000000\"},\n"
                          "    {0x08000008ull, \"gf_afunc_08000008\"},\n"
                          "    {0x08000008ull, \"gf_tfunc_08000008\"},\n"
                          "    {0x08000010ull, \"gf_boot_entry\"},\n"
                          "};\n"),
              std::string::npos)
        << tables;
    EXPECT_NE(tables.find("guest_symbols_set_table(kGuestNames, 4u);"), std::string::npos);
}

TEST_F(UnitWriter, NoRecordsStillGivesValidTables)
{
    records.clear();
    const std::vector<GeneratedFile> files = generate();
    const std::string& tables = find_file(files, "guest_tables.cpp")->text;
    // With no records the table still needs one blank row to be a valid array, while both counts
    // stay 0. The file set does not shrink either: the three units are written without functions,
    // which gives six files.
    EXPECT_NE(tables.find("guest_dispatch_table[1] = {\n    {0u, 0u, 0u, 0u, 0},\n};\n"), std::string::npos);
    EXPECT_NE(tables.find("const uint32_t guest_dispatch_count = 0u;"), std::string::npos);
    EXPECT_NE(tables.find("guest_symbols_set_table(kGuestNames, 0u);"), std::string::npos);
    EXPECT_EQ(files.size(), 6u);
}

TEST_F(UnitWriter, ModHookEntriesReachTheText)
{
    // The key joins address and mode, so only the ARM function at 0x08000010 is hooked. input
    // stores a pointer, so hooks must live until generate() returns.
    const ostrel::EntryKeySet hooks = {ostrel::finder_key(0x08000010, 0)};
    input.mod_hook_entries = &hooks;
    std::string all;
    for (const GeneratedFile& f : generate()) all += f.text;
    // Counts over all files together, so a hook call in any other function, or a declaration of
    // the hook in the generated header, would fail the test.
    EXPECT_EQ(count_of(all, "gba_mod_function_entry("), 1u);
    EXPECT_NE(all.find("if (gba_mod_function_entry(0x08000010u, 0u, &g_cpu)) return;"), std::string::npos);
}

TEST_F(UnitWriter, OutputIsDeterministic)
{
    const std::vector<GeneratedFile> a = generate();
    const std::vector<GeneratedFile> b = generate();
    // Must stop the test on a mismatch, because the loop indexes b with the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        // Compares inside EXPECT_TRUE so that a failure prints the file name and not two complete
        // files.
        EXPECT_TRUE(a[i].text == b[i].text) << a[i].name;
    }
}

TEST_F(UnitWriter, RejectsNamesThatAreNotIdentifiers)
{
    struct Case {
        const char* what;
        std::string name;
        const char* message;
    };
    const Case cases[] = {
        {"dash", "bad-name",
         "the ARM function at 0x08000010 has a name that is not made of letters, digits and '_' only"},
        {"empty", "", "the ARM function at 0x08000010 has a name that is not made of letters, digits and '_' only"},
        {"comment", "a*/b",
         "the ARM function at 0x08000010 has a name that is not made of letters, digits and '_' only"},
        {"duplicate", "afunc_08000000",
         "the ARM function at 0x08000010 is named afunc_08000000, like another function"},
    };
    for (const Case& c : cases) {
        // Each pass overwrites the same record, so the other three stay valid and the error can
        // only come from this one.
        records[3].name = c.name;
        std::vector<GeneratedFile> files;
        std::string error;
        EXPECT_FALSE(ostrel::generate_translation(input, files, nullptr, error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

TEST_F(UnitWriter, UnitCountLimits)
{
    std::vector<GeneratedFile> files;
    std::string error;
    input.unit_count = 0;
    EXPECT_FALSE(ostrel::generate_translation(input, files, nullptr, error));
    EXPECT_EQ(error, "the unit count must be 1 to 256");
    input.unit_count = 1;
    ostrel::TranslationSummary summary;
    EXPECT_TRUE(ostrel::generate_translation(input, files, &summary, error));
    // One unit plus the header, the tables and the flag mask. The 7 dispatch entries are the four
    // function entries and the three interior ones.
    EXPECT_EQ(files.size(), 4u);
    EXPECT_EQ(summary.functions, 4u);
    EXPECT_EQ(summary.thumb_functions, 1u);
    EXPECT_EQ(summary.dispatch_entries, 7u);
}

// ---- Writing files ----------------------------------------------------------

class OutputFolder : public testing::Test {
protected:
    // Clears what an earlier run may have left, since old files could count as unchanged. The
    // folder is not created here, so a test that needs it first must create it, and the first
    // write below shows that the writer creates it itself.
    OutputFolder()
    {
        dir = ostrel_test::process_temp_path("ostrel_unit_writer", "");
        fs::remove_all(dir);
    }
    ~OutputFolder() override { fs::remove_all(dir); }

    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an
    // empty string.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir;
};

// Tells a replaced file from one left in place: renaming a new file over an old name changes the
// inode behind that name, even when the contents are equal. Answers 0 when the file cannot be
// examined.
ino_t inode_of(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(OutputFolder, WritesOnlyWhatChanged)
{
    std::vector<GeneratedFile> files = {{"a.c", "one\n"}, {"b.c", "two\n"}};
    ostrel::WriteResult result;
    std::string error;
    ASSERT_TRUE(ostrel::write_generated_files(dir.string(), files, &result, error)) << error;
    EXPECT_EQ(result.written, 2u);
    EXPECT_EQ(read(dir / "a.c"), "one\n");
    const ino_t a_before = inode_of(dir / "a.c");
    const ino_t b_before = inode_of(dir / "b.c");

    files[1].text = "two, changed\n";
    ASSERT_TRUE(ostrel::write_generated_files(dir.string(), files, &result, error)) << error;
    // The same result object is passed again, yet written is 1 and not 3: the counts describe one
    // call and do not add up.
    EXPECT_EQ(result.written, 1u);
    EXPECT_EQ(result.unchanged, 1u);
    EXPECT_EQ(inode_of(dir / "a.c"), a_before);  // untouched
    EXPECT_NE(inode_of(dir / "b.c"), b_before);  // replaced by the renamed temporary
    EXPECT_EQ(read(dir / "b.c"), "two, changed\n");
    for (const auto& entry : fs::directory_iterator(dir)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST_F(OutputFolder, FolderThatCannotBeCreated)
{
    fs::create_directories(dir);
    // The unnamed stream closes at the end of this statement, so the file exists before the writer
    // runs. A path through a regular file cannot be created whatever the user's permissions are,
    // so the failure also occurs for root.
    std::ofstream(dir / "plain_file") << "x";
    std::string error;
    const std::string bad = (dir / "plain_file" / "out").string();
    EXPECT_FALSE(ostrel::write_generated_files(bad, {{"a.c", "x"}}, nullptr, error));
    EXPECT_EQ(error, "cannot create the output folder " + bad);
}

// ---- The ostrel-gen tool ------------------------------------------------------

struct ToolRun {
    // Stays -1 unless the process ended by itself with an exit code.
    int exit_code = -1;
    std::string out;
    std::string err;
};

class OstrelGen : public OutputFolder {
protected:
    // Runs the tool through the shell and collects its output from two files. args is not quoted,
    // so paths in it must not contain spaces or shell characters. The files lie beside the tool's
    // output folder, not in it, so a listing of that folder shows only generated files.
    ToolRun run(const std::string& args)
    {
        // The shell opens the redirections before it starts the tool, so the folder must already
        // exist.
        fs::create_directories(dir);
        const fs::path out = dir / "stdout.txt";
        const fs::path err = dir / "stderr.txt";
        const std::string command =
            std::string(OSTREL_GEN_EXE) + " " + args + " >" + out.string() + " 2>" + err.string();
        const int status = std::system(command.c_str());
        ToolRun r;
        // system() answers with a wait status, not the exit code, so it has to be unpacked; death
        // by a signal leaves -1.
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read(out);
        r.err = read(err);
        return r;
    }

    // A small ARM image: b 0x08000008; mov r0, r1; movs r1, r2; bx lr, padded
    // with zeros to the 192-byte header size, the smallest image accepted.
    std::string write_rom()
    {
        fs::create_directories(dir);
        const fs::path path = dir / "tiny.gba";
        std::ofstream rom(path, std::ios::binary);
        // The first word is a branch with offset 0. An ARM branch counts from its own address plus
        // 8, so it goes to 0x08000008 and skips the word at 0x08000004, which is then reached only
        // when a configuration names it. The inner loop writes each word low byte first.
        for (uint32_t w : {0xEA000000u, 0xE1A00001u, 0xE1B01002u, 0xE12FFF1Eu}) {
            for (int i = 0; i < 4; ++i) rom.put(static_cast<char>(w >> (8 * i)));
        }
        for (int i = 16; i < 0xC0; ++i) rom.put('\0');
        return path.string();
    }
};

TEST_F(OstrelGen, BadInputExitsWithOne)
{
    const std::string rom = write_rom();
    std::ofstream(dir / "empty.gba").close();
    std::ofstream(dir / "bad.toml") << "[[extra_func]]\naddr = 0x08000000\nmode = \"arm\"\naddr = 4\n";
    std::ofstream(dir / "outside.toml") << "[[extra_func]]\naddr = 0x08100000\nmode = \"thumb\"\n";
    struct Case {
        const char* what;
        std::string args;
        std::string message;
    };
    const std::string out = (dir / "out").string();
    const Case cases[] = {
        {"no arguments", "", "ostrel-gen: --rom is required\n"},
        {"no output", "--rom " + rom, "ostrel-gen: --out is required\n"},
        {"unknown argument", "--rom " + rom + " --out " + out + " --fast", "ostrel-gen: unknown argument --fast\n"},
        {"missing value", "--rom", "ostrel-gen: --rom needs a value\n"},
        {"bad unit count", "--rom " + rom + " --out " + out + " --units 0",
         "ostrel-gen: --units needs a number from 1 to 256\n"},
        {"missing ROM", "--rom " + (dir / "none.gba").string() + " --out " + out,
         "ostrel-gen: cannot open ROM image " + (dir / "none.gba").string() + "\n"},
        {"empty ROM", "--rom " + (dir / "empty.gba").string() + " --out " + out,
         "ostrel-gen: ROM image " + (dir / "empty.gba").string() + " is empty\n"},
        {"missing config", "--rom " + rom + " --config " + (dir / "none.toml").string() + " --out " + out,
         "ostrel-gen: cannot open configuration " + (dir / "none.toml").string() + "\n"},
        {"bad config", "--rom " + rom + " --config " + (dir / "bad.toml").string() + " --out " + out,
         "ostrel-gen: " + (dir / "bad.toml").string() + ":4: key 'addr' is defined twice\n"},
        {"seed outside the ROM", "--rom " + rom + " --config " + (dir / "outside.toml").string() + " --out " + out,
         "ostrel-gen: extra_func 0x08100000 (line 1) lies outside the ROM image\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        // Tests only that stderr begins with the message, so more text may follow it.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.what << ": " << r.err;
    }
    // Most cases pass this folder as --out, so its absence shows that a rejected run stops before
    // it creates any output.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(OstrelGen, HelpExitsWithZero)
{
    const ToolRun r = run("--help");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("usage: ostrel-gen --rom IMAGE", 0), 0u);
}

TEST_F(OstrelGen, TranslatesAndRewritesNothingTheSecondTime)
{
    const std::string rom = write_rom();
    // Names the word that the branch at the start skips. Without this seed nothing would lead to
    // it, and the name must appear as gf_helper in the tables.
    std::ofstream(dir / "game.toml") << "[[extra_func]]\naddr = 0x08000004\nmode = \"arm\"\nname = \"helper\"\n";
    const std::string args =
        "--rom " + rom + " --config " + (dir / "game.toml").string() + " --units 4 --out " + (dir / "out").string();
    const ToolRun first = run(args);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The three functions are the image start, the configured helper and the branch target
    // 0x08000008. The fourth dispatch entry is the interior one at 0x0800000C. Four units are
    // written although there are only three functions, and with the header, the tables and the
    // flag mask that makes 7 files.
    EXPECT_EQ(first.out,
              "ostrel-gen: 3 functions (0 Thumb, 3 ARM), 4 dispatch entries, 4 units; 7 files written, "
              "0 unchanged in " +
                  (dir / "out").string() + "\n");
    const std::string tables = read(dir / "out" / "guest_tables.cpp");
    EXPECT_NE(tables.find("{0x08000000u, 0u, 0u, 0u, gf_afunc_08000000},"), std::string::npos) << tables;
    EXPECT_NE(tables.find("{0x08000004u, 0u, 0u, 0u, gf_helper},"), std::string::npos);
    EXPECT_NE(tables.find("{0x08000008u, 0u, 0u, 0u, gf_afunc_08000008},"), std::string::npos);
    EXPECT_NE(tables.find("{0x0800000Cu, 0u, 1u, 0u, gf_afunc_08000008},"), std::string::npos);

    const ino_t before = inode_of(dir / "out" / "guest_unit_00.c");
    const ToolRun second = run(args);
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find("0 files written, 7 unchanged"), std::string::npos) << second.out;
    // The inode confirms the printed count: the unit was not replaced by an equal copy, so its
    // file time does not trigger a rebuild.
    EXPECT_EQ(inode_of(dir / "out" / "guest_unit_00.c"), before);

    // A second folder gets byte-identical files.
    const ToolRun other = run("--rom " + rom + " --config " + (dir / "game.toml").string() + " --units 4 --out " +
                              (dir / "out2").string());
    ASSERT_EQ(other.exit_code, 0);
    for (const auto& entry : fs::directory_iterator(dir / "out")) {
        EXPECT_EQ(read(entry.path()), read(dir / "out2" / entry.path().filename())) << entry.path();
    }
}

}  // namespace
