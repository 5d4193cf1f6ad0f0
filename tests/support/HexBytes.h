#pragma once
// Bytes written as the documents write them: hexadecimal pairs separated by
// spaces ("55 AA 01").
#include <sstream>
#include <vector>

inline std::vector<unsigned char> HexBytes(const char* text) {
    std::vector<unsigned char> out;
    std::istringstream in(text);
    unsigned value = 0;
    while (in >> std::hex >> value) out.push_back(static_cast<unsigned char>(value));
    return out;
}
