// Key map, hotkeys and assist settings without a window: the settings-file
// reader, keybinds.ini values, hotkey text, modifier matching, the key-down
// rules, pad codes and the rewind repeat.
#include "host/host_keymap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace {

using namespace ostrel;
using Entries = std::vector<std::pair<std::string, std::string>>;

// --- Settings-file reader --------------------------------------------------

struct IniCase {
    // PrintTo shows this when gtest prints the parameter; the sentence in what is added to the
    // message of a failed comparison.
    const char* name;
    const char* what;
    std::string text;
    const char* section;
    // Compared as a whole vector, so a missing, extra or reordered entry fails just as a wrong key
    // or value does.
    Entries want;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// IniCase. Without it the parameter would be shown as a dump of raw bytes.
void PrintTo(const IniCase& c, std::ostream* os)
{
    *os << c.name;
}

// The table below registers as Rules/IniReading, while the plain TEST(IniReading, ...) cases
// further down form a suite called IniReading and do not use this class, so the shared name does
// not clash.
class IniReading : public ::testing::TestWithParam<IniCase> {};

TEST_P(IniReading, Entries)
{
    const IniCase& c = GetParam();
    EXPECT_EQ(ini_section_entries(c.text, c.section), c.want) << c.what;
}

// Two rows traced: in Trimming the text from '#' on is cut and the rest trimmed, so "b=z #
// trailing comment" gives z, and the ';' line gives nothing. In OtherSectionsSkipped a=q is
// dropped because [other] is open, then [Player1] opens the wanted section again and b=z is
// appended after a=x. EmptyValueKept matters to keymap_apply_keybinds, which takes an empty value
// as an unbind; dropping the entry would leave the default key in place.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniReading,
    ::testing::Values(
        IniCase{"Trimming",
                "trimming around key and value, comments, blank lines",
                "# top\n[player1]\n  \t a \t=\t x  \n; note\n\n\tb=z # trailing comment\n",
                "player1",
                {{"a", "x"}, {"b", "z"}}},
        IniCase{
            "CrlfLineEnds", "CRLF line ends", "[player1]\r\na = x\r\nb = z\r\n", "player1", {{"a", "x"}, {"b", "z"}}},
        IniCase{"SectionNamesIgnoreCase",
                "section names ignore case; text after ']' ignored",
                "[PLAYER1] junk\na=x\n",
                "player1",
                {{"a", "x"}}},
        IniCase{"IndentedSection", "indented section line", "  [player1]\na=x\n", "player1", {{"a", "x"}}},
        IniCase{"OtherSectionsSkipped",
                "other sections are skipped, the wanted one may come back",
                "[player1]\na=x\n[other]\na=q\n[Player1]\nb=z\n",
                "player1",
                {{"a", "x"}, {"b", "z"}}},
        IniCase{"BeforeAnySection",
                "lines before any section are outside it",
                "a=x\n[player1]\nb=z\n",
                "player1",
                {{"b", "z"}}},
        IniCase{"SplitAtFirstEquals",
                "lines without '=' are ignored; split at the first '='",
                "[s]\nnoequals\nk = v=w\n",
                "s",
                {{"k", "v=w"}}},
        IniCase{"EmptyValueKept",
                "an empty value is kept (it unbinds)",
                "[s]\na =\nb = # only a comment\n",
                "s",
                {{"a", ""}, {"b", ""}}},
        IniCase{"InnerSpacesKept", "a key with inner spaces keeps them", "[s]\nmy key = 1\n", "s", {{"my key", "1"}}},
        IniCase{"NoFinalNewline", "missing final newline", "[s]\nk=v", "s", {{"k", "v"}}},
        IniCase{"SectionWithoutBracket", "a section line without ']' names the rest", "[s\nk=v\n", "s", {{"k", "v"}}},
        IniCase{"OrderKept",
                "order is kept, so a later line overrides when applied",
                "[s]\nk=1\nk=2\n",
                "s",
                {{"k", "1"}, {"k", "2"}}}));

