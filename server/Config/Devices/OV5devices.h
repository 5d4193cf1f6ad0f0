#pragma once
// The devices the configuration knows: adopted and known intercom devices,
// created by their numeric type.
#include <rapidjson/fwd.h>

#include "OV5collection.h"

class OV5device;
class OVtlv;

extern const char* const _jsTYPE_OV5devices;
extern const char* const _jsTYPE_OV5device;

class OV5devices : public OV5collection {
public:
    // Devices come from the network and from a master; beyond this many
    // (the configuration's own bound of its devices) none is made.
    static constexpr int kMaxDevices = 4096;

    OV5devices();

    // Creates, attaches and initialises the device of `type` with `id`, named
    // from `nameData` (may be null). Null for an unknown type, for the ids 0
    // and 0xFFFFFFFF, for an id a device already has and when kMaxDevices are there.
    OV5device* CreateDeviceByType(unsigned type, unsigned id, OVtlv* nameData);
    // Creates the device a JSON object describes by "myId" (hexadecimal text)
    // and "deviceType"; with `key`, only when that is the device's key. Null
    // when nothing was created.
    OV5device* AddFromJson(const rapidjson::Value& json, const char* key = nullptr);
    // Members keyed by device key: null deletes the device, an object updates
    // it and, while this server follows a master or a whole configuration is
    // loaded, creates a missing one. Loaded devices keep their settings until
    // they link again, and then send them (OV5device::LoadedFromSavedConfiguration).
    void UpdateFromJson(const rapidjson::Value& json) override;
    // The device a unit reports with `type` and `id`: the configuration's
    // device with that id, made when there is none. One whose model differs
    // (its "deviceType" is not what `type` makes) is replaced by a device of
    // the reported type that keeps its name and user. Null when `type`
    // makes nothing and the configuration has no device with that id.
    OV5device* TakeReportedDevice(unsigned type, unsigned id, OVtlv* nameData);

    // The first (not deleted) device with that id, null when none.
    OV5device* FindDeviceByDeviceId(unsigned id);
    int DeviceCount();
    void SendCommandToAllDevices(unsigned command, const unsigned char* data, unsigned length);
    // A script's image changed: devices whose profile runs script `scriptId` load it again.
    void SendScriptUpdate(int scriptId, const unsigned char* image, unsigned length);
    // Deletes every device, detached from its carrier first.
    void ClearDevices();
    // Creates the test devices, one or more of most models with fixed ids,
    // each making up audio levels; ids a device already has are skipped.
    // The number of devices made.
    int CreateDummyDevices();

private:
    void DropShadowedDevices();
    jsObject* FindDirectChildLive(const char* key);
};
