#pragma once
// Tests of users, channels and membership records, on a configuration root of
// their own: identifiers (OV5id) resolve what they name through it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ConfigFixture.h"
#include "OV5config.h"
#include "OV5groups.h"
#include "OV5members.h"
#include "OV5rooms.h"
#include "OV5userChannels.h"
#include "OV5users.h"
#include "jsJson.h"
#include "jsValues.h"

class UserFixture : public ConfigFixture {
protected:
    OV5users& Users() { return *config->Users(); }
    OV5groups& Groups() { return *config->Groups(); }
    OV5rooms& Rooms() { return *config->Rooms(); }
    OV5user* User(unsigned n) { return static_cast<OV5user*>(Users().FindById(n, true)); }
    OV5group* Group(unsigned n) { return static_cast<OV5group*>(Groups().FindById(n, true)); }
    OV5room* Room(unsigned n) { return static_cast<OV5room*>(Rooms().FindById(n, true)); }

    // Keys of the live records of a group's or room's "members".
    static std::vector<std::string> MemberKeys(OV5groupRoom* owner) {
        std::vector<std::string> keys;
        for (jsObject* child = owner->Members()->GetFirstChild(); child; child = child->GetNext())
            if (child->GetTypeName() == _jsTYPE_OV5member && !child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
    static std::string Json(jsObject* node, unsigned mask = kMaskConfig) { return NodeJson(node, mask); }
};
