#pragma once
// What the collections of a configuration need of the root that owns them. They
// include this header instead of the root's, so that each collection depends
// on the configuration core alone and never on its sibling collections.
#include <string>
#include <vector>

#include "OV5errorCodes.h"
#include "jsObject.h"

class OVtlv;

extern const char* const _jsTYPE_OV5config;

class OV5configContext : public jsObject {
public:
    using jsObject::jsObject;

    // A stored part of the configuration changed; the change marker follows.
    virtual void SetFileChanged(bool changed) = 0;
    // Reports a failure to the front ends as a "[CONNECTION] error" record.
    virtual void ThrowError(OV5errorCode code, jsObject* node, const std::string& message) = 0;
    virtual void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) = 0;
    // True while a whole configuration (file or image) is being built.
    virtual bool IsLoading() const = 0;

    // The group, room or user an object identifier names (or its child
    // `childKey`); with create a missing member is made. The empty node when
    // there is none.
    virtual jsObject* GetObjectId(unsigned id, const char* childKey, bool create) = 0;
    // An identifier whose object is not there (yet). While a whole
    // configuration is built (a file, the default file, an image) the root
    // resolves it again once everything is there: a file lists users before
    // groups and in number order. Otherwise nothing happens.
    virtual void ResolveLater(jsObject* identifier) = 0;
    // Script `number`; null when there is none.
    virtual jsObject* FindScript(unsigned number) = 0;

    // The devices hear of a new name or colour of a group, room or user ...
    virtual void SendTextUpdate(unsigned objectId, const unsigned char* text, unsigned length) = 0;
    // ... and of a new image of the script they run.
    virtual void SendScriptUpdate(unsigned number, const unsigned char* image, unsigned length) = 0;

    // What devices ask for. Counts of the groups (base 0), rooms (500) or
    // users (1024); texts by list position or by object identifier; the
    // scripts' count, texts and image pieces. Texts and data return the bytes written.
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
    // True while this server follows a master server: then devices come from the master.
    virtual bool FollowsMaster() = 0;
    // True while a command of a front end is being carried out: what it
    // changes on a device is then also told to the device at once.
    virtual bool InFrontEndCommand() const { return false; }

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

// The group, room or user that `id` names in the configuration above `node`,
// made when missing; the empty node when there is none or no configuration.
jsObject* ConfigObject(jsObject* node, unsigned id);

// The configuration root above `node`, null when its tree has none. Code of
// the root's own library may ask for the root's full type.
template <class Root = OV5configContext>
Root* ConfigRootOf(jsObject* node) {
    jsObject* top = node != nullptr ? node->GetTopParent() : nullptr;
    if (top == nullptr || top->GetTypeName() != _jsTYPE_OV5config) return nullptr;
    return static_cast<Root*>(static_cast<OV5configContext*>(top));
}
