#include "OV5config.h"

#include <climits>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OV5clients.h"
#include "OV5collection.h"
#include "OV5configId.h"
#include "OV5dashboards.h"
#include "OV5devices.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "OV5keyArray.h"
#include "OV5otherConfigs.h"
#include "OV5remoteWebserver.h"
#include "OV5rooms.h"
#include "OV5scriptLibrary.h"
#include "OV5templates.h"
#include "OV5binaryObject.h"
#include "OV5users.h"
#include "OV5versionInfo.h"
#include "OV5configAccessLevel.h"
#include "OV5configSettings.h"
#include "OV5timeStamp.h"
#include "OV5userScript.h"
#include "OV5valueBounds.h"
#include "OVtlv.h"
#include "Uuid.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5connectionError = "OV5connectionError";

namespace {

// Sets the busy flag for the life of an operation. The flag is plain, not a
// counter: an inner operation clears it early, which only lets the web thread
// push a little sooner.
class BusyScope {
public:
    explicit BusyScope(OV5config& config) : m_Config(config) { m_Config.SetBusy(true); }
    ~BusyScope() { m_Config.SetBusy(false); }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    OV5config& m_Config;
};

// Top-level members a default file never contributes: identity, devices,
// network state and the remote-support link.
constexpr const char* kNotFromDefaultFile[] = {
    "Settings",        "Binary",        "Network",         "Devices",
    "OtherConfigs",    "Clients",       "UsbDevices",      "WirelessAccessPoints",
    "WirelessClients", "WirelessPools", "RemoteConnection"};

// Highest member number a merge may create in this node: -1 when the node is
// not one of the collections whose members a merge creates, 0 when their keys
// are not numbers.
int MergeMemberLimit(jsObject* target) {
    const char* type = target->GetTypeName();
    if (type == _jsTYPE_OV5users) return OV5users::kLimit;
    if (type == _jsTYPE_OV5groups) return OV5groups::kLimit;
    if (type == _jsTYPE_OV5rooms) return OV5rooms::kLimit;
    if (dynamic_cast<OV5scriptLibrary*>(target) != nullptr) return OV5scriptLibrary::kMaxScripts;
    if (type == _jsTYPE_OV5templates || type == _jsTYPE_OV5dashboards) return 0;
    return -1;
}

// The device list as the settings and the state see it.
class DeviceListHooks : public OV5deviceHooks {
public:
    int DeviceCount(OV5config& config) override {
        return config.Devices() != nullptr ? config.Devices()->DeviceCount() : 0;
    }
    void ClearDevices(OV5config& config) override {
        if (config.Devices() != nullptr) config.Devices()->ClearDevices();
    }
    void SendCommandToAllDevices(OV5config& config, unsigned command, const unsigned char* data,
                                 unsigned length) override {
        if (config.Devices() != nullptr) config.Devices()->SendCommandToAllDevices(command, data, length);
    }
};

// Holds no state: one serves every root.
DeviceListHooks s_DeviceListHooks;

// Room for the configuration information; the name in it is limited well below.
constexpr unsigned kConfigInformationCapacity = 1024;

}  // namespace

OV5connectionError::OV5connectionError(int code, const std::string& path, const std::string& message, long long time)
    : jsObject("", nullptr, _jsTYPE_OV5connectionError) {
    AddChild(new jsValue("errorCode", this, nullptr, 0, 2147483647))->SetInt(code);
    AddChild(new jsString("path", this))->SetString(path.c_str());
    AddChild(new jsString("msg", this))->SetString(message.c_str());
    AddChild(new jsValue("time", this, nullptr, 0, 2147483647))->SetInt(static_cast<int>(time));
}

OV5config::OV5config(OV5hostCollections* hostCollections)
    : OV5configContext("", nullptr, _jsTYPE_OV5config),
      m_HostCollections(hostCollections),
      m_PushBuffer(kPushBufferBytes) {
    m_Hooks.Install<OV5deviceHooks>(&s_DeviceListHooks);
    ClearTree(true);
    SetMask(0xFFFFFFFFu);
    RememberClearedTree();
    m_Busy = 0;
}

// The tree goes while the root is still an OV5config: members look their root up by type.
OV5config::~OV5config() {
    // Nodes destroyed late may still resolve identifiers; the collections
    // destroyed before them must no longer be reached.
    m_TearingDown = true;
    RemoveAllChildren();
}

jsObject* OV5config::FindScript(unsigned number) {
    if (m_Scripts == nullptr || m_TearingDown) return nullptr;
    jsObject* script = m_Scripts->FindById(number, false);
    return script->IsEmpty() ? nullptr : script;
}

void OV5config::SendTextUpdate(unsigned objectId, const unsigned char* text, unsigned length) {
    if (!m_TearingDown) m_Hooks.Get<OV5networkHooks>().SendTextUpdate(*this, objectId, text, length);
}

void OV5config::CheckAllEncryption() {
    if (!m_TearingDown) m_Hooks.Get<OV5networkHooks>().CheckEncryption(*this);
}

bool OV5config::GetConfigPasswordHash(unsigned char* hash16) {
    if (m_Settings == nullptr) return OV5deviceQueries::GetConfigPasswordHash(hash16);
    return m_Settings->GetConfigPasswordHash(hash16);
}

