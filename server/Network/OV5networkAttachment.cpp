/*
 * Creates the device network's top-level nodes for a configuration root and wires this
 * attachment's hook implementations into the root's hook slots. Attach hands the root to the
 * packet forwarder, the clients host, the keys and the command handler, and points the runtime at
 * the clients host. Only then does it install the four hooks. Detach undoes this, clearing only
 * the slots that still hold this attachment's objects, and the destructor calls it. The runtime
 * and socket kept here outlive any one "Network" node, and calls that need the registry look it up
 * through the root each time.
 */
#include "OV5networkAttachment.h"

#include <cstring>

#include "OV5config.h"
#include "OV5network.h"
#include "OV5networkSockets.h"
#include "OV5wireless.h"

// The registry is found afresh on every call rather than cached, and while the root is tearing
// down no lookup is made at all.
OV5network* NetworkRegistryOf(OV5config& config) {
    if (config.TearingDown()) return nullptr;
    return jsCast<OV5network>(config.FindChildByKey("Network"));
}

OV5networkAttachment::OV5networkAttachment() = default;

// Detach returns at its first check when Attach never ran, so destroying an unattached attachment
// does nothing more.
OV5networkAttachment::~OV5networkAttachment() { Detach(); }

// Keys are matched exactly and case-sensitively. The "Network" node gets the socket set at this
// moment and the runtime by address, so what m_Runtime holds survives when the root makes that
// node again.
jsObject* OV5networkAttachment::Make(const char* key) {
    if (std::strcmp(key, "Network") == 0) return new OV5network(m_Socket, &m_Runtime);
    if (std::strcmp(key, "WirelessPools") == 0) return new OV5wirelessPools();
    if (std::strcmp(key, "WirelessAccessPoints") == 0) return new OV5wirelessAccessPoints();
    if (std::strcmp(key, "WirelessClients") == 0) return new OV5wirelessClients();
    return nullptr;
}

// The parts get the root before the hooks are installed, so a hook called right after installation
// already finds its config set.
void OV5networkAttachment::Attach(OV5config& config) {
    m_Config = &config;
    m_Packets.SetConfig(&config);
    m_ClientsHost.SetConfig(&config);
    m_Keys.SetConfig(&config);
    m_Commands.SetConfig(&config);
    m_Runtime.SetHost(&m_ClientsHost);
    config.Hooks().Install<OV5networkHooks>(this);
    config.Hooks().Install<OV5keyHooks>(&m_Keys);
    config.Hooks().Install<OV5masterLinkEvents>(&m_Commands);
    config.Hooks().Install<OV5wirelessHooks>(&m_WirelessCounts);
}

void OV5networkAttachment::Detach() {
    if (m_Config == nullptr) return;
    OV5configHookSlots& hooks = m_Config->Hooks();
    // Only what is still ours: a test may have put a stand-in in a slot.
    if (&hooks.Get<OV5networkHooks>() == this) hooks.Install<OV5networkHooks>(nullptr);
    if (&hooks.Get<OV5keyHooks>() == &m_Keys) hooks.Install<OV5keyHooks>(nullptr);
    if (&hooks.Get<OV5masterLinkEvents>() == &m_Commands) hooks.Install<OV5masterLinkEvents>(nullptr);
    if (&hooks.Get<OV5wirelessHooks>() == &m_WirelessCounts) hooks.Install<OV5wirelessHooks>(nullptr);
    // m_Config is cleared last; after that Registry returns null and a second Detach stops at the
    // first check.
    m_Runtime.SetHost(nullptr);
    m_Packets.SetConfig(nullptr);
    m_ClientsHost.SetConfig(nullptr);
    m_Keys.SetConfig(nullptr);
    m_Commands.SetConfig(nullptr);
    m_Config = nullptr;
}

OV5network* OV5networkAttachment::Registry() { return m_Config != nullptr ? NetworkRegistryOf(*m_Config) : nullptr; }

// The stored socket goes to registries made later by Make, and the registry that exists now is
// switched in place.
void OV5networkAttachment::SetSocket(OV5networkSocket* socket) {
    m_Socket = socket;
    if (OV5network* network = Registry()) network->SetSocket(socket);
}

// Refused only while following a master with no hold-off running: masterLink true and holdOffMs 0
// gives false, and any nonzero holdOffMs allows it.
bool OV5networkAttachment::IdentityChangeAllowed(OV5config& /*config*/) {
    return !m_Runtime.masterLink || m_Runtime.holdOffMs != 0;
}

bool OV5networkAttachment::FollowsMaster(OV5config& /*config*/) { return m_Runtime.masterLink; }

// With no registry the three counts are left as the caller set them.
void OV5networkAttachment::GetCount(OV5config& config, int& total, int& lost, int& notAdopted) {
    if (OV5network* network = NetworkRegistryOf(config)) network->GetCount(total, lost, notAdopted);
}

void OV5networkAttachment::SendTextUpdate(OV5config& config, unsigned objectId, const unsigned char* text,
                                          unsigned length) {
    if (OV5network* network = NetworkRegistryOf(config)) network->SendTextUpdate(objectId, text, length);
}

void OV5networkAttachment::ImageStamped(OV5config& /*config*/, uint32_t stamp) { m_Runtime.UpdatedTimeStamp(stamp); }

void OV5networkAttachment::AnnounceAtNextTick(OV5config& /*config*/) { m_Runtime.AnnounceAtNextTick(); }

void OV5networkAttachment::CheckEncryption(OV5config& config) { m_Keys.CheckEncryption(config); }

// Both counts are zeroed first, so a root without a "WirelessClients" list reports 0 and 0.
void OV5wirelessCounts::GetCount(OV5config& config, int& total, int& lost) {
    total = 0;
    lost = 0;
    if (auto* clients = jsCast<OV5wirelessClients>(config.FindChildByKey("WirelessClients")))
        clients->GetCount(total, lost);
}
