// The users' part of the binary configuration image: the users' pool store
// and each user's record with its channels, special channels, settings,
// security settings, device profiles and flex list.
//
// Every user record is built in a small buffer of its own and then stored
// whole: a record opened inside the image would first clear the whole rest of
// the image, once per user.
#include <algorithm>
#include <vector>

#include "OV5audioLevels.h"
#include "OV5propertyRecords.h"
#include "OV5binaryRecords.h"
#include "OV5binaryStore.h"
#include "OV5flexList.h"
#include "OV5id.h"
#include "OV5userChannels.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userLineInOut.h"
#include "OV5userSettings.h"
#include "OV5userSpecialChannels.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

// Tags of the user record. The parts that are pooled use the same number
// for their destination in the store.
constexpr unsigned kUserRecords = 1;  // destination of the user records
// These tags live inside one user record, while destinations number the store, so tag 1 here never
// meets destination 1. Text, pincode and mode are written inline; the other four are pooled and
// their tag doubles as their destination.
constexpr unsigned kTextTag = 1;
constexpr unsigned kPincodeTag = 2;
constexpr unsigned kChannelsTag = 3;
constexpr unsigned kSpecialChannelsTag = 4;
constexpr unsigned kSettingsTag = 5;
constexpr unsigned kSecurityTag = 6;
constexpr unsigned kModeTag = 15;

// Largest user record: 248 channels of at most 4 bytes, the profiles and
// the small parts fit several times over.
constexpr unsigned kUserRecordCapacity = 4096;
// Settings and security records: at most ten small integers.
constexpr unsigned kSmallRecordCapacity = 64;

// The special-channel records in the order of their tags 1..4.
constexpr unsigned kDirectTag = 1;
constexpr unsigned kProgramTag = 2;
constexpr unsigned kAnnounceTag = 3;
constexpr unsigned kEmergencyTag = 4;

// An unassigned value packs as 0, so it is stored the same as an explicit 0 and loads back as an
// assigned 0.
int ValueOf(jsValue* value) { return value->IsUnassigned() ? 0 : value->Get(); }

// Index `index` of a destination as a reader; false when there is no such item.
bool PooledItem(OV5binaryStore* store, unsigned destination, int index, const unsigned char*& data, unsigned& length) {
    // An index of 0 or below never reaches the store. A missing tag, a negative integer from
    // damaged data and the 0 that WriteIndex leaves out all end here as false.
    return index > 0 && store->GetItem(destination, static_cast<unsigned>(index), data, length);
}

// Writes `index` under `tag` unless nothing was pooled. False when it did not fit.
bool WriteIndex(OVtlv* container, unsigned tag, unsigned index) {
    // An index of 0 writes no tag and still counts as success, so on load the tag is missing and
    // the reader takes its fallback path.
    return index == 0 || container->WriteInt(tag, static_cast<int>(index));
}

// ---------------------------------------------------------------- channels

CHANNEL_COMPLETE_TYPE ChannelRecord(OV5userChannel* channel) {
    // Every field goes through ValueOf, so this record never holds an unassigned value.
    CHANNEL_COMPLETE_TYPE record;
    record.assign = ValueOf(channel->Assign());
    record.listen = ValueOf(channel->Listen());
    record.talkMode = ValueOf(channel->TalkMode());
    record.level = ValueOf(channel->Level());
    record.pan = ValueOf(channel->Pan());
    record.callMode = ValueOf(channel->CallMode());
    record.cueMode = ValueOf(channel->CueMode());
    record.priority = ValueOf(channel->Priority());
    record.listenMode = ValueOf(channel->ListenMode());
    record.channelMode = ValueOf(channel->ChannelMode());
    record.overrideId = ValueOf(channel->Override());
    return record;
}

// Every field is overwritten from the record, so a loaded channel keeps none of its earlier
// values.
void ApplyChannelRecord(OV5userChannel* channel, const CHANNEL_COMPLETE_TYPE& record) {
    channel->Assign()->SetInt(record.assign);
    channel->Override()->SetInt(record.overrideId);
    channel->Listen()->SetInt(record.listen);
    channel->TalkMode()->SetInt(record.talkMode);
    channel->Level()->SetInt(record.level);
    channel->Pan()->SetInt(record.pan);
    channel->CallMode()->SetInt(record.callMode);
    channel->CueMode()->SetInt(record.cueMode);
    channel->Priority()->SetInt(record.priority);
    channel->ListenMode()->SetInt(record.listenMode);
    channel->ChannelMode()->SetInt(record.channelMode);
}

// ---------------------------------------------------------------- special channels