TEST(IniReading, LongLinesAreReadIn511CharacterPieces)
{
    // The first piece is a key=value line padded with spaces; the rest of the
    // same physical line is read as a line of its own.
    std::string first = "k=v";
    // "k=v" has 3 characters, so 508 spaces fill the piece to exactly 511 and tail=1 begins the
    // next one. Read as one line, the text would give a single entry whose value runs on to
    // "tail=1".
    first.resize(511, ' ');
    // The section header ends with its own newline, so it takes no room from the 511 characters of
    // the long line.
    const std::string text = "[s]\n" + first + "tail=1\n";
    EXPECT_EQ(ini_section_entries(text, "s"), (Entries{{"k", "v"}, {"tail", "1"}}));
}

TEST(IniReading, MissingFileGivesNothing)
{
    // The stale entry shows that a failed read empties the vector, so a caller that ignores the
    // return value applies nothing instead of entries from an earlier file.
    Entries out{{"stale", "1"}};
    EXPECT_FALSE(ini_file_section_entries("/nonexistent/dir/keybinds.ini", "player1", &out));
    EXPECT_TRUE(out.empty());
}

class IniFiles : public ostrel_test::TempDirTest {};

// Files that are there but may not be read are refused at once, without
// waiting on a FIFO or reading a device, and say why; a missing file says
// nothing (the defaults stay).
TEST_F(IniFiles, RefusedFilesSayWhyAndMissingOnesNothing)
{
    const std::string fifo = at("fifo.ini");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here,
    // so a reader that opened it first and asked later would hang the test. The assertion is fatal
    // because without the FIFO its row would turn into a missing file with an empty refusal.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // One byte over the limit and, on the next line, exactly at it: the pair pins the limit as
    // inclusive. The refusal text below spells the two sizes out, 1048577 against 1048576.
    const std::string huge = write_sparse("huge.ini", kIniFileMaxSize + 1);
    const std::string most = write_sparse("most.ini", kIniFileMaxSize);
    struct Case {
        std::string path;
        // Expected return value of both ini_file_read and ini_file_section_entries, which must
        // agree on each path.
        bool read;
        // The complete message, path first. It is empty for a missing file as well as for a
        // successful read, so the message alone does not tell those two apart; the return value
        // does.
        std::string refusal;
    };
    // The make_dir and write calls run while this array is being filled, so the folder and
    // keys.ini exist before the loop starts. Elements are initialised from first to last.
    const Case cases[] = {
        {at("none.ini"), false, ""},
        {fifo, false, fifo + ": not a regular file"},
        {"/dev/zero", false, "/dev/zero: not a regular file"},
        {make_dir("folder.ini"), false, at("folder.ini") + ": a directory"},
        {huge, false, huge + ": too large: 1048577 bytes, a configuration file is at most 1048576 bytes"},
        {most, true, ""},
        {write("keys.ini", "[player1]\na = X\n"), true, ""},
    };
    for (const Case& c : cases) {
        std::string text = "stale";
        // Starts non-empty so that the comparison also proves that an earlier message is cleared
        // when there is nothing to refuse.
        std::string refusal = "stale";
        EXPECT_EQ(ini_file_read(c.path, &text, &refusal), c.read) << c.path;
        EXPECT_EQ(refusal, c.refusal) << c.path;
        Entries out{{"stale", "1"}};
        EXPECT_EQ(ini_file_section_entries(c.path, "player1", &out), c.read) << c.path;
        // Only a failed read promises an empty vector here; what a successful one puts into it is
        // checked after the loop.
        if (!c.read) {
            EXPECT_TRUE(out.empty()) << c.path;
        }
    }
    Entries out;
    // Reads the file written while the table was built. The value comes back as X, in its own
    // case: only names are compared without regard to case, values are handed on unchanged.
    ASSERT_TRUE(ini_file_section_entries(at("keys.ini"), "player1", &out));
    EXPECT_EQ(out, (Entries{{"a", "X"}}));
}

TEST(IniReading, IntegersStopAtTheFirstNonDigit)
{
    // Reading takes an optional sign and then digits: "12abc" gives 12, "4.9" stops at the dot and
    // gives 4, and text without a leading number gives 0. Numbers beyond 32 bits stop at the
    // nearest limit instead of wrapping. The minimum is written as -2147483647 - 1 because
    // 2147483648 does not fit in an int.
    const std::pair<const char*, int32_t> cases[] = {
        {"7", 7},
        {"-3", -3},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"+5", 5},
        {"4.9", 4},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ini_int(text), want) << text;
}

