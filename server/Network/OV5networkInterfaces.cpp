/*
 * Builds the settings node of each device network interface and moves it between TLV data and the
 * node tree. Each OV5networkInterfaceSettings node is keyed by its interface number as text.
 * FromTlv fills its four children from what the device reports, and ToTlv writes them back inside
 * a container tagged with that number. OV5networkInterfaces keeps these nodes as numbered
 * settings, bounded by kMaxInterfaceNumber and kMaxInterfaces.
 */
#include "OV5networkInterfaces.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <string>

#include "OV5configContext.h"
#include "OV5networkTags.h"
#include "OVtlv.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5networkInterfaces = "OV5networkInterfaces";
const char* const _jsTYPE_OV5networkInterfaceSettings = "OV5networkInterfaceSettings";

namespace {

namespace settings = ov5tags::interfaceSettings;

// A tag missing from the TLV leaves the node's current value as it is; it is not reset to zero.
void ReadInt(OVtlv& in, unsigned tag, jsObject* node) {
    int value = 0;
    if (in.FindInt(tag, value)) node->SetInt(value);
}

}  // namespace

OV5networkInterfaceSettings::OV5networkInterfaceSettings(const char* key, jsObject* parent)
    : jsObject(key, parent, _jsTYPE_OV5networkInterfaceSettings) {
    SetPropertyAddress(kPropertyAddress, 0);
    AddChild(new jsString("myId", this))->SetString(key);
    m_Dynamic = AddChild(new jsValue("Dynamic", this));
    m_IpAddress = AddChild(new jsIpAddress("IpAddress", this));
    m_Gateway = AddChild(new jsIpAddress("Gateway", this));
    m_Netmask = AddChild(new jsIpAddress("Netmask", this));
}

// The key is the interface number as text, so key "3" orders as 3. A key with no leading digits
// gives 0.
int OV5networkInterfaceSettings::Index() { return std::atoi(GetKey()); }

void OV5networkInterfaceSettings::FromTlv(OVtlv& in) {
    ReadInt(in, settings::kTagDynamic, m_Dynamic);
    ReadInt(in, settings::kTagAddress, m_IpAddress);
    ReadInt(in, settings::kTagNetmask, m_Netmask);
    ReadInt(in, settings::kTagGateway, m_Gateway);
}

bool OV5networkInterfaceSettings::ToTlv(OVtlv& out, int tag) {
    const unsigned number = tag == -1 ? static_cast<unsigned>(std::atoi(GetKey())) : static_cast<unsigned>(tag);
    // A key that does not parse to a number, or an explicit tag of 0, writes nothing and reports
    // failure.
    if (number == 0) return false;
    OVtlv container(number, &out);
    if (!container.WriteInt(settings::kTagDynamic, m_Dynamic->Get())) return false;
    // With Dynamic at 1, the stored address, netmask and gateway stay on the node but are not
    // sent.
    if (m_Dynamic->Get() == 1) {
        const unsigned char none = 0;
        return container.WriteBlock(settings::kTagAddress, &none, 1);
    }
    // The && stops at the first failed write and returns false, with the tags written before it
    // already in the container.
    return container.WriteInt(settings::kTagAddress, static_cast<int>(m_IpAddress->Get())) &&
           container.WriteInt(settings::kTagNetmask, static_cast<int>(m_Netmask->Get())) &&
           container.WriteInt(settings::kTagGateway, static_cast<int>(m_Gateway->Get()));
}

OV5networkInterfaces::OV5networkInterfaces(jsObject* parent)
    : OV5numberedSettings("Interfaces", parent, _jsTYPE_OV5networkInterfaces, kMaxInterfaceNumber, kMaxInterfaces) {}