void OV5config::PrepareAdoption() {
    OV5imageHooks& image = m_Hooks.Get<OV5imageHooks>();
    if (m_BinaryInfo.length == 0) image.UpdateBinary(*this);
    if (m_Hooks.Get<OV5deviceHooks>().DeviceCount(*this) == 0) image.CreateBinary(*this);
}

void OV5config::SendScriptUpdate(unsigned number, const unsigned char* image, unsigned length) {
    if (m_Devices != nullptr && !m_TearingDown) m_Devices->SendScriptUpdate(static_cast<int>(number), image, length);
}

bool OV5config::GetConfigInformation(std::vector<unsigned char>& tlv) {
    tlv.assign(kConfigInformationCapacity, 0);
    OVtlv container(tlv.data(), kConfigInformationCapacity, true);
    if (m_Settings == nullptr || !m_Settings->GetConfigInformationTlv(container)) {
        tlv.clear();
        return false;
    }
    tlv.resize(container.Position());
    return true;
}

void OV5config::ReloadProfileScript(jsObject* profile, int scriptId) {
    if (profile == nullptr) return;
    for (jsObject* child = profile->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (child->GetTypeName() != _jsTYPE_OV5userScript) continue;
        auto* script = static_cast<OV5userScript*>(child);
        if (script->Id()->Get() == scriptId) script->Reload();
        return;
    }
}

bool OV5config::FollowsMaster() { return m_Hooks.Get<OV5networkHooks>().FollowsMaster(*this); }

void OV5config::CreateTopLevelChildren() {
    m_Settings = AddTopLevel(new OV5configSettings(this));
    m_Monitor = AddTopLevel(new OV5configMonitor());
    m_Users = AddTopLevel(new OV5users());
    m_Groups = AddTopLevel(new OV5groups());
    m_Rooms = AddTopLevel(new OV5rooms());
    m_Templates = AddTopLevel(new OV5templates());
    m_Devices = AddTopLevel(new OV5devices());
    m_OtherConfigs = AddTopLevel(new OV5otherConfigs());
    m_Clients = AddTopLevel(new OV5clients(this));
    AddHostMade("Network");
    m_Binary = AddTopLevel(new OV5binaryObject(this));
    m_RemoteConnection = AddTopLevel(new OV5remoteWebserver());
    m_State = AddTopLevel(new OV5configState(this));
    m_VersionInfo = AddTopLevel(new OV5versionInfo());
    m_Dashboards = AddTopLevel(new OV5dashboards());
    FindScripts(AddHostMade("Scripts"));
    for (const char* key : {"UsbDevices", "WirelessPools", "WirelessAccessPoints", "WirelessClients"}) AddHostMade(key);
    m_Statusbar = AddTopLevel(new OV5configStatusbar(this));
}

jsObject* OV5config::AddHostMade(const char* key) {
    jsObject* node = m_HostCollections != nullptr ? m_HostCollections->Make(key) : nullptr;
    if (node != nullptr) AddChild(node);
    return node;
}

void OV5config::FindScripts(jsObject* node) {
    m_Scripts = dynamic_cast<OV5collection*>(node);
    m_ScriptLibrary = dynamic_cast<OV5scriptLibrary*>(node);
}

void OV5config::Clear() {
    ClearTree(true);
    RememberClearedTree();
}

namespace {
// The nodes of the tree below `node`, counted up to `limit`.
int CountNodesUpTo(const jsObject* node, int limit) {
    int count = 1;
    for (const jsObject* child = node->GetFirstChild(); child != nullptr && count < limit; child = child->GetNext())
        count += CountNodesUpTo(child, limit - count);
    return count;
}
}  // namespace

void OV5config::RememberClearedTree() {
    jsStringBuffer text(4096);
    GetJson(text, 1, false, false, 0xFFFFFFFFu, -1);  // ConfigString's text, under the caller's lock
    m_ClearedText.assign(text.GetText(), text.Length());
    m_ClearedNodes = CountNodesUpTo(this, INT_MAX);
}

bool OV5config::IsClearedTree() {
    if (m_ClearedNodes < 0 || CountNodesUpTo(this, m_ClearedNodes + 1) != m_ClearedNodes) return false;
    jsStringBuffer text(4096);
    GetJson(text, 1, false, false, 0xFFFFFFFFu, -1);  // ConfigString's text, under the caller's lock
    return m_ClearedText == std::string_view(text.GetText(), text.Length());
}

void OV5config::ClearTree(bool withDefaultFile) {
    g_jsKeys.GetKey("status");
    SetBusy(true);
    m_FullRefresh = true;
    // The link mirrors the tree about to go; the registry hears it ended
    // rather than finding itself following a link that no longer is.
    m_Hooks.Get<OV5federationHooks>().StopMasterLink(*this);

    ++m_TreeGeneration;
    RemoveAllChildren();
    CreateTopLevelChildren();
    m_CurrentConnection = nullptr;

    if (withDefaultFile) LoadDefaultConfig();
    std::string watermark;
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        watermark = m_Watermark;
    }
    m_Statusbar->SetWatermark(watermark);
    SetBusy(false);
}