// --- keybinds.ini ------------------------------------------------------------

TEST(Keybinds, ValuesBySdlNameOrAlias)
{
    // Results are SDL scancodes, that is, key positions and not characters. Zero stands for "no
    // key", and an unknown name gives the same 0 as an empty value, so a caller cannot tell a
    // typing error from a deliberate unbind. "lshift" and SDL's own "Left Shift" both end at 225.
    const std::pair<const char*, int32_t> cases[] = {
        {"", 0},          // empty unbinds
        {"Foo", 0},       // neither an SDL name nor an alias
        {"x", 27},        // SDL name, any case
        {"X", 27},        //
        {"Return", 40},   // SDL name
        {"Esc", 41},      // alias only
        {"ESC", 41},      // aliases ignore case
        {"lshift", 225},  //
        {"RCtrl", 228},   //
        {"enter", 40},    //
        {"Left Shift", 225},
        {"backslash", 49},
    };
    for (const auto& [value, want] : cases) EXPECT_EQ(keymap_scancode_from_value(value), want) << value;
}

TEST(Keybinds, Player1SectionRebindsAndUnbinds)
{
    HostKeyMap map;
    // Entries are applied from first to last. The text touches slots 0 (a), 1 (b), 2 (select), 3
    // (start) and 9 (l); zz names no slot and its x goes nowhere. For select, w is stored first
    // and then replaced by e.
    keymap_apply_keybinds(&map, ini_section_entries("[player1]\nA = q\nb =\nstart = Foo\nL = Esc\nzz = x\n"
                                                    "select = w\nselect = e\n",
                                                    "player1"));
    EXPECT_EQ(map.scancodes[0], SDL_SCANCODE_Q);  // key names ignore case
    EXPECT_EQ(map.scancodes[1], 0);
    // An unknown key name does not leave the old binding alone: start loses its default 40
    // (Return) and ends up unbound.
    EXPECT_EQ(map.scancodes[3], 0);
    EXPECT_EQ(map.scancodes[9], 41);
    EXPECT_EQ(map.scancodes[2], SDL_SCANCODE_E);  // the later line wins
    // Untouched keys keep their defaults.
    EXPECT_EQ(map.scancodes[4], 79);
    EXPECT_EQ(map.scancodes[8], 25);
}

TEST(Keybinds, DefaultsBeforeAnyFile)
{
    const HostKeyMap map;
    // Slot order matters, since the names in keybinds.ini lead to these indexes: 0 to 3 are a, b,
    // select and start, and 9 is l. Slots 4 to 7 hold SDL's Right, Left, Up and Down arrows, which
    // is why 82 comes before 81.
    const int32_t want[10] = {27, 29, 229, 40, 79, 80, 82, 81, 25, 6};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(map.scancodes[i], want[i]) << i;
    EXPECT_EQ(map.assist_rewind_key, 30);
    EXPECT_EQ(map.assist_fast_key, 31);
    // Pad defaults use the code scheme tested under PadCodes: 109 is 100 + 2 * 4 + 1, the positive
    // direction of axis 4 (left trigger), and 111 is the same for axis 5 (right trigger).
    EXPECT_EQ(map.assist_rewind_pad, 109);
    EXPECT_EQ(map.assist_fast_pad, 111);
    EXPECT_EQ(map.assist_tools, 1);
    EXPECT_EQ(map.fast_forward_multiplier, 4);
    // The hotkey defaults are the ones the text defaults parse to.
    const char* defaults[kHotkeyCount] = {"Alt+Return", "Shift+P", "Tab", "", "", "", "", "F", "", "", ""};
    // The strings stand in hotkey index order, so index 0 is fullscreen, 1 pause, 2 turbo and 7
    // the performance display. Empty strings parse to keycode 0 with no modifiers, which a
    // default-built map must hold for its unbound hotkeys too.
    for (int i = 0; i < kHotkeyCount; ++i) {
        const HotkeyBinding want_hk = parse_hotkey(defaults[i]);
        EXPECT_EQ(map.hotkeys[i].keycode, want_hk.keycode) << i;
        EXPECT_EQ(map.hotkeys[i].mods, want_hk.mods) << i;
    }
}

