/*
 * Exchanges the device's network settings as TLV in NetworkInfo packets, using the nodes given to
 * Attach, which must come before any other call. OnTimer drives three countdowns: the address
 * broadcast, the identify steps, and the periodic network information. Each period of the network
 * information either sends the settings that AddressChanged or GroupChanged marked pending, or
 * asks for the device's settings. OnResponse writes what the device reports into the nodes, with
 * change recording off.
 */
#include "OV5networkItemSettings.h"

#include <algorithm>
#include <array>

#include "OV5cloudSettings.h"
#include "OV5networkInterfaces.h"
#include "OV5networkTags.h"
#include "OV5packets.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

using namespace ov5tags::networkInfo;

}  // namespace

void OV5networkItemSettings::SendRequest() {
    // The request uses the same packet type and sub code as the settings, but with an empty
    // payload.
    m_Host.Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>());
}

unsigned OV5networkItemSettings::Tlv(unsigned char* buffer, unsigned capacity) {
    OVtlv tlv(buffer, capacity, true);
    m_Nodes.cloud->ToTlv(tlv, kTagCloudSettings);
    m_Nodes.ports->ToTlv(tlv, kTagPorts);
    // A negative region adds no radio group at all.
    if (m_Nodes.dectRegion->Get() >= 0) {
        OVtlv radio(kTagRadio, &tlv);
        radio.WriteInt(kTagRadioRegion, m_Nodes.dectRegion->Get());
    }
    m_Nodes.interfaces->ToTlv(tlv, kTagInterfaces);
    return tlv.Position();
}

