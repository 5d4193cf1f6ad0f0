/*
 * Defines the configuration root's type name and keeps its audio-level table matched to the
 * subtrees linked into or out of the tree. It also helps nodes reach their root's objects and
 * device answers.
 */
#include "OV5configContext.h"

#include <cstring>

#include "OV5deviceQueries.h"

const char* const _jsTYPE_OV5config = "OV5config";

void OV5configContext::OnSubtreeLinked(jsObject* subtree, bool linked) {
    if (linked)
        m_AudioLevels.Adopt(subtree);
    else
        m_AudioLevels.Release(subtree);
}

jsObject* ConfigObject(jsObject* node, unsigned id) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr ? root->GetObjectId(id, nullptr, true) : jsEmpty;
}

OV5deviceQueries* DeviceQueriesOf(jsObject* node) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr ? root->DeviceQueries() : nullptr;
}

// Zeroes the 16-byte buffer and returns false: no password hash is available.
bool OV5deviceQueries::GetConfigPasswordHash(unsigned char* hash16) {
    if (hash16 != nullptr) std::memset(hash16, 0, 16);
    return false;
}
