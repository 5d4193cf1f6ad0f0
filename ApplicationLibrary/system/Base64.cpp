/*
 * Encodes bytes as Base64 text and decodes such text back, both into buffers the caller supplies,
 * with the capacity checked before every write. Encoding packs each three input bytes into a
 * 24-bit group and writes four alphabet characters, padding a final one- or two-byte remainder
 * with '='. Decoding gathers six-bit values four at a time and turns the partial group left at the
 * end into one or two bytes.
 */
#include "Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kFill = '=';

// Value of one alphabet character, or -1 for anything else (including '=').
int DecodeChar(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Room for four more characters and the terminating zero.
bool EncodeFits(unsigned written, unsigned capacity) { return capacity >= written + 5; }

}  // namespace

int Base64::Encode(const unsigned char* data, unsigned count, char* text, unsigned capacity) {
    if (text == nullptr || (data == nullptr && count != 0)) return -1;

    unsigned written = 0;
    unsigned i = 0;
    // i only grows by 3 while at least three bytes remain, so i never passes count and the
    // unsigned subtraction cannot wrap.
    for (; count - i >= 3; i += 3) {
        if (!EncodeFits(written, capacity)) return -1;
        const unsigned group = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        text[written++] = kAlphabet[(group >> 18) & 63];
        text[written++] = kAlphabet[(group >> 12) & 63];
        text[written++] = kAlphabet[(group >> 6) & 63];
        text[written++] = kAlphabet[group & 63];
    }

    // This check runs even when no bytes remain, so count 3 needs capacity 9: four characters,
    // then room for another four and the zero.
    if (!EncodeFits(written, capacity)) return -1;

    const unsigned rest = count - i;
    if (rest > 0) {
        // For one remaining byte 0x4D the group is 0x4D0000, giving indices 19 and 16, so the
        // output is "TQ==".
        const unsigned group = (unsigned(data[i]) << 16) | (rest == 2 ? unsigned(data[i + 1]) << 8 : 0u);
        text[written++] = kAlphabet[(group >> 18) & 63];
        text[written++] = kAlphabet[(group >> 12) & 63];
        text[written++] = rest == 2 ? kAlphabet[(group >> 6) & 63] : kFill;
        text[written++] = kFill;
    }
    text[written] = '\0';
    return static_cast<int>(written);
}

int Base64::Decode(const char* text, unsigned length, unsigned char* bytes, unsigned capacity) {
    if (text == nullptr || length == 0) return 0;

    unsigned written = 0;
    unsigned group = 0;  // sextets collected so far, most recent in the low bits
    unsigned inGroup = 0;
    for (unsigned i = 0; i < length; ++i) {
        const int value = DecodeChar(static_cast<unsigned char>(text[i]));
        // '=' also stops the loop, so padding ends decoding and the bytes already written are
        // kept.
        if (value < 0) break;
        group = (group << 6) | unsigned(value);
        if (++inGroup < 4) continue;
        // A null output buffer fails only once a whole group or tail has to be stored.
        if (bytes == nullptr || capacity < written + 3) return -1;
        bytes[written++] = static_cast<unsigned char>(group >> 16);
        bytes[written++] = static_cast<unsigned char>(group >> 8);
        bytes[written++] = static_cast<unsigned char>(group);
        group = 0;
        inGroup = 0;
    }

    // Two characters carry one byte, three carry two; a lone character carries
    // fewer than eight bits and adds nothing.
    const unsigned tail = inGroup >= 2 ? inGroup - 1 : 0;
    if (tail > 0) {
        if (bytes == nullptr || capacity < written + tail) return -1;
        // Moves the first sextet to bits 18-23: "TQ" collects 19<<6|16 = 0x4D0, shifted by 12 to
        // 0x4D0000, which yields the byte 0x4D.
        group <<= 6 * (4 - inGroup);
        bytes[written++] = static_cast<unsigned char>(group >> 16);
        if (tail == 2) bytes[written++] = static_cast<unsigned char>(group >> 8);
    }
    return static_cast<int>(written);
}