// --- config.ini -------------------------------------------------------------

TEST(ConfigIni, KeyMapSectionReplacesHotkeys)
{
    HostKeyMap map;
    // Section and key names match in any case: [KeyMap] is found as "keymap", and "pause" reaches
    // the Pause hotkey. An entry replaces the binding completely, modifiers included, so Pause
    // goes from Shift+P to Ctrl+Alt+P and keeps no Shift.
    keymap_apply_hotkeys(&map, ini_section_entries("[KeyMap]\npause = Ctrl+Alt+P\nFullscreen = ctrl+F\n"
                                                   "Turbo =\nSolarLive = Shift+F5\nbogus = F\n",
                                                   "keymap"));
    EXPECT_EQ(map.hotkeys[kHotkeyPause].keycode, static_cast<uint32_t>(SDLK_p));
    EXPECT_EQ(map.hotkeys[kHotkeyPause].mods, kHotkeyCtrl | kHotkeyAlt);
    // Text that does not parse unbinds the hotkey; the default Alt+Return is not kept as a
    // fallback.
    EXPECT_EQ(map.hotkeys[kHotkeyFullscreen].keycode, 0u);  // "ctrl+" is no prefix
    EXPECT_EQ(map.hotkeys[kHotkeyTurbo].keycode, 0u);
    EXPECT_EQ(map.hotkeys[kHotkeySolarLive].keycode, static_cast<uint32_t>(SDLK_F5));
    EXPECT_EQ(map.hotkeys[kHotkeySolarLive].mods, kHotkeyShift);
    // The bogus entry also asks for F but names no hotkey, so the F seen here is still the default
    // one.
    EXPECT_EQ(map.hotkeys[kHotkeyDisplayPerf].keycode, static_cast<uint32_t>(SDLK_f));  // unchanged
}

TEST(ConfigIni, LauncherSection)
{
    struct Case {
        const char* text;
        int32_t multiplier;
        uint8_t assist;
    };
    // The multiplier is held within 2 to 10, so 1 becomes 2 and 50 becomes 10. "x" reads as 0 and
    // is then raised to 2; it does not fall back to the default 4. For assist_tools, anything that
    // reads as non-zero is stored as 1, so 3 gives 1, while "0junk" reads as 0 and switches it
    // off.
    const Case cases[] = {
        {"assist_fast_forward_multiplier = 1", 2, 1},
        {"assist_fast_forward_multiplier = 50", 10, 1},
        {"assist_fast_forward_multiplier = 7", 7, 1},
        {"assist_fast_forward_multiplier = x", 2, 1},
        {"assist_tools = 0", 4, 0},
        {"assist_tools = 3", 4, 1},
        {"ASSIST_TOOLS = 0junk", 4, 0},
    };
    for (const Case& c : cases) {
        // A fresh map for each row, so the column a row does not set must show the default:
        // multiplier 4 or assist 1.
        HostKeyMap map;
        keymap_apply_launcher(&map, ini_section_entries(std::string("[Launcher]\n") + c.text + "\n", "launcher"));
        EXPECT_EQ(map.fast_forward_multiplier, c.multiplier) << c.text;
        EXPECT_EQ(map.assist_tools, c.assist) << c.text;
    }

    HostKeyMap map;
    // Unlike the multiplier, key and pad codes go through no range check, so even -2 and 999 are
    // stored. Code that uses these fields has to cope with values that match no key or button.
    keymap_apply_launcher(&map, ini_section_entries("[Launcher]\nassist_rewind_key = 4\nassist_fast_key = -2\n"
                                                    "assist_rewind_pad = 104\nassist_fast_pad = 999\n",
                                                    "Launcher"));
    EXPECT_EQ(map.assist_rewind_key, 4);  // taken as they are
    EXPECT_EQ(map.assist_fast_key, -2);
    EXPECT_EQ(map.assist_rewind_pad, 104);
    EXPECT_EQ(map.assist_fast_pad, 999);
}

// --- Hotkey text ------------------------------------------------------------

struct HotkeyCase {
    const char* text;
    uint32_t keycode;
    // Both sides of each modifier are set together, as SDL defines them: 0x0003 is either Shift,
    // 0x00C0 either Ctrl, 0x0300 either Alt. Several classes are combined by OR, so Shift+Ctrl
    // gives 0x00C3 in either order.
    uint16_t mods;
};

