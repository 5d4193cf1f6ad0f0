#pragma once
#include <functional>
// The configuration root: owns every top-level collection, applies JSON edits
// under the configuration mutex, resolves object identifiers and reports
// errors to the connected front ends.
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "OV5binaryImage.h"
#include "OV5configContext.h"
#include "OV5configHooks.h"
#include "OV5deviceQueries.h"
#include "OV5hostCollections.h"
#include "OV5serviceCounters.h"
#include "OV5valueBounds.h"
#include "jsJson.h"
#include "jsObject.h"

class OV5connection;
class OV5configAccessLevel;
class OV5configSettings;
class OV5configMonitor;
class OV5configState;
class OV5configStatusbar;
class OV5versionInfo;
class OV5users;
class OV5groups;
class OV5rooms;
class OV5templates;
class OV5dashboards;
class OV5collection;
class OV5scriptLibrary;
class OV5remoteWebserver;
class OV5binaryObject;
class OV5clients;
class OV5otherConfigs;
class OV5devices;
class OVtlv;

extern const char* const _jsTYPE_OV5connectionError;

// Where texts for the clients go. The web service installs the real one; until
// then texts are dropped. A null connection means every authenticated
// connection with configuration access.
class OV5messageSink {
public:
    virtual ~OV5messageSink() = default;
    virtual void SendText(OV5connection* connection, const std::string& text) = 0;
};

// The record sent to front ends when an operation fails.
class OV5connectionError : public jsObject {
public:
    OV5connectionError(int code, const std::string& path, const std::string& message, long long time);
};

class OV5config : public OV5configContext, public OV5deviceQueries {
public:
    // `hostCollections` makes the top-level collections of the folders built
    // on top of the configuration; without it the root holds none of them.
    // It outlives the root.
    explicit OV5config(OV5hostCollections* hostCollections = nullptr);
    ~OV5config() override;

    int FollowSync() override { return 1; }

    void Clear();
    void ClearOnlyConfig();
    void LoadDefaultConfig();
    void CreateNew(const std::string& name, unsigned sampleRate, const std::string& configPassword,
                   const std::string& adminPassword);
    void CreateNew(const rapidjson::Value& payload);
    void CreateIfEmpty();
    void CreateNewFromId(const std::string& configId);
    void LoadConfig(const rapidjson::Value& payload);
    void Update(const rapidjson::Value& payload, bool clearFirst);
    void DoUpdateFromJson(const rapidjson::Value& document, bool clearFirst);
    // Loads a configuration file as DoUpdateFromJson(its document, true)
    // does, without ever holding the document of the whole file: the file is
    // applied member by member, and record by record in the numbered
    // collections. False, with nothing changed, when the file cannot be read
    // or is no JSON.
    bool LoadWholeFile(const char* path);
    // A configuration text of the master this server follows, applied also
    // where nodes refuse edits from front ends. Members the master no longer
    // has are deleted here: with `wholeTree` (the master's whole
    // configuration) those missing from it, otherwise those missing from a
    // collection's "keys" that the text carries.
    void UpdateFromMaster(const rapidjson::Value& payload, bool wholeTree);
    // {"type":<type>,"payload":<payload>}, written compactly.
    static std::string MasterMessage(const char* type, const rapidjson::Value& payload);
    using jsObject::Delete;
    void Delete(const rapidjson::Value& payload);
    void Merge(const rapidjson::Value& payload);
    void MergeFromJson(const rapidjson::Value& object, jsObject* target);
    // Asks the device network to compare the keys its items report.
    void CheckAllEncryption() override;
    // Compiles the image when there is none, and anew when the configuration
    // holds no devices (the adopted devices start it). Callers hold the mutex.
    void PrepareAdoption() override;
    bool GetConfigPasswordHash(unsigned char* hash16) override;

