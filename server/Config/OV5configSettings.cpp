#include "OV5configSettings.h"

#include "OV5configId.h"
#include "OV5timeStamp.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configSettings = "OV5configSettings";
const char* const _jsTYPE_OV5configState = "OV5configState";
const char* const _jsTYPE_OV5configStatusbar = "OV5configStatusbar";
const char* const _jsTYPE_OV5configMonitor = "OV5configMonitor";
const char* const _jsTYPE_OV5configStatusColor = "OV5configStatusColor";
const char* const _jsTYPE_OV5statusColor = "OV5statusColor";

namespace {

constexpr int kIntMax = 2147483647;

template <typename T>
T* Add(jsObject* parent, T* child) {
    parent->AddChild(child);
    return child;
}

jsValue* AddValue(jsObject* parent, const char* key, int minimum = 0, int maximum = kIntMax) {
    return Add(parent, new jsValue(key, parent, nullptr, minimum, maximum));
}

}  // namespace

int OV5statusPriority(int status) {
    // 9 ranks below 8 on purpose.
    static constexpr int kStatusPriorityList[] = {1, 2, 3, 4, 5, 6, 9, 8, 10, 11, 12, 13, 14};
    for (int position = 0; position < 13; ++position)
        if (kStatusPriorityList[position] == status) return position;
    return -1;
}

OV5configSettings::OV5configSettings() : jsObject("Settings", nullptr, _jsTYPE_OV5configSettings) {
    m_Name = Add(this, new jsString("Name", this));
    Add(this, new jsString("Description", this));
    m_ConfigId = Add(this, new OV5configId("configId"));
    Add(this, new jsUuid("ConfigPassword", this));
    AddValue(this, "ConfigPasswordSet");
    Add(this, new jsUuid("AdminPassword", this));
    AddValue(this, "AdminPasswordSet");
    m_SampleRate = AddValue(this, "SampleRate");
    Add(this, new jsIpAddress("MulticastAddress", this));
    Add(this, new OV5configStatusColor());
    Add(this, new jsString("TechPincode", this));
    m_CreatedAt = Add(this, new OV5timeStamp("createdAtTimestamp"));
    Add(this, new OV5timeStamp("savedAtTimestamp"));
    Add(this, new OV5timeStamp("binaryTimestamp"));
}

void OV5configSettings::OnChanged(jsObject* origin) {
    // The status bar shows the configuration name.
    if (origin != m_Name) return;
    jsObject* footer = GetParent() != nullptr ? GetParent()->FindChildByKey("Footer") : jsEmpty;
    if (footer->GetTypeName() == _jsTYPE_OV5configStatusbar) static_cast<OV5configStatusbar*>(footer)->SetConfigName();
}

void OV5configSettings::UpdateConfig(const std::string& configId, unsigned sampleRate,
                                     const std::string& /*configPassword*/, const std::string& /*adminPassword*/) {
    m_ConfigId->SetString(configId.c_str());
    m_SampleRate->SetInt(static_cast<int>(sampleRate));
}

int OV5configSettings::GetTextAtId(unsigned /*id*/, unsigned char* /*buffer*/, unsigned /*size*/) { return 0; }

OV5statusColor::OV5statusColor(int c1, int c2, int rate) : jsObject("Led", nullptr, _jsTYPE_OV5statusColor) {
    AddValue(this, "C1")->SetInt(c1);
    AddValue(this, "C2")->SetInt(c2);
    AddValue(this, "Rate")->SetInt(rate);
}

unsigned OV5statusColor::Packed() {
    const unsigned c1 = static_cast<unsigned>(FindChildByKey("C1")->GetInt(0)) & 0x1F;
    const unsigned c2 = static_cast<unsigned>(FindChildByKey("C2")->GetInt(0)) & 0x1F;
    const unsigned rate = static_cast<unsigned>(FindChildByKey("Rate")->GetInt(0)) & 0x0F;
    return rate == 0 ? c1 : (c1 | (c2 << 5) | (rate << 10));
}

OV5configStatusColor::OV5configStatusColor() : jsObject("Colors", nullptr, _jsTYPE_OV5configStatusColor) {
    struct Initial {
        int c1, c2, rate;
    };
    static constexpr Initial kInitial[16] = {{4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {4, 0, 0}, {7, 0, 0},
                                             {7, 4, 5}, {3, 0, 0}, {3, 0, 0}, {7, 0, 3}, {8, 0, 0}, {3, 0, 0},
                                             {2, 0, 0}, {2, 0, 0}, {2, 1, 3}, {9, 0, 0}};
    for (int status = 0; status < 16; ++status) {
        jsObject* entry = Add(this, new jsObject(std::to_string(status).c_str(), this));
        const Initial& initial = kInitial[status];
        entry->AddChild(new OV5statusColor(initial.c1, initial.c2, initial.rate));
    }
}

OV5configState::OV5configState() : jsObject("State", nullptr, _jsTYPE_OV5configState) {
    AddValue(this, "newBinary", 0, 1);
    AddValue(this, "configChanged")->SetNoUpdateFromJson(true);
    AddValue(this, "following")->SetNoUpdateFromJson(true);
}

OV5configStatusbar::OV5configStatusbar() : jsObject("Footer", nullptr, _jsTYPE_OV5configStatusbar) {
    struct Group {
        const char* key;
        std::initializer_list<const char*> counters;
    };
    jsObject* config = Add(this, new jsObject("Config", this));
    AddValue(config, "badge");
    m_ConfigText = Add(config, new jsString("text", this));
    const Group groups[] = {{"Network", {"badge", "total", "lost", "notAdopted"}},
                            {"Wireless", {"badge", "total", "lost"}},
                            {"Usb", {"badge", "total", "lost"}}};
    for (const Group& group : groups) {
        jsObject* node = Add(this, new jsObject(group.key, this));
        jsValue* last = nullptr;
        for (const char* counter : group.counters) last = AddValue(node, counter);
        last->SetNoUpdateFromJson(true);  // the last counter of each group is computed, never edited
    }
}

void OV5configStatusbar::SetWatermark(const std::string& watermark) { m_Watermark = watermark; }

void OV5configStatusbar::SetConfigName() {
    jsObject* root = GetTopParent();
    std::string text = "Config: ";
    if (root != nullptr) text += root->FindChildByKey("Settings/Name")->Value();
    if (!m_Watermark.empty()) text += " - " + m_Watermark;
    m_ConfigText->SetString(text.c_str());
}

OV5configMonitor::OV5configMonitor() : jsObject("Monitor", nullptr, _jsTYPE_OV5configMonitor) {
    Add(this, new jsString("DeviceId", this));
    AddValue(this, "state");
    AddValue(this, "click")->SetMask(0);
}