void OV5config::ClearOnlyConfig() {
    static constexpr const char* kReplaced[] = {"Monitor",   "Users",      "Groups",  "Rooms",
                                                "Templates", "Devices",    "Binary",  "RemoteConnection",
                                                "State",     "Dashboards", "Scripts", "Footer"};
    ++m_TreeGeneration;
    for (const char* key : kReplaced) {
        jsObject* child = FindChildByKey(key);
        if (!child->IsEmpty()) delete RemoveChild(child);
    }
    m_Monitor = AddTopLevel(new OV5configMonitor());
    m_Users = AddTopLevel(new OV5users());
    m_Groups = AddTopLevel(new OV5groups());
    m_Rooms = AddTopLevel(new OV5rooms());
    m_Templates = AddTopLevel(new OV5templates());
    m_Devices = AddTopLevel(new OV5devices());
    m_Binary = AddTopLevel(new OV5binaryObject(this));
    m_RemoteConnection = AddTopLevel(new OV5remoteWebserver());
    m_State = AddTopLevel(new OV5configState(this));
    m_Dashboards = AddTopLevel(new OV5dashboards());
    FindScripts(AddHostMade("Scripts"));
    m_Statusbar = AddTopLevel(new OV5configStatusbar(this));
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_Statusbar->SetWatermark(m_Watermark);
}

void OV5config::LoadDefaultConfig() {
    const std::string path = DefaultConfigPath();
    if (path.empty()) return;
    jsonHandler handler;
    if (handler.ParseFile(path.c_str()) != 0 || !handler.IsObject()) {
        m_Dashboards->CreateDefaultDashboard();
        return;
    }
    rapidjson::Document& document = handler;
    for (const char* key : kNotFromDefaultFile) document.RemoveMember(key);
    WholeConfigurationScope whole(*this);
    jsObject::UpdateFromJson(document);
    // As after loading a whole configuration: nothing deleted on the way has
    // been seen by a client.
    RemoveDeletedChildren();
}

void OV5config::CreateNew(const std::string& name, unsigned sampleRate, const std::string& configPassword,
                          const std::string& adminPassword) {
    BusyScope busy(*this);
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    OV5changeHooks& history = m_Hooks.Get<OV5changeHooks>();
    history.Changing(*this, OV5changeHooks::Kind::kNew, nullptr);
    Clear();
    SetFileChanged(true);

    Uuid uuid;
    GenerateGUID(uuid);
    m_Settings->UpdateConfig(uuid.ToString(), sampleRate, configPassword, adminPassword);
    m_Settings->CreatedAt()->SetInt(static_cast<int>(OV5timeStamp::CurrentTimeStamp()));
    m_Settings->Name()->SetString(name.c_str());
    UpdateBinary(nullptr, false);
    m_Hooks.Get<OV5networkHooks>().AnnounceAtNextTick(*this);
    history.Changed(*this, OV5changeHooks::Kind::kNew);
}

void OV5config::CreateNew(const rapidjson::Value& payload) {
    if (!payload.IsObject() || !WithinBounds(payload, {"Settings"})) return;
    CreateNew(jsonText(payload, "ConfigName", "no name"), static_cast<unsigned>(jsonInt(payload, "SampleRate", 0)),
              jsonText(payload, "ConfigPassword"), jsonText(payload, "AdminPassword"));
}

void OV5config::CreateIfEmpty() {
    if (m_Settings->ConfigId()->HasValue()) return;
    CreateNew("Unnamed Config", 0, "", "");
    SetFileChanged(false);
}

void OV5config::CreateNewFromId(const std::string& configId) {
    BusyScope busy(*this);
    ClearOnlyConfig();
    SetFileChanged(true);
    m_Settings->UpdateConfig(configId, 0, "", "");
}

void OV5config::LoadConfig(const rapidjson::Value& payload) {
    BusyScope busy(*this);
    OV5federationHooks& federation = m_Hooks.Get<OV5federationHooks>();
    std::string loadedId;
    if (payload.IsObject() && payload.HasMember("Settings")) loadedId = jsonText(payload["Settings"], "configId");
    bool otherConfiguration;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        uint64_t loaded = 0;
        otherConfiguration =
            !OV5configId::Parse(loadedId.c_str(), loaded) || loaded != m_Settings->ConfigId()->GetValue();
    }
    if (!otherConfiguration && federation.MasterLinked(*this)) {
        // The master owns this configuration: the file becomes its edit, and
        // comes back from there like every other.
        federation.SendToMaster(*this, MasterMessage("[FILE] load", payload));
        return;
    }
    // Slaves follow the identity they logged in with; another configuration leaves them nothing to mirror.
    if (otherConfiguration && federation.HasSlaves(*this)) federation.DisconnectSlaves(*this);
    m_Loading = true;
    Update(payload, true);
    m_Loading = false;
    if (otherConfiguration) {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        m_Hooks.Get<OV5networkHooks>().AnnounceAtNextTick(*this);
    }
}

