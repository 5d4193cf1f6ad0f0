/*
 * Keeps the "State" node: whether a new binary image is due, whether the configuration has unsaved
 * changes, and whether it follows a master. Each network tick runs HandleTimer, which mirrors the
 * file-changed flag and checks for a due image every 10 s, and once more when the settle countdown
 * runs out. The web thread restarts that countdown, so it is atomic and only ever decreased by a
 * compare-and-swap.
 */
#include "OV5configState.h"

#include <rapidjson/document.h>

#include <climits>
#include <vector>

#include "OV5config.h"
#include "OV5configHooks.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configState = "OV5configState";

OV5configState::OV5configState(OV5config* root) : jsObject("State", nullptr, _jsTYPE_OV5configState), m_Root(root) {
    m_NewBinary = AddChild(new jsValue("newBinary", this, nullptr, 0, 1));
    m_ConfigChanged = AddChild(new jsValue("configChanged", this, nullptr, 0, 1));
    m_ConfigChanged->SetNoUpdateFromJson(true);
    m_Following = AddChild(new jsValue("following", this, nullptr, 0, 1));
    m_Following->SetNoUpdateFromJson(true);
}

OV5configState::~OV5configState() = default;

OV5config* OV5configState::Root() { return RootAbove(m_Root, this); }

void OV5configState::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        jsObject* child = FindChildByKey(member->name.GetString());
        // "configChanged" and "following" are skipped by identity as well as by their guard flag.
        if (child->IsEmpty() || child->GetNoUpdateFromJson() || child == m_ConfigChanged || child == m_Following)
            continue;
        ApplyJsonValue(child, member->value, false);
    }
}

void OV5configState::HandleTimer(int elapsedMs) {
    // A negative interval counts as none, so neither countdown can grow.
    if (elapsedMs < 0) elapsedMs = 0;
    OV5config* root = Root();
    if (root != nullptr) m_ConfigChanged->SetInt(root->GetFileChanged(false) ? 1 : 0);

    m_CheckCountdown -= elapsedMs;
    if (m_CheckCountdown <= 0) {
        // The period restarts from 10000 rather than carrying the overshoot: for example, a 12000
        // ms tick still waits a full 10000 ms before the next check.
        m_CheckCountdown = kCheckPeriodMs;
        CheckForUpdate();
    }
    if (RunSettleCountdown(elapsedMs)) CheckForUpdate();
}

bool OV5configState::RunSettleCountdown(int elapsedMs) {
    // The push may restart the countdown at any moment: only a decrease of the
    // value this tick saw is stored, never one that would undo a restart.
    int current = m_SettleCountdown.load();
    while (current > 0) {
        // For example, current 3000 and elapsed 5000 store 0 and report true once; later ticks see
        // 0 and report false.
        const int next = current > elapsedMs ? current - elapsedMs : 0;
        // On failure `current` is reloaded: after a restart it becomes 10000 and the countdown
        // decreases from there.
        if (m_SettleCountdown.compare_exchange_weak(current, next)) return next == 0;
    }
    return false;
}

void OV5configState::CheckForUpdate() {
    OV5config* root = Root();
    if (root == nullptr) return;
    if (root->Hooks().Get<OV5deviceHooks>().DeviceCount(*root) <= 0) return;
    // While "newBinary" is already 1, no image is compiled again.
    if (m_NewBinary->Get() != 0) return;
    if (BinaryUpdateAvailable()) m_NewBinary->SetInt(1);
}

bool OV5configState::BinaryUpdateAvailable() {
    if (m_NewBinary->Get() == 1) return true;
    OV5config* root = Root();
    if (root == nullptr) return false;
    OV5imageHooks& image = root->Hooks().Get<OV5imageHooks>();
    std::vector<unsigned char> sent;
    // Without a recorded sent image, no update is reported.
    if (!image.GetSentImage(*root, sent)) return false;
    std::vector<unsigned char> current;
    if (!image.CompileImage(*root, current)) return false;
    // Any difference in bytes between the freshly compiled image and the sent one counts as an
    // update.
    return current != sent;
}
