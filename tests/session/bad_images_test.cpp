// Bad files and paths given to the real programs (ostrel-run, ostrel-gen,
// ostrel-interp), each run as a child process with a deadline so that a read
// that blocks fails the case instead of hanging the suite: the exit code,
// the line on standard error, and what rom.cfg, bios.cfg and the save hold
// afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hardware/digest.h"
#include "platform/file_read.h"
#include "session/record/session_config.h"
#include "support/cart_image.h"
#include "support/digests.h"
#include "support/sha1_hex.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// The size cases use this limit plus one byte, 67108865, and that number stands literally in the
// messages they expect. Changing the limit means changing those texts too. The same holds for
// kTextMax (16777217) and kTraceMax (67108865).
constexpr uint64_t kImageMax = 64 * kMiB;  // 0x4000000, the largest image any program takes
constexpr uint64_t kTextMax = 16 * kMiB;   // configurations
constexpr uint64_t kTraceMax = 64 * kMiB;  // input traces
using ostrel_test::kOtherSha1;
// Closes each BIOS mismatch warning below. The comparison is by whole lines, so this text has to
// match the program's output byte for byte.
constexpr const char* kProceeding =
    "This is not the recompiled-against image. Behavior is undefined; proceeding anyway.";

// True when `line` stands in `text` as a complete line, not as part of a longer one. `line` must
// be non-empty and hold no newline. Looking for "missing" in "x: missing" finds it at 3, but the
// character before it is a space, so that hit is passed over and the result is false.
bool has_line(const std::string& text, const std::string& line)
{
    size_t at = 0;
    while ((at = text.find(line, at)) != std::string::npos) {
        const bool starts = at == 0 || text[at - 1] == '\n';
        const size_t end = at + line.size();
        if (starts && (end == text.size() || text[end] == '\n')) return true;
        // Going on behind the whole hit loses nothing: a line can start only after a newline, and
        // the text just matched holds none.
        at = end;
    }
    return false;
}

// Eight upper-case digits with leading zeros, the form the BIOS warning prints: 0x1A2B gives
// "00001A2B".
std::string crc_hex(uint32_t value)
{
    // Eight digits and the terminating zero; a 32-bit value never needs more.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
    return text;
}

// What the save path holds after a run.
enum class SaveAfter {
    kAbsent,   // nothing was created
    kWritten,  // a regular 32 KiB SRAM save
    kKept,     // the entry that was there before, of the same type and size
};

// One run of one program, filled in by a case's set-up.
struct Invocation {
    // For ostrel-run these are option and value pairs, which BadInputs::set() relies on when it
    // edits or removes one.
    std::vector<std::string> args;  // after the program
    std::vector<std::string> env;   // added to the environment
    // Failure is the default. The generator and interpreter cases start from this value, so one
    // that should succeed has to set 0 itself, while session_run() starts from 0.
    int code = 1;
    // Each must appear somewhere in the output. Their order and further lines are not checked, and
    // an empty list leaves just the exit code to compare.
    std::vector<std::string> lines;  // each a whole line of standard error
    // ostrel-run only: the remembered-path files (nullopt: must not exist)
    // and the save.
    bool check_files = false;
    // The whole content of each file, closing newline included.
    std::optional<std::string> rom_cfg, bios_cfg;
    // The path examined before and after the run. set() does not touch it, so a case that changes
    // --save-path, or drops it, must change this as well.
    std::string save;
    SaveAfter save_after = SaveAfter::kAbsent;
};

// One row of a test's table. The name becomes part of the case's folder and of its two output
// files, so it must be unique within a test and fit in a file name. Naming `class BadInputs` in
// the parameter list also declares the fixture ahead of its definition.
struct Case {
    const char* name;
    std::function<void(class BadInputs&, Invocation&)> set_up;
};

