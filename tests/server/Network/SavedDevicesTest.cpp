// Devices and items of a saved configuration across a restart or a load: they
// stay with their settings while not heard, and the unit gets them when it
// links again. The name rule of an item, its main device and its unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "NetworkFixture.h"
#include "OV5propertyStream.h"
#include "TestFiles.h"
#include "jsJson.h"

namespace saveddevices {

using namespace networktest;

constexpr uint32_t kSamePortId = 0x00E00001;
constexpr uint32_t kSecondUnit = 0x0A000107;
constexpr const char* kMainKey = "00001234";

// The far end of the link: answers handshakes, acknowledges every data part
// at once, and keeps what each id received.
class Unit : public OV5propertyStreamHandler {
public:
    struct Received {
        std::vector<std::pair<unsigned, Bytes>> properties;  // address, data (or the value's 4 bytes)
        std::vector<std::pair<unsigned, Bytes>> commands;
        const Bytes* Property(unsigned address) const {
            const Bytes* last = nullptr;
            for (const auto& [at, data] : properties)
                if (at == address) last = &data;
            return last;
        }
        bool HasCommand(unsigned command) const {
            for (const auto& entry : commands)
                if (entry.first == command) return true;
            return false;
        }
    };

    // The answer to one packet of the link; empty when none is owed.
    std::vector<Part> Answer(const std::vector<Part>& parts) {
        std::vector<Part> answers;
        for (const Part& part : parts) {
            Part answer;
            answer.deviceId = part.deviceId;
            if (part.kind == static_cast<uint8_t>(OV5devicePartKind::Handshake)) {
                answer.kind = part.kind;
                answer.sequence = 0x40;
                answer.acknowledge = part.sequence;
                answers.push_back(answer);
                continue;
            }
            if (part.data.empty()) continue;
            m_Current = &received[part.deviceId];
            StartPacket(part.data.data(), static_cast<unsigned>(part.data.size()));
            HandlePacketNext();
            answer.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
            answer.sequence = part.deviceId == 0 ? 0 : 0x40;
            answer.acknowledge = part.sequence;
            answers.push_back(answer);
        }
        return answers;
    }
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override {
        if (address == 0 && data == nullptr && value == 0) return true;  // keep-alive
        Bytes bytes = data != nullptr ? Bytes(data, data + value) : Bytes(4);
        if (data == nullptr)
            for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        m_Current->properties.emplace_back(address, bytes);
        return true;
    }
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override {
        m_Current->commands.emplace_back(command, data != nullptr ? Bytes(data, data + length) : Bytes());
        return true;
    }

