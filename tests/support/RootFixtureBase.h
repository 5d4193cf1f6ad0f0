#pragma once
// What a test on a root of its own reaches it by, whichever root it is (the
// configuration's, the hosted one, a fake context): edits as JSON text, nodes
// by path, a node's JSON.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TreeJson.h"
#include "jsJson.h"

template <class Root>
class RootFixtureBase : public ::testing::Test {
protected:
    RootFixtureBase() : config(std::make_unique<Root>()) {}

    void Update(const char* json, bool clearFirst = false) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Update(handler, clearFirst);
    }
    jsObject* Node(const char* path) { return config->FindChildByKey(path); }
    std::string Text(const char* path) { return Node(path)->Value(); }
    int Int(const char* path) { return Node(path)->GetInt(-12345); }
    static std::string Json(jsObject* node, unsigned mask) { return NodeJson(node, mask); }

    std::unique_ptr<Root> config;
};