OV5_BINARY_USER_SPECIAL_CHANNEL_ SpecialChannelRecord(OV5userSpecialChannel* channel) {
    // Dim is read only when the channel has one; otherwise record.dim stays as the record type
    // constructs it, and the writer is told to leave it out.
    OV5_BINARY_USER_SPECIAL_CHANNEL_ record;
    record.assign = ValueOf(channel->Assign());
    record.level = ValueOf(channel->Level());
    record.pan = ValueOf(channel->Pan());
    if (channel->Dim() != nullptr) record.dim = ValueOf(channel->Dim());
    return record;
}

// The direct channel has no Assign; its four fields are always packed and always applied.
OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ DirectRecord(OV5userSpecialChannelDirect* direct) {
    OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_ record;
    record.level = ValueOf(direct->Level());
    record.priority = ValueOf(direct->Priority());
    record.cueMode = ValueOf(direct->CueMode());
    record.pan = ValueOf(direct->Pan());
    return record;
}

// A record that packs to zeros carries no group, so it leaves the level, pan
// and dim of a channel without one as they are.
void ApplySpecialChannelRecord(OV5userSpecialChannel* channel, const OV5_BINARY_USER_SPECIAL_CHANNEL_& record) {
    channel->Assign()->SetInt(record.assign);
    if (record.assign == 0) return;
    channel->Level()->SetInt(record.level);
    channel->Pan()->SetInt(record.pan);
    // Dim is applied only to a channel that has one, matching the writer in AddSpecialChannel.
    if (channel->Dim() != nullptr) channel->Dim()->SetInt(record.dim);
}

// Unlike ApplySpecialChannelRecord this never skips a field, so a zero record sets level,
// priority, cue mode and pan all to 0.
void ApplyDirectRecord(OV5userSpecialChannelDirect* direct, const OV5_BINARY_USER_SPECIAL_CHANNEL_DIRECT_& record) {
    direct->Level()->SetInt(record.level);
    direct->Priority()->SetInt(record.priority);
    direct->CueMode()->SetInt(record.cueMode);
    direct->Pan()->SetInt(record.pan);
}

// Returns the store index that WriteIndex records under the channel's tag; the byte buffer has one
// fixed size whether or not dim is packed.
unsigned AddSpecialChannel(OV5binaryStore* store, OV5userSpecialChannel* channel) {
    unsigned char bytes[kSpecialChannelRecordSize];
    OV5binaryWriteSpecialChannel(SpecialChannelRecord(channel), channel->Dim() != nullptr, bytes);
    return store->AddData(kSpecialChannelsTag, bytes, sizeof bytes);
}

// A missing tag, an index of 0 or below, or an index the store lacks all apply the record unpacked
// from 0. Its Assign is 0, so only the group is cleared and the level, pan and dim keep their
// values.
void LoadSpecialChannel(OVtlv* list, unsigned tag, OV5binaryStore* store, OV5userSpecialChannel* channel) {
    const bool withDim = channel->Dim() != nullptr;
    int index = 0;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    if (list->FindInt(tag, index) && PooledItem(store, kSpecialChannelsTag, index, data, length))
        ApplySpecialChannelRecord(channel, OV5binaryReadSpecialChannel(data, length, withDim));
    else
        ApplySpecialChannelRecord(channel, OV5binaryUnpackSpecialChannel(0, withDim));
}

}  // namespace

// ---------------------------------------------------------------- OV5userChannels

bool OV5userChannels::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    // Opens a nested list under kChannelsTag in the container; a null buffer means it could not be
    // opened.
    OVtlv list(kChannelsTag, container);
    if (list.Buffer() == nullptr) return false;
    // Channel n goes under tag n, counted from 1, and reads m_Channels[n - 1]; with 3 channels the
    // list holds tags 1, 2 and 3.
    for (unsigned n = 1; n <= m_Count; ++n) {
        unsigned char bytes[kChannelRecordSize];
        OV5binaryWriteChannel(ChannelRecord(m_Channels[n - 1]), bytes);
        // The first index that does not fit ends the loop, so the channels after it are neither
        // pooled nor listed.
        if (!WriteIndex(&list, n, store->AddData(kChannelsTag, bytes, sizeof bytes))) return false;
    }
    return true;
}

