#pragma once
// A configuration root for a collection tested on its own: it holds the
// collection as the real root would and answers the tree operations with
// what the test sets, recording the errors and the changes reported to it.
// Identifiers resolve through the "Groups", "Rooms" and "Users" a test adds;
// an edit applies each member to the top-level node of its key.
#include <rapidjson/document.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "OV5collection.h"
#include "OV5configContext.h"
#include "OV5id.h"

class FakeConfigContext : public OV5configContext {
public:
    FakeConfigContext() : OV5configContext("", nullptr, _jsTYPE_OV5config) {}
    ~FakeConfigContext() override { RemoveAllChildren(); }

    void SetFileChanged(bool changed) override { fileChanged = changed; }
    void ThrowError(OV5errorCode code, jsObject* node, const std::string& message) override {
        ThrowError(code, node != nullptr ? node->GetPathFromTopParent() : std::string(), message);
    }
    void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) override {
        errors.push_back("{\"errorCode\":" + std::to_string(static_cast<int>(code)) + ",\"path\":\"" + path +
                         "\",\"msg\":\"" + message + "\"}");
    }
    bool IsLoading() const override { return loading; }
    jsObject* GetObjectId(unsigned id, const char* childKey, bool create) override {
        const char* key = IsGroupId(id) ? "Groups" : IsRoomId(id) ? "Rooms" : IsUserId(id) ? "Users" : nullptr;
        auto* collection = key != nullptr ? dynamic_cast<OV5collection*>(FindChildByKey(key)) : nullptr;
        if (collection == nullptr) return jsEmpty;
        const unsigned number = IsGroupId(id) ? GroupNumberOf(id) : IsRoomId(id) ? RoomNumberOf(id) : UserNumberOf(id);
        jsObject* object = collection->FindById(number, create);
        return childKey != nullptr && !object->IsEmpty() ? object->FindChildByKey(childKey) : object;
    }
    // While a whole configuration loads, identifiers resolve once it is there.
    void ResolveLater(jsObject* identifier) override {
        if (loading && identifier != nullptr) m_Waiting.emplace_back(this, identifier);
    }
    jsObject* FindScript(unsigned) override { return nullptr; }
    void SendTextUpdate(unsigned, const unsigned char*, unsigned) override {}
    void SendScriptUpdate(unsigned, const unsigned char*, unsigned) override {}
    bool FollowsMaster() override { return following; }
    bool InFrontEndCommand() const override { return m_Connection != nullptr; }
    // As in the configuration's root, followers copy what they follow.
    int FollowSync() override { return 1; }

    // What the real root offers its collections' tests alike.
    void Update(const rapidjson::Value& payload, bool /*clearFirst*/ = false) {
        if (!payload.IsObject()) return;
        for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
            jsObject* node = FindChildByKey(member->name.GetString());
            if (node->IsEmpty() || node->GetNoUpdateFromJson()) continue;
            if (member->value.IsObject())
                node->UpdateFromJson(member->value);
            else if (member->value.IsArray())
                node->UpdateFromJsonArray(member->value);
        }
    }
    // A whole configuration, loaded as a file is.
    void Load(const rapidjson::Value& payload) {
        loading = true;
        Update(payload);
        loading = false;
        for (jsObjectRef& waiting : m_Waiting)
            if (auto* id = static_cast<OV5id*>(waiting.Get())) id->ResolveReference();
        m_Waiting.clear();
    }
    // Destroys the members of collections that `payload` names ({"Users":["17"]}).
    void Delete(const rapidjson::Value& payload) {
        if (!payload.IsObject()) return;
        for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
            jsObject* collection = FindChildByKey(member->name.GetString());
            if (collection->IsEmpty() || !member->value.IsArray()) continue;
            for (const rapidjson::Value& key : member->value.GetArray()) {
                jsObject* child = key.IsString() ? collection->FindChildByKey(key.GetString()) : jsEmpty;
                if (!child->IsEmpty()) delete collection->RemoveChild(child);
            }
        }
    }
    bool GetFileChanged(bool reset) {
        const bool changed = fileChanged;
        if (reset) fileChanged = false;
        return changed;
    }
    std::mutex& ConfigMutex() { return m_Mutex; }
    bool IsBusy() const { return busy; }
    // A front end's command runs while a connection is set.
    void SetCurrentConnection(const void* connection) { m_Connection = connection; }

    bool fileChanged = false;
    bool loading = false;
    bool following = false;
    bool busy = false;
    // The errors as the root's error records carry them, without their time
    // (the texts are not escaped).
    std::vector<std::string> errors;

private:
    std::mutex m_Mutex;
    std::deque<jsObjectRef> m_Waiting;
    const void* m_Connection = nullptr;
};