void PrintTo(const HotkeyCase& c, std::ostream* os)
{
    *os << (c.text == nullptr ? "(null)" : (*c.text == '\0' ? "(empty)" : c.text));
}

class HotkeyText : public ::testing::TestWithParam<HotkeyCase> {};

TEST_P(HotkeyText, Parses)
{
    const HotkeyCase& c = GetParam();
    // Both halves are compared because a failure has to clear both: "Ctrl+Foo" gives 0 and 0, not
    // 0 with the Ctrl bits already read left behind.
    const HotkeyBinding b = parse_hotkey(c.text);
    EXPECT_EQ(b.keycode, c.keycode) << (c.text ? c.text : "(null)");
    EXPECT_EQ(b.mods, c.mods) << (c.text ? c.text : "(null)");
}

// Prefixes are taken off one at a time and their bits ORed in. Adding them instead would turn
// Ctrl+Ctrl into 0x0180, which is right Ctrl with left Alt. In "Ctrl++" the first plus belongs to
// the prefix and the second is the key. A capital P gives the same binding as p and does not imply
// Shift.
INSTANTIATE_TEST_SUITE_P(
    Syntax, HotkeyText,
    ::testing::Values(HotkeyCase{nullptr, 0, 0}, HotkeyCase{"", 0, 0}, HotkeyCase{"Alt+Return", SDLK_RETURN, 0x0300},
                      HotkeyCase{"Shift+Ctrl+F5", SDLK_F5, 0x00C3}, HotkeyCase{"Ctrl+Shift+F5", SDLK_F5, 0x00C3},
                      HotkeyCase{"Tab", SDLK_TAB, 0}, HotkeyCase{"p", SDLK_p, 0}, HotkeyCase{"P", SDLK_p, 0},
                      HotkeyCase{"return", SDLK_RETURN, 0},  // key names ignore case
                      // Lower-case prefixes are not prefixes: the whole text is no key name.
                      HotkeyCase{"ctrl+F", 0, 0}, HotkeyCase{"Ctrl+", 0, 0}, HotkeyCase{"Ctrl+Foo", 0, 0},
                      // Repeated prefixes stay within their own class.
                      HotkeyCase{"Ctrl+Ctrl+P", SDLK_p, 0x00C0}, HotkeyCase{"Shift+Shift+Shift+P", SDLK_p, 0x0003},
                      HotkeyCase{"Alt+Alt+Ctrl+Alt+P", SDLK_p, 0x03C0}, HotkeyCase{"Ctrl++", '+', 0x00C0}));

// --- Matching ---------------------------------------------------------------

TEST(HotkeyMatching, ModifierClassesPresentOrAbsentEitherSide)
{
    const HotkeyBinding pause = parse_hotkey("Ctrl+Alt+P");
    struct Case {
        uint16_t mod;
        bool fires;
    };
    // For each of Ctrl, Alt and Shift, a bound class needs at least one of its sides down, and an
    // unbound class needs both sides up. Comparing the masks for equality would fail the first
    // row, since the binding holds both Ctrl bits and the press only one.
    const Case cases[] = {
        {KMOD_LCTRL | KMOD_LALT, true},
        {KMOD_RCTRL | KMOD_LALT, true},
        {KMOD_LCTRL | KMOD_RALT, true},
        {KMOD_RCTRL | KMOD_RALT, true},
        {KMOD_LCTRL | KMOD_RCTRL | KMOD_LALT, true},
        {KMOD_LCTRL | KMOD_LALT | KMOD_LSHIFT, false},
        {KMOD_LCTRL | KMOD_LALT | KMOD_RSHIFT, false},
        {KMOD_LALT, false},
        {KMOD_LCTRL, false},
        {KMOD_NONE, false},
        // Lock and GUI keys are not among the classes.
        {KMOD_LCTRL | KMOD_LALT | KMOD_NUM | KMOD_CAPS | KMOD_LGUI, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hotkey_matches(pause, SDLK_p, c.mod), c.fires) << std::hex << c.mod;
    }
    EXPECT_FALSE(hotkey_matches(pause, SDLK_o, KMOD_LCTRL | KMOD_LALT));
    // An unbound binding never fires, not even for keycode 0.
    EXPECT_FALSE(hotkey_matches(HotkeyBinding{}, 0, 0));
}

