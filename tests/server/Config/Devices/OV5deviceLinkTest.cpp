// The device link as its carrier drives it: handshake, sequence numbers and
// acknowledges, repetitions and giving up, keep-alives, send waits, and the
// way requests, commands and room are handled while data is outstanding.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "DeviceFixture.h"
#include "FakeDeviceCarrier.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

using Part = OV5_CONFIG_SERVER_DEVICE_PART;

class DeviceLinkTest : public DeviceFixture {
protected:
    static constexpr unsigned kId = 0x1234;
    static constexpr unsigned kRoom = 1200;

    DeviceLinkTest() {
        device = Create(kId);
        device->SetCarrier(&carrier);
    }

    // The part the device puts into the next packet, if any.
    std::optional<Part> Poll(unsigned room = kRoom) {
        Part part;
        const unsigned size = device->GetDeviceData(&part, room);
        if (size == 0) return std::nullopt;
        EXPECT_EQ(size, OV5devicePartSize(static_cast<unsigned>(part.data.size())));
        EXPECT_EQ(part.deviceId, kId);
        return part;
    }
    void Tick(unsigned ms) { device->OnDeviceTimer(ms); }
    // The device sends data (sequence one above what it sent last) acknowledging `ack`.
    void Send(Bytes data, unsigned ack) {
        device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Data, ++m_DeviceSequence, ack, std::move(data)));
    }
    // The device repeats the part it sent last.
    void Repeat(Bytes data, unsigned ack) {
        device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Data, m_DeviceSequence, ack, std::move(data)));
    }
    void Acknowledge(unsigned ack) {
        device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Data, m_DeviceSequence, ack));
    }
    // Handshake, then the first transmission (configuration information and
    // the confirmation) and the first keep-alive sent and acknowledged, each
    // send wait run out: nothing is left to send for 4900 ms.
    void Establish(uint8_t deviceSequence = 0x40) {
        m_DeviceSequence = deviceSequence;
        std::optional<Part> handshake = Poll();
        ASSERT_TRUE(handshake);
        device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Handshake, m_DeviceSequence, handshake->sequence));
        for (const Bytes& expected : {Bytes{}, Bytes{0x00}}) {
            std::optional<Part> sent = Poll();
            ASSERT_TRUE(sent);
            if (!expected.empty()) {
                ASSERT_EQ(sent->data, expected);
            }
            Acknowledge(sent->sequence);
            ASSERT_EQ(device->RetryCounter(), 0u);
            Tick(OV5device::kNewSendWaitMs);
        }
    }
    // Something new to send: a property change.
    void Change(int mode = 2) { device->Mode()->SetInt(mode); }
    jsObject* Identify() { return device->FindChildByKey("Identify"); }

    FakeDeviceCarrier carrier;
    OV5device* device;
    uint8_t m_DeviceSequence = 0;
};

TEST_F(DeviceLinkTest, HandshakeStartsTheLinkWithConfigurationInformationAndConfirmation) {
    std::optional<Part> handshake = Poll();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
    EXPECT_EQ(handshake->sequence, 0);
    EXPECT_EQ(handshake->acknowledge, 0);
    EXPECT_TRUE(handshake->data.empty());

    // An answer acknowledging another sequence is ignored.
    device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Handshake, 0x40, 5));
    EXPECT_EQ(device->LinkState(), OV5linkState::Idle);
    // Parts for other devices are not this device's.
    EXPECT_FALSE(device->OnDeviceData(DevicePart(kId + 1, OV5devicePartKind::Handshake, 0x40, 0)));

    device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Handshake, 0x40, 0));
    EXPECT_EQ(device->LinkState(), OV5linkState::Waiting);
    EXPECT_EQ(device->ReceiveSequence(), 0x40);
    EXPECT_EQ(device->AliveCountdown(), OV5device::kAliveMs);
    EXPECT_EQ(device->Badge()->Get(), 0);

    std::vector<unsigned char> information;
    ASSERT_TRUE(config->GetConfigInformation(information));
    std::optional<Part> first = Poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, static_cast<uint8_t>(OV5devicePartKind::Data));
    EXPECT_EQ(first->sequence, 1);
    EXPECT_EQ(first->acknowledge, 0x40);
    EXPECT_EQ(first->data, StreamBuilder().Command(0xF0FE, information).Command(0x3001).Get());
    EXPECT_EQ(device->RetryCounter(), OV5device::kRetries);
}

