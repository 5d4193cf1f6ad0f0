#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jsPropertyFlags.h"
#include "jsTestSupport.h"

namespace {
constexpr unsigned kNone = jsPropertyFlags::kNone;

jsValue* AddProperty(jsObject* parent, const char* name, unsigned address) {
    jsValue* value = parent->AddChild(new jsValue(name));
    value->SetPropertyAddress(address, 0);
    return value;
}

// A device: block 0 / 0x10000 with "Channels" 0x1000 / 0x1000, channel n at 16 * (n - 1) / 16
// holding items 0 to 15, and user properties 0x200 to 0x210.
struct Device {
    Device() {
        device->SetPropertyAddress(0, 0x10000);
        jsObject* channels = device->AddChild(new jsObject("Channels"));
        channels->SetPropertyAddress(0x1000, 0x1000);
        for (int n = 1; n <= 4; ++n) {
            jsObject* channel = channels->AddChild(new jsObject(std::to_string(n).c_str()));
            channel->SetPropertyAddress(16 * (n - 1), 16);
            for (unsigned item = 0; item < 16; ++item)
                AddProperty(channel, ("item" + std::to_string(item)).c_str(), item);
        }
        for (unsigned a = 0x200; a <= 0x210; ++a) AddProperty(device, ("p" + std::to_string(a)).c_str(), a);
    }
    jsObject root{""};
    jsObject* device = root.AddChild(new jsObject("device"));
};

std::vector<uint32_t> MapOf(std::initializer_list<unsigned> addresses) {
    jsObject root("");
    for (unsigned a : addresses) AddProperty(&root, ("a" + std::to_string(a)).c_str(), a);
    jsPropertyFlags flags;
    flags.Initialize(&root);
    return flags.Map();
}
}  // namespace

TEST(PropertyAddress, IsRelativeToTheNearestAddressedAncestor) {
    jsObject root("");
    jsObject* block = root.AddChild(new jsObject("Direct"));
    block->SetPropertyAddress(0x700, 0x10);
    jsValue* inBlock = AddProperty(block, "v", 3);
    jsObject* plain = root.AddChild(new jsObject("plain"));
    jsValue* inPlain = AddProperty(plain, "v", 3);
    EXPECT_EQ(inBlock->GetPropertyAddress(), 0x703u);
    EXPECT_EQ(inPlain->GetPropertyAddress(), 3u);
    EXPECT_EQ(plain->GetPropertyAddress(), kNoPropertyAddress);

    jsValue unplaced("u");
    unplaced.SetPropertyAddress(5, 0);
    EXPECT_EQ(unplaced.GetPropertyAddress(), 5u);
    block->AddChild(&unplaced);  // not resolved while it had no parent
    EXPECT_EQ(unplaced.GetPropertyAddress(), 0x705u);
    block->RemoveChild(&unplaced);
}

TEST(PropertyAddress, LookupDescendsOnlyIntoBlocksThatHoldTheAddress) {
    Device d;
    jsObject* found = d.root.GetObjectByPropertyAddress(0x1012);
    EXPECT_STREQ(found->GetKey(), "item2");
    EXPECT_STREQ(found->GetParent()->GetKey(), "2");
    EXPECT_STREQ(d.root.GetObjectByPropertyAddress(0x205)->GetKey(), "p517");
    EXPECT_TRUE(d.root.GetObjectByPropertyAddress(0x1F00)->IsEmpty());  // inside Channels, no child
    EXPECT_TRUE(d.root.GetObjectByPropertyAddress(0x1000 + 0x1000)->IsEmpty());
    EXPECT_TRUE(d.root.GetObjectByPropertyAddress(kNone)->IsEmpty());
}

TEST(PropertyAddress, FindNextReturnsTheSmallestAddressNotBelowFrom) {
    Device d;
    EXPECT_EQ(d.root.FindNextPropertyAddress(0), 0x200u);
    EXPECT_EQ(d.root.FindNextPropertyAddress(0x211), 0x1000u);
    EXPECT_EQ(d.root.FindNextPropertyAddress(0x1005), 0x1005u);
    EXPECT_EQ(d.root.FindNextPropertyAddress(0x1040), kNone);
}

TEST(jsPropertyFlags, EntriesCoverTheWindowsOfTheProperties) {
    EXPECT_EQ(MapOf({0x200, 0x205, 0x210}), (std::vector<uint32_t>{0x200, 32, 0, kNone, 0}));
    EXPECT_EQ(MapOf({0x205, 0x230}), (std::vector<uint32_t>{0x200, 64, 0, 0, kNone, 0}));
    EXPECT_EQ(MapOf({0x200, 0x1000}), (std::vector<uint32_t>{0x200, 32, 0, 0x1000, 32, 0, kNone, 0}));
    EXPECT_TRUE(MapOf({}).empty());

    Device d;
    jsPropertyFlags flags;
    flags.Initialize(d.device);
    EXPECT_EQ(flags.WordCount(), 3u);  // 0x200-0x21F, 0x1000-0x103F
    ASSERT_NE(flags.FindEntryByAddress(0x1012), nullptr);
    EXPECT_EQ(flags.FindEntryByAddress(0x1012)[0], 0x1000u);
    EXPECT_EQ(flags.FindEntryByAddress(0x300), nullptr);
}

