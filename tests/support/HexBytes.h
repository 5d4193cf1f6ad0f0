#pragma once
// Bytes written as the documents write them: hexadecimal pairs separated by
// spaces ("55 AA 01").
#include <sstream>
#include <string>
#include <vector>

inline std::vector<unsigned char> HexBytes(const char* text) {
    std::vector<unsigned char> out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) out.push_back(static_cast<unsigned char>(value));
    return out;
}

// Bytes written as hexadecimal digits, two to a byte, in groups of any
// length separated by spaces or line breaks ("6B 81 0130").
inline std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ' || hex[i] == '\n') {
            ++i;
            continue;
        }
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return bytes;
}
