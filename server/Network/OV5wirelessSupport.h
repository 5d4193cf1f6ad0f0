#pragma once
// Helpers the wireless classes share: the configuration's wireless
// collections, errors and the master-following test.
#include <string>

#include "OV5configContext.h"
#include "OV5wireless.h"
#include "jsValues.h"

namespace ov5wireless {

template <class T>
T* Collection(jsObject* node, const char* key) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr ? jsCast<T>(root->FindChildByKey(key)) : nullptr;
}
inline OV5wirelessPools* Pools(jsObject* node) { return Collection<OV5wirelessPools>(node, "WirelessPools"); }
inline OV5wirelessAccessPoints* AccessPoints(jsObject* node) {
    return Collection<OV5wirelessAccessPoints>(node, "WirelessAccessPoints");
}
inline OV5wirelessClients* Clients(jsObject* node) { return Collection<OV5wirelessClients>(node, "WirelessClients"); }

inline void ThrowError(jsObject* node, OV5errorCode code, const std::string& text) {
    if (OV5configContext* root = ConfigRootOf(node)) root->ThrowError(code, node, text);
}

// True while this server follows a master.
bool FollowsMaster(jsObject* node);
// True while it follows a master and the hold-off after a lost master link is over.
bool HeldByMaster(jsObject* node);

// Sets a value when it differs; true when it changed.
bool Set(jsValue* value, int v);

// Counts a delay down by the time that passed; true on the tick it runs out
// (it is 0 then). A delay of 0 is not running.
inline bool DelayEnds(unsigned& delayMs, unsigned elapsedMs) {
    if (delayMs == 0) return false;
    if (elapsedMs < delayMs) {
        delayMs -= elapsedMs;
        return false;
    }
    delayMs = 0;
    return true;
}

// Children of the wireless nodes, appended in order.
inline jsValue* AddValue(jsObject* parent, const char* key, int minimum, int maximum = 2147483647) {
    return parent->AddChild(new jsValue(key, parent, nullptr, minimum, maximum));
}
inline jsString* AddString(jsObject* parent, const char* key, const std::string& text = {}) {
    auto* string = parent->AddChild(new jsString(key, parent));
    if (!text.empty()) string->SetString(text.c_str());
    return string;
}

}  // namespace ov5wireless
