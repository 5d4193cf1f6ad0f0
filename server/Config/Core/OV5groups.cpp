#include "OV5groups.h"

#include <climits>
#include <string>

#include "OV5audioLevels.h"
#include "OV5members.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5groups = "OV5groups";
const char* const _jsTYPE_OV5group = "OV5group";

namespace {

template <typename T>
T* Add(jsObject* parent, T* child, unsigned mask = kMaskConfig, bool saved = true) {
    child->SetMask(mask);
    child->SetFileRelevant(saved);
    parent->AddChild(child);
    return child;
}

}  // namespace

OV5groupRoom::OV5groupRoom(const char* key, const char* typeName, const char* namePrefix, bool statusRefusesJson)
    : OV5numberedMember(key, typeName), m_NamePrefix(namePrefix) {
    Add(this, new jsString("myId", this))->SetString(key);
    m_Name = Add(this, new jsString("Name", this), kMaskConfig | kMaskLive);
    m_Name->SetString((std::string(namePrefix) + " " + key).c_str());
    m_Badge = Add(this, new jsValue("badge", this, nullptr, 0, INT_MAX), kMaskLive, false);
    m_Status = Add(this, new jsValue("status", this, nullptr, -100, INT_MAX), kMaskConfig, false);
    m_Status->SetNoUpdateFromJson(statusRefusesJson);
    m_DisplayName = Add(this, new jsString("DisplayName", this));
    m_Description = Add(this, new jsString("Description", this));
    m_Color = Add(this, new jsValue("Color", this, nullptr, 0, 15));
    m_Members = Add(this, new OV5members(m_Status), kMaskConfig, false);
    m_AudioLevel = AddChild(new OV5audioLevel("audioLevel", this, nullptr));
}

OV5groupRoom::~OV5groupRoom() = default;

void OV5groupRoom::OnChanged(jsObject* origin) { HandleTextChange(origin, m_NamePrefix); }

void OV5groupRoom::RefSubcribtion(jsObject*, bool) {}
void OV5groupRoom::RefChanged(jsObject*, bool) {}

OV5group::OV5group(const char* key) : OV5groupRoom(key, _jsTYPE_OV5group, "Group", true) {}

OV5groups::OV5groups() : OV5numberedCollection("Groups", _jsTYPE_OV5groups, _jsTYPE_OV5group, kLimit) {}

bool OV5groups::AddToBinary(OVtlv* section) { return AddTextRecords(section, OV5binarySections::kGroupsTag); }

bool OV5groups::LoadFromBinary(OVtlv* section) { return LoadTextRecords(section, OV5binarySections::kGroupsTag); }
