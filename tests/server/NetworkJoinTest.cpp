// Joining another configuration: "[NETWORK] join" finds a device that runs
// it, the registry fetches that configuration's image from the device in
// 1024-byte pieces on the network thread's ticks, and the network thread
// loads it in place of the configuration. The device is played by the test
// through a fake UDP socket; the ticks come from a manual clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Hosted/HostedFixture.h"
#include "FakeConnection.h"
#include "FakeNetworkPeer.h"
#include "ManualClock.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkThread.h"
#include "OV5wireBytes.h"
#include "jsValues.h"

namespace {

using Bytes = FakeNetworkPeer::Bytes;

constexpr uint32_t kOwnAddress = 0x0A000101;
constexpr uint32_t kDevice = 0x0A000105;
constexpr unsigned kDeskStation = 258;  // a type with the extended configuration
constexpr unsigned kPiece = 1024;

struct Request {
    uint32_t requestId = 0;
    uint32_t offset = 0;
    uint64_t configId = 0;
    std::array<unsigned char, 16> digest = {};
};

class NetworkJoinTest : public HostedConfigFixture {
protected:
    NetworkJoinTest() {
        peer.udp->SetInterfaces({{kOwnAddress, 0xFFFFFF00}});
        config->SetNetworkSocket(peer.socket.get());
        peer.socket->SetHandler(&config->NetworkPackets(), &config->ConfigMutex());
        config->CreateNew("Here", 48000, "", "");

        // The configuration to join, with a few users, compiled by a server of its own.
        source.CreateNew("Over There", 48000, "", "");
        std::string json = "{\"Users\":{";
        for (int n = 1; n <= 150; ++n)
            json += (n > 1 ? "," : "") +
                    ("\"" + std::to_string(n) + "\":{\"Name\":\"User number " + std::to_string(n)) + "\"}";
        json += "}}";
        jsonHandler users;
        EXPECT_EQ(users.Parse(json.c_str()), 0);
        source.Update(users, false);
        image.resize(OV5binaryInfo::kCapacity);
        image.resize(source.CreateBinary(image.data(), static_cast<unsigned>(image.size())));
        sourceId = source.Settings()->ConfigId()->GetValue();
    }
    ~NetworkJoinTest() override { config->SetNetworkSocket(nullptr); }