TEST_F(DeviceLinkTest, DataIsAcknowledgedAndEachSequenceIsAppliedOnce) {
    Establish(0xFE);
    Send(StreamBuilder().Property(0x210, 1).Get(), device->SendSequence());
    EXPECT_EQ(Identify()->GetInt(0), 1);
    EXPECT_EQ(device->ReceiveSequence(), 0xFF);
    EXPECT_EQ(device->LinkState(), OV5linkState::AnswerOwed);

    // The acknowledge the device is owed, and nothing more.
    std::optional<Part> ack = Poll();
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->data.empty());
    EXPECT_EQ(ack->acknowledge, 0xFF);
    EXPECT_EQ(ack->sequence, device->SendSequence());
    EXPECT_EQ(device->LinkState(), OV5linkState::Waiting);
    EXPECT_FALSE(Poll());

    // A repetition of a part already applied is acknowledged again, not applied again.
    Repeat(StreamBuilder().Property(0x210, 2).Get(), device->SendSequence());
    EXPECT_EQ(Identify()->GetInt(0), 1);
    ASSERT_TRUE(Poll());

    // The sequence wraps from 0xFF to 0.
    Send(StreamBuilder().Property(0x210, 3).Get(), device->SendSequence());
    EXPECT_EQ(Identify()->GetInt(0), 3);
    EXPECT_EQ(device->ReceiveSequence(), 0x00);
    // A single zero byte keeps the link alive and is consumed without a property.
    Send({0x00}, device->SendSequence());
    EXPECT_EQ(device->ReceiveSequence(), 0x01);
    EXPECT_EQ(Identify()->GetInt(0), 3);
}

TEST_F(DeviceLinkTest, NewTransmissionWaitsOneHundredAndEachRepetitionFiveHundredMilliseconds) {
    Establish();
    Change();
    std::optional<Part> sent = Poll();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data, StreamBuilder().Property(0x20F, 2).Get());
    struct Step {
        unsigned tick;
        bool sends;
    };
    const Step steps[] = {{0, false}, {99, false}, {1, true}, {499, false}, {1, true}, {499, false}, {1, true}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.tick);
        Tick(step.tick);
        std::optional<Part> part = Poll();
        ASSERT_EQ(part.has_value(), step.sends);
        if (part) {
            // A repetition carries the same bytes under the same sequence number.
            EXPECT_EQ(part->sequence, sent->sequence);
            EXPECT_EQ(part->data, sent->data);
            EXPECT_EQ(device->SendWait(), OV5device::kRepeatSendWaitMs);
        }
    }
}

TEST_F(DeviceLinkTest, TwentyUnacknowledgedSendsGiveTheLinkUp) {
    Establish();
    Change();
    unsigned sends = 0;
    while (Poll()) {
        ++sends;
        Tick(OV5device::kRepeatSendWaitMs);
    }
    EXPECT_EQ(sends, OV5device::kRetries);
    EXPECT_EQ(device->LinkState(), OV5linkState::Idle);
    EXPECT_EQ(device->Badge()->Get(), 1);
    EXPECT_EQ(device->SendSequence(), 0);
    EXPECT_EQ(device->ReceiveSequence(), 0);
    EXPECT_EQ(device->Stream().Length(), 0u);
    std::optional<Part> handshake = Poll();
    ASSERT_TRUE(handshake);
    EXPECT_EQ(handshake->kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
}

TEST_F(DeviceLinkTest, IdleLinkSendsOneKeepAliveEveryFiveSeconds) {
    Establish();
    std::vector<unsigned> sentAt;
    for (unsigned now = 0; now <= 16000; now += 100) {
        if (std::optional<Part> part = Poll()) {
            EXPECT_EQ(part->data, Bytes{0x00});
            sentAt.push_back(now);
            Acknowledge(part->sequence);
        }
        Tick(100);
    }
    ASSERT_EQ(sentAt.size(), 3u);
    EXPECT_EQ(sentAt[0], OV5device::kKeepAliveMs - OV5device::kNewSendWaitMs);
    for (size_t i = 1; i < sentAt.size(); ++i) EXPECT_EQ(sentAt[i] - sentAt[i - 1], OV5device::kKeepAliveMs);
    EXPECT_EQ(device->Badge()->Get(), 0);
}

TEST_F(DeviceLinkTest, RequestedSendWaitIsClampedToItsRange) {
    struct Case {
        std::optional<int> asked;
        unsigned wait;
    };
    const Case cases[] = {
        {std::nullopt, 100}, {50, 100},      {300, 300},     {100, 100},
        {-1, 100},           {10000, 10000}, {60000, 10000}, {0x7FFFFFFF, 10000},
    };
    Establish();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked.value_or(-12345));
        Bytes data;
        if (c.asked) {
            unsigned char buffer[16] = {};
            OVtlv tlv(buffer, sizeof buffer, true);
            ASSERT_TRUE(tlv.WriteInt(1, *c.asked));
            data.assign(buffer, buffer + tlv.Position());
        }
        device->OnDeviceData(DevicePart(kId, OV5devicePartKind::SendInterval, 0, 0, data));
        EXPECT_EQ(device->SendWait(), c.wait);
        EXPECT_EQ(device->AliveCountdown(), OV5device::kAliveMs);
    }
    // Only while waiting for the device.
    Tick(OV5device::kMaxRequestedSendWaitMs);
    Send({0x00}, device->SendSequence());
    device->OnDeviceData(DevicePart(kId, OV5devicePartKind::SendInterval, 0, 0));
    EXPECT_EQ(device->SendWait(), 0u);
}

