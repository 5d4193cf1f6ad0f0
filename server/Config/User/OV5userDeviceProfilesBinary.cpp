// The device profiles' part of a user record in the binary image: per
// profile, the index of each section's property record in the users' pool
// store.
#include <algorithm>
#include <vector>

#include "OV5propertyRecords.h"
#include "OV5binaryStore.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userGpio.h"
#include "OV5userScript.h"
#include "OVtlv.h"
#include "jsChildren.h"

namespace {

constexpr unsigned kProfilesTag = 7;
// Room of one section's property record.
constexpr unsigned kSectionCapacity = 512;

struct Section {
    jsObject* node;
    unsigned tag;  // also the pool destination
};

// The sections the image carries, in the order of their tags.
std::vector<Section> BinarySections(const OV5userDeviceProfile& profile) {
    return {{profile.Settings(), 8},   {profile.AudioProfiles(), 9},    {profile.Gpio(), 10},
            {profile.LineInOut(), 11}, {profile.ButtonFunctions(), 12}, {profile.Script(), 14}};
}

// Withdraws every value of `section` that `record` (its property record)
// does not name. Taking a value can set another one as a side effect (a new
// "Source" moves "Gain"); what the image left out stays withdrawn.
void WithdrawUnlisted(jsObject* section, const unsigned char* data, unsigned length) {
    const unsigned base = section->GetPropertyAddress();
    if (base == kNoPropertyAddress) return;
    std::vector<unsigned> listed;
    OVtlv record(data, length);
    while (record.Next()) listed.push_back(record.Tag());
    std::sort(listed.begin(), listed.end());
    for (unsigned address = section->FindNextPropertyAddress(base); address != kNoPropertyAddress;
         address = address == kNoPropertyAddress - 1 ? kNoPropertyAddress
                                                     : section->FindNextPropertyAddress(address + 1)) {
        jsObject* property = section->GetObjectByPropertyAddress(address);
        if (property->IsEmpty() || property->IsUnassigned() || !property->IsValue()) continue;
        if (!std::binary_search(listed.begin(), listed.end(), address - base + 1)) property->Unassign();
    }
}

}  // namespace

// ---------------------------------------------------------------- OV5userDeviceProfile

bool OV5userDeviceProfile::StoreToBinary(OVtlv* container, jsObject* section, unsigned tag, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    if (section == nullptr || section->IsDeleted()) return true;
    unsigned char bytes[kSectionCapacity];
    OVtlv record(bytes, sizeof bytes, true);
    if (OV5binaryObjectWriteToTlv(section, &record) == 0) return true;
    const unsigned index = store->AddTlv(tag, &record, -1);
    return index != 0 && container->WriteInt(tag, static_cast<int>(index));
}

bool OV5userDeviceProfile::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    OVtlv record(static_cast<unsigned>(Type()), container);
    if (record.Buffer() == nullptr) return false;
    bool complete = true;
    for (const Section& section : BinarySections(*this))
        complete = StoreToBinary(&record, section.node, section.tag, store) && complete;
    return complete;
}

bool OV5userDeviceProfile::LoadFromBinary(OVtlv* record, OV5binaryStore* store) {
    if (record == nullptr || store == nullptr) return false;
    for (const Section& section : BinarySections(*this)) {
        if (section.node == nullptr) continue;
        UnassignAll(section.node);
        int index = 0;
        const unsigned char* data = nullptr;
        unsigned length = 0;
        if (!record->FindInt(section.tag, index) || index <= 0 ||
            !store->GetItem(section.tag, static_cast<unsigned>(index), data, length))
            continue;
        OVtlv values(data, length);
        OV5binaryObjectReadFromTlv(section.node, &values);
        WithdrawUnlisted(section.node, data, length);
    }
    return true;
}

// ---------------------------------------------------------------- OV5userDeviceProfiles

OV5userDeviceProfile* OV5userDeviceProfiles::CreateProfileForType(int type) {
    static const char* const kKeys[] = {"BPZ", "BPY", "PSZ", "PS", "2WR", "4WR", "MRK", "WP", "WPZ", "RDZ", "TWC"};
    if (type < kProfileBPZ || type > kProfileTWC) return nullptr;
    return CreateProfileForKey(kKeys[type - kProfileBPZ]);
}

bool OV5userDeviceProfiles::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    // In type order: loading makes them in the order of the image, which
    // need not be the order they were made in (a line in/out user's profile
    // comes with its Mode, before any other).
    std::vector<OV5userDeviceProfile*> profiles = jsLiveChildren<OV5userDeviceProfile>(this);
    std::stable_sort(profiles.begin(), profiles.end(),
                     [](OV5userDeviceProfile* a, OV5userDeviceProfile* b) { return a->Type() < b->Type(); });
    OVtlv list(kProfilesTag, container);
    if (list.Buffer() == nullptr) return false;
    bool complete = true;
    for (OV5userDeviceProfile* profile : profiles) complete = profile->AddToBinary(&list, store) && complete;
    return complete;
}

bool OV5userDeviceProfiles::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    OVtlv list(kProfilesTag, container);
    if (list.Buffer() == nullptr) return false;
    while (list.Next()) {
        const int type = static_cast<int>(list.Tag());
        jsObject* profile = FindDeviceProfile(type);
        if (profile == nullptr) {
            OV5userDeviceProfile* made = CreateProfileForType(type);
            if (made == nullptr) continue;
            profile = AddChild(made);
        }
        OVtlv record(list.Data(), list.Length());
        static_cast<OV5userDeviceProfile*>(profile)->LoadFromBinary(&record, store);
    }
    return true;
}