TEST(KeyDown, SlotsQuitBackAndHotkeys)
{
    HostKeyMap map;
    map.hotkeys[kHotkeyVolumeUp] = parse_hotkey("F3");        // shadowed by the slot keys
    map.hotkeys[kHotkeyVolumeDown] = parse_hotkey("Escape");  // shadowed by quit
    map.hotkeys[kHotkeyWindowBigger] = parse_hotkey("Backspace");
    map.hotkeys[kHotkeySolarDimmer] = parse_hotkey("AC Back");
    map.hotkeys[kHotkeyWindowSmaller] = parse_hotkey("Tab");  // Turbo's key too

    struct Case {
        const char* what;
        SDL_Keycode key;
        uint16_t mod;
        // Decides whether Backspace counts as a back gesture; AC Back is one without it.
        bool emulation;
        KeyDownEffect effect;
        HostInputState want;
    };
    // Builds an expected state from the defaults plus one change. The parameter is auto because
    // each lambda passed in has a type of its own.
    auto state = [](auto set) {
        HostInputState s;
        set(s);
        return s;
    };
    // The rows pin the order of the checks: slot keys, quit and back gestures come before hotkeys.
    // Backspace shows it best: with emulation on it returns kBackGesture and window_bigger stays
    // 0, with emulation off it falls through to its hotkey. Among the modifiers only Shift turns a
    // load into a save, so Ctrl+F2 still loads slot 2.
    const Case cases[] = {
        {"F1 loads", SDLK_F1, 0, false, KeyDownEffect::kNone, state([](auto& s) { s.load_slot = 1; })},
        {"F9 loads", SDLK_F9, 0, false, KeyDownEffect::kNone, state([](auto& s) { s.load_slot = 9; })},
        {"Shift+F3 saves", SDLK_F3, KMOD_LSHIFT, false, KeyDownEffect::kNone, state([](auto& s) { s.save_slot = 3; })},
        {"right Shift+F9 saves", SDLK_F9, KMOD_RSHIFT, false, KeyDownEffect::kNone,
         state([](auto& s) { s.save_slot = 9; })},
        {"Ctrl+F2 still loads", SDLK_F2, KMOD_LCTRL, false, KeyDownEffect::kNone,
         state([](auto& s) { s.load_slot = 2; })},
        {"F10 is no slot", SDLK_F10, 0, false, KeyDownEffect::kNone, HostInputState{}},
        {"Escape quits", SDLK_ESCAPE, 0, false, KeyDownEffect::kNone, state([](auto& s) { s.quit = 1; })},
        {"AC Back is a back gesture", SDLK_AC_BACK, 0, false, KeyDownEffect::kBackGesture, HostInputState{}},
        {"Backspace with emulation", SDLK_BACKSPACE, 0, true, KeyDownEffect::kBackGesture, HostInputState{}},
        {"Backspace without emulation fires its hotkey", SDLK_BACKSPACE, 0, false, KeyDownEffect::kNone,
         state([](auto& s) { s.window_bigger = 1; })},
        {"Alt+Return", SDLK_RETURN, KMOD_RALT, false, KeyDownEffect::kNone, state([](auto& s) { s.fullscreen = 1; })},
        {"Return alone", SDLK_RETURN, 0, false, KeyDownEffect::kNone, HostInputState{}},
        {"Shift+P", SDLK_p, KMOD_LSHIFT, false, KeyDownEffect::kNone, state([](auto& s) { s.pause = 1; })},
        {"F", SDLK_f, 0, false, KeyDownEffect::kNone, state([](auto& s) { s.display_perf = 1; })},
        {"Turbo is no edge; other bindings on Tab fire", SDLK_TAB, 0, false, KeyDownEffect::kNone,
         state([](auto& s) { s.window_smaller = 1; })},
    };
    for (const Case& c : cases) {
        HostInputState out;
        EXPECT_EQ(keymap_key_down(map, static_cast<uint32_t>(c.key), c.mod, c.emulation, &out), c.effect) << c.what;
        EXPECT_EQ(out.quit, c.want.quit) << c.what;
        EXPECT_EQ(out.save_slot, c.want.save_slot) << c.what;
        EXPECT_EQ(out.load_slot, c.want.load_slot) << c.what;
        EXPECT_EQ(out.fullscreen, c.want.fullscreen) << c.what;
        EXPECT_EQ(out.pause, c.want.pause) << c.what;
        EXPECT_EQ(out.window_bigger, c.want.window_bigger) << c.what;
        EXPECT_EQ(out.window_smaller, c.want.window_smaller) << c.what;
        // Expected to be 0 in each row. Volume down sits on Escape and the solar dimmer on AC
        // Back, so a hotkey lookup running before quit or the back gesture would show up here.
        EXPECT_EQ(out.volume_up, 0) << c.what;
        EXPECT_EQ(out.volume_down, 0) << c.what;
        EXPECT_EQ(out.solar_dimmer, 0) << c.what;
        EXPECT_EQ(out.display_perf, c.want.display_perf) << c.what;
        // Tab is bound to Turbo and to WindowSmaller; the key-down sets only the second, so turbo
        // has to get its value in some other way than through this call.
        EXPECT_EQ(out.turbo, 0) << c.what;
    }
}

