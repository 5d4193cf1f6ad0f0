#pragma once
// What the collections of a configuration need of the root that owns them. They
// include this header instead of the root's, so that each collection depends
// on the configuration core alone and never on its sibling collections.
#include <string>
#include <vector>

#include "OV5audioLevels.h"
#include "OV5errorCodes.h"
#include "jsObject.h"

class OV5deviceQueries;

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

    // True while this server follows a master server: then devices come from the master.
    virtual bool FollowsMaster() = 0;
    // True while a command of a front end is being carried out: what it
    // changes on a device is then also told to the device at once.
    virtual bool InFrontEndCommand() const { return false; }

    // The answers to the devices' requests; null when this root gives none.
    virtual OV5deviceQueries* DeviceQueries() { return nullptr; }

    // The live audio levels of this tree.
    OV5audioLevels& AudioLevels() { return m_AudioLevels; }
    // Keeps the audio-level table to the levels that hang in the tree.
    void OnSubtreeLinked(jsObject* subtree, bool linked) override;

private:
    OV5audioLevels m_AudioLevels;
};

// The group, room or user that `id` names in the configuration above `node`,
// made when missing; the empty node when there is none or no configuration.
jsObject* ConfigObject(jsObject* node, unsigned id);

// The configuration root above `node`, null when its tree has none.
inline OV5configContext* ConfigRootOf(jsObject* node) {
    jsObject* top = node != nullptr ? node->GetTopParent() : nullptr;
    if (top == nullptr || top->GetTypeName() != _jsTYPE_OV5config) return nullptr;
    return static_cast<OV5configContext*>(top);
}
