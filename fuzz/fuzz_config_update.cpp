// Applies arbitrary JSON text to a configuration root the way websocket
// commands do: update, merge and delete, then writes the tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OV5config.h"
#include "jsJson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static OV5config* config = new OV5config();
    if (size == 0) return 0;
    // The first byte picks the operation, the rest is the JSON text.
    const uint8_t operation = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    jsonHandler handler;
    if (handler.Parse(text.c_str()) != 0) return 0;
    switch (operation % 4) {
        case 0: config->Update(handler, false); break;
        case 1: config->Merge(handler); break;
        case 2: config->Delete(handler); break;
        default: config->Update(handler, true); break;
    }
    jsStringBuffer buffer(1024);
    config->ConfigString(buffer, true, true, 0xFFFFFFFFu, nullptr);
    config->RemoveDeletedChildren();
    return 0;
}