TEST(KeyDown, EveryHotkeyReachesItsOwnField)
{
    HostKeyMap map;
    // One distinct letter per hotkey, chosen away from F1 to F9, Escape and the back keys, which
    // are handled before hotkeys and would hide a binding.
    const SDL_Keycode keys[kHotkeyCount] = {SDLK_a, SDLK_b, SDLK_c, SDLK_d, SDLK_e, SDLK_g,
                                            SDLK_h, SDLK_i, SDLK_j, SDLK_k, SDLK_l};
    for (int i = 0; i < kHotkeyCount; ++i) map.hotkeys[i] = HotkeyBinding{static_cast<uint32_t>(keys[i]), 0};
    // Maps a hotkey index to the field it should set, so the array must follow the order of the
    // hotkey constants. Turbo has no such field here and yields null.
    auto field = [](HostInputState& s, int i) -> uint8_t* {
        uint8_t* f[kHotkeyCount] = {&s.fullscreen,     &s.pause,        nullptr,        &s.window_bigger,
                                    &s.window_smaller, &s.volume_up,    &s.volume_down, &s.display_perf,
                                    &s.solar_brighter, &s.solar_dimmer, &s.solar_live};
        return f[i];
    };
    for (int i = 0; i < kHotkeyCount; ++i) {
        HostInputState out;
        keymap_key_down(map, static_cast<uint32_t>(keys[i]), 0, false, &out);
        for (int j = 0; j < kHotkeyCount; ++j) {
            // Must come before the dereference, since field() returns null for Turbo. Turbo's own
            // key is still pressed in the outer loop and has to leave the remaining fields at 0.
            if (j == kHotkeyTurbo) continue;
            EXPECT_EQ(*field(out, j), i == j ? 1 : 0) << "key " << i << " field " << j;
        }
    }
}

// --- Pad codes --------------------------------------------------------------