void OV5config::UpdateFromMaster(const rapidjson::Value& payload, bool wholeTree) {
    if (!payload.IsObject()) return;
    BusyScope busy(*this);
    m_LastUpdateTime = OV5timeStamp::CurrentTimeStamp();
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    // A master is bounded as front ends are: its texts could otherwise lock
    // this server's front ends out as theirs once could. A whole tree
    // replaces what the master no longer has.
    if (!WithinBounds(payload, {}, wholeTree)) return;
    // The master's values are the configuration, also where a node refuses
    // edits from front ends. The flag is process-wide, so it is only ever set
    // under the configuration mutex and for this one message.
    struct ForcedScope {
        explicit ForcedScope(OV5config& config) : m_Config(config) {
            m_Config.SetMasterUpdate(true);
            jsObject::s_UpdateForced = true;
        }
        ~ForcedScope() {
            jsObject::s_UpdateForced = false;
            m_Config.SetMasterUpdate(false);
        }
        OV5config& m_Config;
    } forced(*this);
    const OV5changeHooks::Kind kind = wholeTree ? OV5changeHooks::Kind::kMasterWhole : OV5changeHooks::Kind::kMaster;
    OV5changeHooks& history = m_Hooks.Get<OV5changeHooks>();
    history.Changing(*this, kind, &payload);
    for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
        jsObject* node = FindChildByKey(member->name.GetString());
        // The beltpacks on a server's USB ports are its own, not the master's.
        if (node->IsEmpty() || std::strcmp(node->GetKey(), "UsbDevices") == 0) continue;
        ApplyMember(node, member->value);
        if (!member->value.IsObject()) continue;
        // A whole tree lists every member the master has: one missing from it
        // was deleted there while this server was not listening. The master
        // destroys what it deletes, so an update tells of a deletion only by
        // the collection's "keys".
        if (wholeTree)
            RemoveMembersMissingFrom(node, member->value);
        else
            RemoveMembersNotInKeys(node, member->value);
    }
    history.Changed(*this, kind);
}

void OV5config::RemoveMembersNotInKeys(jsObject* node, const rapidjson::Value& value) {
    const auto keys = value.FindMember("keys");
    OV5keyArray* keyArray = nullptr;
    for (jsObject* child = node->GetFirstChild(); child != nullptr && keyArray == nullptr; child = child->GetNext()) {
        keyArray = jsCast<OV5keyArray>(child);
    }
    if (keyArray != nullptr && keys != value.MemberEnd() && keys->value.IsArray()) {
        std::set<std::string> listed;
        for (const rapidjson::Value& key : keys->value.GetArray()) {
            if (key.IsString()) listed.emplace(key.GetString(), key.GetStringLength());
        }
        for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
            if (child->GetTypeName() != keyArray->MemberType() || child->IsDeleted() || child->GetMask() == 0) continue;
            if (listed.count(child->GetKey()) == 0) child->Delete();
        }
    }
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        if (child->IsDeleted()) continue;
        const auto member = value.FindMember(child->GetKey());
        if (member != value.MemberEnd() && member->value.IsObject()) RemoveMembersNotInKeys(child, member->value);
    }
}

void OV5config::RemoveMembersMissingFrom(jsObject* node, const rapidjson::Value& value) {
    // Only collections (they list their members in a "keys" child) have
    // members that come and go; other nodes' children are fixed.
    bool isCollection = false;
    for (jsObject* child = node->GetFirstChild(); child != nullptr && !isCollection; child = child->GetNext()) {
        isCollection = jsCast<OV5keyArray>(child) != nullptr;
    }
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        const auto listed = value.FindMember(child->GetKey());
        if (listed != value.MemberEnd()) {
            if (listed->value.IsObject()) RemoveMembersMissingFrom(child, listed->value);
            continue;
        }
        const bool structural = jsCast<OV5keyArray>(child) != nullptr || std::strcmp(child->GetKey(), "badge") == 0;
        // Members the master's text never shows say nothing by their absence.
        if (isCollection && !structural && !child->IsDeleted() && (child->GetMask() & kMaskConfig) != 0) {
            child->Delete();
        }
    }
}

std::string OV5config::MasterMessage(const char* type, const rapidjson::Value& payload) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.StartObject();
    writer.Key("type");
    writer.String(type);
    writer.Key("payload");
    payload.Accept(writer);
    writer.EndObject();
    return std::string(text.GetString(), text.GetSize());
}

void OV5config::ApplyMember(jsObject* node, const rapidjson::Value& value) {
    if (value.IsObject()) {
        node->UpdateFromJson(value);
    } else if (value.IsArray()) {
        node->UpdateFromJsonArray(value);
    } else if (value.IsString()) {
        node->SetString(value.GetString());
    } else if (value.IsInt()) {
        node->SetInt(value.GetInt());
    }
    // Other numbers (fractions, beyond 32 bits), booleans and null change nothing.
}

void OV5config::Update(const rapidjson::Value& payload, bool clearFirst) {
    UpdateTopLevel(
        payload.IsObject() && payload.MemberCount() != 0, clearFirst, &payload,
        [&] { return WithinBounds(payload, {}, clearFirst); },
        [&] {
            for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member)
                ApplyTopLevelMember(member->name.GetString(), member->value);
        });
}

bool OV5config::WithinBounds(const rapidjson::Value& value, std::vector<std::string_view> path, bool replacesTree) {
    std::string where;
    std::string why;
    const bool topLevel = path.empty();
    OV5valueBounds::Meter meter;
    if (OV5valueBounds::Check(value, path, where, why, topLevel ? &meter : nullptr) &&
        (!topLevel || DocumentsFit(value, meter, replacesTree, where, why)))
        return true;
    ThrowError(OV5errorCode::kValueTooLarge, where, why);
    return false;
}

