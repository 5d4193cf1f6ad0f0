/*
 * Writes a user's "devices" node as a JSON array of the keys of the devices that hold a reference
 * on the node's parent, each device once, in the order the parent's reference list gives them. The
 * node takes no updates from JSON and is marked not file relevant.
 */
#include "OV5userDevices.h"

#include "OV5id.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5userDevices = "OV5userDevices";

OV5userDevices::OV5userDevices() : jsObject("devices", nullptr, _jsTYPE_OV5userDevices) {
    SetNoUpdateFromJson(true);
    SetFileRelevant(false);
}

OV5userDevices::~OV5userDevices() = default;

bool OV5userDevices::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    jsonArrayWriter list(buffer, indent, false);
    // At depth 0, or without a parent, the array is closed empty.
    if (depth != 0 && m_Parent != nullptr) {
        for (jsObjectRef* ref = m_Parent->GetRef(nullptr, _jsTYPE_OV5device); ref != nullptr;
             ref = m_Parent->GetRef(ref, _jsTYPE_OV5device)) {
            // A device that holds more than one reference is listed once.
            jsObject* device = ref->GetOwner();
            bool listed = false;
            // Scans the references before the current one for the same owner, so references owned
            // by A, B, A give ["A","B"].
            for (jsObjectRef* earlier = m_Parent->GetRef(nullptr, _jsTYPE_OV5device); earlier != ref && !listed;
                 earlier = m_Parent->GetRef(earlier, _jsTYPE_OV5device))
                listed = earlier->GetOwner() == device;
            if (!listed) list.AddKey(device->Key());
        }
    }
    return list.Close();
}
