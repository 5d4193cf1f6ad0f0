#pragma once
// The small top-level nodes that describe the configuration as a whole:
// settings, state, status bar and the front end's monitor selection.
#include <string>

#include "jsObject.h"

class jsString;
class jsValue;
class OV5configId;
class OV5timeStamp;

extern const char* const _jsTYPE_OV5configSettings;
extern const char* const _jsTYPE_OV5configState;
extern const char* const _jsTYPE_OV5configStatusbar;
extern const char* const _jsTYPE_OV5configMonitor;
extern const char* const _jsTYPE_OV5configStatusColor;
extern const char* const _jsTYPE_OV5statusColor;

// Position of a channel status in the status priority list (0..12, rising
// priority); -1 for a status that is not in the list.
int OV5statusPriority(int status);

class OV5configSettings : public jsObject {
public:
    OV5configSettings();
    void OnChanged(jsObject* origin) override;

    // Gives the configuration its identity and sample rate.
    void UpdateConfig(const std::string& configId, unsigned sampleRate, const std::string& configPassword,
                      const std::string& adminPassword);
    // Texts devices ask for by number; 1 is the status colour record.
    int GetTextAtId(unsigned id, unsigned char* buffer, unsigned size);

    jsString* Name() const { return m_Name; }
    OV5configId* ConfigId() const { return m_ConfigId; }
    jsValue* SampleRate() const { return m_SampleRate; }
    OV5timeStamp* CreatedAt() const { return m_CreatedAt; }

private:
    jsString* m_Name;
    OV5configId* m_ConfigId;
    jsValue* m_SampleRate;
    OV5timeStamp* m_CreatedAt;
};

// One status colour: two colour numbers and a blink rate.
class OV5statusColor : public jsObject {
public:
    OV5statusColor(int c1, int c2, int rate);
    // Bits 0..4 C1, 5..9 C2, 10..13 Rate; C1 alone when Rate is 0.
    unsigned Packed();
};

// Sixteen status colours keyed 0..15, one per status number.
class OV5configStatusColor : public jsObject {
public:
    OV5configStatusColor();
};

class OV5configState : public jsObject {
public:
    OV5configState();
};

class OV5configStatusbar : public jsObject {
public:
    OV5configStatusbar();
    void SetWatermark(const std::string& watermark);
    // "Config"."text": "Config: " and the configuration name, then " - " and the watermark when there is one.
    void SetConfigName();

private:
    std::string m_Watermark;
    jsString* m_ConfigText;
};

class OV5configMonitor : public jsObject {
public:
    OV5configMonitor();
};