TEST(PadCodes, ButtonsAxesAndDeadCodes)
{
    PadSnapshot pad;
    // Nothing pressed: no code fires.
    for (int32_t code = -5; code < 200; ++code) EXPECT_FALSE(pad_code_active(code, pad)) << code;

    // Every button and both directions of every axis at full travel: only
    // 1..21 and 100..111 ever fire.
    for (auto& b : pad.buttons) b = 1;
    for (int32_t code = -5; code < 200; ++code) {
        const bool button_code = code >= 1 && code <= 21;
        const bool odd_axis = code >= 100 && code <= 111 && (code & 1) != 0;
        // Axis codes are 100 + 2 * axis, plus 1 for the positive direction, so at 32767 only the
        // odd codes fire and at -32768 only the even ones. Button codes ignore the axes and fire
        // at both.
        for (int16_t v : {int16_t(32767), int16_t(-32768)}) {
            for (auto& a : pad.axes) a = v;
            const bool want =
                button_code || (odd_axis && v > 0) || (code >= 100 && code <= 111 && !(code & 1) && v < 0);
            EXPECT_EQ(pad_code_active(code, pad), want) << code << " at " << v;
        }
    }

    // Code c (1..21) is button c - 1 alone.
    PadSnapshot one;
    one.buttons[SDL_CONTROLLER_BUTTON_START] = 1;  // button 6
    EXPECT_TRUE(pad_code_active(7, one));
    EXPECT_FALSE(pad_code_active(6, one));
    EXPECT_FALSE(pad_code_active(8, one));

    // 104: axis 2 (right stick x), even: at -16000 or below.
    struct AxisCase {
        int32_t code;
        int axis;
        int16_t value;
        bool fires;
    };
    // The threshold is 16000 inclusive in both directions, so 16000 fires and 15999 does not. Rows
    // that move a different axis, such as 104 with the left stick, show that a code looks at its
    // own axis only.
    const AxisCase axes[] = {
        {104, SDL_CONTROLLER_AXIS_RIGHTX, -16000, true},      {104, SDL_CONTROLLER_AXIS_RIGHTX, -15999, false},
        {104, SDL_CONTROLLER_AXIS_RIGHTX, -32768, true},      {104, SDL_CONTROLLER_AXIS_RIGHTX, 32767, false},
        {104, SDL_CONTROLLER_AXIS_LEFTX, -32768, false},      {105, SDL_CONTROLLER_AXIS_RIGHTX, 16000, true},
        {105, SDL_CONTROLLER_AXIS_RIGHTX, 15999, false},      {109, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16000, true},
        {111, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 20000, true}, {111, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 20000, false},
        {100, SDL_CONTROLLER_AXIS_LEFTX, -16000, true},       {103, SDL_CONTROLLER_AXIS_LEFTY, 16000, true},
    };
    for (const AxisCase& c : axes) {
        PadSnapshot p;
        p.axes[c.axis] = c.value;
        EXPECT_EQ(pad_code_active(c.code, p), c.fires) << c.code << " axis " << c.axis << " = " << c.value;
    }
}

// --- Rewind repeat ------------------------------------------------------------

TEST(RewindRepeat, PulsesAtPressThenEvery500ms)
{
    // Held for 1.2 s, polled every 10 ms from t0: pulses at 0, 500 and 1000.
    for (const uint32_t t0 : {1000u, 0xFFFFFF00u}) {  // also across the tick counter's wrap
        RewindRepeat r;
        std::vector<uint32_t> pulses;
        // The second start is 256 ticks before the 32-bit counter wraps. The repeat due at t0 +
        // 500 is then tick 244, and a plain now >= next would already hold at the second poll and
        // pulse far too early; the comparison has to survive the wrap.
        for (uint32_t t = 0; t <= 1200; t += 10) {
            if (rewind_repeat_step(&r, true, t0 + t)) pulses.push_back(t);
        }
        EXPECT_EQ(pulses, (std::vector<uint32_t>{0, 500, 1000})) << t0;
        // Released: no pulse and the state is idle; the next press pulses at once.
        EXPECT_FALSE(rewind_repeat_step(&r, false, t0 + 1210));
        EXPECT_EQ(r.held, 0);
        EXPECT_EQ(r.next, 0u);
        // Comes 220 ms after the last pulse, so it shows that a release drops the pending repeat
        // and a new press does not wait for it.
        EXPECT_TRUE(rewind_repeat_step(&r, true, t0 + 1220));
    }
}

TEST(RewindRepeat, SparsePollsPulseOnceWhenLate)
{
    // A poll that arrives late gives one pulse, and the next is 500 ms after it.
    RewindRepeat r;
    EXPECT_TRUE(rewind_repeat_step(&r, true, 0));
    EXPECT_FALSE(rewind_repeat_step(&r, true, 499));
    // Repeats at 500, 1000 and 1500 have gone by unseen, yet there is one pulse and no catching
    // up, so a stall cannot cause a burst of rewinds.
    EXPECT_TRUE(rewind_repeat_step(&r, true, 1700));
    EXPECT_FALSE(rewind_repeat_step(&r, true, 2100));
    // Exactly 500 ms after the late pulse at 1700, so the limit is inclusive. On a fixed grid from
    // the press, the poll at 2100 would have fired for the repeat due at 2000.
    EXPECT_TRUE(rewind_repeat_step(&r, true, 2200));
}

}  // namespace
