#pragma once
// A configuration root with its device list, and the helpers the device tests
// share: parts as a device sends them and property streams as bytes. The root
// is one of the tests' own holding users, groups, rooms and devices
// (DeviceFixture), or the configuration's (DeviceFixtureOn<ConfigFixture>).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "../User/UserFixture.h"
#include "FakeDeviceQueries.h"
#include "OV5device.h"
#include "OV5devicePart.h"
#include "OV5devices.h"
#include "OV5propertyStream.h"

using Bytes = std::vector<unsigned char>;

// A part as the device would send it.
inline OV5_CONFIG_SERVER_DEVICE_PART DevicePart(unsigned id, OV5devicePartKind kind, unsigned sequence,
                                                unsigned acknowledge, Bytes data = {}) {
    OV5_CONFIG_SERVER_DEVICE_PART part;
    part.deviceId = id;
    part.kind = static_cast<uint8_t>(kind);
    part.sequence = static_cast<uint8_t>(sequence);
    part.acknowledge = static_cast<uint8_t>(acknowledge);
    part.data = std::move(data);
    return part;
}

// Builds a property stream the way a device would.
class StreamBuilder {
public:
    StreamBuilder& Property(unsigned address, int value) {
        EXPECT_TRUE(m_Buffer.AddProperty(address, value, nullptr));
        return *this;
    }
    StreamBuilder& Text(unsigned address, const std::string& text) {
        EXPECT_TRUE(m_Buffer.AddProperty(address, static_cast<int>(text.size()),
                                         reinterpret_cast<const unsigned char*>(text.data())));
        return *this;
    }
    StreamBuilder& Command(unsigned command, const Bytes& data = {}) {
        EXPECT_TRUE(
            m_Buffer.AddCommand(command, data.empty() ? nullptr : data.data(), static_cast<unsigned>(data.size())));
        return *this;
    }
    Bytes Get() const { return Bytes(m_Buffer.Data(), m_Buffer.Data() + m_Buffer.Length()); }

private:
    OV5propertyStreamBuffer m_Buffer{255};
};

// A root with the users, groups, rooms and devices of a configuration, that
// answers the devices' requests with fixed texts.
class DevicesRoot : public UserRoot {
public:
    DevicesRoot() { AddChild(new OV5devices()); }
    ~DevicesRoot() override { RemoveAllChildren(); }

    OV5devices* Devices() { return dynamic_cast<OV5devices*>(FindChildByKey("Devices")); }
    OV5deviceQueries* DeviceQueries() override { return &queries; }
    bool GetConfigInformation(std::vector<unsigned char>& tlv) { return queries.GetConfigInformation(tlv); }
    // The devices hear of a script's new image, as from the configuration.
    void SendScriptUpdate(unsigned number, const unsigned char* image, unsigned length) override {
        if (OV5devices* devices = Devices()) devices->SendScriptUpdate(static_cast<int>(number), image, length);
    }

    FakeDeviceQueries queries;
};

// `Base` holds the root (`config`) with its device list.
template <class Base>
class DeviceFixtureOn : public Base {
protected:
    using Base::config;

    static constexpr unsigned kBeltpack = 257;

    OV5devices& Devices() { return *config->Devices(); }
    // A device of the base class with a beltpack's identity, attached and
    // initialised as the registry does it: the base behaviour without a family's.
    OV5device* Create(unsigned id) {
        if (Devices().FindDeviceByDeviceId(id) != nullptr) return nullptr;
        auto* device = new OV5device(id, kBeltpack, "Beltpack Y");
        Devices().AddChild(device);
        device->InitializeFlags();
        return device;
    }
    // Runs the handshake of a device's link: the device answers with sequence 0x40.
    static void Connect(OV5device* device) {
        OV5_CONFIG_SERVER_DEVICE_PART handshake;
        ASSERT_EQ(device->GetDeviceData(&handshake, 1200), 8u);
        ASSERT_EQ(handshake.kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
        device->OnDeviceData(DevicePart(device->Id(), OV5devicePartKind::Handshake, 0x40, handshake.sequence));
        ASSERT_EQ(device->LinkState(), OV5linkState::Waiting);
    }
};

using DeviceFixture = DeviceFixtureOn<FakeRootFixture<DevicesRoot>>;