namespace {

using Bounds = OV5valueBounds;

std::size_t NamedBytes(const char* name, std::size_t contentBytes) {
    return std::strlen(name) + Bounds::kMemberBytes + contentBytes;
}

// The edit of one document when the payload names it in one place only (as
// {"Templates":{"3":{...}}} or {"Templates/3":{...}}); otherwise null, and
// its size after the edit is reckoned as its size before and all of the edit.
const rapidjson::Value* DocumentEdit(const rapidjson::Value& payload, const char* collection, const std::string& key,
                                     std::size_t metered) {
    const rapidjson::Value* found = nullptr;
    const std::string slashed = std::string(collection) + "/" + key;
    for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
        const std::string_view name(member->name.GetString(), member->name.GetStringLength());
        const rapidjson::Value* candidate = nullptr;
        if (name == collection && member->value.IsObject()) {
            const auto inner = member->value.FindMember(key.c_str());
            if (inner != member->value.MemberEnd()) candidate = &inner->value;
        } else if (name == slashed) {
            candidate = &member->value;
        }
        if (candidate == nullptr) continue;
        if (found != nullptr) return nullptr;
        found = candidate;
    }
    // What the meter counted elsewhere (a deeper path, a repeated member) is not in it.
    if (found != nullptr && Bounds::JsonBytes(*found) != metered) return nullptr;
    return found;
}

// How a template's size changes: content objects and lists replace the
// content of their name, null removes it.
long long TemplateChange(OV5document* document, const rapidjson::Value& edit) {
    long long change = 0;
    for (auto member = edit.MemberBegin(); member != edit.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        const rapidjson::Value& value = member->value;
        jsObject* existing = FindDirectChild(document, name);
        if (existing == document->Name()) {
            if (value.IsString())
                change += static_cast<long long>(value.GetStringLength()) -
                          static_cast<long long>(document->Name()->Text().size());
            continue;
        }
        if (std::strcmp(name, "myId") == 0 || std::strcmp(name, "badge") == 0 || std::strcmp(name, "items") == 0 ||
            jsKeys::IsEmptyKey(name))
            continue;
        const long long before = existing != nullptr ? static_cast<long long>(Bounds::MemberBytes(existing)) : 0;
        if (value.IsObject() || value.IsArray())
            change += static_cast<long long>(NamedBytes(name, Bounds::JsonBytes(value))) - before;
        else if (value.IsNull())
            change -= before;
    }
    return change;
}

// How a dashboard's size changes: objects merge into what is there, texts
// and numbers of new members are added (below the dashboard's own level),
// null removes a member of the dashboard.
long long MergeChange(jsObject* node, const rapidjson::Value& edit, bool dashboard) {
    long long change = 0;
    for (auto member = edit.MemberBegin(); member != edit.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        const rapidjson::Value& value = member->value;
        if (jsKeys::IsEmptyKey(name) || (dashboard && std::strcmp(name, "myId") == 0)) continue;
        jsObject* existing = FindDirectChild(node, name);
        const auto* text = dynamic_cast<const jsString*>(existing);
        if (value.IsObject()) {
            change += existing != nullptr ? MergeChange(existing, value, false)
                                          : static_cast<long long>(NamedBytes(name, Bounds::JsonBytes(value)));
        } else if (value.IsString()) {
            if (text != nullptr)
                change += static_cast<long long>(value.GetStringLength()) - static_cast<long long>(text->Text().size());
            else if (existing == nullptr && !dashboard)
                change += static_cast<long long>(NamedBytes(name, value.GetStringLength()));
        } else if (value.IsInt()) {
            if (existing == nullptr && !dashboard) change += static_cast<long long>(NamedBytes(name, 0));
        } else if (value.IsNull()) {
            if (existing != nullptr && dashboard) change -= static_cast<long long>(Bounds::MemberBytes(existing));
        }
    }
    return change;
}

}  // namespace

bool OV5config::DocumentsFit(const rapidjson::Value& payload, const OV5valueBounds::Meter& meter, bool replacesTree,
                             std::string& where, std::string& why) {
    for (const OV5valueBounds::DocumentBound& bound : OV5valueBounds::kDocuments) {
        const auto& named = meter.Named(bound.kind);
        if (named.empty()) continue;
        auto* collection = replacesTree ? nullptr : dynamic_cast<OV5collection*>(FindChildByKey(bound.collection));
        long long count = collection != nullptr ? collection->GetListCount() : 0;
        for (const auto& [key, bytes] : named) {
            jsObject* existing = collection != nullptr ? collection->FindMember(key.c_str()) : nullptr;
            const rapidjson::Value* edit = DocumentEdit(payload, bound.collection, key, bytes);
            if (edit != nullptr && !edit->IsObject()) {
                if (edit->IsNull() && existing != nullptr) --count;
                continue;
            }
            long long size = static_cast<long long>(bytes);
            if (existing == nullptr) {
                ++count;
            } else if (bound.kind == OV5valueBounds::Document::kDevice) {
                // A device's content is its type's: edits change its values only.
                size = 0;
            } else if (edit == nullptr) {
                size += static_cast<long long>(OV5valueBounds::TreeBytes(existing));
            } else {
                size = static_cast<long long>(OV5valueBounds::TreeBytes(existing)) +
                       (bound.kind == OV5valueBounds::Document::kTemplate
                            ? TemplateChange(static_cast<OV5document*>(existing), *edit)
                            : MergeChange(existing, *edit, true));
            }
            if (size > static_cast<long long>(bound.bytes)) {
                where = std::string(bound.collection) + "." + key.substr(0, 64);
                why = std::string(bound.singular) + " too large (" + std::to_string(size) + " bytes, at most " +
                      std::to_string(bound.bytes) + ")";
                return false;
            }
        }
        if (count > static_cast<long long>(bound.count)) {
            where = bound.collection;
            why = std::string("Too many ") + bound.plural + " (" + std::to_string(count) + ", at most " +
                  std::to_string(bound.count) + ")";
            return false;
        }
    }
    return true;
}

