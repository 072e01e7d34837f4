// Text taken from files and paths made safe to put in a message line: no
// byte of it can move the cursor, clear the screen or start a terminal
// control sequence.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

// `text` with every control byte (below 0x20, 0x7F), every byte that is not
// part of valid UTF-8 and every encoded C1 control (U+0080..U+009F) written
// as \xNN (upper-case hex); everything else, valid UTF-8 included, as it is.
std::string printable_text(std::string_view text);

}  // namespace ostrel
