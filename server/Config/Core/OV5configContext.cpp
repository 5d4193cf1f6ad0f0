#include "OV5configContext.h"

#include <cstring>

const char* const _jsTYPE_OV5config = "OV5config";

jsObject* ConfigObject(jsObject* node, unsigned id) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr ? root->GetObjectId(id, nullptr, true) : jsEmpty;
}

bool OV5configContext::GetConfigPasswordHash(unsigned char* hash16) {
    if (hash16 != nullptr) std::memset(hash16, 0, 16);
    return false;
}
