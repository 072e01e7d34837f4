/*
 * Copies text into a message line and escapes the bytes a terminal could act on. printable_text
 * walks the input once: printable ASCII is copied directly, a byte of 0x80 or above is offered to
 * utf8_length, and whatever that rejects goes to append_escaped. No state outlives a call.
 */
#include "platform/printable_text.h"

#include <cstdint>

namespace ostrel {

namespace {

void append_escaped(std::string& out, unsigned char byte)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

// Length of the well-formed UTF-8 sequence of a printable character at
// text[i] (lead byte 0xC2 or above); 0 when there is none.
size_t utf8_length(std::string_view text, size_t i)
{
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    const unsigned char lead = at(0);
    size_t n = 0;
    uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((at(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (at(k) & 0x3F);
    }
    // Overlong forms, surrogates, values past U+10FFFF and the C1 controls.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    // Bytes C2 85 decode to 0x85 and are refused here, while C2 A0 decodes to 0xA0 and passes.
    if (cp <= 0x9F) return 0;
    return n;
}

}  // namespace

std::string printable_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = c >= 0x80 ? utf8_length(text, i) : 0;
        if (n == 0) {
            // Just one byte is consumed, so text after a broken sequence survives: E2 followed by
            // 'A' gives "\xE2A".
            append_escaped(out, c);
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace ostrel
