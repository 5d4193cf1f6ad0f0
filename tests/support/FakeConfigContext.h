#pragma once
// A configuration root for a collection tested on its own: it holds the
// collection as the real root would and answers the tree operations with
// what the test sets, recording the errors and the changes reported to it.
#include <string>
#include <utility>
#include <vector>

#include "OV5configContext.h"

class FakeConfigContext : public OV5configContext {
public:
    FakeConfigContext() : OV5configContext("", nullptr, _jsTYPE_OV5config) {}
    ~FakeConfigContext() override { RemoveAllChildren(); }

    void SetFileChanged(bool changed) override { fileChanged = changed; }
    void ThrowError(OV5errorCode code, jsObject* node, const std::string& message) override {
        ThrowError(code, node != nullptr ? node->GetPathFromTopParent() : std::string(), message);
    }
    void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) override {
        errors.emplace_back(static_cast<int>(code), path + ": " + message);
    }
    bool IsLoading() const override { return loading; }
    jsObject* GetObjectId(unsigned, const char*, bool) override { return jsEmpty; }
    void ResolveLater(jsObject*) override {}
    jsObject* FindScript(unsigned) override { return nullptr; }
    void SendTextUpdate(unsigned, const unsigned char*, unsigned) override {}
    void SendScriptUpdate(unsigned, const unsigned char*, unsigned) override {}
    bool FollowsMaster() override { return following; }

    bool fileChanged = false;
    bool loading = false;
    bool following = false;
    std::vector<std::pair<int, std::string>> errors;
};
