#pragma once
// What the devices ask of the configuration that owns them: list counts and
// texts, scripts, the configuration information, the image they fetch, the
// configuration password, and what the device network reports back. Kept
// apart from the tree operations of OV5configContext: only the device code
// needs them.
#include <vector>

class jsObject;
class OVtlv;

class OV5deviceQueries {
public:
    virtual ~OV5deviceQueries() = default;

    // Counts of the groups (base 0), rooms (500) or users (1024); texts by
    // list position or by object identifier; the scripts' count, texts and
    // image pieces. Texts and data return the bytes written.
    virtual int GetListCount(unsigned base) = 0;
    virtual int GetTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) = 0;
    virtual int GetTextAtId(unsigned id, unsigned char* buffer, unsigned size) = 0;
    virtual int GetScriptCount() = 0;
    virtual int GetScriptTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) = 0;
    virtual int GetScriptTextAtId(unsigned id, unsigned char* buffer, unsigned size) = 0;
    virtual int GetScriptData(unsigned index, OVtlv* request, unsigned char* buffer, unsigned size) = 0;
    // The configuration information TLV of the settings (ended); false when it cannot be built.
    virtual bool GetConfigInformation(std::vector<unsigned char>& tlv) = 0;
    // A device profile's script settings load script `scriptId` again when they run it.
    virtual void ReloadProfileScript(jsObject* profile, int scriptId) = 0;

    // ---- what the device network asks of its root ----
    // A piece of the compiled image as devices fetch it: without a
    // destination the image length; with one, 1 after copying from `offset`
    // (the destination zeroed first); 0 without an image it serves, or at or
    // past its end.
    virtual int GetConfigBinaryData(unsigned /*offset*/, unsigned char* /*destination*/, unsigned /*capacity*/) {
        return 0;
    }
    // The 16-byte digest of the configuration password; false, with zeros,
    // when no configuration password is set.
    virtual bool GetConfigPasswordHash(unsigned char* hash16);
    // Devices are about to be adopted: they need an image to fetch.
    virtual void PrepareAdoption() {}
    // A device reported the key it holds, or went offline: compare all keys.
    virtual void CheckAllEncryption() {}
};

// The device queries of the configuration above `node`; null when its tree has none.
OV5deviceQueries* DeviceQueriesOf(jsObject* node);
