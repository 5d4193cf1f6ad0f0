/*
 * Helpers shared by the jsobject tests. WriteJson renders a node through GetJson into a
 * jsStringBuffer and returns the text. UpdateWith parses text with jsonHandler and passes it to
 * UpdateFromJson only when Parse returns 0. jsRecorder overrides the node hooks so that a test can
 * read back, in order, which hooks fired and with which keys.
 */
#pragma once
#include <string>
#include <vector>

#include "jsJson.h"
#include "jsObject.h"
#include "jsValues.h"

// Writes `node` as JSON text.
inline std::string WriteJson(jsObject& node, int indent = 0, unsigned mask = 1, bool changedOnly = false,
                             bool clearChanged = false, int depth = -1) {
    jsStringBuffer buffer(64);
    // GetJson takes changedOnly and clearChanged before mask, so the arguments go in a different
    // order than WriteJson declares its parameters.
    node.GetJson(buffer, indent, changedOnly, clearChanged, mask, depth);
    return buffer.ToString();
}

// Parses `text` (which must be valid) and applies it with UpdateFromJson.
inline void UpdateWith(jsObject& node, const char* text) {
    jsonHandler json;
    // When Parse does not return 0, the node is left unchanged and nothing reports the failure.
    if (json.Parse(text) == 0) node.UpdateFromJson(json);
}

// A node that records its hooks into a shared log.
class jsRecorder : public jsObject {
public:
    jsRecorder(const char* name, std::vector<std::string>* log) : jsObject(name), m_Log(log) {}
    void OnChanged(jsObject* origin) override { Log("changed:" + std::string(GetKey()) + "<" + origin->GetKey()); }
    void RefChanged(jsObject* source, bool deleted) override {
        Log("ref:" + std::string(GetKey()) + "<" + source->GetKey() + (deleted ? ":deleted" : ""));
    }
    void RefSubcribtion(jsObject* owner, bool removed) override {
        Log("sub:" + std::string(GetKey()) + "<" + owner->GetKey() + (removed ? ":removed" : ""));
    }
    void OnChildAddRemove(jsObject* child, bool) override {
        Log("child:" + std::string(GetKey()) + ":" + child->GetKey());
    }
    void ChangedAfterJsonUpdate() override { Log("afterJson:" + std::string(GetKey())); }
    void UpdateFromJsonArray(const rapidjson::Value& json) override {
        Log("array:" + std::string(GetKey()) + ":" + std::to_string(json.Size()));
    }

private:
    void Log(const std::string& line) {
        // A null log makes the recorder a plain node that records nothing.
        if (m_Log) m_Log->push_back(line);
    }
    std::vector<std::string>* m_Log;
};
