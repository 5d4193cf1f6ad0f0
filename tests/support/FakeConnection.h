/*
 * Records each text the code under test sends to one client, so a test can read everything
 * delivered since its last Take. Both SendData overloads append to texts. SendConnectionData and
 * SendCommand first wrap their JSON in an Envelope with a bracketed type, then take the same path.
 * The access level is built from the configuration passed in, and GetAccessLevel hands out that
 * object.
 */
#pragma once
// A client connection that keeps every text it is sent, framed the way the
// web server frames its messages.
#include <string>
#include <vector>

#include "FrontEndMessage.h"
#include "OV5config.h"
#include "OV5configAccessLevel.h"
#include "OV5connection.h"
#include "jsJson.h"

using webtest::Envelope;

class FakeConnection : public OV5connection {
public:
    // Only m_Level uses config; index, type and ip are merely returned by ConnectionIndex,
    // ConnectionType and GetIp.
    explicit FakeConnection(OV5config& config, int index = 0, OV5clientType type = OV5clientType::kFrontEnd,
                            unsigned ip = 0x7F000001)
        : m_Level(config), m_Index(index), m_Type(type), m_Ip(ip) {}

    void SendData(const char* text, unsigned length) override { texts.emplace_back(text, length); }
    void SendData(jsStringBuffer& buffer) override {
        // An empty buffer sends nothing, so no empty entry is appended to texts.
        if (!buffer.IsEmpty()) SendData(buffer.GetText(), buffer.Length());
    }
    void SendConnectionData(bool complete) override {
        jsStringBuffer payload;
        // The level's JSON goes between the braces written here, so the envelope carries a single
        // object.
        payload += "{\n";
        m_Level.GetJson(payload, 0, false, false, 1, -1);
        payload += "}\n";
        const std::string text =
            Envelope(complete ? "[CONNECTION] complete" : "[CONNECTION] update", payload.ToString());
        SendData(text.data(), static_cast<unsigned>(text.size()));
    }
    void close() override {}
    unsigned GetIp() override { return m_Ip; }
    int ConnectionIndex() override { return m_Index; }
    OV5configAccessLevel* GetAccessLevel() override { return &m_Level; }
    OV5clientType ConnectionType() override { return m_Type; }
    bool IsAuthenticated() override { return true; }
    bool ProvedConfigPassword() override { return provedConfigPassword; }
    void SendCommand(const char* type) override {
        const std::string text = Envelope(type, "{}\n");
        SendData(text.data(), static_cast<unsigned>(text.size()));
    }

    // Every text received so far, joined; the record is emptied.
    std::string Take() {
        std::string all;
        for (const std::string& text : texts) all += text;
        texts.clear();
        return all;
    }

    std::vector<std::string> texts;
    OV5configAccessLevel m_Level;
    // A slave server's: it proved a configuration password.
    bool provedConfigPassword = false;

private:
    int m_Index;
    OV5clientType m_Type;
    unsigned m_Ip;
};
