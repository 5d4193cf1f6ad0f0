// What a device is answered when it asks for texts, counts, scripts, the
// configuration information, or renames itself.
#include <gtest/gtest.h>

#include <string>

#include "../Config/Devices/DeviceFixture.h"
#include "HostedFixture.h"
#include "OV5groups.h"
#include "OV5rooms.h"
#include "OV5scripts.h"
#include "OV5storedText.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

Bytes Chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Three groups (one with a long name), two rooms, one user and one script.
class DeviceRequestsTest : public DeviceFixtureOn<HostedConfigFixture> {
protected:
    DeviceRequestsTest() {
        Name(config->Groups()->FindById(1, true), "Alpha");
        Name(config->Groups()->FindById(2, true), std::string(100, 'g'));
        Name(config->Groups()->FindById(3, true), "Gamma");
        Name(config->Rooms()->FindById(1, true), "Stage");
        Name(config->Rooms()->FindById(2, true), "Hall");
        Name(config->Users()->FindById(1, true), "Ann");
        Name(config->Scripts()->FindById(1, true), "Intro");
    }
    static void Name(jsObject* member, const std::string& name) {
        member->FindChildByKey("Name")->SetString(name.c_str());
    }
    // The stream of a new device after it asked `command` with `data`.
    Bytes Ask(unsigned command, Bytes data, bool& handled) {
        OV5device* device = Create(m_NextId++);
        handled = device->OnCommandReceived(command, data.empty() ? nullptr : data.data(),
                                            static_cast<unsigned>(data.size()));
        m_Last = device;
        return Bytes(device->Stream().Data(), device->Stream().Data() + device->Stream().Length());
    }

    unsigned m_NextId = 0x100;
    OV5device* m_Last = nullptr;
};

TEST_F(DeviceRequestsTest, EachRequestIsAnsweredFromTheConfiguration) {
    struct Case {
        unsigned command;
        Bytes data;
        std::optional<Bytes> answer;  // none: no answer record
    };
    const Case cases[] = {
        // Texts by object identifier: group 1, room 501, user 1025; nothing there: an empty text.
        {0x0001, {}, Chars("Alpha")},
        {0x01F5, {}, Chars("Stage")},
        {0x0401, {}, Chars("Ann")},
        {0x0123, {}, Bytes{}},
        // At most 80 bytes.
        {0x0002, {}, Chars(std::string(80, 'g'))},
        // Counts, two bytes big-endian.
        {0x1000, {}, Bytes{0x00, 0x03}},
        {0x11F4, {}, Bytes{0x00, 0x02}},
        {0x1400, {}, Bytes{0x00, 0x01}},
        // Texts by list position: the identifier, then the text.
        {0x1003, {}, Bytes{0x00, 0x03, 'G', 'a', 'm', 'm', 'a'}},
        {0x11F6, {}, Bytes{0x01, 0xF6, 'H', 'a', 'l', 'l'}},
        {0x1401, {}, Bytes{0x04, 0x01, 'A', 'n', 'n'}},
        // Logins go to the device user; a plain device does not answer them.
        {0x2401, {}, std::nullopt},
        // Scripts: count, text by position, text by number.
        {0x4000, {}, Bytes{0x00, 0x01}},
        {0x4400, {}, Bytes{0x00, 0x01}},
        {0x4001, {}, Bytes{0x10, 0x01, 'I', 'n', 't', 'r', 'o'}},
        {0x4401, {}, Chars("Intro")},
        // Image pieces need a request TLV; without one the answer is empty.
        {0x4801, {}, Bytes{}},
        // Renames answer nothing.
        {0xE801, {}, std::nullopt},
        // Anything else: an empty answer.
        {0x3000, {}, Bytes{}},
        {0x5000, {1, 2}, Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        bool handled = false;
        const Bytes stream = Ask(c.command, c.data, handled);
        EXPECT_TRUE(handled);
        EXPECT_EQ(stream, c.answer ? StreamBuilder().Command(c.command, *c.answer).Get() : Bytes{});
    }
}

TEST_F(DeviceRequestsTest, ConfigurationInformationIsSentOnRequest) {
    bool handled = false;
    std::vector<unsigned char> information;
    ASSERT_TRUE(config->GetConfigInformation(information));
    EXPECT_EQ(Ask(0xF0FE, {}, handled), StreamBuilder().Command(0xF0FE, information).Get());
    EXPECT_TRUE(handled);
}

// The information is one command record in a 140-byte stream: a long
// configuration name is cut, on a character boundary, so that it still fits.
TEST_F(DeviceRequestsTest, ConfigurationInformationFitsTheStreamWhateverTheName) {
    std::string twoByte;
    for (int i = 0; i < 150; ++i) twoByte += "\xC3\xA9";
    for (const std::string& name :
         {std::string("Show"), std::string(100, 'a'), std::string(130, 'b'), std::string(400, 'c'), twoByte}) {
        SCOPED_TRACE(name.size());
        Update((R"({"Settings":{"Name":")" + name + R"("}})").c_str());
        std::vector<unsigned char> information;
        ASSERT_TRUE(config->GetConfigInformation(information));
        EXPECT_LE(information.size() + 5, OV5propertyStreamBuffer::DeviceCapacity);
        OVtlv reader(information.data(), static_cast<unsigned>(information.size()));
        ASSERT_TRUE(reader.Find(4, true));
        const std::string sent(reinterpret_cast<const char*>(reader.Data()), reader.Length());
        // A prefix of the name as devices see it.
        const std::string plain = OV5unescapeStoredText(static_cast<jsString*>(Node("Settings/Name"))->Text());
        EXPECT_EQ(plain.compare(0, sent.size(), sent), 0);
        if (name.size() <= 100) {
            EXPECT_EQ(sent, plain);
        }
        // Not ending inside a character, and as long as the record allows.
        if (!sent.empty()) {
            EXPECT_NE(static_cast<unsigned char>(sent.back()) & 0xC0, 0xC0);
        }
        if (name.size() > 130) {
            EXPECT_GE(information.size() + 5, OV5propertyStreamBuffer::DeviceCapacity - 2);
        }

        bool handled = false;
        EXPECT_EQ(Ask(0xF0FE, {}, handled), StreamBuilder().Command(0xF0FE, information).Get());
    }
}

TEST_F(DeviceRequestsTest, RenameTakesEachNameRecordCutToThirtyOneBytes) {
    unsigned char buffer[128] = {};
    OVtlv tlv(buffer, sizeof buffer, true);
    const std::string first = "Desk A";
    const std::string second(40, 'n');
    ASSERT_TRUE(tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(first.data()), first.size()));
    ASSERT_TRUE(tlv.WriteInt(4, 1));
    ASSERT_TRUE(tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(second.data()), second.size()));
    bool handled = false;
    EXPECT_EQ(Ask(0xE801, Bytes(buffer, buffer + tlv.Position()), handled), Bytes{});
    EXPECT_TRUE(handled);
    EXPECT_EQ(m_Last->NameText(), std::string(31, 'n'));

    ASSERT_TRUE(tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(first.data()), first.size()));
    Ask(0xE801, Bytes(buffer, buffer + tlv.Position()), handled);
    EXPECT_EQ(m_Last->NameText(), "Desk A");
}

}  // namespace
