// Loads arbitrary text as a configuration file, record by record, and the
// same text through its whole document into a second root: both must accept
// or refuse it alike and end with the same saved text. A refused file leaves
// each root as it was. The first byte picks whether the roots are edited
// after being cleared, so that both ways of refusing a file are taken (the
// file checked first, or a cleared root cleared again).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "OV5config.h"
#include "jsJson.h"

namespace {

class QuietSink : public OV5messageSink {
public:
    void SendText(OV5connection*, const std::string&) override {}
};

std::string Saved(OV5config& config) {
    jsStringBuffer buffer(1024);
    config.ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    return buffer.ToString();
}

void Expect(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static QuietSink* sink = new QuietSink();
    static auto makeRoot = [] {
        auto* root = new OV5config();
        root->SetMessageSink(sink);
        return root;
    };
    static OV5config* pieces = makeRoot();
    static OV5config* whole = makeRoot();
    static const std::string path = "/tmp/fuzz-config-file-" + std::to_string(getpid()) + ".ov5";
    if (size == 0) return 0;

    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, file);
    std::fclose(file);

    for (OV5config* root : {pieces, whole}) {
        root->Clear();
        if (data[0] & 1) {
            jsonHandler edit;
            edit.Parse(R"({"Users":{"9":{"Name":"Edited"}}})");
            root->Update(edit, false);
        }
    }
    const std::string before = Saved(*pieces);

    const bool loaded = pieces->LoadWholeFile(path.c_str());
    jsonHandler document;
    const bool parsed = document.ParseFile(path.c_str()) == 0;
    if (parsed) whole->DoUpdateFromJson(document, true);

    Expect(loaded == parsed, "the file is accepted one way and refused the other");
    const std::string result = Saved(*pieces);
    Expect(result == Saved(*whole), "the two loads give different configurations");
    if (!loaded) Expect(result == before, "a refused file changed the configuration");
    return 0;
}
