#pragma once
// Tests of users, channels and membership records on a configuration root:
// identifiers (OV5id) resolve what they name through it. The root is one of
// the tests' own holding users, groups and rooms (UserFixture), or the
// configuration's (UserFixtureOn<ConfigFixture>).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeConfigContext.h"
#include "FakeRootFixture.h"
#include "OV5groups.h"
#include "OV5members.h"
#include "OV5rooms.h"
#include "OV5userChannels.h"
#include "OV5users.h"
#include "TreeJson.h"
#include "jsJson.h"
#include "jsValues.h"

// A root with the users, groups and rooms of a configuration, in its order,
// and its mask: every connection sees it.
class UserRoot : public FakeConfigContext {
public:
    UserRoot() {
        SetMask(kMaskAll);
        Clear();
    }

    OV5users* Users() { return dynamic_cast<OV5users*>(FindChildByKey("Users")); }
    OV5groups* Groups() { return dynamic_cast<OV5groups*>(FindChildByKey("Groups")); }
    OV5rooms* Rooms() { return dynamic_cast<OV5rooms*>(FindChildByKey("Rooms")); }
    // Empty collections in place of the old ones.
    void Clear() {
        RemoveAllChildren();
        AddChild(new OV5users());
        AddChild(new OV5groups());
        AddChild(new OV5rooms());
    }
};

using UserFakeRoot = FakeRootFixture<UserRoot>;

// `Base` holds the root (`config`) with its users, groups and rooms.
template <class Base>
class UserFixtureOn : public Base {
protected:
    using Base::config;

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

using UserFixture = UserFixtureOn<UserFakeRoot>;