// Fixture for the tests below. SetUp() lays out one good ROM and BIOS; check() gives each case a
// folder, lets its set_up create the bad entry and adjust the Invocation, runs the program and
// compares. The helpers are public because the lambdas and the free functions outside the class
// call them.
class BadInputs : public ostrel_test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::permissions(root_, fs::perms::all);  // the unreadable cases run as another user
        rom = at("demo_game.gba");
        fs::copy_file(ostrel_test::cart_image("demo_game"), rom);
        bios = at("bios.bin");
        fs::copy_file(OSTREL_TEST_BIOS, bios);
        // The digests are computed from the copies, not written down, so the expected messages
        // stay right when the demo ROM or the test BIOS changes.
        rom_sha1 = digest_of(rom);
        bios_sha1 = digest_of(bios);
        const std::string b = read(bios);
        bios_crc = crc_hex(gba::crc32(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
    }

    static std::string digest_of(const std::string& path) { return ostrel_test::file_sha1(path); }

public:
    // A folder of its own for one case: the program's remembered-path files
    // live beside the program, so each case gets its own copy.
    std::string case_dir;
    std::string program;
    // Shared by the cases of a test and not restored between them. A case that needs a variant
    // makes its own copy in case_dir, as padded_rom() does.
    std::string rom, bios, rom_sha1, bios_sha1, bios_crc;

    // Needs case_dir to be set, which check() does before calling set_up. With an empty case_dir
    // the result would be a path in the file system's root folder.
    std::string in_case(const std::string& name) const { return case_dir + "/" + name; }

    // A FIFO that nobody opens for writing, so a plain blocking open for reading would wait on it
    // until the deadline.
    std::string fifo(const std::string& name) const
    {
        const std::string p = in_case(name);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot
        // stand in a function that returns a string.
        EXPECT_EQ(mkfifo(p.c_str(), 0666), 0) << p;
        return p;
    }

    // A file of exactly `size` bytes that read as zeros. Nothing is written, so on file systems
    // with sparse files even the 64 GiB entry takes hardly any space.
    std::string sparse(const std::string& name, uint64_t size) const
    {
        const std::string p = in_case(name);
        // resize_file() needs an existing file, so an empty one is created and closed first.
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, size);
        return p;
    }

    std::string file(const std::string& name, const std::string& bytes) const
    {
        const std::string p = in_case(name);
        // The temporary stream closes at the end of this statement, so the bytes have left its
        // buffer before the path is handed out. An existing file of that name is overwritten.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

    std::string folder(const std::string& name) const
    {
        const std::string p = in_case(name);
        fs::create_directories(p);
        return p;
    }

    // A file the other user may not read.
    std::string unreadable(const std::string& name, const std::string& bytes) const
    {
        // Written first and locked afterwards: without permissions an ordinary user could not open
        // the file again to fill it. Root reads such a file regardless, which is why
        // need_setpriv() exists.
        const std::string p = file(name, bytes);
        fs::permissions(p, fs::perms::none);
        return p;
    }

    // The demo ROM followed by zeros up to `size` bytes (code never reaches them).
    std::string padded_rom(const std::string& name, uint64_t size) const
    {
        const std::string p = in_case(name);
        fs::copy_file(rom, p);
        // Growing the file appends zeros and keeps the ROM at its start. `size` must not be below
        // the ROM's own size, or its end would be cut off.
        fs::resize_file(p, size);
        return p;
    }

    // ostrel-run with good files; a case changes what it needs with set().
    Invocation session_run() const
    {
        // Describes a run that succeeds: exit code 0, both paths remembered and a save written.
        // Cases state only how they differ, so a change here reaches each of the ostrel-run cases.
        Invocation r;
        r.args = {"--rom",   rom,           "--rom-sha1",        rom_sha1,   "--bios", bios, "--bios-sha1",
                  bios_sha1, "--save-path", in_case("game.sav"), "--frames", "1"};
        // Turns on the cfg and save checks at the end of check(); the other two programs leave
        // them off.
        r.check_files = true;
        r.code = 0;
        r.save = in_case("game.sav");
        r.rom_cfg = rom + "\n";
        r.bios_cfg = bios + "\n";
        r.save_after = SaveAfter::kWritten;
        return r;
    }

    // Replaces the value of `option` (or drops it, with its value, when
    // `value` is empty); adds it when it is not there.
    static void set(Invocation& r, const std::string& option, const std::string& value)
    {
        // Stopping one short of the end guarantees that a matching option has a value behind it.
        // Dropping "--bios-sha1" from session_run()'s twelve arguments removes two and leaves ten.
        for (size_t i = 0; i + 1 < r.args.size(); ++i) {
            if (r.args[i] != option) continue;
            if (value.empty())
                r.args.erase(r.args.begin() + i, r.args.begin() + i + 2);
            else
                r.args[i + 1] = value;
            // Only the first match is edited. Leaving here also means that the index is not used
            // again after erase() has moved the later arguments down.
            return;
        }
        // This is how options that session_run() does not give, such as --config, get in. An empty
        // value for an absent option changes nothing.
        if (!value.empty()) r.args.insert(r.args.end(), {option, value});
    }

    enum class Program { kRun, kGen, kInterp };

    // Runs one case in its own folder, as another user when `as_nobody`.
    void check(Program which, const Case& c, bool as_nobody = false)
    {
        SCOPED_TRACE(c.name);
        // Must come before set_up runs, since the helpers it calls build their paths from
        // case_dir.
        case_dir = make_dir(std::string("case-") + c.name);
        // The folder belongs to the user running the suite, but in the unreadable cases a
        // different user has to create the cfg files and the save in it.
        fs::permissions(case_dir, fs::perms::all);
        program = in_case(which == Program::kRun   ? "ostrel-run"
                          : which == Program::kGen ? "ostrel-gen"
                                                   : "ostrel-interp");
        const char* built = which == Program::kRun   ? OSTREL_RUN_EXE
                            : which == Program::kGen ? OSTREL_GEN_EXE
                                                     : OSTREL_INTERP_EXE;
        std::error_code ec;
        // A hard link avoids copying the executable for each case. It cannot cross file systems,
        // so a failure, reported through `ec` instead of thrown, falls back to a real copy.
        fs::create_hard_link(built, program, ec);
        if (ec) fs::copy_file(built, program);

        Invocation r;
        if (which == Program::kRun) r = session_run();
        // Runs after the defaults are in place, so that what the case sets wins, and before the
        // save is examined, so that an entry the case creates counts as having been there.
        c.set_up(*this, r);

        struct stat before {};
        // lstat() and not stat(): for a save that is a symbolic link, the link itself is recorded
        // and later compared, not the entry it points to.
        const bool save_there = !r.save.empty() && lstat(r.save.c_str(), &before) == 0;
        if (r.save_after == SaveAfter::kKept) {
            // Without an entry `before` would hold zeros and the comparison after the run would
            // mean nothing. A failure here leaves check() alone, so the caller's loop goes on with
            // the next case.
            ASSERT_TRUE(save_there) << r.save;
        }

        ostrel_test::ProcessSpec spec;
        // setpriv runs whatever follows its own options, so it has to precede the program.
        // Clearing the supplementary groups keeps the child from reaching files through a group of
        // the calling user.
        if (as_nobody) spec.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        spec.args.push_back(program);
        spec.args.insert(spec.args.end(), r.args.begin(), r.args.end());
        // Settings from the caller's shell must not sway the result, so the OSTREL_ variables are
        // dropped before the fixed one and then the case's own are added.
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.env.emplace_back("OSTREL_FORCE_INTERP=1");
        spec.env.insert(spec.env.end(), r.env.begin(), r.env.end());
        spec.dir = case_dir;
        // Both output files lie outside case_dir, so they cannot collide with an entry the case
        // makes there.
        spec.out_path = at(std::string("out-") + c.name);
        spec.err_path = at(std::string("err-") + c.name);
        spec.timeout = std::chrono::seconds(60);
        spec.name = c.name;
        const ostrel_test::ProcessResult got = ostrel_test::run_process(spec);

        EXPECT_EQ(got.code, r.code) << got.err;
        for (const std::string& line : r.lines)
            EXPECT_TRUE(has_line(got.err, line)) << "want: " << line << "\ngot:\n" << got.err;
        // For the other programs `save` is empty and the cfg fields are unset, so there is nothing
        // to compare.
        if (!r.check_files) return;
        // Gives nullopt for a file that does not exist, which keeps "not created" apart from
        // "created but empty" in the comparisons below.
        const auto cfg = [&](const char* name) -> std::optional<std::string> {
            if (!fs::exists(in_case(name))) return std::nullopt;
            return read(in_case(name));
        };
        EXPECT_EQ(cfg("rom.cfg"), r.rom_cfg);
        EXPECT_EQ(cfg("bios.cfg"), r.bios_cfg);
        struct stat after {};
        const bool save_now = lstat(r.save.c_str(), &after) == 0;
        switch (r.save_after) {
        case SaveAfter::kAbsent: EXPECT_FALSE(save_now) << r.save; break;
        case SaveAfter::kWritten:
            ASSERT_TRUE(save_now) << r.save;
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_size, 32768);
            break;
        case SaveAfter::kKept:
            ASSERT_TRUE(save_now) << r.save;
            // The mask keeps the file type bits alone, so a change of permissions would go
            // unnoticed. Content is not compared either; type, size and inode are what shows that
            // the entry was left in place.
            EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
            EXPECT_EQ(after.st_size, before.st_size);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the save was replaced";
            break;
        }
    }

    // How the unreadable cases get an ordinary user: none needed when we
    // are one, else setpriv; nullopt when that does not work here.
    std::optional<bool> need_setpriv()
    {
        // Three answers: false when the suite already runs as an ordinary user, true when it is
        // root and setpriv works, nullopt when it is root and setpriv fails. Root needs the change
        // of user because file permissions do not stop it from reading.
        if (geteuid() != 0) return false;
        ostrel_test::ProcessSpec spec;
        // A trial with the same options check() uses, on a program that does nothing but succeed.
        // A non-zero code therefore points at setpriv.
        spec.args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"};
        spec.env = ostrel_test::environment_without("OSTREL_");
        spec.out_path = at("setpriv-out");
        spec.err_path = at("setpriv-err");
        spec.timeout = std::chrono::seconds(30);
        if (ostrel_test::run_process(spec).code != 0) return std::nullopt;
        return true;
    }
};

