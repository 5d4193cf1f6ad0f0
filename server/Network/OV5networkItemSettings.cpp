// Network settings and identify of a network item.
#include "OV5networkItem.h"

#include <algorithm>
#include <array>

#include "OV5cloudSettings.h"
#include "OV5configContext.h"
#include "OV5networkInterfaces.h"
#include "OVtlv.h"
#include "jsValues.h"

// ---- network settings and identify ----

namespace {

enum NetworkTag : unsigned {
    kTagIdentify = 1,
    kTagCloudSettings = 2,
    kTagPorts = 3,
    kTagRadio = 4,
    kTagInterfaces = 5,
};
constexpr unsigned kTagIdentifyLength = 1;
constexpr unsigned kTagRadioRegion = 2;

}  // namespace

void OV5networkItem::SendNetworkConfigInfoRequest() {
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>());
}

unsigned OV5networkItem::NetworkSettingsTlv(unsigned char* buffer, unsigned capacity) {
    OVtlv tlv(buffer, capacity, true);
    m_CloudSettings->ToTlv(tlv, kTagCloudSettings);
    m_Ports->ToTlv(tlv, kTagPorts);
    if (m_DectRegion->Get() >= 0) {
        OVtlv radio(kTagRadio, &tlv);
        radio.WriteInt(kTagRadioRegion, m_DectRegion->Get());
    }
    m_Interfaces->ToTlv(tlv, kTagInterfaces);
    return tlv.Position();
}

void OV5networkItem::UpdateNetworkConfigInfo() {
    std::array<unsigned char, kOV5tlvPayloadArea> tlv = {};
    const unsigned length = NetworkSettingsTlv(tlv.data(), static_cast<unsigned>(tlv.size()));
    std::array<unsigned char, kOV5tlvPayloadArea + 1> payload = {};
    const unsigned used = OV5encodeTlvPayload(std::span<const unsigned char>(tlv.data(), length), payload);
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItem::SendNetworkIdentify(int ms) {
    std::array<unsigned char, 32> tlvBuffer = {};
    OVtlv tlv(tlvBuffer.data(), static_cast<unsigned>(tlvBuffer.size()), true);
    {
        OVtlv identify(kTagIdentify, &tlv);
        identify.WriteInt(kTagIdentifyLength, ms);
    }
    std::array<unsigned char, 33> payload = {};
    const unsigned used =
        OV5encodeTlvPayload(std::span<const unsigned char>(tlvBuffer.data(), tlv.Position()), payload);
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItem::OnNetworkConfigurationResponse(const OV5_RECEIVED_PACKET& packet) {
    OVtlv tlv(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
    const bool record = m_RecordChanges;
    // What the device reports is no change to send back.
    m_RecordChanges = false;
    if (tlv.Find(kTagCloudSettings, true)) {
        OVtlv cloud(tlv.Data(), tlv.Length());
        m_CloudSettings->FromTlv(cloud);
        m_CloudSettings->SetMask(1);
        m_CloudSettings->Changed(m_CloudSettings, 1);
    }
    if (tlv.Find(kTagPorts, true)) {
        OVtlv ports(tlv.Data(), tlv.Length());
        m_Ports->FromTlv(ports);
        m_Ports->Changed(m_Ports, 1);
    }
    if (tlv.Find(kTagRadio, true)) {
        OVtlv radio(tlv.Data(), tlv.Length());
        int region = 0;
        if (radio.FindInt(kTagRadioRegion, region)) m_DectRegion->SetInt(region);
        m_DectSettings->SetMask(1);
        m_DectRegion->SetMask(1);
        m_DectSettings->Changed(m_DectSettings, 1);
    }
    if (tlv.Find(kTagInterfaces, true)) {
        OVtlv interfaces(tlv.Data(), tlv.Length());
        m_Interfaces->FromTlv(interfaces);
        m_Interfaces->SetMask(1);
        m_Interfaces->Changed(m_Interfaces, 1);
    }
    m_RecordChanges = record;
}

void OV5networkItem::IdentifyTimer(int elapsedMs) {
    if (m_IdentifyCounter == 0) return;
    m_IdentifyCountdown -= elapsedMs;
    if (m_IdentifyCountdown > 0) return;
    m_IdentifyCountdown = kIdentifyPeriodMs;
    if (--m_IdentifyCounter == 0) {
        m_EndingIdentify = true;
        m_Identify->SetInt(0);
        m_EndingIdentify = false;
    } else {
        SendNetworkIdentify(kIdentifyLengthMs);
    }
}

void OV5networkItem::NetworkInfoTimer(int elapsedMs) {
    m_NetworkInfoCountdown -= elapsedMs;
    if (m_NetworkInfoCountdown > 0) return;
    m_NetworkInfoCountdown = kNetworkInfoMs;
    const OV5networkItemStatus status = Status();
    if (status != OV5networkItemStatus::Connected && status != OV5networkItemStatus::Foreign) return;
    if (m_NetworkSettingsPending) {
        m_NetworkSettingsPending = false;
        UpdateNetworkConfigInfo();
    } else {
        SendNetworkConfigInfoRequest();
    }
}