bool OV5userChannels::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    OVtlv list(kChannelsTag, container);
    // Sized m_Count + 1 so that tag n indexes it directly; slot 0 is never used.
    std::vector<bool> loaded(m_Count + 1, false);
    while (list.Buffer() != nullptr && list.Next()) {
        const unsigned n = list.Tag();
        int index = 0;
        const unsigned char* data = nullptr;
        unsigned length = 0;
        // Tag 0, tags above m_Count, repeated tags, unreadable integers and indexes the store
        // lacks are skipped. With m_Count 4 and tags 2, 2, 7, only the first tag 2 is applied.
        if (n == 0 || n > m_Count || loaded[n] || !list.ReadInt(index) ||
            !PooledItem(store, kChannelsTag, index, data, length))
            continue;
        ApplyChannelRecord(m_Channels[n - 1], OV5binaryReadChannel(data, length));
        loaded[n] = true;
    }
    // A channel without an entry packed to nothing: it had no "Assign".
    for (unsigned n = 1; n <= m_Count; ++n)
        if (!loaded[n]) m_Channels[n - 1]->Assign()->SetInt(0);
    // True whenever the list was found, even if entries were skipped. The channels without an
    // entry have already lost their Assign either way.
    return list.Buffer() != nullptr;
}

// Reads the tags only and never the store; gives 0 for a null container, a missing list or an
// empty one. For tags 1, 5 and 3 it gives 5.
unsigned OV5userChannels::HighestBinaryChannel(OVtlv* container) {
    if (container == nullptr) return 0;
    OVtlv list(kChannelsTag, container);
    unsigned highest = 0;
    while (list.Buffer() != nullptr && list.Next()) highest = std::max(highest, list.Tag());
    return highest;
}

// ---------------------------------------------------------------- OV5userSpecialChannels

bool OV5userSpecialChannels::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr || m_Direct == nullptr) return false;
    OVtlv list(kSpecialChannelsTag, container);
    if (list.Buffer() == nullptr) return false;
    unsigned char direct[kDirectChannelRecordSize];
    OV5binaryWriteDirectChannel(DirectRecord(m_Direct), direct);
    // The && chain runs in tag order, so after the first failure the later channels are neither
    // pooled nor listed.
    return WriteIndex(&list, kDirectTag, store->AddData(kSpecialChannelsTag, direct, sizeof direct)) &&
           WriteIndex(&list, kProgramTag, AddSpecialChannel(store, m_Program)) &&
           WriteIndex(&list, kAnnounceTag, AddSpecialChannel(store, m_Announce)) &&
           WriteIndex(&list, kEmergencyTag, AddSpecialChannel(store, m_Emergency));
}

bool OV5userSpecialChannels::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr || m_Direct == nullptr) return false;
    OVtlv list(kSpecialChannelsTag, container);
    int index = 0;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    // As with LoadSpecialChannel, a missing or unknown index loads the direct record unpacked from
    // 0.
    if (list.FindInt(kDirectTag, index) && PooledItem(store, kSpecialChannelsTag, index, data, length))
        ApplyDirectRecord(m_Direct, OV5binaryReadDirectChannel(data, length));
    else
        ApplyDirectRecord(m_Direct, OV5binaryUnpackDirectChannel(0));
    LoadSpecialChannel(&list, kProgramTag, store, m_Program);
    LoadSpecialChannel(&list, kAnnounceTag, store, m_Announce);
    LoadSpecialChannel(&list, kEmergencyTag, store, m_Emergency);
    // The four channels are loaded even when the list is missing; the result only tells whether it
    // was found.
    return list.Buffer() != nullptr;
}

// ---------------------------------------------------------------- OV5userSettings

bool OV5userSettings::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    OV5binaryUserSettingsRecord record;
    record.activeTime = ValueOf(m_ActiveTime);
    record.toneLevel = ValueOf(m_ToneLevel);
    record.alertTone = ValueOf(m_AlertTone);
    record.replyMode = ValueOf(m_ReplyMode);
    record.priorityDim = ValueOf(m_PriorityDim);
    record.popupMode = ValueOf(m_PopupMode);
    record.cueTimeout = ValueOf(m_CueTimeout);
    record.isolate = ValueOf(m_Isolate);
    record.roomId = ValueOf(m_RoomId);
    record.roomDim = ValueOf(m_RoomDim);
    unsigned char bytes[kSmallRecordCapacity];
    // The record must fit these 64 bytes; WriteUserSettings fails otherwise and nothing is pooled.
    OVtlv tlv(bytes, sizeof bytes, true);
    if (!OV5binaryWriteUserSettings(record, &tlv)) return false;
    // The pooled index goes into the user record under kSettingsTag, which is also the destination
    // it was pooled into.
    return WriteIndex(container, kSettingsTag, store->AddTlv(kSettingsTag, &tlv, -1));
}