void OV5config::ApplyTopLevelMember(const char* key, const rapidjson::Value& value) {
    jsObject* node = FindChildByKey(key);
    if (node->IsEmpty() || node->GetNoUpdateFromJson()) return;
    ApplyMember(node, value);
}

void OV5config::UpdateTopLevel(bool hasMembers, bool clearFirst, const rapidjson::Value* payload,
                               const std::function<bool()>& accept, const std::function<void()>& applyMembers) {
    BusyScope busy(*this);
    m_LastUpdateTime = OV5timeStamp::CurrentTimeStamp();
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (!hasMembers) {
        ThrowError(OV5errorCode::kRequestFailed, std::string(), "json request failed");
        return;
    }
    if (!accept()) return;
    const OV5changeHooks::Kind kind = clearFirst ? OV5changeHooks::Kind::kLoad : OV5changeHooks::Kind::kEdit;
    OV5changeHooks& history = m_Hooks.Get<OV5changeHooks>();
    history.Changing(*this, kind, payload);
    std::optional<WholeConfigurationScope> whole;
    if (m_Loading) whole.emplace(*this);
    if (clearFirst) {
        // The payload is a whole configuration. The default file is the
        // template of new configurations only: applied under a loaded one it
        // would bring back users and dashboard content the loaded one no
        // longer has.
        ClearTree(false);
        SetFileChanged(true);
    }
    applyMembers();
    // Records deleted while the new tree was being built were never seen by a
    // client (the next push sends the whole tree); left in place they would
    // show up as nulls in the saved text.
    if (clearFirst) RemoveDeletedChildren();
    whole.reset();
    history.Changed(*this, kind);
}

void OV5config::DoUpdateFromJson(const rapidjson::Value& document, bool clearFirst) {
    m_Loading = true;
    Update(document, clearFirst);
    m_Loading = false;
}

bool OV5config::LoadWholeFile(const char* path) {
    jsonFileReader file;
    if (file.Open(path) != 0) return false;
    if (!file.StartsWithMember()) {
        // No object with members: refused, or not even JSON, as its document says.
        jsonHandler document;
        if (file.ReadDocument(document) != 0) return false;
        DoUpdateFromJson(document, true);
        return true;
    }
    // A numbered collection applies each of its records on its own, so its
    // records can come one at a time; they are most of a large file.
    const jsonFileReader::Split split = [this](const char* key) {
        return dynamic_cast<OV5numberedCollection*>(FindChildByKey(key)) != nullptr;
    };
    // A text over its bound refuses the file like a fault of its JSON: the
    // file could not be sent to a front end, nor saved again.
    std::string where;
    std::string why;
    bool refused = false;
    // So does a template, dashboard or device over its bound, or too many of them.
    OV5valueBounds::Meter checkMeter;
    const jsonFileReader::TextCheck fits = [&](const std::vector<std::string_view>& path, const char* text,
                                               size_t length, bool isName) {
        return OV5valueBounds::Fits(path, text, length, where, why) && checkMeter.Add(path, length, isName, where, why);
    };
    OV5valueBounds::Path piecePath;
    OV5valueBounds::Meter pieceMeter;
    const jsonFileReader::Apply apply = [&](const char* splitName, const rapidjson::Value& piece,
                                            std::size_t longestText) {
        if (refused) return;
        // Most pieces (a user with its channels) hold only texts that fit
        // anywhere and need no walk over them; the documents' collections
        // (never split) are measured whatever their texts.
        const char first = splitName != nullptr ? '\0' : piece.MemberBegin()->name.GetString()[0];
        const bool documents = first == 'T' || first == 'D';
        if (longestText > OV5valueBounds::kFitsAnywhereBytes || documents) {
            piecePath.clear();
            if (splitName != nullptr) piecePath.emplace_back(splitName);
            if (!OV5valueBounds::Check(piece, piecePath, where, why, documents ? &pieceMeter : nullptr) ||
                (documents && !pieceMeter.CountsFit(where, why))) {
                refused = true;
                return;
            }
        }
        if (splitName != nullptr)
            ApplyTopLevelMember(splitName, piece);
        else
            ApplyTopLevelMember(piece.MemberBegin()->name.GetString(), piece.MemberBegin()->value);
    };
    // A refused file replaces nothing. Over a configuration that is still
    // what Clear made (a server's first load), a file that turns out bad
    // half-way is undone by clearing again; over any other the whole text is
    // checked first, at the price of a second parse.
    bool accepted = false;
    bool cleared = false;
    int result = 0;
    m_Loading = true;
    UpdateTopLevel(
        true, true, nullptr,
        [&] {
            cleared = IsClearedTree();
            if (!cleared) {
                const int checked = file.Check(fits);
                refused = checked == jsonHandler::kErrorRefused || (checked == 0 && !checkMeter.CountsFit(where, why));
                accepted = checked == 0 && !refused;
            } else {
                accepted = true;
            }
            return accepted;
        },
        [&] {
            result = file.ReadPieces(split, apply);
            if (result != 0 || refused) Clear();
        });
    m_Loading = false;
    if (refused) {
        std::cout << "Not loaded: " << path << ": " << where << ": " << why << std::endl;
        ThrowError(OV5errorCode::kValueTooLarge, where, why);
    }
    return accepted && result == 0 && !refused;
}

