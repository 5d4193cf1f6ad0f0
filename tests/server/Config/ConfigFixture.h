#pragma once
// A configuration root of its own for each test, with the texts it sends to
// clients captured, and stand-ins for the components the configuration calls.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingSink.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5configHooks.h"
#include "jsJson.h"

// Compact JSON of a node under a mask, as a client sees it.
inline std::string NodeJson(jsObject* node, unsigned mask) {
    jsStringBuffer buffer;
    node->GetJson(buffer, 0, false, false, mask, -1);
    return buffer.ToString();
}

// Compact JSON of a node written as the only member of an unnamed root.
inline std::string MemberJson(jsObject* node) {
    jsObject root("");
    root.AddChild(node);
    jsStringBuffer buffer;
    root.GetJson(buffer, 0, false, false, kMaskAll, -1);
    root.RemoveChild(node);
    return buffer.ToString();
}

// The payloads of the "[CONNECTION] error" texts among `texts`, without their time.
inline std::vector<std::string> ErrorPayloads(const std::vector<std::string>& texts) {
    std::vector<std::string> errors;
    for (const std::string& text : texts) {
        const size_t start = text.find("\"payload\":");
        const size_t time = text.find(",\"time\":");
        if (start == std::string::npos || time == std::string::npos) continue;
        errors.push_back(text.substr(start + 10, time - start - 10) + "}");
    }
    return errors;
}

// Installs a stand-in in an owner's hook slots (a root's or a protocol's) for
// the life of a test and puts the hooks before it back.
template <class Hooks, class Slots>
class ScopedHook {
public:
    ScopedHook(Slots& slots, Hooks* hooks) : m_Slots(slots), m_Previous(slots.template Install<Hooks>(hooks)) {}
    ~ScopedHook() { m_Slots.template Install<Hooks>(m_Previous); }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;

private:
    Slots& m_Slots;
    Hooks* m_Previous;
};

template <class Hooks>
using ScopedConfigHook = ScopedHook<Hooks, OV5configHookSlots>;

class ConfigFixture : public ::testing::Test {
protected:
    ConfigFixture() : config(std::make_unique<OV5hostedConfig>()) { config->SetMessageSink(&sink); }

    void Update(const char* json, bool clearFirst = false) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Update(handler, clearFirst);
    }
    void Merge(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Merge(handler);
    }
    jsObject* Node(const char* path) { return config->FindChildByKey(path); }
    std::string Text(const char* path) { return Node(path)->Value(); }
    int Int(const char* path) { return Node(path)->GetInt(-12345); }
    void Delete(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Delete(handler);
    }
    // Keys of a node's children; the empty path is the root.
    std::vector<std::string> ChildKeys(const char* path) {
        std::vector<std::string> keys;
        jsObject* node = path[0] ? Node(path) : config.get();
        for (jsObject* child = node->GetFirstChild(); child; child = child->GetNext()) keys.push_back(child->GetKey());
        return keys;
    }
    static std::string Json(jsObject* node, unsigned mask) { return NodeJson(node, mask); }
    // The "[CONNECTION] error" payloads sent so far, without their time.
    std::vector<std::string> Errors() { return ErrorPayloads(sink.texts); }

    CapturingSink sink;
    std::unique_ptr<OV5hostedConfig> config;
};
