/*
 * Keeps the configuration's "Settings" node: its JSON children, the password hashes derived from
 * the identity, and the settings record exchanged with devices and binary images. OnChanged reacts
 * to edits: a sample-rate or multicast change renews the identity, a name or pincode change pushes
 * the information block to devices, and a hash change refreshes the "...PasswordSet" flags. Every
 * hash is keyed by the current identity, so the identity must be in place before any hash is
 * computed from it. m_Updating marks changes the node makes itself, so OnChanged skips renewals
 * and image builds for those.
 */
#include "OV5configSettings.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "MD5.h"
#include "OV5binaryRecords.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5configId.h"
#include "OV5propertyStream.h"
#include "OV5settingsRecords.h"
#include "OV5storedText.h"
#include "OVtlv.h"
#include "Random.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configSettings = "OV5configSettings";

namespace {

using namespace ov5tags::settings;
// Bytes of the plain name kept before the record-size trimming in GetConfigInformationTlv.
constexpr size_t kInformationNameLimit = 400;
// Size of the scratch and send buffers the information block is written into.
constexpr unsigned kInformationCapacity = 1024;
// The longest information a device can take: one command record in its
// stream, which holds at most five bytes besides the data.
constexpr unsigned kInformationRecordLimit = OV5propertyStreamBuffer::DeviceCapacity - 5;

// Byte length of an MD5 digest, and also of each half of the hash key.
constexpr unsigned kHashSize = 16;

// Only these four rates are taken; UpdateConfig falls back to 32000 for any other.
bool IsSupportedSampleRate(unsigned rate) { return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000; }

// `count` bytes of `value`, least significant first.
void PutLittleEndian(unsigned char* bytes, uint64_t value, unsigned count) {
    // For example, value 0x0102 with count 2 gives {0x02, 0x01}; bytes above `count` are dropped.
    for (unsigned i = 0; i < count; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The text a jsString holds, as devices and images carry it.
std::string PlainText(jsString* node) { return OV5unescapeStoredText(node->Text()); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and changes

OV5configSettings::OV5configSettings(OV5config* root)
    : jsObject("Settings", nullptr, _jsTYPE_OV5configSettings), m_Root(root) {
    // Each child is owned by this node through AddChild; the members are plain pointers into that
    // tree.
    m_Name = AddChild(new jsString("Name", this));
    m_Description = AddChild(new jsString("Description", this));
    m_ConfigId = AddChild(new OV5configId("configId", this));
    m_ConfigPassword = AddChild(new jsUuid("ConfigPassword", this));
    // The "...Set" flags are 0 or 1 and are derived from the hashes by RefreshPasswordSetFlags,
    // never set directly.
    m_ConfigPasswordSet = AddChild(new jsValue("ConfigPasswordSet", this, nullptr, 0, 1));
    m_AdminPassword = AddChild(new jsUuid("AdminPassword", this));
    m_AdminPasswordSet = AddChild(new jsValue("AdminPasswordSet", this, nullptr, 0, 1));
    m_SampleRate = AddChild(new jsValue("SampleRate", this, nullptr, 0, INT_MAX));
    m_MulticastAddress = AddChild(new jsIpAddress("MulticastAddress", this));
    m_Colors = AddChild(new OV5configStatusColor());
    m_TechPincode = AddChild(new jsString("TechPincode", this));
    m_CreatedAt = AddChild(new OV5timeStamp("createdAtTimestamp", this));
    m_SavedAt = AddChild(new OV5timeStamp("savedAtTimestamp", this));
    m_BinaryTimestamp = AddChild(new OV5timeStamp("binaryTimestamp", this));
    // The identity and the password hashes change only through the commands
    // made for them ("[FILE] new", the password changes) and with a whole
    // configuration: hashes are made for one identity, and a plain update of
    // either would leave no password, not even the empty one, that matches.
    for (jsObject* guarded : {static_cast<jsObject*>(m_ConfigId), static_cast<jsObject*>(m_ConfigPassword),
                              static_cast<jsObject*>(m_ConfigPasswordSet), static_cast<jsObject*>(m_AdminPassword),
                              static_cast<jsObject*>(m_AdminPasswordSet)})
        guarded->SetNoUpdateFromJson(true);
    // The hashes are the passwords' equivalent for a slave's login and can be
    // attacked offline: only views with the right to them show them.
    m_ConfigPassword->SetMask(kMaskRestricted);
    // The "...PasswordSet" flags stay visible, so views without the right still learn whether a
    // password exists.
    m_AdminPassword->SetMask(kMaskRestricted);
}

bool OV5configSettings::IsIdentityOrPassword(const jsObject* child) const {
    return child == m_ConfigId || child == m_ConfigPassword || child == m_ConfigPasswordSet ||
           child == m_AdminPassword || child == m_AdminPasswordSet;
}

OV5configSettings::~OV5configSettings() = default;

OV5config* OV5configSettings::Root() { return RootAbove(m_Root, this); }

void OV5configSettings::OnChanged(jsObject* origin) {
    OV5config* root = Root();
    if (root == nullptr || origin == nullptr) return;

    // The identity is renewed only for user edits: not for the node's own changes, not while a
    // configuration loads, and only if the network hooks allow it.
    if ((origin == m_SampleRate || origin == m_MulticastAddress) && !m_Updating && !root->IsLoading() &&
        root->Hooks().Get<OV5networkHooks>().IdentityChangeAllowed(*root)) {
        RenewIdentity(*root);
    }
    if (origin == m_Name || origin == m_TechPincode) SendConfigInformatrionToDevices();
    // A master's update carries the master's hash, so federation is told only about local changes.
    if (origin == m_ConfigPassword && !root->IsMasterUpdate())
        root->Hooks().Get<OV5federationHooks>().ConfigPasswordChanged(*root);
    if (origin == m_ConfigPassword || origin == m_AdminPassword) {
        RefreshPasswordSetFlags();
        // While loading, admin access for everyone follows whether the admin password is still the
        // empty one.
        if (root->IsLoading()) {
            root->Hooks().Get<OV5accessHooks>().SetAllAdminAccess(CheckDefaultAdminPassword());
        } else if (root->IsCommand() && !m_Updating) {
            root->Hooks().Get<OV5imageHooks>().CreateBinary(*root);
        }
    }
    // Marks the configuration unsaved for any child that belongs in the file, whichever branch ran
    // above.
    if (origin->IsFileRelevant()) root->SetFileChanged(true);
}

void OV5configSettings::RenewIdentity(OV5config& root) {
    // Devices of the old identity must not take the new configuration for theirs.
    m_Updating = true;
    // The identity is replaced before the hashes below, because HashOf reads m_ConfigId; reversing
    // the order would key the empty-password hashes to the old identity.
    Uuid uuid;
    GenerateGUID(uuid);
    *m_ConfigId = uuid;
    *m_ConfigPassword = HashOf("", ov5constants::ConfigPasswordHashInfo());
    *m_AdminPassword = HashOf("", ov5constants::AdminPasswordHashInfo());
    RefreshPasswordSetFlags();
    // Cleared before the hooks run, so changes the hooks cause are handled as outside changes
    // again.
    m_Updating = false;
    root.Hooks().Get<OV5imageHooks>().UpdateBinary(root);
    root.Hooks().Get<OV5deviceHooks>().ClearDevices(root);
}

void OV5configSettings::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    OV5config* root = Root();
    // Both flags are read once; without a root, neither applies.
    const bool masterUpdate = root != nullptr && root->IsMasterUpdate();
    const bool loading = root != nullptr && root->IsLoading();
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        jsObject* child = FindChildByKey(member->name.GetString());
        if (child->IsEmpty()) continue;
        if (masterUpdate && child == m_SavedAt) continue;
        // Only a load may write these guarded children: the guard is lifted for one value and put
        // back at once.
        if (loading && IsIdentityOrPassword(child)) {
            // A whole configuration brings its own identity and hashes.
            child->SetNoUpdateFromJson(false);
            ApplyJsonValue(child, member->value, false);
            child->SetNoUpdateFromJson(true);
            continue;
        }
        // Any other guarded child, including a guarded identity child outside a load, is skipped.
        if (child->GetNoUpdateFromJson()) continue;
        ApplyJsonValue(child, member->value, false);
    }
}

void OV5configSettings::UpdateConfig(const std::string& configId, unsigned sampleRate,
                                     const std::string& configPassword, const std::string& adminPassword) {
    m_Updating = true;
    m_Name->SetString("new name");
    m_Description->SetString("");
    // Set before the hashes below, which are computed from this identity.
    m_ConfigId->SetString(configId.c_str());
    // An address 239.1.x.y with x and y drawn from 1 to 254; for draws 5 and 7 the group is
    // 239.1.5.7.
    const unsigned group = 239u << 24 | 1u << 16 | static_cast<unsigned>(getRandomInt(1, 254)) << 8 |
                           static_cast<unsigned>(getRandomInt(1, 254));
    m_MulticastAddress->SetInt(static_cast<int>(group));
    m_TechPincode->SetString("0");
    m_SampleRate->SetInt(IsSupportedSampleRate(sampleRate) ? static_cast<int>(sampleRate) : 32000);
    *m_ConfigPassword = HashOf(configPassword, ov5constants::ConfigPasswordHashInfo());
    *m_AdminPassword = HashOf(adminPassword, ov5constants::AdminPasswordHashInfo());
    RefreshPasswordSetFlags();
    m_Updating = false;
}

// The stamp is stored as an int, so values above INT_MAX do not keep their value.
void OV5configSettings::SetCreatedAtTimeStamp(OV_TIMESTAMP stamp) { m_CreatedAt->SetInt(static_cast<int>(stamp)); }
void OV5configSettings::SetSavedAtTimeStamp(OV_TIMESTAMP stamp) { m_SavedAt->SetInt(static_cast<int>(stamp)); }
void OV5configSettings::SetBinaryTimeStamp(OV_TIMESTAMP stamp) { m_BinaryTimestamp->SetInt(static_cast<int>(stamp)); }

// ---------------------------------------------------------------------------
// Password hashes

Uuid OV5configSettings::CalculatePasswordHash(const std::string& password, uint64_t configId,
                                              const ov5constants::HashInfo& info) {
    // A temporary identity node gives the 16-byte binary form of `configId` that the stored
    // identity also uses.
    OV5configId identity("configId");
    identity = configId;
    unsigned char identityBytes[16];
    identity.ToBinary(identityBytes);

    MD5 md5;
    md5.Init();
    md5.Update(info.data(), kHashSize);
    md5.Update(identityBytes, sizeof identityBytes);
    // An empty password adds no bytes, so the "no password" hash is the key halves around the
    // identity alone.
    if (!password.empty()) md5.Update(password.data(), static_cast<unsigned>(password.size()));
    // `info` must hold at least 32 bytes: the first half is read at offset 0, the second half at
    // offset 16.
    md5.Update(info.data() + kHashSize, kHashSize);
    md5.Final();
    Uuid hash;
    hash.FromBinary(md5.digest);
    return hash;
}

Uuid OV5configSettings::CalculateJoinPasswordHash(const std::string& password, uint64_t configId) {
    return CalculatePasswordHash(password, configId, ov5constants::ConfigPasswordHashInfo());
}

Uuid OV5configSettings::HashOf(const std::string& password, const ov5constants::HashInfo& info) {
    // Uses the stored identity, so the result changes whenever the identity does.
    return CalculatePasswordHash(password, m_ConfigId->GetValue(), info);
}

bool OV5configSettings::IsDefault(jsUuid* stored, const ov5constants::HashInfo& info) {
    return stored->Get() == HashOf("", info);
}

bool OV5configSettings::CheckConfigPassword(const std::string& password) {
    return m_ConfigPassword->Get() == HashOf(password, ov5constants::ConfigPasswordHashInfo());
}

bool OV5configSettings::CheckAdminPassword(const std::string& password) {
    return m_AdminPassword->Get() == HashOf(password, ov5constants::AdminPasswordHashInfo());
}

// Compares the text form of the stored hash, so the caller's text must match that form exactly.
bool OV5configSettings::CheckConfigPasswordHash(const std::string& hashText) { return *m_ConfigPassword == hashText; }

bool OV5configSettings::CheckAdminPasswordHash(const std::string& hashText) { return *m_AdminPassword == hashText; }

bool OV5configSettings::CheckDefaultConfigPassword() {
    return IsDefault(m_ConfigPassword, ov5constants::ConfigPasswordHashInfo());
}

bool OV5configSettings::CheckDefaultAdminPassword() {
    return IsDefault(m_AdminPassword, ov5constants::AdminPasswordHashInfo());
}

void OV5configSettings::RefreshPasswordSetFlags() {
    m_ConfigPasswordSet->SetInt(CheckDefaultConfigPassword() ? 0 : 1);
    m_AdminPasswordSet->SetInt(CheckDefaultAdminPassword() ? 0 : 1);
}

bool OV5configSettings::ChangePassword(const rapidjson::Value& payload, jsUuid* stored,
                                       const ov5constants::HashInfo& info) {
    const rapidjson::Value* oldPassword = payload.IsObject() ? jsonString(payload, "oldPassword") : nullptr;
    if (oldPassword == nullptr ||
        !(stored->Get() == HashOf(std::string(oldPassword->GetString(), oldPassword->GetStringLength()), info))) {
        // The error names the stored hash node; without a root the call only returns false.
        if (OV5config* root = Root()) root->ThrowError(OV5errorCode::kAccessDenied, stored, std::string());
        return false;
    }
    const rapidjson::Value* newPassword = jsonString(payload, "newPassword");
    // A missing new password stores the empty password's hash, so that kind of password counts as
    // not set afterwards.
    const std::string text =
        newPassword != nullptr ? std::string(newPassword->GetString(), newPassword->GetStringLength()) : "";
    *stored = HashOf(text, info);
    return true;
}

bool OV5configSettings::ChangeConfigPassword(const rapidjson::Value& payload) {
    return ChangePassword(payload, m_ConfigPassword, ov5constants::ConfigPasswordHashInfo());
}

bool OV5configSettings::ChangeAdminPassword(const rapidjson::Value& payload) {
    return ChangePassword(payload, m_AdminPassword, ov5constants::AdminPasswordHashInfo());
}

bool OV5configSettings::GetConfigPasswordHash(unsigned char* hash16) {
    if (hash16 == nullptr) return false;
    // No hash bytes leave for an empty password; AddToBinary omits the tag in that case.
    if (CheckDefaultConfigPassword()) {
        std::memset(hash16, 0, kHashSize);
        return false;
    }
    m_ConfigPassword->Get().ToBinary(hash16);
    return true;
}

std::string OV5configSettings::GetConfigPasswordHashString() { return m_ConfigPassword->Value(); }

// ---------------------------------------------------------------------------
// What devices get

bool OV5configSettings::GetConfigInformationTlv(OVtlv& container) {
    OV5settingsInformation information;
    information.identity = m_ConfigId->ToNetwork();
    information.multicastAddress = static_cast<int>(m_MulticastAddress->Get());
    information.binaryTimestamp = static_cast<uint32_t>(m_BinaryTimestamp->Get());
    information.sampleRate = m_SampleRate->Get();
    information.techPincode = m_TechPincode->GetInt(0);
    std::string name = PlainText(m_Name);
    // The name is cut at its first NUL byte and at 400 bytes, whichever comes first.
    name = name.substr(0, std::min(std::strlen(name.c_str()), kInformationNameLimit));

    auto write = [&](OVtlv& tlv, const std::string& text) {
        information.name = text;
        return OV5writeSettingsInformation(tlv, information);
    };
    // The information travels as one command record in a device's stream: a
    // name that would make it too long is cut (on a character boundary) so
    // that it fits; a device that never gets it never joins.
    std::vector<unsigned char> scratch(kInformationCapacity);
    for (;;) {
        OVtlv measure(scratch.data(), kInformationCapacity, true);
        if (!write(measure, name)) return false;
        if (measure.Position() <= kInformationRecordLimit || name.empty()) break;
        // The name is shortened by the number of bytes the block is over; for example, 12 bytes
        // over with a 50-byte name keeps 38 bytes.
        size_t keep = name.size() - std::min<size_t>(name.size(), measure.Position() - kInformationRecordLimit);
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name.resize(keep);
    }
    // The loop ends once the block fits or the name is empty, so it runs a bounded number of
    // times.
    return write(container, name);
}

void OV5configSettings::SendConfigInformatrionToDevices() {
    OV5config* root = Root();
    if (root == nullptr) return;
    std::vector<unsigned char> buffer(kInformationCapacity);
    OVtlv container(buffer.data(), kInformationCapacity, true);
    if (!GetConfigInformationTlv(container)) return;
    // Only the written part of the buffer, container.Position() bytes, is sent.
    root->Hooks().Get<OV5deviceHooks>().SendCommandToAllDevices(*root, kConfigInformationCommand, buffer.data(),
                                                                container.Position());
}

bool OV5configSettings::AddToBinary(OVtlv& section) {
    OVtlv record(kSettingsRecordTag, &section);
    if (record.Buffer() == nullptr) return false;

    const std::string name = PlainText(m_Name);
    unsigned char identity[8];
    const uint64_t id = m_ConfigId->GetValue();
    unsigned identityLength = 0;
    while (identityLength < sizeof identity && (id >> (8 * identityLength)) != 0) ++identityLength;
    PutLittleEndian(identity, id, identityLength);
    unsigned char colors[2 * OV5configStatusColor::kDataSize];
    const int colorLength = m_Colors->GetData(colors, sizeof colors);

    // Texts longer than the devices take are left out; a name left out never
    // costs the identity, passwords and colours after it.
    OV5binaryWriteText(&record, kTagName, name.c_str());
    bool written = record.WriteBlock(kTagIdentity, identity, identityLength) &&
                   record.WriteInt(kTagBinaryTimestamp, static_cast<int>(m_BinaryTimestamp->Get())) &&
                   record.WriteInt(kTagSampleRate, m_SampleRate->Get()) &&
                   record.WriteInt(kTagMulticastAddress, static_cast<int>(m_MulticastAddress->Get()));
    unsigned char hash[kHashSize];
    // The config hash is written only when a password is set; LoadPasswordHash reads a missing tag
    // as the empty password.
    if (written && GetConfigPasswordHash(hash)) written = record.WriteBlock(kTagConfigPassword, hash, kHashSize);
    // The admin hash follows the same rule: a missing tag means no admin password.
    if (written && !CheckDefaultAdminPassword()) {
        m_AdminPassword->Get().ToBinary(hash);
        written = record.WriteBlock(kTagAdminPassword, hash, kHashSize);
    }
    written = written && record.WriteInt(kTagTechPincode, m_TechPincode->GetInt(0)) &&
              record.WriteBlock(kTagColors, colors, static_cast<unsigned>(colorLength));
    return written;
}

void OV5configSettings::LoadPasswordHash(OVtlv& record, unsigned tag, jsUuid* stored,
                                         const ov5constants::HashInfo& info) {
    // With no hash tag, the stored hash becomes the empty password's, keyed by whatever identity
    // is in place by now.
    if (!record.Find(tag, true)) {
        *stored = HashOf("", info);
        return;
    }
    // A hash of another size is damage, not "no password": keep what is there.
    if (record.Length() != kHashSize) return;
    Uuid hash;
    hash.FromBinary(record.Data());
    *stored = hash;
}

bool OV5configSettings::LoadFromBinary(OVtlv& section, bool takeIdentifier) {
    OVtlv record(kSettingsRecordTag, &section);
    if (record.Buffer() == nullptr) return false;
    OV5config* root = Root();
    // Loading an image restores the identity it was made for; nothing here
    // may renew it or send images while the values arrive.
    m_Updating = true;
    // Shared by the FindInt calls below; each one writes its child only when its tag is found.
    int value = 0;
    if (record.Find(kTagName, true))
        m_Name->SetString(std::string(reinterpret_cast<const char*>(record.Data()), record.Length()).c_str());
    if (takeIdentifier && record.Find(kTagIdentity, true)) {
        uint64_t id = 0;
        // The identity is little-endian in up to 8 bytes; bytes past the eighth are ignored.
        const unsigned length = std::min(record.Length(), 8u);
        for (unsigned i = 0; i < length; ++i) id |= static_cast<uint64_t>(record.Data()[i]) << (8 * i);
        *m_ConfigId = id;
    }
    if (record.FindInt(kTagSampleRate, value)) m_SampleRate->SetInt(value);
    if (record.FindInt(kTagBinaryTimestamp, value)) m_BinaryTimestamp->SetInt(value);
    if (record.FindInt(kTagMulticastAddress, value)) m_MulticastAddress->SetInt(value);
    // The image holds the pincode as an integer; the node keeps its decimal text.
    if (record.FindInt(kTagTechPincode, value)) m_TechPincode->SetString(std::to_string(value).c_str());
    if (record.Find(kTagColors, true)) m_Colors->SetData(record.Data(), static_cast<int>(record.Length()));
    // While a whole configuration loads, its JSON already brings the hashes (see UpdateFromJson),
    // so the image's hashes are read only outside a load.
    if (root == nullptr || !root->IsLoading()) {
        LoadPasswordHash(record, kTagConfigPassword, m_ConfigPassword, ov5constants::ConfigPasswordHashInfo());
        LoadPasswordHash(record, kTagAdminPassword, m_AdminPassword, ov5constants::AdminPasswordHashInfo());
    }
    // Runs on every path, so the flags match whatever hashes the load left in place.
    RefreshPasswordSetFlags();
    m_Updating = false;
    return true;
}

bool OV5configSettings::AddToBinary(OVtlv* section) { return section != nullptr && AddToBinary(*section); }

bool OV5configSettings::LoadFromBinary(OVtlv* section) { return section != nullptr && LoadFromBinary(*section, true); }

int OV5configSettings::GetTextAtId(unsigned id, unsigned char* buffer, unsigned size) {
    if (id != kStatusColorText || buffer == nullptr) return 0;
    // The unsigned size is clamped to INT_MAX before being passed on as an int.
    return m_Colors->GetData(buffer, static_cast<int>(std::min(size, static_cast<unsigned>(INT_MAX))));
}