    std::map<uint32_t, Received> received;

private:
    Received* m_Current = nullptr;
};

Bytes Chars(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Int32(int value) {
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

class SavedDevicesTest : public NetworkFixture {
protected:
    class FrontEndCommand {
    public:
        explicit FrontEndCommand(SavedDevicesTest& test) : m_Config(*test.config) { m_Config.SetCommand(true); }
        ~FrontEndCommand() { m_Config.SetCommand(false); }

    private:
        OV5config& m_Config;
    };
    void Edit(const char* json) {
        FrontEndCommand command(*this);
        Update(json);
    }

    // `ms` of link traffic with the unit at kDevice: status packets every
    // 500 ms, every packet answered.
    void RunLink(Unit& unit, int ms) {
        TakeSent();
        for (int elapsed = 0; elapsed < ms; elapsed += 100) {
            if (elapsed % 500 == 0) ReceiveStatus(own);
            Tick();
            for (const SentPacket& packet : TakeSent()) {
                if (packet.type != static_cast<uint8_t>(OV5packetType::DeviceServer) || packet.address != kDevice)
                    continue;
                std::vector<Part> answers = unit.Answer(Parts(packet));
                if (!answers.empty()) ReceiveParts(answers);
            }
        }
    }
    // The unit, running this configuration, is verified again (by default it
    // calls itself "BPYX-1" and names nothing more) and its link comes up.
    void Relink(Unit& unit, Identity identity = {}) {
        identity.configId = own;
        // A loaded item learns its unit's address first.
        if (Item()->Address() == 0) Discover(own, kDevice, identity);
        ReceiveStatus(own);
        ASSERT_EQ(ItemStatus(), 0);
        Tick();
        std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
        ASSERT_TRUE(verify);
        ReceiveVerifyAnswer(TokenOf(*verify), identity);
        ReceiveStatus(own);
        ASSERT_EQ(ItemStatus(), 10);
        Tick();
        AnswerHandshake();
        ASSERT_EQ(ItemStatus(), 12);
        RunLink(unit, 3000);
    }
    // The second unit's link comes up.
    void LinkSecondUnit() {
        ReceiveStatus(own, 0x5678, 0, kSecondUnit);
        TakeSent();
        Tick();
        for (const SentPacket& packet : TakeSent()) {
            if (packet.type != static_cast<uint8_t>(OV5packetType::DeviceServer) || packet.address != kSecondUnit)
                continue;
            Part answer;
            answer.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
            answer.acknowledge = Parts(packet)[0].sequence;
            Bytes payload(64);
            unsigned used = EncodeDevicePart(answer, payload.data(), 64);
            used += EncodeEndOfParts(payload.data() + used, 64 - used);
            payload.resize(used);
            ReceiveScrambled(OV5packetType::DeviceServer, 0, payload, kSecondUnit);
        }
    }
    std::string Saved() {
        jsStringBuffer text;
        config->ConfigString(text, false, false, kMaskAll, nullptr);
        return text.ToString();
    }
    std::string DeviceText(const char* key) {
        jsObject* node = config->Devices()->FindChildByKey(kMainKey)->FindChildByKey(key);
        return node->IsEmpty() ? "<none>" : node->Value();
    }
    int DeviceUser() { return config->Devices()->FindChildByKey(kMainKey)->FindChildByKey("UserId")->GetInt(-1); }
};

// A configuration text taken back as a whole: the three ways a server does it.
using Loader = std::function<void(OV5config&, const std::string&)>;

struct LoadCase {
    const char* name;
    Loader load;
};

const LoadCase kLoads[] = {
    {"resumed from a file",
     [](OV5config& config, const std::string& text) {
         const std::filesystem::path dir = testfiles::FreshTestDirectory("saved-devices");
         testfiles::WriteFile(dir / ".recovery.ov5", text);
         EXPECT_TRUE(config.LoadWholeFile((dir / ".recovery.ov5").c_str()));
         std::filesystem::remove_all(dir);
     }},
    {"file load command",
     [](OV5config& config, const std::string& text) {
         jsonHandler document;
         ASSERT_EQ(document.Parse(text.c_str()), 0);
         config.LoadConfig(document);
     }},
    {"whole text",
     [](OV5config& config, const std::string& text) {
         jsonHandler document;
         ASSERT_EQ(document.Parse(text.c_str()), 0);
         config.DoUpdateFromJson(document, true);
     }},
};

TEST_F(SavedDevicesTest, ALoadKeepsDevicesWithTheirSettingsAndTheUnitGetsThemWhenItLinksAgain) {
    Connect();
    Update(R"({"Users":{"6":{"Name":"Ann"}}})");
    Edit(R"({"Devices":{"00001234":{"UserId":1030}},"Network":{"00-11-22-33-44-55":{"Name":"Desk 1"}}})");
    ASSERT_EQ(DeviceUser(), 1030);
    const std::string saved = Saved();

    for (const LoadCase& load : kLoads) {
        SCOPED_TRACE(load.name);
        load.load(*config, saved);
        ASSERT_NE(Device(kMainId), nullptr) << "the device is in the configuration before it is heard";
        EXPECT_EQ(ChildKeys("Devices"), (std::vector<std::string>{"keys", "badge", kMainKey}));
        EXPECT_EQ(DeviceUser(), 1030);
        EXPECT_EQ(DeviceText("Name"), "Desk 1");
        EXPECT_EQ(DeviceText("badge"), "1") << "not heard yet";
        EXPECT_EQ(ItemStatus(), -5);
        EXPECT_EQ(ItemValue("Name"), "Desk 1");

        // The unit comes back calling itself "BPYX-1": the configuration wins,
        // and the unit is sent what it holds as an edit would send it.
        Unit unit;
        Relink(unit);
        EXPECT_EQ(ItemValue("Name"), "Desk 1");
        EXPECT_EQ(DeviceText("Name"), "Desk 1");
        EXPECT_EQ(DeviceUser(), 1030);
        EXPECT_EQ(DeviceText("badge"), "0");
        const Bytes* name = unit.received[0].Property(OV5networkItem::kNameAddress);
        ASSERT_NE(name, nullptr) << "the item's name goes to the unit";
        EXPECT_EQ(*name, Chars("Desk 1"));
        const Unit::Received& device = unit.received[kMainId];
        ASSERT_NE(device.Property(0x200), nullptr) << "the user number goes to the device";
        EXPECT_EQ(*device.Property(0x200), Int32(1030));
        EXPECT_TRUE(device.HasCommand(0x2000 | 1030)) << "and the user, as an assignment sends it";
        EXPECT_TRUE(device.HasCommand(OV5device::kCommandConfirm));

        // What is saved now still holds it all.
        jsonHandler again;
        ASSERT_EQ(again.Parse(Saved().c_str()), 0);
        EXPECT_EQ(jsonInt(again["Devices"][kMainKey]["UserId"], "Id", 0), 6) << "user 6";
        EXPECT_EQ(jsonText(again["Devices"][kMainKey], "Name"), "Desk 1");
        EXPECT_EQ(jsonText(again["Network"][kMac], "Name"), "Desk 1");

        // A later link start, the unit holding what it was sent, sends none of it again.
        Unit later;
        Item()->SetStatus(OV5networkItemStatus::Offline, 100);
        Identity told;
        told.name = "Desk 1";
        Relink(later, told);
        EXPECT_EQ(later.received[0].Property(OV5networkItem::kNameAddress), nullptr);
        EXPECT_EQ(later.received[kMainId].Property(0x200), nullptr);
    }
}

TEST_F(SavedDevicesTest, TheItemItsMainDeviceAndItsUnitShareOneName) {
    Connect();
    // A further device behind the unit, of the unit's own type.
    ReceiveStatus(own, kSamePortId, 1);
    ReceiveIdAnswer(kSamePortId, kBeltpack);
    ASSERT_NE(Device(kSamePortId), nullptr);
    EXPECT_EQ(Item()->MainDevice(), Device(kMainId)) << "a port of the unit's type is not its main device";
    Unit unit;
    RunLink(unit, 1000);

    struct Step {
        const char* edit;
        const char* name;      // of the item and its main device afterwards
        const char* portName;  // of the further device
        const char* sent;      // property 128 the unit gets, null for none
    };
    const std::string port = Device(kSamePortId)->NameText();
    const Step steps[] = {
        {R"({"Network":{"00-11-22-33-44-55":{"Name":"Stage left"}}})", "Stage left", nullptr, "Stage left"},
        {R"({"Devices":{"00001234":{"Name":"Desk B"}}})", "Desk B", nullptr, "Desk B"},
        {R"({"Devices":{"00E00001":{"Name":"Port A"}}})", "Desk B", "Port A", nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.edit);
        unit.received.clear();
        Edit(step.edit);
        RunLink(unit, 500);
        EXPECT_EQ(ItemValue("Name"), step.name);
        EXPECT_EQ(Device(kMainId)->NameText(), step.name);
        EXPECT_EQ(Device(kSamePortId)->NameText(), step.portName != nullptr ? step.portName : port);
        const Bytes* sent = unit.received[0].Property(OV5networkItem::kNameAddress);
        if (step.sent == nullptr) {
            EXPECT_EQ(sent, nullptr);
        } else {
            ASSERT_NE(sent, nullptr);
            EXPECT_EQ(*sent, Chars(step.sent));
        }
    }

    // The unit renames itself, and its main device renames itself: both names
    // follow, and neither goes back.
    OV5propertyStreamBuffer stream;
    ASSERT_TRUE(stream.AddProperty(OV5networkItem::kNameAddress, 4, reinterpret_cast<const unsigned char*>("Gate")));
    Part renamed;
    renamed.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    renamed.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
    renamed.acknowledge = Item()->SendSequence();
    renamed.data.assign(stream.Data(), stream.Data() + stream.Length());
    unit.received.clear();
    ReceiveParts({renamed});
    RunLink(unit, 500);
    EXPECT_EQ(ItemValue("Name"), "Gate");
    EXPECT_EQ(Device(kMainId)->NameText(), "Gate");
    EXPECT_EQ(unit.received[0].Property(OV5networkItem::kNameAddress), nullptr);
    const unsigned char rename[] = {0x63, 'G', 'a', 't', 'e', ' ', '2', 0x00};
    Device(kMainId)->OnCommandReceived(OV5device::kCommandName, const_cast<unsigned char*>(rename), sizeof rename);
    RunLink(unit, 500);
    EXPECT_EQ(ItemValue("Name"), "Gate 2");
    EXPECT_EQ(unit.received[0].Property(OV5networkItem::kNameAddress), nullptr);

    // Renamed while its link is down, the unit gets the name once it is up again.
    Item()->SetStatus(OV5networkItemStatus::Offline, 100);
    Edit(R"({"Network":{"00-11-22-33-44-55":{"Name":"Desk C"}}})");
    EXPECT_EQ(Device(kMainId)->NameText(), "Desk C");
    Identity told;
    told.name = "Gate 2";
    unit.received.clear();
    Relink(unit, told);
    ASSERT_NE(unit.received[0].Property(OV5networkItem::kNameAddress), nullptr);
    EXPECT_EQ(*unit.received[0].Property(OV5networkItem::kNameAddress), Chars("Desk C"));
    EXPECT_EQ(ItemValue("Name"), "Desk C");
}

TEST_F(SavedDevicesTest, AnotherModelReplacesTheSavedDeviceKeepingNameAndUser) {
    Connect();
    Update(R"({"Users":{"6":{"Name":"Ann"}}})");
    Edit(R"({"Devices":{"00001234":{"UserId":1030,"Name":"Desk 1"}}})");
    jsonHandler document;
    ASSERT_EQ(document.Parse(Saved().c_str()), 0);
    config->DoUpdateFromJson(document, true);
    ASSERT_EQ(Device(kMainId)->DeviceType(), static_cast<int>(kBeltpack));

    Unit unit;
    Identity other;
    other.type = 258;
    Relink(unit, other);
    ASSERT_NE(Device(kMainId), nullptr);
    EXPECT_EQ(Device(kMainId)->DeviceType(), 258);
    EXPECT_EQ(config->Devices()->FindChildByKey(kMainKey), Device(kMainId)) << "found by its key";
    EXPECT_EQ(DeviceText("Name"), "Desk 1");
    EXPECT_EQ(DeviceUser(), 1030);
    EXPECT_EQ(Item()->MainDevice(), Device(kMainId));
    EXPECT_EQ(*unit.received[kMainId].Property(0x200), Int32(1030));
}

TEST_F(SavedDevicesTest, ADeviceMovesToAnotherUnitOnlyOnceItsUnitIsNoLongerHeard) {
    Connect();
    ReceiveStatus(own, kPortId, 1);
    ReceiveIdAnswer(kPortId, 258);
    ASSERT_NE(Device(kPortId), nullptr);
    Edit(R"({"Devices":{"00002222":{"Name":"Roaming"}}})");

    // A second unit, linked, reports the same device.
    Identity second;
    second.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
    second.deviceId = 0x5678;
    Discover(own, kSecondUnit, second);
    OV5networkItem* other = Network().FindItemByMacAddress("00-11-22-33-44-66");
    ASSERT_NE(other, nullptr);
    LinkSecondUnit();
    ASSERT_EQ(static_cast<int>(other->Status()), 12);
    TakeSent();

    ReceiveStatus(own, kPortId, 1, kSecondUnit);
    EXPECT_EQ(Device(kPortId)->Carrier(), static_cast<OV5deviceCarrier*>(Item())) << "its unit is heard: it stays";
    EXPECT_FALSE(LastSent(OV5packetType::IdVerify)) << "and the other unit is not asked about it";

    Item()->SetStatus(OV5networkItemStatus::Offline, 100);
    ReceiveStatus(own, kPortId, 1, kSecondUnit);
    EXPECT_EQ(Device(kPortId)->Carrier(), static_cast<OV5deviceCarrier*>(other)) << "its unit is gone: it moves";
    EXPECT_EQ(Device(kPortId)->NameText(), "Roaming");
}

// The example of docs/device-peer.md: a unit of configuration 0123456789ABCDEF
// ("Studio", group 239.1.2.3, 32000 Hz) at 10.0.1.5 with beltpack 1234, which
// user 6 ("Ann", mode 0) was given and whose item was named "Desk 1", saved
// and loaded; the unit comes back calling itself "BPYX-1".
TEST_F(SavedDevicesTest, TheDocumentsExampleOfTheFirstLinkAfterALoad) {
    Update(R"({"Settings":{"Name":"Studio","MulticastAddress":"239.1.2.3","SampleRate":32000}})");
    *config->Settings()->ConfigId() = 0x0123456789ABCDEFull;
    own = config->Settings()->ConfigId()->GetValue();
    Connect();
    Update(R"({"Users":{"6":{"Name":"Ann"}}})");
    Edit(R"({"Devices":{"00001234":{"UserId":1030}},"Network":{"00-11-22-33-44-55":{"Name":"Desk 1"}}})");
    jsonHandler document;
    ASSERT_EQ(document.Parse(Saved().c_str()), 0);
    config->DoUpdateFromJson(document, true);
    Identity identity;
    identity.configId = own;
    Discover(own, kDevice, identity);
    ReceiveStatus(own);
    Tick();
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    ReceiveVerifyAnswer(TokenOf(*verify), identity);
    ReceiveStatus(own);
    Tick();
    AnswerHandshake();
    ASSERT_EQ(ItemStatus(), 12);

    // Every 100 ms tick after the unit's handshake: the parts sent, answered at once.
    TakeSent();
    Unit unit;
    std::vector<std::pair<int, Part>> sent;
    for (int elapsed = 100; elapsed <= 1000; elapsed += 100) {
        if (elapsed % 500 == 100) ReceiveStatus(own);
        Tick();
        for (const SentPacket& packet : TakeSent()) {
            if (packet.type != static_cast<uint8_t>(OV5packetType::DeviceServer)) continue;
            for (const Part& part : Parts(packet))
                if (part.kind != static_cast<uint8_t>(OV5devicePartKind::Data) || !part.data.empty())
                    sent.emplace_back(elapsed, part);
            std::vector<Part> answers = unit.Answer(Parts(packet));
            if (!answers.empty()) ReceiveParts(answers);
        }
    }
    auto at = [&](uint32_t id, size_t n) -> const std::pair<int, Part>* {
        for (const auto& entry : sent)
            if (entry.second.deviceId == id && n-- == 0) return &entry;
        return nullptr;
    };
    // 100 ms: the item's name on the id-0 part, the device's handshake offered.
    ASSERT_NE(at(0, 0), nullptr);
    EXPECT_EQ(at(0, 0)->first, 100);
    EXPECT_EQ(at(0, 0)->second.data, (Bytes{0xC8, 0x80, 0x06, 'D', 'e', 's', 'k', ' ', '1'}));
    ASSERT_NE(at(kMainId, 0), nullptr);
    EXPECT_EQ(at(kMainId, 0)->first, 100);
    EXPECT_EQ(at(kMainId, 0)->second.kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
    // 200 ms: the configuration information, the user as an assignment sends
    // it (command 2406: tag 5 = 27 10), 3001, then the properties from the user
    // number (0x200 = 1030) on, 140 bytes a part.
    const std::pair<int, Part>* first = at(kMainId, 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->first, 200);
    const Bytes start = {0xF6, 0x24, 0x06, 0x25, 0x27, 0x10, 0x00, 0xF2, 0x30, 0x01, 0xD0, 0x02, 0xA0, 0x06, 0x04};
    const size_t information = 2 + 0x23;  // F0 23 F0 FE and 33 bytes
    ASSERT_GT(first->second.data.size(), information + start.size());
    EXPECT_EQ(Bytes(first->second.data.begin(), first->second.data.begin() + 4), (Bytes{0xF0, 0x23, 0xF0, 0xFE}));
    EXPECT_EQ(Bytes(first->second.data.begin() + information, first->second.data.begin() + information + start.size()),
              start);
    EXPECT_EQ(first->second.data.size(), 140u);
    // Then a part every 100 ms as each is acknowledged; the last one ends with 3001.
    size_t parts = 1;
    while (at(kMainId, parts + 1) != nullptr && at(kMainId, parts + 1)->second.data != Bytes{0x00}) ++parts;
    const std::pair<int, Part>* last = at(kMainId, parts);
    EXPECT_EQ(parts, 5u);
    EXPECT_EQ(last->first, 600);
    EXPECT_EQ(Bytes(last->second.data.end() - 3, last->second.data.end()), (Bytes{0xF2, 0x30, 0x01}));
    EXPECT_EQ(unit.received[kMainId].properties.size(), 500u) << "every setting with a property address";
}

}  // namespace saveddevices
