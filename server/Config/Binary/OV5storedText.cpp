#include "OV5storedText.h"

#include "OV5hex.h"

namespace {

// The character of a \uXXXX escape starting at `at` (the "u"); -1 when malformed.
int UnicodeEscape(const std::string& text, size_t at) {
    if (at + 4 >= text.size()) return -1;
    int value = 0;
    for (size_t i = at + 1; i <= at + 4; ++i) {
        const int digit = OV5hexDigit(text[i]);
        if (digit < 0) return -1;
        value = value << 4 | digit;
    }
    return value;
}

}  // namespace

std::string OV5unescapeStoredText(const std::string& stored) {
    std::string text;
    text.reserve(stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        const char c = stored[i];
        if (c != '\\' || i + 1 == stored.size()) {
            text += c;
            continue;
        }
        const char code = stored[++i];
        switch (code) {
            case 'b': text += '\b'; break;
            case 't': text += '\t'; break;
            case 'n': text += '\n'; break;
            case 'f': text += '\f'; break;
            case 'r': text += '\r'; break;
            case 'u': {
                const int value = UnicodeEscape(stored, i);
                if (value < 0) {
                    text += '\\';
                    text += code;
                    break;
                }
                // Stored texts only escape control characters this way; anything
                // wider has no single byte and becomes the usual placeholder.
                text += (value > 0 && value < 0x80) ? static_cast<char>(value) : '*';
                i += 4;
                break;
            }
            default: text += code; break;  // \" \\ \/
        }
    }
    return text;
}