bool OV5userSettings::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    // What the record leaves out has the record's default.
    const OV5binaryUserSettingsRecord defaults;
    m_ActiveTime->SetInt(defaults.activeTime);
    m_ToneLevel->SetInt(defaults.toneLevel);
    m_AlertTone->SetInt(defaults.alertTone);
    m_ReplyMode->SetInt(defaults.replyMode);
    m_PriorityDim->SetInt(defaults.priorityDim);
    m_PopupMode->SetInt(defaults.popupMode);
    m_CueTimeout->SetInt(defaults.cueTimeout);
    m_Isolate->SetInt(defaults.isolate);
    m_RoomId->SetInt(defaults.roomId);
    m_RoomDim->SetInt(defaults.roomDim);
    int index = 0;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    // A user without a settings entry, or with an index the store lacks, keeps the defaults and
    // still loads.
    if (!container->FindInt(kSettingsTag, index) || !PooledItem(store, kSettingsTag, index, data, length)) return true;
    OVtlv record(data, length);
    // Only the fields the pooled record holds are read over the defaults set above.
    OV5binaryObjectReadFromTlv(this, &record);
    return true;
}

// ---------------------------------------------------------------- OV5userSecuritySettings

bool OV5userSecuritySettings::AddToBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    OV5binarySecurityRecord record;
    // fields[i] receives m_Access[i], so this order must match the order of m_Access.
    int* const fields[kAccessCount] = {&record.channelLevel, &record.menuAccess, &record.configClone,
                                       &record.userSelect,   &record.channel,    &record.special,
                                       &record.userSettings, &record.audio,      &record.device};
    for (int i = 0; i < kAccessCount; ++i) *fields[i] = ValueOf(m_Access[i]);
    unsigned char bytes[kSmallRecordCapacity];
    OVtlv tlv(bytes, sizeof bytes, true);
    if (!OV5binaryWriteSecurity(record, &tlv)) return false;
    return WriteIndex(container, kSecurityTag, store->AddTlv(kSecurityTag, &tlv, -1));
}

bool OV5userSecuritySettings::LoadFromBinary(OVtlv* container, OV5binaryStore* store) {
    if (container == nullptr || store == nullptr) return false;
    // What the record leaves out is 1.
    for (jsValue* access : m_Access) access->SetInt(1);
    int index = 0;
    const unsigned char* data = nullptr;
    unsigned length = 0;
    // Without a security entry every access stays at 1.
    if (!container->FindInt(kSecurityTag, index) || !PooledItem(store, kSecurityTag, index, data, length)) return true;
    OVtlv record(data, length);
    OV5binaryObjectReadFromTlv(this, &record);
    return true;
}

// ---------------------------------------------------------------- OV5user

int OV5user::ModeHoldingChannel(unsigned n) {
    // Picks the smallest mode whose channel count holds n, stopping at mode 9 even if that mode
    // holds fewer; n = 0 gives mode 0.
    constexpr int kLargestMode = 9;
    int mode = 0;
    while (mode < kLargestMode && ChannelCountForMode(mode) < n) ++mode;
    return mode;
}

bool OV5user::AddToBinary(OV5binaryStore* store) {
    if (store == nullptr) return false;
    // One fixed buffer per user, filled and then stored whole by the AddTlv call at the end.
    unsigned char bytes[kUserRecordCapacity];
    OVtlv record(bytes, sizeof bytes, true);
    unsigned char text[kMaxTextData];
    const int length = GetDataString(text, sizeof text);
    // Each later step writes first and only then ands in complete, so a failed part does not stop
    // the parts after it.
    bool complete = record.WriteBlock(kTextTag, text, static_cast<unsigned>(length));
    const int pincode = m_Security->GetPincode();
    // A pincode of 0 is left out; LoadFromBinary then clears any pincode the user had.
    if (pincode != 0) complete = record.WriteInt(kPincodeTag, pincode) && complete;
    // A line in/out user stores only its mode, channels and device profiles; on load the mode tag
    // is what keeps the other parts from being read.
    if (m_Mode->Get() == kLineInOutMode) {
        complete = record.WriteInt(kModeTag, kLineInOutMode) && complete;
        complete = m_Channels->AddToBinary(&record, store) && complete;
        complete = m_DeviceProfiles->AddToBinary(&record, store) && complete;
    } else {
        complete = m_Channels->AddToBinary(&record, store) && complete;
        complete = m_SpecialChannels->AddToBinary(&record, store) && complete;
        complete = m_Settings->AddToBinary(&record, store) && complete;
        complete = m_Security->AddToBinary(&record, store) && complete;
        complete = m_DeviceProfiles->AddToBinary(&record, store) && complete;
        // An empty list pools nothing and leaves its tag out.
        m_FlexList->AddToBinary(&record, store);
    }
    // The record is stored under the user's Number() even when some part did not fit; the result
    // then is false.
    return store->AddTlv(kUserRecords, &record, Number()) != 0 && complete;
}