void OV5config::Delete(const rapidjson::Value& payload) {
    if (!payload.IsObject()) return;
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    OV5changeHooks& history = m_Hooks.Get<OV5changeHooks>();
    history.Changing(*this, OV5changeHooks::Kind::kDelete, &payload);
    for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
        if (!member->value.IsArray()) continue;
        jsObject* collection = FindChildByKey(member->name.GetString());
        if (collection->IsEmpty()) continue;
        for (const rapidjson::Value& key : member->value.GetArray()) {
            if (!key.IsString()) continue;
            // Only members of a collection may go: the structural children
            // ("keys", "badge", settings nodes) are held by pointer by their
            // owners and destroying them would leave those pointers dangling.
            jsObject* child = FindCollectionMember(collection, key.GetString());
            if (child != nullptr) delete collection->RemoveChild(child);
        }
    }
    history.Changed(*this, OV5changeHooks::Kind::kDelete);
}

void OV5config::Merge(const rapidjson::Value& payload) {
    if (!payload.IsObject()) return;
    BusyScope busy(*this);
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    if (!WithinBounds(payload)) return;
    OV5changeHooks& history = m_Hooks.Get<OV5changeHooks>();
    history.Changing(*this, OV5changeHooks::Kind::kMerge, &payload);
    for (auto member = payload.MemberBegin(); member != payload.MemberEnd(); ++member) {
        const char* key = member->name.GetString();
        jsObject* child = FindChildByKey(key);
        if (child->IsEmpty()) {
            if (!member->value.IsObject() || jsKeys::IsEmptyKey(key)) continue;
            jsObject* node = AddChild(new jsObject(key, this));
            node->CreateFromJson(member->value);
        } else if (member->value.IsObject()) {
            MergeFromJson(member->value, child);
        } else if (member->value.IsString()) {
            std::printf("is string\n");
        } else if (member->value.IsNumber()) {
            std::printf("is number\n");
        }
    }
    history.Changed(*this, OV5changeHooks::Kind::kMerge);
}

void OV5config::MergeFromJson(const rapidjson::Value& object, jsObject* target) {
    BusyScope busy(*this);
    const int limit = MergeMemberLimit(target);
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const char* key = member->name.GetString();
        if (std::strcmp(key, "badge") == 0 || std::strcmp(key, "keys") == 0 || jsKeys::IsEmptyKey(key)) continue;
        // Merging a member that exists updates it: two members with one key
        // would corrupt the collection (lookups find only the first).
        jsObject* existing = FindDirectChild(target, key);

        if (limit < 0) {
            // Not a member collection: new plain nodes belong under the target.
            if (existing == nullptr) {
                CreateMemberFromJson(target, key, member->value);
            } else if (!existing->GetNoUpdateFromJson()) {
                ApplyMember(existing, member->value);
            }
            continue;
        }
        if (limit > 0) {
            const long long number = jsonMemberNumber(key);
            if (number == 0) continue;
            if (number > limit) {
                ThrowError(OV5errorCode::kNumberOutOfRange, target, std::string());
                continue;
            }
        }
        jsObject* node = existing;
        if (node == nullptr) {
            node = static_cast<OV5collection*>(target)->NewMember(key);
            if (node == nullptr) continue;
            target->AddChild(node);
        }
        ApplyMember(node, member->value);
    }
    target->Changed(target, target->GetMask());
}

void OV5config::ThrowError(OV5errorCode code, jsObject* node, const std::string& message) {
    const std::string path = (node == nullptr || node == this) ? std::string() : node->GetPathFromTopParent();
    ThrowError(code, path, message);
}

void OV5config::ThrowError(OV5errorCode code, const std::string& path, const std::string& message) {
    m_Counters.CountError(static_cast<int>(code));
    OV5connectionError error(static_cast<int>(code), path, message, static_cast<long long>(std::time(nullptr)));
    jsStringBuffer buffer(1024);
    buffer += "[\n";
    buffer += "{ \"type\":\"[CONNECTION] error\",\"payload\":";
    error.GetJson(buffer, 0, false, false, 1, -1);
    buffer += "}\n]";
    SendError(std::string(buffer.GetText(), buffer.Length()));
}

void OV5config::SendError(const std::string& text) {
    OV5messageSink* sink = m_MessageSink.load();
    if (sink != nullptr) sink->SendText(CurrentConnection(), text);
}

OV5config::CommandScope::CommandScope(OV5config& config, OV5configAccessLevel* accessLevel)
    : m_Config(config), m_Previous(config.m_CurrentAccessLevel) {
    m_Config.SetBusy(true);
    m_Config.SetCommand(true);
    m_Config.m_CurrentAccessLevel = accessLevel;
}

OV5config::CommandScope::~CommandScope() {
    m_Config.m_CurrentAccessLevel = m_Previous;
    m_Config.SetCommand(false);
    m_Config.SetBusy(false);
}

OV5config::WholeConfigurationScope::WholeConfigurationScope(OV5config& config) : m_Config(config) {
    ++m_Config.m_WholeConfigurationDepth;
}