    void ThrowError(OV5errorCode code, jsObject* node, const std::string& message) override;
    void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) override;

    jsObject* GetObjectId(unsigned id, const char* childKey, bool create) override;
    void ResolveLater(jsObject* identifier) override;
    jsObject* FindScript(unsigned number) override;
    void SendTextUpdate(unsigned objectId, const unsigned char* text, unsigned length) override;
    void SendScriptUpdate(unsigned number, const unsigned char* image, unsigned length) override;
    int GetListCount(unsigned base) override;
    int GetTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) override;
    int GetTextAtId(unsigned id, unsigned char* buffer, unsigned size) override;
    // Script requests of the devices, answered by "Scripts"; GetScriptData
    // asks for script `index` as identifier index + 4096.
    int GetScriptCount() override;
    int GetScriptTextAtIndex(unsigned index, unsigned char* buffer, unsigned size) override;
    int GetScriptTextAtId(unsigned id, unsigned char* buffer, unsigned size) override;
    int GetScriptData(unsigned index, OVtlv* request, unsigned char* buffer, unsigned size) override;
    bool GetConfigInformation(std::vector<unsigned char>& tlv) override;
    void ReloadProfileScript(jsObject* profile, int scriptId) override;
    // Asks the network hooks; false until the master link is built.
    bool FollowsMaster() override;
    // Only on the thread that runs the command: the network thread and the
    // socket threads act for nobody, even while a command runs elsewhere.
    bool InFrontEndCommand() const override { return CurrentConnection() != nullptr; }
    OV5deviceQueries* DeviceQueries() override { return this; }
    // Set while the tree is taken down: nothing may reach its collections then.
    bool TearingDown() const { return m_TearingDown; }

    void ConfigString(jsStringBuffer& buffer, bool changedOnly, bool clearChanged, unsigned mask, const char* path);
    bool SetObject(const char* path, const char* text);
    bool UrlCommand(const char* path);

    void SetFileChanged(bool changed) override;
    bool GetFileChanged(bool clear);
    // Counts the changes to what a file of the configuration holds, loads
    // included (which leave the flag alone). A writer takes the count before
    // it takes the text, and afterwards clears the flag only while the count
    // is still that: a change made during the write stays unsaved.
    uint64_t FileChangeCount() const { return m_FileChanges.load() >> 1; }
    void ClearFileChangedAt(uint64_t count);
    // Moves each time the top-level nodes are made anew (a clear, a load, a
    // new configuration): a walk over the tree that lets go of the mutex on
    // the way can tell whether it is still walking the same tree.
    uint64_t TreeGeneration() const { return m_TreeGeneration.load(); }

    // Paths and texts the server hands over at start.
    void SetDefaultConfigPath(const std::string& path);
    std::string DefaultConfigPath() const;
    void SetWatermark(const std::string& watermark);
    void RefreshConfigName();

    void SetMessageSink(OV5messageSink* sink) { m_MessageSink = sink; }
    // The components built on top of the configuration install their hooks here.
    OV5configHookSlots& Hooks() { return m_Hooks; }
    OV5clients* Clients() const { return m_Clients; }
    OV5versionInfo* VersionInfo() const { return m_VersionInfo; }

    std::mutex& ConfigMutex() { return m_ConfigMutex; }
    std::mutex& PushMutex() { return m_PushMutex; }
    // The push buffer's working size; whole-tree texts grow it for a while.
    static constexpr unsigned kPushBufferBytes = 8388608;
    jsStringBuffer& PushBuffer() { return m_PushBuffer; }

    // The flags of one command of a front end, from its start to its end:
    // busy, a command running on this thread, and the access level of the
    // connection that sent it. Nested scopes put the outer level back.
    class CommandScope {
    public:
        CommandScope(OV5config& config, OV5configAccessLevel* accessLevel);
        ~CommandScope();
        CommandScope(const CommandScope&) = delete;
        CommandScope& operator=(const CommandScope&) = delete;

    private:
        OV5config& m_Config;
        OV5configAccessLevel* m_Previous;
    };
    // The access level of the command that runs; null outside one.
    OV5configAccessLevel* CurrentAccessLevel() const { return m_CurrentAccessLevel; }

    bool IsBusy() const { return m_Busy.load() != 0; }
    void SetBusy(bool busy) { m_Busy = busy ? 1 : 0; }
    bool IsLoading() const override { return m_Loading.load(); }
    bool TakeFullRefresh() { return m_FullRefresh.exchange(false); }
    bool IsCommand() const { return m_Command.load() && OnCommandThread(); }
    void SetCommand(bool on) {
        if (on) m_CommandThread = std::this_thread::get_id();
        m_Command = on;
    }
    // Set while a message of the master server is applied to this tree.
    bool IsMasterUpdate() const { return m_MasterUpdate.load(); }
    void SetMasterUpdate(bool on) { m_MasterUpdate = on; }
    OV5connection* CurrentConnection() const { return OnCommandThread() ? m_CurrentConnection.load() : nullptr; }
    void SetCurrentConnection(OV5connection* connection) {
        if (connection != nullptr) m_CommandThread = std::this_thread::get_id();
        m_CurrentConnection = connection;
    }

    OV5configSettings* Settings() const { return m_Settings; }
    OV5configStatusbar* Statusbar() const { return m_Statusbar; }
    OV5serviceCounters& Counters() { return m_Counters; }
    OV5users* Users() const { return m_Users; }
    OV5groups* Groups() const { return m_Groups; }
    OV5rooms* Rooms() const { return m_Rooms; }
    OV5dashboards* Dashboards() const { return m_Dashboards; }
    OV5templates* Templates() const { return m_Templates; }
    // The scripts collection's answers; null without one.
    OV5scriptLibrary* ScriptLibrary() const { return m_ScriptLibrary; }
    OV5configState* State() const { return m_State; }
    OV5devices* Devices() const { return m_Devices; }
    // A message list for the connection whose command runs; nothing outside a command.
    void SendToCurrentConnection(const std::string& text) { SendError(text); }
    uint32_t LastUpdateTime() const { return m_LastUpdateTime; }

    // ---- binary configuration image (Binary/OV5binaryImage.cpp) ----
    // Callers hold the configuration mutex, except for LoadBinary, which takes it.
    // Compiles into `target`, or into the root's own image when null; only a
    // compile of the own image without keepTimeStamp takes a new time stamp.
    void UpdateBinary(OV5binaryInfo* target, bool keepTimeStamp);
    // Compiles the own image with a new time stamp, copies at most `capacity`
    // bytes (the rest of the destination zeroed) and clears "newBinary".
    // Bytes copied; without a destination only compiles and returns `capacity`.
    unsigned CreateBinary(unsigned char* destination, unsigned capacity);
    // Replaces the configuration by an image; bytes taken (0 below 32 bytes).
    unsigned LoadBinary(const unsigned char* data, unsigned length);
    unsigned LoadBinary_(const unsigned char* data, unsigned length);
    // Installs an image received from a master; true once installed with its time stamp.
    bool SetConfigBinaryData(const unsigned char* data, unsigned length, bool fromMaster = false);
    // Error 1004 against "Binary": an image of `length` bytes is more than the devices fetch.
    void ReportImageTooLarge(unsigned length);
    // Without a destination the image length; with one, 1 after copying from
    // `offset` (the destination zeroed first). 0 without an image, for an
    // image longer than 131071 bytes or an offset at or past the end.
    int GetConfigBinaryData(unsigned offset, unsigned char* destination, unsigned capacity) override;
    const OV5binaryInfo& BinaryInfo() const { return m_BinaryInfo; }

