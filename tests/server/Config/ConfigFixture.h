#pragma once
// A configuration root of its own for each test, with the texts it sends to
// clients captured, and stand-ins for the components the configuration calls.
// The root is the configuration's own, without the collections the folders
// above it add (ConfigFixtureOf<OV5hostedConfig> has them).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CapturingSink.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "TreeJson.h"
#include "jsJson.h"

template <class Hooks>
using ScopedConfigHook = ScopedHook<Hooks, OV5configHookSlots>;

template <class Root>
class ConfigFixtureOf : public ::testing::Test {
protected:
    ConfigFixtureOf() : config(std::make_unique<Root>()) { config->SetMessageSink(&sink); }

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
    std::unique_ptr<Root> config;
};

using ConfigFixture = ConfigFixtureOf<OV5config>;
