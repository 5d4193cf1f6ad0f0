#pragma once

// Standard RFC 4648 Base64 over caller buffers; no state.
struct Base64 {
    // Characters written (a terminating zero follows), or -1 when capacity < 4*(count/3)+5.
    static int Encode(const unsigned char* data, unsigned count, char* text, unsigned capacity);
    // Bytes decoded; stops at the first character outside the alphabet; -1 when the output is too small.
    static int Decode(const char* text, unsigned length, unsigned char* bytes, unsigned capacity);
};
