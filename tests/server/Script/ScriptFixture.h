#pragma once
// The script objects on a configuration root, with helpers that write texts
// and images as a front end sends them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "OV5scripts.h"
#include "Compiler/VMscriptTestSupport.h"
#include "jsJson.h"
#include "jsValues.h"

using Bytes = std::vector<unsigned char>;

inline std::string ToBase64(const std::string& bytes) {
    std::vector<char> text(bytes.size() / 3 * 4 + 5);
    Base64::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                   text.data(), static_cast<unsigned>(text.size()));
    return text.data();
}

inline std::string ToBase64(const Bytes& bytes) { return ToBase64(std::string(bytes.begin(), bytes.end())); }

inline Bytes FromBase64(const std::string& text) {
    Bytes bytes(text.size() / 4 * 3 + 3);
    const int count = Base64::Decode(text.c_str(), static_cast<unsigned>(text.size()), bytes.data(),
                                     static_cast<unsigned>(bytes.size()));
    bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
    return bytes;
}

inline std::string Hex(const Bytes& bytes) { return ::Hex(bytes.data(), bytes.size()); }

// Lines "x = 100000": a four-byte push and a store each, so the image
// outgrows its buffer after about 1170 of them.
inline std::string LongScript(unsigned lines) {
    std::string text;
    for (unsigned i = 0; i < lines; ++i) text += "x = 100000\n";
    return text;
}

// The scripts of a root of type `Root`: a root of the tests' own
// (FakeConfigContext), given its "Scripts", or one that makes them itself.
template <class Root>
class ScriptFixture : public ::testing::Test {
protected:
    ScriptFixture() : config(std::make_unique<Root>()) {
        if (config->FindChildByKey("Scripts")->IsEmpty()) config->AddChild(new OV5scripts());
    }

    void Update(const std::string& json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json.c_str()), 0) << json;
        config->Update(handler, false);
    }
    void SetText(unsigned number, const std::string& text) {
        Update(R"({"Scripts":{")" + std::to_string(number) + R"(":{"Text":")" + ToBase64(text) + R"("}}})");
    }
    void Compile(unsigned number, const std::string& text) {
        Update(R"({"Scripts":{")" + std::to_string(number) + R"(":{"Text":")" + ToBase64(text) + R"(","Compile":1}}})");
    }
    OV5scripts* Scripts() { return jsCast<OV5scripts>(config->FindChildByKey("Scripts")); }
    OV5script* Script(unsigned number) { return Scripts()->Script(number); }
    std::string Text(const std::string& path) { return config->FindChildByKey(path.c_str())->Value(); }
    int Int(const std::string& path) { return config->FindChildByKey(path.c_str())->GetInt(-12345); }
    Bytes Image(unsigned number) {
        OV5script* script = Script(number);
        return Bytes(script->Image(), script->Image() + script->ImageLength());
    }
    std::unique_ptr<Root> config;
};
