/*
 * Builds the "Footer" status bar: a "Config" group with the configuration's display text, and
 * "Network", "Wireless" and "Usb" groups of counters. When the node is placed under a
 * configuration, OnParentChanged points six references at the name and the device lists.
 * RefChanged then sends each change on to the setter for its part, and the setters read their
 * counts through the root's hooks. SetConfigName joins the stored name with any watermark that
 * SetWatermark has kept.
 */
#include "OV5configStatusbar.h"

#include <climits>

#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5storedText.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configStatusbar = "OV5configStatusbar";

namespace {

// Counters are bounded 0..INT_MAX.
jsValue* AddCounter(jsObject* group, const char* key) {
    return group->AddChild(new jsValue(key, group, nullptr, 0, INT_MAX));
}

// Shows how many of what `Hooks` looks after there are, and how many are lost.
template <class Hooks>
void ShowTotalAndLost(OV5config& root, jsValue* total, jsValue* lost) {
    // The counts start at 0, so a hook that writes nothing shows zeros.
    int totalCount = 0, lostCount = 0;
    root.Hooks().template Get<Hooks>().GetCount(root, totalCount, lostCount);
    total->SetInt(totalCount);
    lost->SetInt(lostCount);
}

}  // namespace

OV5configStatusbar::OV5configStatusbar(OV5config* root)
    : jsObject("Footer", nullptr, _jsTYPE_OV5configStatusbar),
      m_NameRef(this),
      m_NetworkRef(this),
      m_UsbRef(this),
      m_AccessPointsRef(this),
      m_ClientsRef(this),
      m_PoolsRef(this),
      m_Root(root) {
    // The "Config" group has a badge counter but no totals, so it is built here rather than
    // through AddGroup.
    jsObject* config = AddChild(new jsObject("Config", this));
    AddCounter(config, "badge");
    m_ConfigText = config->AddChild(new jsString("text", config));
    m_Network = AddGroup("Network", true);
    m_Wireless = AddGroup("Wireless", false);
    m_Usb = AddGroup("Usb", false);
}

OV5configStatusbar::~OV5configStatusbar() = default;

// The counters are returned so the setters can write to them directly. notAdopted stays null
// unless it is requested, so only the network group writes it.
OV5configStatusbar::Counters OV5configStatusbar::AddGroup(const char* key, bool withNotAdopted) {
    jsObject* group = AddChild(new jsObject(key, this));
    Counters counters;
    AddCounter(group, "badge");
    counters.total = AddCounter(group, "total");
    counters.lost = AddCounter(group, "lost");
    // When notAdopted is added it becomes the last child and is the one locked below; in the other
    // groups "lost" is locked.
    if (withNotAdopted) counters.notAdopted = AddCounter(group, "notAdopted");
    // The last counter of a group is computed by the server, never edited.
    group->GetLastChild()->SetNoUpdateFromJson(true);
    return counters;
}

OV5config* OV5configStatusbar::Root() { return RootAbove(m_Root, this); }

void OV5configStatusbar::OnChanged(jsObject* /*origin*/) {}

// Every reference is reassigned, so moving the node to another root, or to no root at all (null),
// drops the old links.
void OV5configStatusbar::OnParentChanged() {
    OV5config* root = Root();
    auto follow = [root](jsObjectRef& ref, const char* path) {
        ref.Assign(root != nullptr ? root->FindChildByKey(path) : nullptr);
    };
    follow(m_NameRef, "Settings/Name");
    follow(m_NetworkRef, "Network");
    follow(m_UsbRef, "UsbDevices");
    follow(m_AccessPointsRef, "WirelessAccessPoints");
    follow(m_ClientsRef, "WirelessClients");
    follow(m_PoolsRef, "WirelessPools");
}

void OV5configStatusbar::RefChanged(jsObject* source, bool deleted) {
    // Deletions are ignored, so the counters keep their last values when a followed node goes
    // away.
    if (deleted || source == nullptr) return;
    if (source == m_NameRef.Get()) {
        SetConfigName();
    } else if (source == m_NetworkRef.Get()) {
        SetNetwork();
    } else if (source == m_UsbRef.Get()) {
        SetUsb();
    } else if (source == m_AccessPointsRef.Get() || source == m_ClientsRef.Get() || source == m_PoolsRef.Get()) {
        SetWireless();
    }
}

void OV5configStatusbar::SetWatermark(const std::string& watermark) { m_Watermark = watermark; }

void OV5configStatusbar::SetConfigName() {
    std::string text = "Config: ";
    // The stored name is unescaped before it is shown, and an unlinked name leaves just "Config:
    // ". Example: name Stage and watermark Demo give "Config: Stage - Demo".
    if (m_NameRef.IsValid()) text += OV5unescapeStoredText(m_NameRef.Get()->Value());
    if (!m_Watermark.empty()) text += " - " + m_Watermark;
    m_ConfigText->SetString(text.c_str());
}

void OV5configStatusbar::SetNetwork() {
    OV5config* root = Root();
    // Without a root the counters keep their previous values.
    if (root == nullptr) return;
    int total = 0, lost = 0, notAdopted = 0;
    // The network hooks report a third count, not-adopted devices, and only this group has a
    // counter for it.
    root->Hooks().Get<OV5networkHooks>().GetCount(*root, total, lost, notAdopted);
    m_Network.total->SetInt(total);
    m_Network.lost->SetInt(lost);
    m_Network.notAdopted->SetInt(notAdopted);
}

void OV5configStatusbar::SetUsb() {
    if (OV5config* root = Root()) ShowTotalAndLost<OV5usbHooks>(*root, m_Usb.total, m_Usb.lost);
}

void OV5configStatusbar::SetWireless() {
    if (OV5config* root = Root()) ShowTotalAndLost<OV5wirelessHooks>(*root, m_Wireless.total, m_Wireless.lost);
}