    void Tick(unsigned ms = OV5networkThread::kPeriodMs) {
        clock.Advance(std::chrono::milliseconds(ms));
        ticks.Tick();
    }
    // A device of the configuration to join is found: verified, then heard running it (foreign).
    void FindDevice(uint64_t configId) {
        peer.ReceiveStatus(0, kDevice);
        std::optional<FakeNetworkPeer::Sent> verify = peer.LastSent(OV5packetType::Verify);
        ASSERT_TRUE(verify);
        OV5_VERIFY question;
        ASSERT_TRUE(OV5decodeVerify(verify->payload, question));
        Bytes tlvBuffer(128);
        OVtlv tlv(tlvBuffer.data(), static_cast<unsigned>(tlvBuffer.size()), true);
        tlv.WriteInt(1, static_cast<int>(kDeskStation));
        const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 5};
        tlv.WriteBlock(5, mac, 6);
        Bytes id(8);
        ov5wire::PutLE64(id.data(), configId);
        tlv.WriteBlock(11, id.data(), 8);
        tlv.WriteInt(20, 0x4321);
        tlvBuffer.resize(tlv.Position());
        Bytes answer(4 + tlvBuffer.size());
        answer.resize(OV5encodeVerifyAnswer(question.Token(), tlvBuffer, answer));
        peer.ReceiveScrambled(0x6B, 1, answer, kDevice);
        peer.ReceiveStatus(configId, kDevice);
        OV5networkItem* item = config->Network()->FindItemByIpAddress(kDevice);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(item->Status(), OV5networkItemStatus::Foreign);
        peer.TakeSent();
    }
    void Join(const std::string& id, const char* password = nullptr) {
        std::string json = "{\"id\":\"" + id + "\",\"joinMode\":1";
        if (password != nullptr) json += std::string(",\"password\":\"") + password + "\"";
        json += "}";
        jsonHandler payload;
        ASSERT_EQ(payload.Parse(json.c_str()), 0);
        config->Join(payload);
    }
    // The configuration data requests sent since the last look.
    std::vector<Request> Requests() {
        std::vector<Request> requests;
        for (const FakeNetworkPeer::Sent& sent : peer.TakeSent(OV5packetType::ConfigData)) {
            EXPECT_EQ(sent.subCode, 0);
            EXPECT_EQ(sent.address, kDevice);
            OV5_CONFIG_DATA_REQUEST decoded;
            EXPECT_TRUE(OV5decodeConfigDataRequest(sent.payload, decoded));
            requests.push_back({decoded.requestId, decoded.offset, decoded.configId, decoded.digest});
        }
        return requests;
    }
    // The device's answer to `request`: the piece of `bytes` at its offset
    // (zero-filled past the end), nothing at the end, or a refusal.
    void Answer(const Request& request, const Bytes& bytes, uint8_t subCode = 1, uint32_t from = kDevice) {
        OV5_CONFIG_DATA_ANSWER answer;
        answer.requestId = request.requestId;
        answer.offset = request.offset;
        answer.configId = request.configId;
        if (subCode == 1 && request.offset < bytes.size()) {
            answer.data.assign(kPiece, 0);
            std::copy_n(bytes.begin() + request.offset, std::min<size_t>(kPiece, bytes.size() - request.offset),
                        answer.data.begin());
        }
        Bytes payload(16 + answer.data.size());
        payload.resize(OV5encodeConfigDataAnswer(answer, payload));
        peer.ReceiveScrambled(0x69, subCode, payload, from);
    }
    // Serves `bytes` to every request until the join stops asking; the requests seen.
    std::vector<Request> Serve(const Bytes& bytes) {
        std::vector<Request> seen;
        for (int tick = 0; tick < 3000; ++tick) {
            peer.ReceiveStatus(sourceId, kDevice);  // the device stays in sight
            Tick();
            std::vector<Request> requests = Requests();
            if (requests.empty() && config->Network()->JoinState() == OV5joinState::Idle) break;
            for (const Request& request : requests) {
                seen.push_back(request);
                Answer(request, bytes);
            }
        }
        return seen;
    }
    std::string SourceIdText() { return OV5configId::Format(sourceId); }

    FakeNetworkPeer peer;
    OV5hostedConfig source;
    Bytes image;
    uint64_t sourceId = 0;
    OV5networkThread thread{*config};
    ManualClock clock;
    TimerTicker ticks{thread, OV5networkThread::kPeriodMs, clock};
};

}  // namespace

TEST_F(NetworkJoinTest, TheImageComesInPiecesAndReplacesTheConfiguration) {
    ASSERT_GT(image.size(), 2 * kPiece);
    FindDevice(sourceId);
    Join(SourceIdText(), "secret");
    EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Requesting);
    const std::vector<Request> requests = Serve(image);

    const size_t pieces = (image.size() + kPiece - 1) / kPiece;
    ASSERT_EQ(requests.size(), pieces + 1) << "one request per piece and one that finds the end";
    std::array<unsigned char, 16> digest;
    OV5configSettings::CalculateJoinPasswordHash("secret", sourceId).ToBinary(digest.data());
    for (size_t n = 0; n < requests.size(); ++n) {
        EXPECT_EQ(requests[n].offset, n * kPiece);
        EXPECT_EQ(requests[n].requestId, 0u);
        EXPECT_EQ(requests[n].configId, sourceId);
        EXPECT_EQ(requests[n].digest, digest);
    }
    EXPECT_EQ(Text("Settings/Name"), "Over There");
    EXPECT_EQ(config->Settings()->ConfigId()->GetValue(), sourceId);
    EXPECT_EQ(Text("Users/150/Name"), "User number 150");
    EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Idle);
    EXPECT_TRUE(Errors().empty());

    // The joined configuration is announced at the next tick.
    peer.ReceiveStatus(sourceId, kDevice);
    Tick();
    std::optional<FakeNetworkPeer::Sent> announced = peer.LastSent(OV5packetType::ConfigInformation);
    ASSERT_TRUE(announced);
    OVtlv information(announced->payload.data(), static_cast<unsigned>(announced->payload.size()));
    ASSERT_TRUE(information.Find(1, true));
    EXPECT_EQ(ov5wire::GetLE64(information.Data()), sourceId);
    int stamp = 0;
    ASSERT_TRUE(information.FindInt(3, stamp));
    EXPECT_EQ(static_cast<uint32_t>(stamp), source.BinaryInfo().timeStamp) << "with the time stamp of the joined image";
}