TEST(jsPropertyFlags, NextWalksTheSetFlagsUntilAllAreCleared) {
    Device d;
    jsPropertyFlags flags;
    flags.Initialize(d.device);
    EXPECT_EQ(flags.Next(), kNone);
    flags.Set(0x205, 0);
    flags.Set(0x20F, 0);
    EXPECT_EQ(flags.Next(), 0x205u);
    EXPECT_EQ(flags.Next(), 0x205u);  // the current address does not move by itself
    flags.Clr(0x205);
    EXPECT_EQ(flags.Next(), 0x20Fu);
    flags.Clr(0x20F);
    EXPECT_EQ(flags.Next(), kNone);

    flags.Set(0x1012, 0);
    flags.Set(0x201, 0);
    EXPECT_EQ(flags.Next(), 0x201u);
    flags.Clr(0x201);
    EXPECT_EQ(flags.Next(), 0x1012u);  // in the following entry
    flags.Set(0x201, 0);
    flags.Clr(0x1012);
    EXPECT_EQ(flags.Next(), 0x201u);  // round from the last entry to the first

    flags.Flush();
    EXPECT_EQ(flags.Next(), kNone);
}

TEST(jsPropertyFlags, SetOutsideEveryEntryChangesNothing) {
    Device d;
    jsPropertyFlags flags;
    flags.Initialize(d.device);
    const std::vector<uint32_t> before = flags.Map();
    flags.Set(0x300, 1);
    flags.Set(kNone, 1);
    flags.Clr(0x300);
    EXPECT_EQ(flags.Map(), before);
    EXPECT_EQ(flags.Next(), kNone);
}

TEST(jsPropertyFlags, APropertyAtTheEndOfTheNextWindowKeepsItsFlag) {
    // Starting the entry at the first property (0x21F) would end it at 0x23E
    // and leave 0x23F in a touching entry that no search finds.
    jsObject root("");
    AddProperty(&root, "first", 0x21F);
    AddProperty(&root, "second", 0x23F);
    jsPropertyFlags flags;
    flags.Initialize(&root);
    EXPECT_EQ(flags.Map(), (std::vector<uint32_t>{0x200, 64, 0, 0, kNone, 0}));
    flags.Set(0x23F, 0);
    EXPECT_TRUE(flags.IsSet(0x23F));
    EXPECT_EQ(flags.Next(), 0x23Fu);
}

TEST(jsPropertyFlags, FlagsBelowTheCurrentAddressAreFoundInTheSameEntry) {
    jsObject root("");
    for (unsigned a = 0x200; a < 0x220; ++a) AddProperty(&root, ("p" + std::to_string(a)).c_str(), a);
    jsPropertyFlags flags;
    flags.Initialize(&root);
    flags.Set(0x205, 1);
    flags.Clr(0x205);  // current moves on to 0x206
    EXPECT_EQ(flags.GetCurrentAddress(), 0x206u);
    flags.Set(0x201, 0);
    EXPECT_EQ(flags.Next(), 0x201u);
}

TEST(jsPropertyFlags, SetCurrentAddressMovesToTheNextEntryWhenNoneHoldsTheAddress) {
    Device d;
    jsPropertyFlags flags;
    flags.Initialize(d.device);
    flags.SetCurrentAddress(0x210);
    EXPECT_EQ(flags.GetCurrentAddress(), 0x210u);
    flags.SetCurrentAddress(0x500);
    EXPECT_EQ(flags.GetCurrentAddress(), 0x1000u);
    flags.SetCurrentAddress(0x2000);
    EXPECT_EQ(flags.GetCurrentAddress(), 0x200u);  // past the last entry: the first
    flags.SetCurrentAddress(kNone);
    EXPECT_EQ(flags.GetCurrentAddress(), kNone);
}

// A link asks for the next flag every tick; with none set the answer comes
// without a search, so how many are set must stay right through repeated and
// missed sets and clears, and the current address must end where a search
// round every word would have left it.
TEST(jsPropertyFlags, NextWithoutSearchingKnowsWhetherAnyFlagIsSet) {
    Device d;
    jsPropertyFlags flags;
    flags.Initialize(d.device);
    flags.SetCurrentAddress(0x205);
    EXPECT_EQ(flags.Next(), kNone);
    EXPECT_EQ(flags.GetCurrentAddress(), 0x200u) << "the start of the current entry";

    flags.Set(0x1012, 0);
    flags.Clr(0x1013);  // not set: counts nothing
    flags.Clr(0x300);   // in no entry
    flags.Set(0x300, 0);
    EXPECT_EQ(flags.Next(), 0x1012u);
    flags.Set(0x1012, 0);  // again
    flags.Clr(0x1012);
    EXPECT_EQ(flags.Next(), kNone);
    flags.Set(0x201, 0);
    flags.Set(0x1030, 0);
    flags.Flush();
    EXPECT_EQ(flags.Next(), kNone);
    flags.Set(0x1030, 0);
    EXPECT_EQ(flags.Next(), 0x1030u);
    flags.Initialize(d.device);
    EXPECT_EQ(flags.Next(), kNone);
    flags.Set(0x210, 0);
    EXPECT_EQ(flags.Next(), 0x210u);
}