// The lines of a search that ends without a file: no picker is shown, so
// the first path tried says why, then every path tried is named.
std::string search_failed(const char* what, const std::string& label, const std::string& path,
                          const std::string& reason, const std::string& tried)
{
    // The wording for missing files, folders, FIFOs and devices alike; the tests below replace it
    // for the other reasons. `reason` therefore has to be spelled exactly as compared here.
    std::string first = label + ": file is missing or is not a regular file.";
    if (reason == "empty") first = "read failed: " + path;
    if (reason == "unreadable") first = "open failed: " + path;
    // rfind() from position 0 matches only at the start, so this asks whether `reason` begins with
    // that text.
    if (reason.rfind("wrong size (", 0) == 0) {
        // The prefix is 12 characters long and the number runs to the next space: in "wrong size
        // (16383 bytes, expected 16384)" that space is at 17, so five characters, "16383", are
        // taken.
        const std::string size = reason.substr(12, reason.find(' ', 12) - 12);
        first = label + " size mismatch: got " + size + " bytes, expected 16384 bytes.";
    }
    return std::string("[ostrel:runtime] ") + what + " resolution failed: " + first + " Tried: " + tried + ".";
}

// A ROM argument the search cannot take: nothing is remembered for it, no
// save is made, and the BIOS (found first) is remembered as usual.
void refused_rom(Invocation& r, const std::string& path, const std::string& reason)
{
    BadInputs::set(r, "--rom", path);
    r.code = 1;
    // For /dev/zero this expects "[ostrel:runtime] ROM resolution failed: game ROM: file is
    // missing or is not a regular file. Tried: /dev/zero (command line): not a regular file." as
    // one line.
    r.lines = {search_failed("ROM", "game ROM", path, reason, path + " (command line): " + reason)};
    r.rom_cfg = std::nullopt;
    r.save_after = SaveAfter::kAbsent;
}