TEST_F(NetworkJoinTest, ANewConfigurationOnTheWayDoesNotStopTheDownload) {
    FindDevice(sourceId);
    Join(SourceIdText());
    Tick();
    std::vector<Request> first = Requests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].digest, (std::array<unsigned char, 16>{})) << "no password: zeros";
    Answer(first[0], image);
    config->CreateNew("Meanwhile", 48000, "", "");  // "Network" is made anew
    Serve(image);
    EXPECT_EQ(Text("Settings/Name"), "Over There");
}

TEST_F(NetworkJoinTest, ARefusalEndsTheJoinQuietly) {
    FindDevice(sourceId);
    Join(SourceIdText(), "wrong");
    Tick();
    std::vector<Request> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    Answer(requests[0], image, 2);
    EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Idle);
    for (int n = 0; n < 10; ++n) Tick();
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(Errors().empty());
    EXPECT_EQ(Text("Settings/Name"), "Here");
}

TEST_F(NetworkJoinTest, AnswersThatDoNotEchoTheRequestOrComeFromElsewhereAreIgnored) {
    FindDevice(sourceId);
    Join(SourceIdText());
    Tick();
    std::vector<Request> requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    Request wrong = requests[0];
    wrong.offset = kPiece;
    Answer(wrong, image);
    wrong = requests[0];
    wrong.configId ^= 1;
    Answer(wrong, image);
    wrong = requests[0];
    wrong.requestId = 7;
    Answer(wrong, image, 2);
    Answer(requests[0], image, 2, kDevice + 1);
    EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Requesting);
    Tick();
    requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].offset, 0u) << "nothing was taken";
}

TEST_F(NetworkJoinTest, JoinFailuresReportError6ToEveryConnection) {
    // No device runs that configuration.
    Join(SourceIdText());
    EXPECT_EQ(Errors(), std::vector<std::string>{"{\"errorCode\":6,\"path\":\"\",\"msg\":\"No device found\"}"});
    sink.texts.clear();
    sink.connections.clear();

    // A device that never answers: five requests, then the error. It is
    // raised on the network thread while a command of a front end runs on
    // another: it goes to every connection, not to that front end.
    FindDevice(sourceId);
    Join(SourceIdText());
    FakeConnection front(*config);
    config->SetCurrentConnection(&front);
    std::thread network([this] {
        for (int n = 0; n < 10; ++n) Tick();
    });
    network.join();
    config->SetCurrentConnection(nullptr);
    EXPECT_EQ(Requests().size(), static_cast<size_t>(OV5networkRuntime::kJoinRequests));
    EXPECT_EQ(Errors(), std::vector<std::string>{"{\"errorCode\":6,\"path\":\"Network\",\"msg\":\"\"}"});
    ASSERT_EQ(sink.connections.size(), 1u);
    EXPECT_EQ(sink.connections[0], nullptr);
    EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Idle) << "failed, then idle a tick later";
}

TEST_F(NetworkJoinTest, AnImageThatWouldOverflowOrDoesNotCheckOutChangesNothing) {
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // A valid image that runs on past the 1 MiB the join takes: cut, it would still load.
    Bytes tooLong = image;
    tooLong.resize(OV5networkRuntime::kJoinBufferSize + kPiece, 0x55);
    Bytes broken = image;
    broken[40] ^= 0x01;  // in the first section: its digest no longer matches
    Bytes noMagic = image;
    noMagic[0] = 'X';
    FindDevice(sourceId);
    for (const Case& row : {Case{"too long", tooLong}, Case{"digest", broken}, Case{"magic", noMagic}}) {
        SCOPED_TRACE(row.name);
        sink.texts.clear();
        Join(SourceIdText());
        Serve(row.bytes);
        EXPECT_EQ(Errors(), std::vector<std::string>{"{\"errorCode\":6,\"path\":\"Network\",\"msg\":\"\"}"});
        EXPECT_EQ(Text("Settings/Name"), "Here") << "checked before anything was cleared";
        EXPECT_EQ(config->Network()->JoinState(), OV5joinState::Idle);
    }
}
