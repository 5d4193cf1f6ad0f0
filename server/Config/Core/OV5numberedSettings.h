#pragma once
// A node whose children are settings of one kind keyed by their number (a
// device's ports, its network interfaces): found and made by number, within
// bounds, updated from JSON members and TLV records keyed by that number, and
// written as one TLV container.
#include <rapidjson/document.h>

#include <cstdlib>
#include <string>

#include "OV5configContext.h"
#include "OVtlv.h"
#include "jsChildren.h"

// `Settings` is made with (key, parent), orders itself by its number and
// reads and writes its own TLV container (`ToTlv(out, -1)` tags it with its number).
template <class Settings>
class OV5numberedSettings : public jsObject {
public:
    // The settings numbered `number`, made (in number order) when missing,
    // numbered from 1 to the maximum and fewer than the maximum count exist;
    // null otherwise.
    Settings* Find(unsigned number, bool create) {
        const std::string key = std::to_string(number);
        for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
            if (Settings* settings = jsCast<Settings>(child);
                settings != nullptr && !settings->IsDeleted() && key == settings->GetKey())
                return settings;
        if (!create || number == 0 || number > m_MaxNumber || Count() >= m_MaxCount) return nullptr;
        return InsertChild(NewSettings(key.c_str()));
    }
    int Count() const { return jsCountLiveChildren<Settings>(this); }

    // Each member whose key is a number and whose value is an object updates
    // those settings; missing ones are made only while `createMissing` allows it.
    void UpdateMembers(const rapidjson::Value& json, bool createMissing) {
        if (GetNoUpdateFromJson() || !json.IsObject()) return;
        for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
            if (!member->value.IsObject()) continue;
            const char* key = member->name.GetString();
            char* end = nullptr;
            const unsigned long number = std::strtoul(key, &end, 10);
            if (end == key || *end != '\0' || number > m_MaxNumber) continue;
            if (Settings* settings = Find(static_cast<unsigned>(number), createMissing))
                settings->UpdateFromJson(member->value);
        }
    }
    // Missing settings are made only while this server follows a master
    // (whose data it shows).
    void UpdateFromJson(const rapidjson::Value& json) override {
        OV5configContext* root = ConfigRootOf(this);
        UpdateMembers(json, root != nullptr && root->FollowsMaster());
    }

    // Reads a container whose records are settings, each tagged by its number.
    void FromTlv(OVtlv& in) {
        while (in.Next()) {
            OVtlv record(in.Data(), in.Length());
            if (Settings* settings = Find(in.Tag(), true)) settings->FromTlv(record);
        }
    }
    // Writes a container of `tag` holding one container per settings.
    bool ToTlv(OVtlv& out, unsigned tag) {
        OVtlv container(tag, &out);
        bool ok = true;
        for (jsObject* child = GetFirstChild(); child != nullptr && ok; child = child->GetNext())
            if (Settings* settings = jsCast<Settings>(child); settings != nullptr && !settings->IsDeleted())
                ok = settings->ToTlv(container, -1);
        return ok;
    }

protected:
    OV5numberedSettings(const char* key, jsObject* parent, const char* typeName, unsigned maxNumber, int maxCount)
        : jsObject(key, parent, typeName), m_MaxNumber(maxNumber), m_MaxCount(maxCount) {}

    // A new, unlinked child for this key.
    virtual Settings* NewSettings(const char* key) { return new Settings(key, this); }

private:
    unsigned m_MaxNumber;
    int m_MaxCount;
};