// The BIOS is looked for before the ROM, so when it is refused neither path is remembered. This
// assigns `lines` and `bios_cfg` outright; a case with other expectations for them must set them
// after the call.
void refused_bios(Invocation& r, const std::string& path, const std::string& reason)
{
    BadInputs::set(r, "--bios", path);
    r.code = 1;
    r.lines = {search_failed("BIOS", "GBA BIOS", path, reason, path + " (command line): " + reason)};
    r.rom_cfg = std::nullopt;
    r.bios_cfg = std::nullopt;
    r.save_after = SaveAfter::kAbsent;
}

// A start-up that stops after the files were resolved (and remembered).
void refused_later(Invocation& r, const std::string& line)
{
    // Leaves the cfg expectations as they were, since both paths are remembered by then. It sets
    // `save_after` to kAbsent, so a case whose save must survive assigns kKept after this call,
    // not before.
    r.code = 1;
    r.lines = {line};
    r.save_after = SaveAfter::kAbsent;
}

// The line of a save file that cannot be opened.
std::string save_refusal(const std::string& save, const std::string& reason)
{
    return "[ostrel:runtime] could not open the save file " + save + ": " + reason +
           "; give --save-path a regular file or a new name";
}

// The reader every program uses: what each kind of entry and size gives.
TEST_F(BadInputs, ReaderSortsEntriesAndSizesBeforeReading)
{
    // This test calls the reader directly and not through check(), so it has to provide the folder
    // the helpers write into.
    case_dir = make_dir("reader");
    using ostrel::FileReadStatus;
    // Both ends belong to the range: 9 and 21 bytes are refused below, 10 and 20 are accepted.
    const ostrel::FileSizeRange ten_to_twenty{10, 20};
    struct Entry {
        std::string path;
        FileReadStatus status;
        const char* reason;
        std::string refusal;  // after "<path>: "
        bool refused;         // there, but not what may be read
    };
    // Created ahead of the table because the second entry uses it as if it were a folder.
    const std::string plain = file("plain", "x");
    const Entry entries[] = {
        {in_case("none"), FileReadStatus::kMissing, "missing", "missing", false},
        {plain + "/below", FileReadStatus::kMissing, "missing", "missing", false},  // a file used as a folder
        {folder("dir"), FileReadStatus::kDirectory, "a directory", "a directory", true},
        // No writer: must not wait.
        {fifo("fifo"), FileReadStatus::kNotRegular, "not a regular file", "not a regular file", true},
        {"/dev/zero", FileReadStatus::kNotRegular, "not a regular file", "not a regular file", true},
        {file("empty", ""), FileReadStatus::kEmpty, "empty", "empty", true},
        {file("nine", std::string(9, 'a')), FileReadStatus::kTooSmall, "too small",
         "too small: 9 bytes, a thing is at least 10 bytes", true},
        {sparse("huge", 21), FileReadStatus::kTooLarge, "too large", "too large: 21 bytes, a thing is at most 20 bytes",
         true},
        // Far beyond memory: refused before anything is allocated.
        {sparse("vast", uint64_t{64} << 30), FileReadStatus::kTooLarge, "too large",
         "too large: 68719476736 bytes, a thing is at most 20 bytes", true},
    };
    for (const Entry& e : entries) {
        // Starts with content so that the check for an empty result shows that a failed read
        // clears the buffer, not merely that it adds nothing.
        std::vector<uint8_t> bytes{1, 2, 3};
        EXPECT_EQ(ostrel::read_input_file(e.path, ten_to_twenty, &bytes), e.status) << e.path;
        EXPECT_TRUE(bytes.empty()) << e.path;
        EXPECT_STREQ(ostrel::file_read_reason(e.status), e.reason);
        // A missing file is the one outcome in this table that does not count as refused: there
        // was nothing to refuse.
        EXPECT_EQ(ostrel::file_read_refused(e.status), e.refused) << e.path;
        std::string text = "old";
        std::string refusal;
        // The overload with a FileKind must give the same status and also a message. For a wrong
        // size that message adds the measured size and the limit, which the short reason leaves
        // out.
        EXPECT_EQ(ostrel::read_input_file(e.path, ostrel::FileKind{"a thing", ten_to_twenty}, &text, &refusal),
                  e.status)
            << e.path;
        EXPECT_EQ(text, "") << e.path;
        EXPECT_EQ(refusal, e.path + ": " + e.refusal);
    }
    // Both ends of the range are taken, and the bytes are the file's.
    for (const size_t size : {size_t{10}, size_t{20}}) {
        std::string text(size, 'b');
        // A different last byte makes a read that stops short or misplaces the end visible in the
        // comparison.
        text[size - 1] = 'z';
        const std::string p = file("fits" + std::to_string(size), text);
        std::string got;
        uint64_t measured = 0;
        EXPECT_EQ(ostrel::read_input_file(p, ten_to_twenty, &got, &measured), FileReadStatus::kOk);
        EXPECT_EQ(got, text);
        EXPECT_EQ(measured, size);
    }
    // An empty file is fine when the range starts at 0.
    std::string none = "old";
    // "empty" is the file the table above created; only the range differs, and with it the result.
    EXPECT_EQ(ostrel::read_input_file(in_case("empty"), ostrel::FileSizeRange{0, 20}, &none), FileReadStatus::kOk);
    EXPECT_EQ(none, "");
    std::string refusal = "stale";
    EXPECT_EQ(ostrel::read_input_file(in_case("empty"), ostrel::FileKind{"a thing", {0, 20}}, &none, &refusal),
              FileReadStatus::kOk);
    EXPECT_EQ(refusal, "stale") << "a read that worked leaves the refusal alone";
}

