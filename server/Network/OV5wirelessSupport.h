#pragma once
// Helpers the wireless classes share: the configuration's wireless
// collections, errors and the master-following test.
#include <string>

#include "OV5configContext.h"
#include "OV5wireless.h"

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

}  // namespace ov5wireless
