#pragma once
// A test on a root of its own (a FakeConfigContext with the collections the
// test gives it), reached as tests reach the configuration's root: edits by
// JSON text, nodes by path, the errors as the root's records carry them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeConfigContext.h"
#include "TreeJson.h"
#include "jsJson.h"

template <class Root = FakeConfigContext>
class FakeRootFixture : public ::testing::Test {
protected:
    // What a front end's command runs for: any connection will do.
    struct Connection {
        explicit Connection(Root& /*root*/) {}
    };

    FakeRootFixture() : config(std::make_unique<Root>()) {}

    void Update(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        config->Update(handler);
    }
    jsObject* Node(const char* path) { return config->FindChildByKey(path); }
    std::string Text(const char* path) { return Node(path)->Value(); }
    int Int(const char* path) { return Node(path)->GetInt(-12345); }
    static std::string Json(jsObject* node, unsigned mask) { return NodeJson(node, mask); }
    // The errors raised so far, as the root's error records carry them.
    std::vector<std::string> Errors() { return config->errors; }

    std::unique_ptr<Root> config;
};