TEST_F(BadInputs, SessionRunnerRefusesOrPassesOverEachBadFile)
{
    // Each set_up starts from session_run(), so unless a case says otherwise it expects success
    // with both paths remembered. Where a refused_ helper is called, assignments after it override
    // what it set.
    const Case cases[] = {
        {"rom-fifo", [](BadInputs& t, Invocation& r) { refused_rom(r, t.fifo("rom.gba"), "not a regular file"); }},
        {"rom-dev-zero", [](BadInputs&, Invocation& r) { refused_rom(r, "/dev/zero", "not a regular file"); }},
        {"rom-folder", [](BadInputs& t, Invocation& r) { refused_rom(r, t.folder("rom.gba"), "a directory"); }},
        {"rom-empty", [](BadInputs& t, Invocation& r) { refused_rom(r, t.file("rom.gba", ""), "empty"); }},
        {"rom-missing", [](BadInputs& t, Invocation& r) { refused_rom(r, t.in_case("none.gba"), "missing"); }},
        // A missing ROM argument falls back to rom.cfg, with a line for each
        // step; the default save then follows the ROM actually used.
        {"rom-missing-remembered",
         [](BadInputs& t, Invocation& r) {
             const std::string used = t.in_case("remembered.gba");
             fs::copy_file(t.rom, used);
             t.file("rom.cfg", used + "\n");
             BadInputs::set(r, "--rom", t.in_case("none.gba"));
             // Without --save-path the program derives the name from the ROM it ends up using:
             // remembered.gba leads to remembered.sav, not to none.sav.
             BadInputs::set(r, "--save-path", "");
             r.lines = {"[ostrel:runtime] game ROM: passed over " + t.in_case("none.gba") + " (command line): missing",
                        "[ostrel:runtime] game ROM: using " + used + " (rom.cfg)"};
             r.rom_cfg = used + "\n";
             r.save = t.in_case("remembered.sav");
         }},
        // Sizes outside the header size .. 64 MiB are refused before reading.
        {"rom-too-small",
         [](BadInputs& t, Invocation& r) {
             // One byte below the 192-byte header. The search accepts the file because it is
             // regular and not empty, and the size is judged later. That is why rom.cfg is
             // expected to name it although the run fails.
             const std::string p = t.sparse("small.gba", 191);
             BadInputs::set(r, "--rom", p);
             refused_later(r, "[ostrel:runtime] invalid ROM size: 191 bytes");
             r.rom_cfg = p + "\n";
         }},
        {"rom-too-large",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("large.gba", kImageMax + 1);
             BadInputs::set(r, "--rom", p);
             refused_later(r, "[ostrel:runtime] invalid ROM size: 67108865 bytes");
             r.rom_cfg = p + "\n";
         }},
        // The ROM's digest refuses.
        {"rom-wrong-digest",
         [](BadInputs& t, Invocation& r) {
             BadInputs::set(r, "--rom-sha1", kOtherSha1);
             refused_later(r, "[ostrel:runtime] ROM SHA-1 mismatch: got " + t.rom_sha1 + " expected " + kOtherSha1);
         }},
        {"bios-fifo", [](BadInputs& t, Invocation& r) { refused_bios(r, t.fifo("bios.bin"), "not a regular file"); }},
        {"bios-dev-zero", [](BadInputs&, Invocation& r) { refused_bios(r, "/dev/zero", "not a regular file"); }},
        {"bios-folder", [](BadInputs& t, Invocation& r) { refused_bios(r, t.folder("bios.bin"), "a directory"); }},
        {"bios-empty", [](BadInputs& t, Invocation& r) { refused_bios(r, t.file("bios.bin", ""), "empty"); }},
        {"bios-short-file-remembered-gone",
         [](BadInputs& t, Invocation& r) {
             const std::string short_bios = t.sparse("short.bin", 16383);
             t.file("bios.cfg", t.in_case("gone.bin") + "\n");
             refused_bios(r, short_bios, "wrong size (16383 bytes, expected 16384)");
             const std::string reason = "wrong size (16383 bytes, expected 16384)";
             // Replaces the line from refused_bios(), which knows of one path: here the remembered
             // path is tried too and has to be named, after the first and separated by a
             // semicolon.
             r.lines = {search_failed(
                 "BIOS", "GBA BIOS", short_bios, reason,
                 short_bios + " (command line): " + reason + "; " + t.in_case("gone.bin") + " (bios.cfg): missing")};
             // A failed search leaves bios.cfg as the case wrote it, stale path included.
             r.bios_cfg = t.in_case("gone.bin") + "\n";
         }},
        {"bios-long-file-remembered",
         [](BadInputs& t, Invocation& r) {
             const std::string long_bios = t.sparse("long.bin", 16385);
             t.file("bios.cfg", t.bios + "\n");
             // The run still succeeds: the argument is passed over and the remembered BIOS is
             // used, so the other expectations stay those of session_run().
             BadInputs::set(r, "--bios", long_bios);
             r.lines = {"[ostrel:runtime] GBA BIOS: passed over " + long_bios +
                            " (command line): wrong size (16385 bytes, expected 16384)",
                        "[ostrel:runtime] GBA BIOS: using " + t.bios + " (bios.cfg)"};
         }},
        // The BIOS's digest only warns, on one line, and the run goes on.
        {"bios-wrong-digest",
         [](BadInputs& t, Invocation& r) {
             BadInputs::set(r, "--bios-sha1", kOtherSha1);
             r.lines = {"[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got " + t.bios_sha1 + " expected " +
                        kOtherSha1 + " CRC32 got " + t.bios_crc + " " + kProceeding};
         }},
        {"bios-short-digest",
         [](BadInputs& t, Invocation& r) {
             // A digest of the wrong length gets no message of its own. It is shown as given and
             // simply does not match.
             BadInputs::set(r, "--bios-sha1", "abc");
             r.lines = {"[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got " + t.bios_sha1 +
                        " expected abc CRC32 got " + t.bios_crc + " " + kProceeding};
         }},
        {"bios-digest-control-bytes",
         [](BadInputs& t, Invocation& r) {
             // Control bytes must not reach the terminal raw. Each is expected as a backslash, an
             // x and two upper-case digits, while the digest's letters come out in lower case, so
             // J turns into j.
             BadInputs::set(r, "--bios-sha1", "abc\x1B[2J\x9B");
             r.lines = {"[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got " + t.bios_sha1 +
                        " expected abc\\x1B[2j\\x9B CRC32 got " + t.bios_crc + " " + kProceeding};
         }},
        {"bios-no-digest",
         [](BadInputs& t, Invocation& r) {
             BadInputs::set(r, "--bios-sha1", "");
             const std::string builtin = ostrel::kBuiltinBiosSha1;
             // Which line to expect depends on whether the program has a built-in digest: without
             // one the BIOS is used unchecked, with one the test BIOS is expected to differ from
             // it.
             if (builtin.empty()) {
                 r.lines = {
                     "[ostrel:runtime] GBA BIOS not checked: no expected digest (give --bios-sha1 or "
                     "[bios].sha1); using " +
                     t.bios};
             } else {
                 r.lines = {"[ostrel:runtime] warning: GBA BIOS hash mismatch: SHA-1 got " + t.bios_sha1 +
                            " expected " + builtin + " CRC32 got " + t.bios_crc + " " + kProceeding};
             }
         }},
        // A save that is not a readable regular file stops the start-up,
        // saying what stands there, and is left as it was.
        {"save-fifo",
         [](BadInputs& t, Invocation& r) {
             // The inner assignment hands one path both to the option and to the later check of
             // the save.
             BadInputs::set(r, "--save-path", r.save = t.fifo("game.sav"));
             refused_later(r, save_refusal(r.save, "not a regular file (a FIFO)"));
             r.save_after = SaveAfter::kKept;
         }},
        {"save-folder",
         [](BadInputs& t, Invocation& r) {
             BadInputs::set(r, "--save-path", r.save = t.folder("game.sav"));
             refused_later(r, save_refusal(r.save, "not a regular file (a folder)"));
             r.save_after = SaveAfter::kKept;
         }},
        // Through a link: what stands at its end.
        {"save-link-to-fifo",
         [](BadInputs& t, Invocation& r) {
             const std::string fifo = t.fifo("real.sav");
             r.save = t.in_case("game.sav");
             // The message describes the FIFO at the end of the link, whereas kKept compares the
             // link itself, since check() uses lstat().
             fs::create_symlink(fifo, r.save);
             BadInputs::set(r, "--save-path", r.save);
             refused_later(r, save_refusal(r.save, "not a regular file (a FIFO)"));
             r.save_after = SaveAfter::kKept;
         }},
        {"save-too-large",
         [](BadInputs& t, Invocation& r) {
             // 1 MiB is 1048576 bytes, 32 times the 32768 bytes of SRAM.
             BadInputs::set(r, "--save-path", r.save = t.sparse("game.sav", kMiB));
             refused_later(r,
                           "[ostrel:runtime] save file too large: " + r.save + " (1048576 bytes, SRAM is 32768 bytes)");
             r.save_after = SaveAfter::kKept;
         }},
        // Configurations and traces: no blocking, 16 and 64 MiB at most.
        {"config-fifo",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.fifo("game.toml");
             BadInputs::set(r, "--config", p);
             refused_later(r, "[ostrel:runtime] could not open config " + p + ": not a regular file");
             // The configuration is read before the ROM and BIOS are looked for, so a refusal here
             // leaves neither cfg file behind. The other configuration cases expect the same.
             r.rom_cfg = r.bios_cfg = std::nullopt;
         }},
        {"config-dev-zero",
         [](BadInputs&, Invocation& r) {
             BadInputs::set(r, "--config", "/dev/zero");
             refused_later(r, "[ostrel:runtime] could not open config /dev/zero: not a regular file");
             r.rom_cfg = r.bios_cfg = std::nullopt;
         }},
        {"config-too-large",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("game.toml", kTextMax + 1);
             BadInputs::set(r, "--config", p);
             refused_later(r, "[ostrel:runtime] could not open config " + p +
                                  ": too large: 16777217 bytes, a configuration file is at most 16777216 bytes");
             r.rom_cfg = r.bios_cfg = std::nullopt;
         }},
        {"replay-dev-zero",
         [](BadInputs&, Invocation& r) {
             // The trace is given through the environment and opened after both files were found,
             // so the cfg expectations stay as they are.
             r.env = {"OSTREL_INPUT_REPLAY=/dev/zero"};
             refused_later(r, "[ostrel:runtime] could not open input trace /dev/zero: not a regular file");
         }},
        {"replay-fifo",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.fifo("keys.txt");
             r.env = {"OSTREL_INPUT_REPLAY=" + p};
             refused_later(r, "[ostrel:runtime] could not open input trace " + p + ": not a regular file");
         }},
        {"replay-too-large",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("keys.txt", kTraceMax + 1);
             r.env = {"OSTREL_INPUT_REPLAY=" + p};
             refused_later(r, "[ostrel:runtime] could not open input trace " + p +
                                  ": too large: 67108865 bytes, an input trace is at most 67108864 bytes");
         }},
    };
    for (const Case& c : cases) check(Program::kRun, c);
}

