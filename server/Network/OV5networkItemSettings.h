#pragma once
// The network settings of a network item's device (cloud settings, ports,
// interfaces, radio region) as they are asked, sent and read, and identify.
#include <cstdint>
#include <vector>

#include "OV5networkItemStatus.h"

class OV5cloudPorts;
class OV5cloudSettings;
class OV5networkInterfaces;
class jsObject;
class jsValue;
struct OV5_RECEIVED_PACKET;

class OV5networkItemSettings {
public:
    // Network information: asked (or the pending settings sent) this often,
    // and this soon after the front end changed a setting.
    static constexpr int kNetworkInfoMs = 5000;
    static constexpr int kSettingsSoonMs = 100;
    // Identify: this many steps a period apart; every step but the last
    // sends an identify lasting kIdentifyLengthMs.
    static constexpr int kIdentifySteps = 10;
    static constexpr int kIdentifyPeriodMs = 1000;
    static constexpr int kIdentifyLengthMs = 2500;

    // What the settings need of their item besides the status machine.
    class Host : public OV5networkItemStatusView {
    public:
        // Turns the recording of changes for the device on or off; the previous state.
        virtual bool RecordChanges(bool record) = 0;
        // Broadcasts the item's address settings on the update port.
        virtual void SendUpdateIP() = 0;

    protected:
        ~Host() = default;
    };

    // The item's nodes that hold the settings.
    struct Nodes {
        OV5cloudSettings* cloud;
        OV5cloudPorts* ports;
        OV5networkInterfaces* interfaces;
        jsObject* dect;
        jsValue* dectRegion;
        jsValue* identify;
    };

    explicit OV5networkItemSettings(Host& host) : m_Host(host) {}
    // The nodes, once the item has built them.
    void Attach(const Nodes& nodes) { m_Nodes = nodes; }

    void SendRequest();
    // Sends the settings the front end changed.
    void SendSettings();
    void SendIdentify(int ms);
    void OnResponse(const OV5_RECEIVED_PACKET& packet);
    // The network settings TLV as SendSettings sends it; bytes written.
    unsigned Tlv(unsigned char* buffer, unsigned capacity);
    void OnTimer(int elapsedMs);

    // The user changed the address settings, or one of the setting groups:
    // they go to the device soon.
    void AddressChanged();
    void GroupChanged();
    // "Identify" changed: starts or stops identification.
    void IdentifyChanged();

private:
    void IdentifyTimer(int elapsedMs);
    void NetworkInfoTimer(int elapsedMs);

    Host& m_Host;
    Nodes m_Nodes = {};
    int m_NetworkInfoCountdown = kNetworkInfoMs;
    int m_UpdateAddressCountdown = 0;
    bool m_Pending = false;
    int m_IdentifyCounter = 0;
    int m_IdentifyCountdown = 0;
    bool m_EndingIdentify = false;
};
