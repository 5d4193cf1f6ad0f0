/*
 * Builds the node tree that groups and rooms share, plus the concrete group and its collection.
 * Each member gets its identifier, name, live badge, status, display texts, colour, membership and
 * audio level at construction. Edits to the name go through HandleTextChange with the member's
 * prefix.
 */
#include "OV5groups.h"

#include <climits>
#include <string>

#include "OV5audioLevels.h"
#include "OV5members.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5groups = "OV5groups";
const char* const _jsTYPE_OV5group = "OV5group";

OV5groupRoom::OV5groupRoom(const char* key, const char* typeName, const char* namePrefix, bool statusRefusesJson)
    : OV5numberedMember(key, typeName), m_NamePrefix(namePrefix) {
    AddPart(new jsString("myId", this))->SetString(key);
    m_Name = AddPart(new jsString("Name", this), kMaskConfig | kMaskLive);
    m_Name->SetString((std::string(namePrefix) + " " + key).c_str());
    m_Badge = AddPart(new jsValue("badge", this, nullptr, 0, INT_MAX), kMaskLive, false);
    // Status accepts -100 and up, and the membership records are built around this status node.
    m_Status = AddPart(new jsValue("status", this, nullptr, -100, INT_MAX), kMaskConfig, false);
    m_Status->SetNoUpdateFromJson(statusRefusesJson);
    m_DisplayName = AddPart(new jsString("DisplayName", this));
    m_Description = AddPart(new jsString("Description", this));
    m_Color = AddPart(new jsValue("Color", this, nullptr, 0, 15));
    m_Members = AddPart(new OV5members(m_Status), kMaskConfig, false);
    m_AudioLevel = AddChild(new OV5audioLevel("audioLevel", this, nullptr));
}

OV5groupRoom::~OV5groupRoom() = default;

void OV5groupRoom::OnChanged(jsObject* origin) { HandleTextChange(origin, m_NamePrefix); }

void OV5groupRoom::RefSubcribtion(jsObject*, bool) {}
void OV5groupRoom::RefChanged(jsObject*, bool) {}

// Groups pass true, so their status ignores JSON updates.
OV5group::OV5group(const char* key) : OV5groupRoom(key, _jsTYPE_OV5group, "Group", true) {}

OV5groups::OV5groups() : OV5groupRoomCollection("Groups", _jsTYPE_OV5groups, _jsTYPE_OV5group) {}