TEST_F(BadInputs, GeneratorRefusesBadImagesAndConfigurations)
{
    // Every refusal exits 1 before the output folder is made.
    const auto gen = [](BadInputs& t, Invocation& r, const std::string& rom, const std::string& config,
                        const std::string& line) {
        // Builds the whole argument list, because check() hands the generator an Invocation
        // without any. The lambdas below hold `gen` by reference, which works because they run
        // before this test returns.
        r.args = {"--rom", rom, "--out", t.in_case("out")};
        if (!config.empty()) r.args.insert(r.args.end(), {"--config", config});
        r.code = 1;
        r.lines = {line};
    };
    const Case cases[] = {
        {"gen-rom-dev-zero",
         [&](BadInputs& t, Invocation& r) {
             gen(t, r, "/dev/zero", "", "ostrel-gen: cannot open ROM image /dev/zero: not a regular file");
         }},
        {"gen-rom-fifo",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.fifo("rom.gba");
             gen(t, r, p, "", "ostrel-gen: cannot open ROM image " + p + ": not a regular file");
         }},
        {"gen-rom-folder",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.folder("rom.gba");
             gen(t, r, p, "", "ostrel-gen: cannot open ROM image " + p + ": a directory");
         }},
        {"gen-rom-too-small",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("rom.gba", 191);
             gen(t, r, p, "",
                 "ostrel-gen: ROM image " + p + " is 191 bytes, smaller than the 192-byte cartridge header");
         }},
        {"gen-rom-too-large",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("rom.gba", kImageMax + 1);
             gen(t, r, p, "", "ostrel-gen: ROM image " + p + " is 67108865 bytes, larger than 64 MiB");
         }},
        {"gen-config-folder",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.folder("game.toml");
             gen(t, r, t.rom, p, "ostrel-gen: cannot open configuration " + p + ": a directory");
         }},
        {"gen-config-dev-zero",
         [&](BadInputs& t, Invocation& r) {
             gen(t, r, t.rom, "/dev/zero", "ostrel-gen: cannot open configuration /dev/zero: not a regular file");
         }},
        {"gen-config-fifo",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.fifo("game.toml");
             gen(t, r, t.rom, p, "ostrel-gen: cannot open configuration " + p + ": not a regular file");
         }},
        {"gen-config-too-large",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("game.toml", kTextMax + 1);
             gen(t, r, t.rom, p, "ostrel-gen: configuration " + p + " is 16777217 bytes, larger than 16 MiB");
         }},
    };
    for (const Case& c : cases) {
        check(Program::kGen, c);
        // case_dir still names the folder of the case just run, so this looks at that case's
        // output.
        EXPECT_FALSE(fs::exists(in_case("out"))) << c.name;
    }

    // An image above the old 32 MiB limit (the matrix mapper's range) is translated.
    const Case large = {"gen-rom-33-mib", [](BadInputs& t, Invocation& r) {
                            // 33 MiB is 34603008 bytes, over the former limit and well below
                            // kImageMax.
                            r.args = {"--rom", t.padded_rom("rom.gba", 33 * kMiB), "--out", t.in_case("out")};
                            r.code = 0;
                        }};
    check(Program::kGen, large);
    EXPECT_TRUE(fs::exists(in_case("out/guest_tables.cpp")));
}

