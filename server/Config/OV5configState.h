#pragma once
// "State": whether a new binary image is due for the devices, whether the
// configuration has unsaved changes and whether this server follows a master.
#include <atomic>

#include "jsObject.h"

class jsValue;
class OV5config;

extern const char* const _jsTYPE_OV5configState;

class OV5configState : public jsObject {
public:
    static constexpr int kCheckPeriodMs = 10000;
    static constexpr int kSettleMs = 10000;

    // `root` is the configuration that makes this node; it answers while the node hangs in its tree.
    explicit OV5configState(OV5config* root = nullptr);
    ~OV5configState() override;

    // "configChanged" and "following" are the server's own: JSON never changes them.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // One tick of the network thread, `elapsedMs` after the previous one; the
    // caller holds the configuration mutex (the network tick takes it).
    void HandleTimer(int elapsedMs);
    // Sets "newBinary" when devices exist and the image they have is out of date.
    void CheckForUpdate();
    bool BinaryUpdateAvailable();

    // The push of a configuration change restarts the settle countdown; it
    // runs on the web thread while the timer runs on the network thread.
    void StartSettleCountdown() { m_SettleCountdown = kSettleMs; }
    int SettleCountdown() const { return m_SettleCountdown.load(); }
    int CheckCountdown() const { return m_CheckCountdown; }

    jsValue* NewBinary() const { return m_NewBinary; }
    jsValue* ConfigChanged() const { return m_ConfigChanged; }
    jsValue* Following() const { return m_Following; }

private:
    OV5config* Root();
    // Runs the settle countdown down; true when it ran out just now.
    bool RunSettleCountdown(int elapsedMs);

    jsValue* m_NewBinary;
    jsValue* m_ConfigChanged;
    jsValue* m_Following;
    int m_CheckCountdown = kCheckPeriodMs;
    std::atomic<int> m_SettleCountdown{0};
    OV5config* m_Root;
};
