// Compiles arbitrary text. Besides crashes, leaks and hangs it checks what a
// successful compilation promises: the image fits its buffer, the header
// describes it, and every jump and call lands inside the code.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "VMscript.h"

namespace {

uint32_t ReadOperand(const uint8_t* code, std::size_t position, unsigned bytes) {
    uint32_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) {
        value |= static_cast<uint32_t>(code[position + 1 + i]) << (8 * i);
    }
    return value;
}

void CheckJumps() {
    static constexpr unsigned kOperandBytes[4] = {0, 1, 2, 4};
    const uint8_t* code = VMscript_output();
    const std::size_t size = VMscript_output_size();
    std::size_t position = 0;
    while (position < size) {
        uint8_t byte = code[position];
        if (byte < VMscript_kFirstOpcodeByte) {
            ++position;
            continue;
        }
        int opcode = (byte >> 2) - 28;
        unsigned bytes = kOperandBytes[byte & 3];
        if (position + 1 + bytes > size) {
            __builtin_trap();  // truncated instruction
        }
        if (bytes != 0 &&
            (opcode == VMscript_opBranch || opcode == VMscript_opBranchIfZero || opcode == VMscript_opCall) &&
            ReadOperand(code, position, bytes) >= size) {
            __builtin_trap();  // jump out of the code
        }
        position += 1 + bytes;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;  // length 0 would mean "up to the terminating zero"
    }
    std::string text(reinterpret_cast<const char*>(data), size);
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    unsigned errorLine = VMscript_compile_string(text.data(), static_cast<unsigned>(text.size()));
    std::string listing = VMscript_listing();
    if (errorLine != 0) {
        return 0;
    }
    static uint8_t image[VMscript_kMaxImageSize];
    std::size_t length = VMscript_write_image(image, sizeof image);
    uint32_t declared;
    std::memcpy(&declared, image + 4, sizeof declared);  // little-endian host
    if (length == 0 || declared != length) {
        __builtin_trap();
    }
    CheckJumps();
    return 0;
}
