#pragma once
// "Footer": the status bar of the front end. It follows the configuration
// name and the device lists (network registry, USB devices, wireless) through
// references, and shows their counters.
#include <string>

#include "jsObject.h"

class jsString;
class jsValue;
class OV5config;

extern const char* const _jsTYPE_OV5configStatusbar;

class OV5configStatusbar : public jsObject {
public:
    // `root` is the configuration that makes this node; it answers while the node hangs in its tree.
    explicit OV5configStatusbar(OV5config* root = nullptr);
    ~OV5configStatusbar() override;

    void OnChanged(jsObject* origin) override;
    // Linked under a configuration root: starts following its name and lists.
    void OnParentChanged() override;
    void RefChanged(jsObject* source, bool deleted) override;

    void SetWatermark(const std::string& watermark);
    // "Config"."text": "Config: " and the configuration name, then " - " and the watermark when there is one.
    void SetConfigName();
    void SetNetwork();
    void SetUsb();
    void SetWireless();

private:
    struct Counters {
        jsValue* total = nullptr;
        jsValue* lost = nullptr;
        jsValue* notAdopted = nullptr;
    };
    OV5config* Root();
    Counters AddGroup(const char* key, bool withNotAdopted);

    std::string m_Watermark;
    jsString* m_ConfigText;
    Counters m_Network;
    Counters m_Wireless;
    Counters m_Usb;
    jsObjectRef m_NameRef;
    jsObjectRef m_NetworkRef;
    jsObjectRef m_UsbRef;
    jsObjectRef m_AccessPointsRef;
    jsObjectRef m_ClientsRef;
    jsObjectRef m_PoolsRef;
    OV5config* m_Root;
};
