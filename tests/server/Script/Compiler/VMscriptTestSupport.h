#pragma once
// Compiles scripts the way the script objects do (reset, presets, compile)
// and shows code as hex text, so failures print readable byte sequences.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "VMscript.h"

struct CompileResult {
    unsigned errorLine = 0;
    std::string code;  // "05 B9 01 EC"
    std::string messages;
};

inline std::string Hex(const uint8_t* bytes, std::size_t count) {
    std::string text;
    char item[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(item, sizeof item, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += item;
    }
    return text;
}

inline CompileResult CompileScript(const std::string& text) {
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    CompileResult result;
    result.errorLine = VMscript_compile_string(text.c_str(), static_cast<unsigned>(text.size()));
    result.code = Hex(VMscript_output(), VMscript_output_size());
    result.messages = VMscript_messages();
    return result;
}