TEST_F(DeviceLinkTest, LostCarrierTurnsTheBadgeAfterTwoHundredMilliseconds) {
    Establish();
    device->OnConnect(false);
    EXPECT_EQ(device->LinkState(), OV5linkState::Idle);
    Tick(199);
    EXPECT_EQ(device->Badge()->Get(), 0);
    Tick(1);
    EXPECT_EQ(device->Badge()->Get(), 1);
}

TEST_F(DeviceLinkTest, NewHandshakeDropsWhatTheOldLinkLeft) {
    Establish();
    Change();
    std::optional<Part> outstanding = Poll();
    ASSERT_TRUE(outstanding);
    ASSERT_TRUE(device->SendCommand(0x3100, nullptr, 0));
    // A request that waits for the outstanding data to be acknowledged.
    Send(StreamBuilder().Command(0x1000).Property(0x210, 7).Get(), device->ReceiveSequence());
    ASSERT_FALSE(device->IsIdle());

    device->OnNetworkItemChanged();
    std::optional<Part> handshake = Poll();
    ASSERT_TRUE(handshake);
    device->OnDeviceData(DevicePart(kId, OV5devicePartKind::Handshake, 0x10, handshake->sequence));
    EXPECT_EQ(device->QueuedCommands(), 0u);
    EXPECT_TRUE(device->IsIdle());
    std::vector<unsigned char> information;
    ASSERT_TRUE(config->GetConfigInformation(information));
    Tick(OV5device::kNewSendWaitMs);
    std::optional<Part> first = Poll();
    ASSERT_TRUE(first);
    // The change the old link never got acknowledged goes again, after the link's start.
    EXPECT_EQ(first->data,
              StreamBuilder().Command(0xF0FE, information).Command(0x3001).Property(OV5device::kModeAddress, 2).Get());
    // The old request is gone; the new link's first part is applied.
    m_DeviceSequence = 0x10;
    Send(StreamBuilder().Property(0x210, 3).Get(), 0);
    EXPECT_EQ(Identify()->GetInt(0), 3);
    EXPECT_EQ(device->ReceiveSequence(), 0x11);
}

TEST_F(DeviceLinkTest, ReconnectedCarrierStartsWithNothingOutstanding) {
    Establish();
    Change();
    ASSERT_TRUE(Poll());
    ASSERT_TRUE(device->SendCommand(0x3100, nullptr, 0));
    device->OnConnect(true);
    EXPECT_EQ(device->Stream().Length(), 0u);
    EXPECT_EQ(device->RetryCounter(), 0u);
    EXPECT_EQ(device->QueuedCommands(), 0u);
}

// A device that has not been heard.
class SilentDevice : public OV5device {
public:
    using OV5device::OV5device;
    bool IsDetected() override { return false; }
};

TEST_F(DeviceLinkTest, HandshakesAreOfferedOnlyToDetectedDevices) {
    auto* silent = Devices().AddChild(new SilentDevice(0x77, 257, "Beltpack Y"));
    silent->InitializeFlags();
    OV5_CONFIG_SERVER_DEVICE_PART part;
    EXPECT_EQ(silent->GetDeviceData(&part, kRoom), 0u);
    EXPECT_EQ(device->GetDeviceData(&part, kRoom), 8u);
}

// ---------------------------------------------------------------------------
// Requests, commands and room while a transmission is outstanding

TEST_F(DeviceLinkTest, IgnoredCommandsCountAsHandled) {
    Establish();
    // A rename without data and a login request are answered by nobody, yet
    // the property after them is applied and the part is consumed.
    Send(StreamBuilder().Command(0xE801).Command(0x2005).Property(0x210, 4).Get(), device->SendSequence());
    EXPECT_EQ(Identify()->GetInt(0), 4);
    EXPECT_EQ(device->ReceiveSequence(), m_DeviceSequence);
}