void OV5networkItemSettings::SendSettings() {
    std::array<unsigned char, kOV5tlvPayloadArea> tlv = {};
    const unsigned length = Tlv(tlv.data(), static_cast<unsigned>(tlv.size()));
    std::array<unsigned char, kOV5tlvPayloadArea + 1> payload = {};
    // Only the `used` bytes of the payload are sent, not the whole array.
    const unsigned used = OV5encodeTlvPayload(std::span<const unsigned char>(tlv.data(), length), payload);
    m_Host.Send(OV5packetType::NetworkInfo, OV5packetSub::Request,
                std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItemSettings::SendIdentify(int ms) {
    std::array<unsigned char, 32> tlvBuffer = {};
    OVtlv tlv(tlvBuffer.data(), static_cast<unsigned>(tlvBuffer.size()), true);
    {
        OVtlv identify(kTagIdentify, &tlv);
        identify.WriteInt(kTagIdentifyLength, ms);
    }
    std::array<unsigned char, 33> payload = {};
    const unsigned used =
        OV5encodeTlvPayload(std::span<const unsigned char>(tlvBuffer.data(), tlv.Position()), payload);
    m_Host.Send(OV5packetType::NetworkInfo, OV5packetSub::Request,
                std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItemSettings::OnResponse(const OV5_RECEIVED_PACKET& packet) {
    OVtlv tlv(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
    // What the device reports is no change to send back.
    const bool record = m_Host.RecordChanges(false);
    if (tlv.Find(kTagCloudSettings, true)) {
        OVtlv cloud(tlv.Data(), tlv.Length());
        m_Nodes.cloud->FromTlv(cloud);
        m_Nodes.cloud->SetMask(1);
        m_Nodes.cloud->Changed(m_Nodes.cloud, 1);
    }
    if (tlv.Find(kTagPorts, true)) {
        OVtlv ports(tlv.Data(), tlv.Length());
        m_Nodes.ports->FromTlv(ports);
        m_Nodes.ports->Changed(m_Nodes.ports, 1);
    }
    if (tlv.Find(kTagRadio, true)) {
        OVtlv radio(tlv.Data(), tlv.Length());
        int region = 0;
        // The region is set only when it is present, but the dect object is masked and announced
        // changed either way.
        if (radio.FindInt(kTagRadioRegion, region)) m_Nodes.dectRegion->SetInt(region);
        m_Nodes.dect->SetMask(1);
        m_Nodes.dectRegion->SetMask(1);
        m_Nodes.dect->Changed(m_Nodes.dect, 1);
    }
    if (tlv.Find(kTagInterfaces, true)) {
        OVtlv interfaces(tlv.Data(), tlv.Length());
        m_Nodes.interfaces->FromTlv(interfaces);
        m_Nodes.interfaces->SetMask(1);
        m_Nodes.interfaces->Changed(m_Nodes.interfaces, 1);
    }
    m_Host.RecordChanges(record);
}

void OV5networkItemSettings::IdentifyTimer(int elapsedMs) {
    // A counter of 0 means no identify is running.
    if (m_IdentifyCounter == 0) return;
    m_IdentifyCountdown -= elapsedMs;
    if (m_IdentifyCountdown > 0) return;
    m_IdentifyCountdown = kIdentifyPeriodMs;
    // IdentifyChanged starts the counter at 10 with a countdown of 0, so the first tick sends at
    // once. Nine steps then send a 2500 ms identify a second apart, and the tenth step resets the
    // node.
    if (--m_IdentifyCounter == 0) {
        // IdentifyChanged returns at once while this flag is set, so if setting the node leads
        // back there, no state changes.
        m_EndingIdentify = true;
        m_Nodes.identify->SetInt(0);
        m_EndingIdentify = false;
    } else {
        SendIdentify(kIdentifyLengthMs);
    }
}

void OV5networkItemSettings::NetworkInfoTimer(int elapsedMs) {
    m_NetworkInfoCountdown -= elapsedMs;
    if (m_NetworkInfoCountdown > 0) return;
    m_NetworkInfoCountdown = kNetworkInfoMs;
    const OV5networkItemStatus status = m_Host.Status();
    // In any other status the period passes silently and m_Pending is kept for a later period.
    if (status != OV5networkItemStatus::Connected && status != OV5networkItemStatus::Foreign) return;
    if (m_Pending) {
        m_Pending = false;
        SendSettings();
    } else {
        SendRequest();
    }
}

void OV5networkItemSettings::OnTimer(int elapsedMs) {
    // The address packet itself belongs to the firmware update's socket; the
    // new settings also travel with the network settings.
    if (m_UpdateAddressCountdown > 0) {
        // Clamping at 0 makes the broadcast fire exactly once. For example, 100 ms with 30 ms
        // ticks gives 70, 40, 10, 0, and the broadcast goes on the fourth tick; after that the
        // check above keeps it from running again.
        m_UpdateAddressCountdown = std::max(0, m_UpdateAddressCountdown - elapsedMs);
        if (m_UpdateAddressCountdown == 0) m_Host.SendUpdateIP();
    }
    IdentifyTimer(elapsedMs);
    NetworkInfoTimer(elapsedMs);
}

void OV5networkItemSettings::AddressChanged() {
    m_UpdateAddressCountdown = kSettingsSoonMs;
    m_Pending = true;
    // std::min only ever brings the next network information nearer, whereas GroupChanged always
    // sets it to 100 ms.
    m_NetworkInfoCountdown = std::min(m_NetworkInfoCountdown, kSettingsSoonMs);
}

void OV5networkItemSettings::GroupChanged() {
    m_NetworkInfoCountdown = kSettingsSoonMs;
    m_Pending = true;
}

void OV5networkItemSettings::IdentifyChanged() {
    if (m_EndingIdentify) return;
    // Setting the node to 0 just stops the steps; no identify packet is sent for it.
    if (m_Nodes.identify->Get() == 0) {
        m_IdentifyCounter = 0;
    } else if (m_Host.Address() != 0) {
        m_IdentifyCounter = kIdentifySteps;
        m_IdentifyCountdown = 0;
    } else {
        m_EndingIdentify = true;
        m_Nodes.identify->SetInt(0);
        m_EndingIdentify = false;
    }
}