OV5config::WholeConfigurationScope::~WholeConfigurationScope() {
    if (--m_Config.m_WholeConfigurationDepth > 0) return;
    // Resolving may make references wait again only while a scope is open:
    // none is, so this walk ends.
    for (jsObjectRef& waiting : m_Config.m_WaitingIds) {
        if (OV5id* id = static_cast<OV5id*>(waiting.Get())) id->ResolveReference();
    }
    m_Config.m_WaitingIds.clear();
}

void OV5config::ResolveLater(jsObject* identifier) {
    if (m_WholeConfigurationDepth > 0 && identifier != nullptr) m_WaitingIds.emplace_back(this, identifier);
}

jsObject* OV5config::GetObjectId(unsigned id, const char* childKey, bool create) {
    jsObject* object = jsEmpty;
    if (m_TearingDown) return object;
    if (IsGroupId(id)) {
        object = m_Groups->FindById(GroupNumberOf(id), create);
    } else if (IsUserId(id)) {
        object = m_Users->FindById(UserNumberOf(id), create);
    } else if (IsRoomId(id)) {
        object = m_Rooms->FindById(RoomNumberOf(id), create);
    }
    if (childKey != nullptr && !object->IsEmpty()) object = object->FindChildByKey(childKey);
    return object;
}

int OV5config::GetListCount(unsigned base) {
    switch (base) {
        case kIdNone: return m_Groups->GetListCount();
        case kIdRoomBase: return m_Rooms->GetListCount();
        case kIdUserBase: return m_Users->GetListCount();
        default: return 0;
    }
}

int OV5config::GetTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) {
    if (IsGroupId(index)) return m_Groups->GetTextAtIndex(GroupNumberOf(index), buffer, size);
    if (IsUserId(index)) return m_Users->GetTextAtIndex(UserNumberOf(index), buffer, size);
    if (IsRoomId(index)) return m_Rooms->GetTextAtIndex(RoomNumberOf(index), buffer, size);
    return 0;
}

int OV5config::GetTextAtId(unsigned id, unsigned char* buffer, unsigned size) {
    if (IsGroupId(id)) return m_Groups->GetTextAtId(GroupNumberOf(id), buffer, size);
    if (IsRoomId(id)) return m_Rooms->GetTextAtId(RoomNumberOf(id), buffer, size);
    if (IsUserId(id)) return m_Users->GetTextAtId(UserNumberOf(id), buffer, size);
    if (id >= 4033 && id <= 4055) return m_Settings->GetTextAtId(id - 4032, buffer, size);
    return 0;
}

int OV5config::GetScriptCount() { return m_ScriptLibrary != nullptr ? m_ScriptLibrary->ScriptCount() : 0; }

int OV5config::GetScriptTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) {
    return m_ScriptLibrary != nullptr ? m_ScriptLibrary->GetTextAtIndex(index, buffer, size) : 0;
}

int OV5config::GetScriptTextAtId(unsigned id, unsigned char* buffer, unsigned size) {
    return m_ScriptLibrary != nullptr ? m_ScriptLibrary->GetTextAtId(id, buffer, size) : 0;
}

int OV5config::GetScriptData(unsigned index, OVtlv* request, unsigned char* buffer, unsigned size) {
    return m_ScriptLibrary != nullptr ? m_ScriptLibrary->GetScriptData(index + 4096, request, buffer, size) : 0;
}

void OV5config::ConfigString(jsStringBuffer& buffer, bool changedOnly, bool clearChanged, unsigned mask,
                             const char* path) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    buffer.Clear();
    if (path != nullptr && path[0] != '\0' && path[0] != '/') {
        jsObject* node = FindChildByKey(path);
        if (!node->IsEmpty()) node->GetJson(buffer, 1, changedOnly, clearChanged, mask, 2);
        return;
    }
    GetJson(buffer, 1, changedOnly, clearChanged, mask, -1);
}

bool OV5config::SetObject(const char* path, const char* text) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    jsObject* node = FindChildByKey(path);
    if (node->IsEmpty()) return false;
    node->SetString(text);
    return true;
}

bool OV5config::UrlCommand(const char* path) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    return !FindChildByKey(path)->IsEmpty();
}

void OV5config::SetFileChanged(bool changed) {
    if (!changed) {
        if (!m_Loading) m_FileChanges.fetch_and(~uint64_t{1});
        return;
    }
    // The count first: a writer that took the count before this change can
    // no longer clear the flag that follows.
    m_FileChanges.fetch_add(2);
    if (!m_Loading) m_FileChanges.fetch_or(1);
}

bool OV5config::GetFileChanged(bool clear) {
    return ((clear ? m_FileChanges.fetch_and(~uint64_t{1}) : m_FileChanges.load()) & 1) != 0;
}

void OV5config::ClearFileChangedAt(uint64_t count) {
    uint64_t expected = (count << 1) | 1;
    m_FileChanges.compare_exchange_strong(expected, count << 1);
}

void OV5config::SetDefaultConfigPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    m_DefaultConfigPath = path;
    const size_t slash = path.find_last_of('/');
    m_BaseDirectory = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string OV5config::DefaultConfigPath() const {
    std::lock_guard<std::mutex> lock(m_PathMutex);
    return m_DefaultConfigPath;
}

void OV5config::SetWatermark(const std::string& watermark) {
    {
        std::lock_guard<std::mutex> lock(m_PathMutex);
        m_Watermark = watermark;
    }
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    m_Statusbar->SetWatermark(watermark);
    m_Statusbar->SetConfigName();
}

void OV5config::RefreshConfigName() {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    m_Statusbar->SetConfigName();
}
