// Modal notices to the user.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel {

enum class MessageBoxIcon { kInformation, kWarning, kError };

// Shows `text` with `caption`. Without a desktop (Linux) it becomes one line
// on standard error: the caption, a colon, and the text with its line breaks
// folded into single spaces.
void show_message_box(const std::string& text, const std::string& caption, MessageBoxIcon icon);

// The one-line form, written to `out`.
void write_message_line(std::FILE* out, const std::string& text, const std::string& caption, MessageBoxIcon icon);

}  // namespace ostrel