TEST_F(BadInputs, InterpreterRunnerRefusesBadImages)
{
    // The interpreter takes the image as a plain argument, without an option name. As with `gen`,
    // the complete argument list is built here.
    const auto interp = [](Invocation& r, const std::string& image, const std::string& line) {
        r.args = {image, "--steps", "100"};
        r.code = 1;
        r.lines = {line};
    };
    const Case cases[] = {
        {"interp-dev-zero",
         [&](BadInputs&, Invocation& r) {
             interp(r, "/dev/zero", "ostrel-interp: cannot read /dev/zero: not a regular file");
         }},
        {"interp-fifo",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.fifo("rom.gba");
             interp(r, p, "ostrel-interp: cannot read " + p + ": not a regular file");
         }},
        {"interp-too-small",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("rom.gba", 191);
             interp(r, p, "ostrel-interp: " + p + " is 191 bytes, smaller than the 192-byte cartridge header");
         }},
        {"interp-too-large",
         [&](BadInputs& t, Invocation& r) {
             const std::string p = t.sparse("rom.gba", kImageMax + 1);
             interp(r, p, "ostrel-interp: " + p + " is 67108865 bytes, larger than 64 MiB");
         }},
        // The smallest and the largest image are taken.
        {"interp-header-size",
         [&](BadInputs& t, Invocation& r) {
             // 192 bytes of zeros: a header's worth and nothing more, one byte above the case that
             // is refused.
             r.args = {t.sparse("rom.gba", 192), "--steps", "10"};
             r.code = 0;
         }},
        {"interp-64-mib",
         [&](BadInputs& t, Invocation& r) {
             r.args = {t.padded_rom("rom.gba", kImageMax), "--steps", "100"};
             r.code = 0;
         }},
    };
    for (const Case& c : cases) check(Program::kInterp, c);
}