private:
    bool OnCommandThread() const { return m_CommandThread.load() == std::this_thread::get_id(); }

    // Identifiers set while a whole configuration is built wait for the
    // objects they name; when the outermost scope ends, they are resolved.
    class WholeConfigurationScope {
    public:
        explicit WholeConfigurationScope(OV5config& config);
        ~WholeConfigurationScope();
        WholeConfigurationScope(const WholeConfigurationScope&) = delete;
        WholeConfigurationScope& operator=(const WholeConfigurationScope&) = delete;

    private:
        OV5config& m_Config;
    };

    OV5binarySections BinarySections();

    template <typename T>
    T* AddTopLevel(T* child) {
        AddChild(child);
        return child;
    }
    void CreateTopLevelChildren();
    // The node the host collections make for `key`, added in its place; null when none is made.
    jsObject* AddHostMade(const char* key);
    // The scripts collection among the nodes just made.
    void FindScripts(jsObject* node);
    // Clear, applying the default file only when asked.
    void ClearTree(bool withDefaultFile);
    void RemoveMembersMissingFrom(jsObject* node, const rapidjson::Value& value);
    void RemoveMembersNotInKeys(jsObject* node, const rapidjson::Value& value);
    void ApplyMember(jsObject* node, const rapidjson::Value& value);
    // Applies one member of a top-level update to the child it names.
    void ApplyTopLevelMember(const char* key, const rapidjson::Value& value);
    // Every name and text of `value` (at `path`) within its bound
    // (OV5valueBounds), and for a top-level edit (no path) the templates,
    // dashboards and devices it names within theirs once applied to the tree
    // (configuration mutex held), or to an empty one when `replacesTree`;
    // otherwise error 2 names the first that is not.
    bool WithinBounds(const rapidjson::Value& value, std::vector<std::string_view> path = {},
                      bool replacesTree = false);
    bool DocumentsFit(const rapidjson::Value& payload, const OV5valueBounds::Meter& meter, bool replacesTree,
                      std::string& where, std::string& why);
    // The frame of every top-level update: without members the update is
    // refused; `accept`, asked under the configuration mutex before anything
    // is cleared, may still refuse it silently; `applyMembers` applies them.
    void UpdateTopLevel(bool hasMembers, bool clearFirst, const rapidjson::Value* payload,
                        const std::function<bool()>& accept, const std::function<void()>& applyMembers);
    // Whether the tree is still what Clear made: the saved text of a cleared
    // tree, and its node count (a cheap first test), are kept by Clear.
    void RememberClearedTree();
    bool IsClearedTree();
    void SendError(const std::string& text);

    std::mutex m_ConfigMutex;

    OV5hostCollections* m_HostCollections;

    OV5configSettings* m_Settings = nullptr;
    OV5configMonitor* m_Monitor = nullptr;
    OV5users* m_Users = nullptr;
    OV5groups* m_Groups = nullptr;
    OV5rooms* m_Rooms = nullptr;
    OV5templates* m_Templates = nullptr;
    OV5devices* m_Devices = nullptr;
    OV5otherConfigs* m_OtherConfigs = nullptr;
    OV5clients* m_Clients = nullptr;
    OV5binaryObject* m_Binary = nullptr;
    OV5remoteWebserver* m_RemoteConnection = nullptr;
    OV5configState* m_State = nullptr;
    OV5versionInfo* m_VersionInfo = nullptr;
    OV5dashboards* m_Dashboards = nullptr;
    OV5collection* m_Scripts = nullptr;
    OV5scriptLibrary* m_ScriptLibrary = nullptr;
    OV5configStatusbar* m_Statusbar = nullptr;

    OV5configAccessLevel* m_CurrentAccessLevel = nullptr;
    std::atomic<OV5connection*> m_CurrentConnection{nullptr};
    // The thread that runs the front end's commands.
    std::atomic<std::thread::id> m_CommandThread{};
    std::atomic<OV5messageSink*> m_MessageSink{nullptr};
    OV5configHookSlots m_Hooks;
    OV5serviceCounters m_Counters;

    std::mutex m_PushMutex;
    jsStringBuffer m_PushBuffer;

    std::atomic<bool> m_FullRefresh{false};
    std::atomic<int> m_Busy{0};
    std::atomic<bool> m_Loading{false};
    std::atomic<bool> m_Command{false};
    std::atomic<bool> m_MasterUpdate{false};
    std::atomic<uint64_t> m_TreeGeneration{0};
    std::atomic<uint64_t> m_FileChanges{0};  // the change count, shifted left once, and the flag in bit 0
    std::string m_ClearedText;
    int m_ClearedNodes = -1;
    bool m_TearingDown = false;

    mutable std::mutex m_PathMutex;  // paths and the watermark are set by the main thread
    std::string m_DefaultConfigPath;
    std::string m_BaseDirectory;
    std::string m_Watermark;
    uint32_t m_LastUpdateTime = 0;
    OV5binaryInfo m_BinaryInfo;
    int m_WholeConfigurationDepth = 0;
    // References held on the waiting identifiers: one that goes away on the
    // way drops out by itself.
    std::deque<jsObjectRef> m_WaitingIds;
};

// `root` when `node` hangs in its tree, else null: how the top-level nodes the
// root made (and handed itself to) reach it.
inline OV5config* RootAbove(OV5config* root, jsObject* node) {
    return root != nullptr && node->GetTopParent() == static_cast<jsObject*>(root) ? root : nullptr;
}

jsDECLARE_TYPE(OV5config);
