#pragma once
// A configuration root of its own for each test, with the texts it sends to
// clients captured, and stand-ins for the components the configuration calls.
// The root is the configuration's own, without the collections the folders
// above it add (ConfigFixtureOf<OV5hostedConfig> has them).
#include <memory>
#include <string>
#include <vector>

#include "CapturingSink.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "RootFixtureBase.h"

template <class Hooks>
using ScopedConfigHook = ScopedHook<Hooks, OV5configHookSlots>;

template <class Root>
class ConfigFixtureOf : public RootFixtureBase<Root> {
protected:
    using RootFixtureBase<Root>::config;
    using RootFixtureBase<Root>::Node;

    ConfigFixtureOf() { config->SetMessageSink(&sink); }

    void Merge(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Merge(handler);
    }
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
    // A fresh root loads what a save of this one writes to its file.
    void LoadSavedInto(OV5config& loaded) {
        jsStringBuffer saved;
        config->ConfigString(saved, false, false, kMaskAll, nullptr);
        jsonHandler file;
        ASSERT_EQ(file.Parse(saved.c_str()), 0);
        loaded.DoUpdateFromJson(file, true);
    }
    // The "[CONNECTION] error" payloads sent so far, without their time.
    std::vector<std::string> Errors() { return ErrorPayloads(sink.texts); }

    CapturingSink sink;
};

using ConfigFixture = ConfigFixtureOf<OV5config>;
