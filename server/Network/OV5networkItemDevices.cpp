// The devices a network item carries, and those it cannot take.
#include "OV5networkItem.h"

#include <algorithm>

#include "OV5device.h"
#include "OV5numberedCollection.h"
#include "jsValues.h"

// ---- devices ----

void OV5networkItem::LinkDevice(OV5device* device, bool asMain) {
    // Every linked device gets this item as its carrier, but only one linked with asMain replaces
    // the main device and takes part in naming. If the item has no name yet it takes the device's,
    // unescaped; otherwise the device is renamed to the item's name.
    device->SetCarrier(this);
    if (!asMain) return;
    m_MainDevice.Assign(device);
    // One name for the item and its main device: the item's, once it has one.
    if (m_Name->Text().empty())
        m_Name->SetString(OV5unescapeText(device->NameText()).c_str());
    else if (device->NameText() != m_Name->Text())
        device->SetName(OV5unescapeText(m_Name->Text()).c_str());
}

// The main device is returned only while its handle is valid, the object is not deleted, it is an
// OV5device, and it is still carried by this item; otherwise the result is null.
OV5device* OV5networkItem::MainDevice() const {
    if (!m_MainDevice.IsValid() || m_MainDevice.Get()->IsDeleted()) return nullptr;
    auto* device = dynamic_cast<OV5device*>(m_MainDevice.Get());
    // A device that moved to another item is no longer this one's.
    return device != nullptr && device->Carrier() == static_cast<const OV5deviceCarrier*>(this) ? device : nullptr;
}

// Returns the device when this item may take it, or null when it must stay where it is. A device
// with no carrier, already carried here, or carried by something that is not a network item may be
// taken. One carried by an item in Verified, Ready, Handshake, Connected or Updating status stays
// there; any other status of that item gives it up.
OV5device* OV5networkItem::MayCarry(OV5device* device) {
    if (device == nullptr) return nullptr;
    OV5deviceCarrier* carrier = device->Carrier();
    if (carrier == nullptr || carrier == static_cast<OV5deviceCarrier*>(this)) return device;
    const auto* other = jsCast<OV5networkItem>(carrier->CarrierNode());
    if (other == nullptr) return device;
    switch (other->Status()) {
        case OV5networkItemStatus::Verified:
        case OV5networkItemStatus::Ready:
        case OV5networkItemStatus::Handshake:
        case OV5networkItemStatus::Connected:
        case OV5networkItemStatus::Updating: return nullptr;
        default: return device;
    }
}

// Only a rename of the current main device that leaves it with a name different from the item's is
// copied to the item.
void OV5networkItem::OnDeviceRenamed(OV5device* device, bool byDevice) {
    if (device == nullptr || device != MainDevice() || device->NameText() == m_Name->Text()) return;
    // A name the device gave itself is known to its unit: nothing to send back.
    const bool record = RecordChanges(!byDevice && m_RecordChanges);
    m_Name->SetString(OV5unescapeText(device->NameText()).c_str());
    // Keeps the name the unit now holds, so it is known that the unit already carries it.
    if (byDevice) m_ReportedName = m_Name->Text();
    RecordChanges(record);
}

// The list is cached and is rebuilt only after RefSubcribtion has marked it stale. A span taken
// before a rebuild may show different contents afterwards.
std::span<OV5device* const> OV5networkItem::CarriedDevices() {
    if (!m_CarriedValid) {
        // Each device holds a reference on its carrier's node.
        m_Carried.clear();
        for (jsObjectRef* ref = GetFirstRef(); ref != nullptr; ref = ref->GetNext()) {
            auto* device = dynamic_cast<OV5device*>(ref->GetOwner());
            // References owned by something other than a device, or by a device whose carrier is
            // another item, are skipped.
            if (device == nullptr || device->Carrier() != this) continue;
            // A device holding several references on this node is still listed once.
            if (std::find(m_Carried.begin(), m_Carried.end(), device) == m_Carried.end()) m_Carried.push_back(device);
        }
        // Sorting by Id gives every caller the same order, so a search returns the lowest-Id match
        // first and packets list devices in ascending Id.
        std::sort(m_Carried.begin(), m_Carried.end(), [](OV5device* a, OV5device* b) { return a->Id() < b->Id(); });
        m_CarriedCount = static_cast<unsigned>(m_Carried.size());
        // Small lists are copied into the inline array. The vector is returned only when the list
        // does not fit there.
        if (m_CarriedCount <= m_CarriedInline.size())
            std::copy(m_Carried.begin(), m_Carried.end(), m_CarriedInline.begin());
        m_CarriedValid = true;
    }
    if (m_CarriedCount <= m_CarriedInline.size()) return {m_CarriedInline.data(), m_CarriedCount};
    return m_Carried;
}

// Any reference added to or removed from the node may change which devices are carried, so the
// cache is rebuilt on the next CarriedDevices call.
void OV5networkItem::RefSubcribtion(jsObject* /*owner*/, bool /*removed*/) { m_CarriedValid = false; }

// Copies only the devices that are not deleted, in the same Id order.
std::vector<OV5device*> OV5networkItem::LinkedDevices() {
    const OV5liveDevices live(CarriedDevices());
    return std::vector<OV5device*>(live.begin(), live.end());
}

bool OV5networkItem::IsUnsupported(uint32_t id) { return m_UnsupportedList.IsListed(id); }

void OV5networkItem::ListUnsupported(uint32_t id, unsigned type) { m_UnsupportedList.List(id, type); }

// Deleted devices are skipped, so an id that still sits on a deleted device finds nothing.
OV5device* OV5networkItem::FindDeviceByDeviceId(uint32_t id) {
    for (OV5device* device : CarriedDevices())
        if (!device->IsDeleted() && device->Id() == id) return device;
    return nullptr;
}
