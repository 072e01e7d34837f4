/*
 * Turns a notice into a single tagged line on a stream: show_message_box hands standard error to
 * write_message_line, which folds the text, adds the icon's tag and flushes.
 */
#include "platform/message_box.h"

namespace ostrel {

namespace {

const char* icon_tag(MessageBoxIcon icon)
{
    switch (icon) {
    case MessageBoxIcon::kWarning: return "warning";
    case MessageBoxIcon::kError: return "error";
    case MessageBoxIcon::kInformation: break;
    }
    return "note";
}

// A line break and the blanks that follow it become one space.
std::string fold_lines(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool folding = false;
    for (char c : text) {
        const bool brk = c == '\n' || c == '\r';
        if (brk || (folding && (c == ' ' || c == '\t'))) {
            // Only the first break of a run adds a space, and a break at the very start adds none.
            // "a\r\n  b" becomes "a b": '\r' gives the space, then '\n' and both blanks are
            // skipped.
            if (!folding && !out.empty()) out += ' ';
            folding = true;
            continue;
        }
        folding = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

void write_message_line(std::FILE* out, const std::string& text, const std::string& caption, MessageBoxIcon icon)
{
    std::fprintf(out, "[%s] %s: %s\n", icon_tag(icon), caption.c_str(), fold_lines(text).c_str());
    std::fflush(out);
}

void show_message_box(const std::string& text, const std::string& caption, MessageBoxIcon icon)
{
    write_message_line(stderr, text, caption, icon);
}

}  // namespace ostrel