TEST_F(DeviceLinkTest, DeferredRequestResumesWhenTheDeviceRepeatsItsPart) {
    Establish();
    Change();
    std::optional<Part> outstanding = Poll();
    ASSERT_TRUE(outstanding);
    const uint8_t received = device->ReceiveSequence();

    // The request arrives without acknowledging the outstanding data: its
    // answer cannot be queued, so it waits and the part is not acknowledged.
    const Bytes request = StreamBuilder().Command(0x1000).Property(0x210, 7).Get();
    Send(request, received);
    EXPECT_EQ(device->ReceiveSequence(), received);
    EXPECT_EQ(Identify()->GetInt(0), 0);
    Tick(OV5device::kNewSendWaitMs);
    std::optional<Part> repeated = Poll();
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->acknowledge, received);

    // The device repeats its part with the acknowledge: the request is answered
    // and the rest of the part applied.
    Repeat(request, outstanding->sequence);
    EXPECT_EQ(device->ReceiveSequence(), m_DeviceSequence);
    EXPECT_EQ(Identify()->GetInt(0), 7);
    Tick(OV5device::kRepeatSendWaitMs);
    std::optional<Part> answer = Poll();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->sequence, static_cast<uint8_t>(outstanding->sequence + 1));
    EXPECT_EQ(answer->data, StreamBuilder().Command(0x1000, {0x00, 0x00}).Get());
}

TEST_F(DeviceLinkTest, AcknowledgeIsAppliedBeforeTheRequestThatCarriesIt) {
    Establish();
    Change();
    std::optional<Part> outstanding = Poll();
    ASSERT_TRUE(outstanding);
    Send(StreamBuilder().Command(0x1400).Get(), outstanding->sequence);
    // Answered at once: the part is consumed and the answer is the next transmission.
    EXPECT_EQ(device->ReceiveSequence(), m_DeviceSequence);
    EXPECT_EQ(device->RetryCounter(), 0u);
    Tick(OV5device::kNewSendWaitMs);
    std::optional<Part> answer = Poll();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, StreamBuilder().Command(0x1400, {0x00, 0x00}).Get());
    EXPECT_EQ(answer->acknowledge, m_DeviceSequence);
}

TEST_F(DeviceLinkTest, CommandsWaitInABoundedQueueWhileATransmissionIsOutstanding) {
    Establish();
    Change();
    std::optional<Part> outstanding = Poll();
    ASSERT_TRUE(outstanding);
    StreamBuilder expected;
    for (unsigned i = 0; i < OV5device::kCommandQueueLimit; ++i) {
        const unsigned char data = static_cast<unsigned char>(i);
        EXPECT_TRUE(device->SendCommand(0x3100 + i, &data, 1)) << i;
        expected.Command(0x3100 + i, {data});
    }
    EXPECT_FALSE(device->SendCommand(0x3200, nullptr, 0));
    EXPECT_EQ(device->QueuedCommands(), OV5device::kCommandQueueLimit);
    // A command that could never fit the stream is refused at once.
    const Bytes large(200, 1);
    Acknowledge(outstanding->sequence);
    EXPECT_FALSE(device->SendCommand(0x3300, large.data(), static_cast<unsigned>(large.size())));
    EXPECT_FALSE(device->SendCommand(0x3300, large.data(), 0xFFFFFFFFu));

    // Flushed by the acknowledge, in order.
    EXPECT_EQ(device->QueuedCommands(), 0u);
    Tick(OV5device::kNewSendWaitMs);
    std::optional<Part> flushed = Poll();
    ASSERT_TRUE(flushed);
    EXPECT_EQ(flushed->data, expected.Get());
}

TEST_F(DeviceLinkTest, PartNeedsRoomForItsPaddedDataAndTheEndRecord) {
    // Handshake: 8 bytes and the 8-byte end record.
    Part part;
    EXPECT_EQ(device->GetDeviceData(&part, 15), 0u);
    EXPECT_EQ(device->GetDeviceData(nullptr, 16), 8u);
    Establish();
    // A command of 5 data bytes is a record of 9 bytes: a part of 8 + 12.
    const unsigned char data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(device->SendCommand(0x3000, data, sizeof data));
    struct Case {
        unsigned room;
        unsigned size;
    };
    const Case cases[] = {{20, 0}, {27, 0}, {28, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.room);
        EXPECT_EQ(device->GetDeviceData(nullptr, c.room), c.size);
    }
    EXPECT_EQ(device->GetDeviceData(&part, 27), 0u);
    EXPECT_EQ(device->RetryCounter(), 0u);
    EXPECT_EQ(device->GetDeviceData(&part, 28), 20u);
    EXPECT_EQ(part.data.size(), 9u);
}

}  // namespace
