// Applies arbitrary JSON text to a configuration root the way websocket
// commands do: update, merge and delete. After each of them every text the
// tree gives out (the pushes of the views, the saved file, error messages)
// must be JSON again; a text that RapidJSON refuses stops the run.
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "OV5config.h"
#include "jsJson.h"

namespace {

void CheckJson(const char* text, size_t length, const char* what) {
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(text, length);
    if (!document.HasParseError()) return;
    const size_t at = document.GetErrorOffset();
    const size_t from = at > 60 ? at - 60 : 0;
    std::fprintf(stderr, "%s is not JSON: %s at %zu, near: %.*s\n", what,
                 rapidjson::GetParseError_En(document.GetParseError()), at,
                 static_cast<int>(std::min<size_t>(120, length - from)), text + from);
    std::abort();
}

void CheckJson(const jsStringBuffer& buffer, const char* what) { CheckJson(buffer.GetText(), buffer.Length(), what); }

// Error messages go to the clients as they are: they must be JSON too.
class CheckingSink : public OV5messageSink {
public:
    void SendText(OV5connection*, const std::string& text) override {
        CheckJson(text.data(), text.size(), "an error message");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CheckingSink* sink = new CheckingSink();
    static OV5config* config = [] {
        auto* root = new OV5config();
        root->SetMessageSink(sink);
        return root;
    }();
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
    std::lock_guard<std::mutex> lock(config->ConfigMutex());
    jsStringBuffer buffer(1024);
    // What the pushes send: the changes of the configuration and of the live view, compact.
    for (unsigned mask : {kMaskConfig, kMaskLive}) {
        buffer.Clear();
        config->GetJson(buffer, 0, true, true, mask, -1);
        CheckJson(buffer, "a push");
    }
    // What a client that logs in and a saved file get: the whole tree.
    buffer.Clear();
    config->GetJson(buffer, 1, false, false, kMaskAll, -1);
    CheckJson(buffer, "the saved text");
    config->RemoveDeletedChildren();
    return 0;
}