// The image carries "Mode" only for line in/out users. For anyone else the
// channel count must at least hold the highest channel the record names.
void OV5user::LoadModeFromBinary(OVtlv* record) {
    int mode = 0;
    // An explicit mode wins and is taken as it stands.
    if (record->FindInt(kModeTag, mode)) {
        m_Mode->SetInt(mode);
        return;
    }
    const unsigned highest = OV5userChannels::HighestBinaryChannel(record);
    // With no mode tag, a user that was line in/out, or one whose channel count is below the
    // highest channel named, gets the smallest mode that holds that channel. A count of 16 with
    // channel 20 named grows; a count of 32 stays.
    if (m_Mode->Get() == kLineInOutMode || highest > m_Channels->GetChannelCount())
        m_Mode->SetInt(ModeHoldingChannel(highest));
}

bool OV5user::LoadFromBinary(OVtlv* record, OV5binaryStore* store) {
    if (record == nullptr || store == nullptr) return false;
    // A record without text clears the user's text rather than keeping the old one.
    if (record->Find(kTextTag, true))
        SetTextData(record->Data(), record->Length());
    else
        SetTextData(nullptr, 0);
    int pincode = 0;
    // Without a pincode tag, an existing pincode is cleared by setting it to an empty string.
    if (record->FindInt(kPincodeTag, pincode))
        m_Security->SetPinCode(pincode);
    else if (m_Security->GetPincode() != 0)
        m_Security->Pincode()->SetString("");
    // The mode is settled first because the branch below and the line in/out step both depend on
    // it.
    LoadModeFromBinary(record);
    m_Channels->LoadFromBinary(record, store);
    if (m_Mode->Get() != kLineInOutMode) {
        m_SpecialChannels->LoadFromBinary(record, store);
        m_Settings->LoadFromBinary(record, store);
        m_Security->LoadFromBinary(record, store);
        // A flex list that fails to load but still holds items is set to one zero byte.
        if (!m_FlexList->LoadFromBinary(record, store) && m_FlexList->GetCount() > 0) {
            const unsigned char none = 0;
            m_FlexList->SetData(&none, 1);
        }
    }
    // Device profiles load for both kinds of user, as AddToBinary writes them for both.
    m_DeviceProfiles->LoadFromBinary(record, store);
    // Runs last because it takes its state from the channels and the profile just loaded.
    if (m_Mode->Get() == kLineInOutMode && m_LineInOutMode != nullptr) m_LineInOutMode->TakeFromChannelsAndProfile();
    return true;
}

// ---------------------------------------------------------------- OV5users

bool OV5users::AddToBinary(OVtlv* section) {
    if (section == nullptr) return false;
    // A fresh store per call, so indexes from an earlier image never carry over.
    OV5binaryStore store;
    bool complete = true;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        OV5user* user = jsCast<OV5user>(child);
        // Children that are not users, and deleted users, are left out of the image.
        if (user == nullptr || user->IsDeleted()) continue;
        // Each user is written even after one fails; any failure makes the result false.
        complete = user->AddToBinary(&store) && complete;
    }
    // The section record is opened only after every user is pooled, and the whole store is then
    // saved into it at once.
    OVtlv record(OV5binarySections::kUsersTag, section);
    if (record.Buffer() == nullptr) return false;
    return store.SaveToTlv(&record) && complete;
}

bool OV5users::LoadFromBinary(OVtlv* section) {
    if (section == nullptr) return false;
    OVtlv record(OV5binarySections::kUsersTag, section);
    if (record.Buffer() == nullptr) return false;
    OV5binaryStore store(&record);
    OVtlv* users = store.GetTlv(kUserRecords);
    // An image without user records is valid and leaves every user as it is.
    if (users == nullptr) return true;
    // A reader of its own: the store looks items up through the destination's.
    OVtlv list(static_cast<const unsigned char*>(users->Buffer()), users->Size());
    while (list.Next()) {
        // The tag is the number each user was stored under; tags without a matching user are
        // skipped.
        OV5user* user = jsCast<OV5user>(FindById(list.Tag(), true));
        if (user == nullptr) continue;
        OVtlv userRecord(list.Data(), list.Length());
        // A user's own load result is not checked, so one bad record does not stop the users after
        // it.
        user->LoadFromBinary(&userRecord, &store);
    }
    return true;
}
