#include "OV5configContext.h"

const char* const _jsTYPE_OV5config = "OV5config";

jsObject* ConfigObject(jsObject* node, unsigned id) {
    OV5configContext* root = ConfigRootOf(node);
    return root != nullptr ? root->GetObjectId(id, nullptr, true) : jsEmpty;
}
