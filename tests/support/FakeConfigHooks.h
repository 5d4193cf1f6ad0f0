#pragma once
// Stand-ins for the hooks a configuration root calls, one per slot, that
// record what they are asked and answer what a test sets. Installed for one
// test with ScopedConfigHook (ConfigFixture.h).
#include <cstdint>
#include <vector>

#include "OV5configHooks.h"

// The device list.
class FakeDevices : public OV5deviceHooks {
public:
    int DeviceCount(OV5config&) override { return devices; }
    void ClearDevices(OV5config&) override { ++cleared; }
    void SendCommandToAllDevices(OV5config&, unsigned command, const unsigned char* data, unsigned length) override {
        commands.push_back(command);
        lastData.assign(data, data + length);
    }
    int devices = 0;
    int cleared = 0;
    std::vector<unsigned> commands;
    std::vector<unsigned char> lastData;
};

// The image: compiles are counted, and the images are those the test sets.
class FakeImage : public OV5imageHooks {
public:
    void UpdateBinary(OV5config&) override { ++updates; }
    void CreateBinary(OV5config&) override { ++creates; }
    bool GetSentImage(OV5config&, std::vector<unsigned char>& image) override {
        image = sent;
        return hasSent;
    }
    bool CompileImage(OV5config&, std::vector<unsigned char>& image) override {
        ++compiles;
        image = current;
        return true;
    }
    int updates = 0;
    int creates = 0;
    bool hasSent = false;
    std::vector<unsigned char> sent;
    std::vector<unsigned char> current;
    int compiles = 0;
};

// The device network: whether a master is followed and the identity may
// change, and the image time stamps it is told of.
class FakeNetwork : public OV5networkHooks {
public:
    bool IdentityChangeAllowed(OV5config&) override { return allowed; }
    bool FollowsMaster(OV5config&) override { return following; }
    void ImageStamped(OV5config&, std::uint32_t stamp) override { stamps.push_back(stamp); }
    bool allowed = true;
    bool following = false;
    std::vector<std::uint32_t> stamps;
};
