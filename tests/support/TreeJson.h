#pragma once
// What a client would see of a tree: the JSON of a node, and the error
// records among the texts a root sent.
#include <string>
#include <vector>

#include "jsJson.h"
#include "jsObject.h"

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