TEST_F(BadInputs, UnreadableFilesUnderAnOrdinaryUser)
{
    // Determined once for the whole test; the value then goes to each check() as its as_nobody
    // argument.
    const std::optional<bool> setpriv = need_setpriv();
    if (!setpriv)
        GTEST_SKIP() << "setpriv --reuid=65534 does not work here; the unreadable-file cases need an ordinary user";
    const Case run_cases[] = {
        // An unreadable ROM argument is passed over for the remembered one.
        {"rom-unreadable",
         [](BadInputs& t, Invocation& r) {
             // The ROM's bytes are real, so the missing permission is the sole reason for passing
             // this file over.
             const std::string p = t.unreadable("rom.gba", t.read(t.rom));
             t.file("rom.cfg", t.rom + "\n");
             BadInputs::set(r, "--rom", p);
             r.lines = {"[ostrel:runtime] game ROM: passed over " + p + " (command line): unreadable",
                        "[ostrel:runtime] game ROM: using " + t.rom + " (rom.cfg)"};
         }},
        {"bios-unreadable",
         [](BadInputs& t, Invocation& r) { refused_bios(r, t.unreadable("bios.bin", t.read(t.bios)), "unreadable"); }},
        {"save-unreadable",
         [](BadInputs& t, Invocation& r) {
             // Exactly the SRAM size, so that the size check cannot be what stops the start-up.
             BadInputs::set(r, "--save-path", r.save = t.unreadable("game.sav", std::string(32768, '\x5A')));
             refused_later(r, save_refusal(r.save, "unreadable"));
             r.save_after = SaveAfter::kKept;
         }},
        {"config-unreadable",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.unreadable("game.toml", "[rom]\n");
             BadInputs::set(r, "--config", p);
             // No reason follows the path here, unlike for a FIFO or a device. Since has_line()
             // wants the line to end there, an added reason would fail the case.
             refused_later(r, "[ostrel:runtime] could not open config " + p);
             r.rom_cfg = r.bios_cfg = std::nullopt;
         }},
        {"replay-unreadable",
         [](BadInputs& t, Invocation& r) {
             const std::string p = t.unreadable("keys.txt", "5,0x03FE\n");
             r.env = {"OSTREL_INPUT_REPLAY=" + p};
             refused_later(r, "[ostrel:runtime] could not open input trace " + p);
         }},
    };
    for (const Case& c : run_cases) check(Program::kRun, c, *setpriv);

    // Sets no exit code and so relies on the default of 1, as does the interpreter case below.
    const Case gen_case = {"gen-rom-unreadable", [](BadInputs& t, Invocation& r) {
                               const std::string p = t.unreadable("rom.gba", t.read(t.rom));
                               r.args = {"--rom", p, "--out", t.in_case("out")};
                               r.lines = {"ostrel-gen: cannot open ROM image " + p + ": unreadable"};
                           }};
    check(Program::kGen, gen_case, *setpriv);
    const Case interp_case = {"interp-unreadable", [](BadInputs& t, Invocation& r) {
                                  const std::string p = t.unreadable("rom.gba", t.read(t.rom));
                                  r.args = {p};
                                  // A file without permission is reported with "cannot open",
                                  // while the FIFO and /dev/zero cases above expect "cannot read".
                                  r.lines = {"ostrel-interp: cannot open " + p + ": unreadable"};
                              }};
    check(Program::kInterp, interp_case, *setpriv);
}

}  // namespace
