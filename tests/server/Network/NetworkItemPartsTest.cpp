// Parts of a network item on their own: what waits for the link and goes
// again after it, and the device's key report.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "OV5networkItemKey.h"
#include "OV5networkItemOutbox.h"
#include "OV5propertyStream.h"
#include "OVtlv.h"

namespace {

// The command numbers (and each one's length) of the outbox's stream.
class StreamCommands : public OV5propertyStreamHandler {
public:
    // The stream is read at construction with StartPacket and one HandlePacketNext call, which
    // reports each command through OnCommandReceived.
    explicit StreamCommands(const OV5propertyStreamBuffer& stream) {
        StartPacket(stream.Data(), stream.Length());
        HandlePacketNext();
    }
    // Properties are accepted and ignored; only commands are recorded.
    bool OnPropertyReceived(unsigned, int, unsigned char*) override { return true; }
    bool OnCommandReceived(unsigned command, unsigned char*, unsigned length) override {
        commands.push_back(command);
        lengths.push_back(length);
        return true;
    }
    std::vector<unsigned> commands;
    std::vector<unsigned> lengths;
};

// Gives the bytes of the text, with no terminating zero.
std::vector<unsigned char> Text(const std::string& text) { return {text.begin(), text.end()}; }

// Flushes and empties the stream until nothing waits; the commands in the order they went.
std::vector<unsigned> DrainAll(OV5networkItemOutbox& outbox) {
    std::vector<unsigned> sent;
    for (;;) {
        // ClearStream before the next Flush keeps a round's commands from being read twice.
        outbox.Flush();
        if (outbox.Stream().Length() == 0) return sent;
        const StreamCommands read(outbox.Stream());
        sent.insert(sent.end(), read.commands.begin(), read.commands.end());
        outbox.ClearStream();
    }
}

TEST(NetworkItemOutboxTest, UnacknowledgedCommandsGoAgainInFrontUnlessANewerOneWaits) {
    jsPropertyFlags flags;
    OV5networkItemOutbox outbox(flags);
    outbox.Queue(0x1001, Text("a"));
    outbox.Queue(0x1002, Text("b"));
    // Only 0x1001 and 0x1002 are in the stream now; 0x1003 and the newer 0x1001 wait behind them.
    outbox.Flush();
    outbox.Queue(0x1003, Text("c"));
    outbox.Queue(0x1001, Text("newer"));
    // Requeue takes the commands in the stream back out, leaving it empty.
    outbox.Requeue();
    EXPECT_EQ(outbox.Stream().Length(), 0u);
    // 0x1002 goes again ahead of what waited; 0x1001 keeps its newer text's place.
    EXPECT_EQ(DrainAll(outbox), (std::vector<unsigned>{0x1002, 0x1003, 0x1001}));
}

TEST(NetworkItemOutboxTest, BeyondTheLimitTheOldestWaitingCommandGoes) {
    jsPropertyFlags flags;
    OV5networkItemOutbox outbox(flags);
    // This queues kPendingLimit + 1 commands, one more than the outbox keeps, so 0x2000 is the one
    // left out.
    for (unsigned command = 0; command <= OV5networkItemOutbox::kPendingLimit; ++command)
        outbox.Queue(0x2000 + command, Text("x"));
    const std::vector<unsigned> sent = DrainAll(outbox);
    ASSERT_EQ(sent.size(), OV5networkItemOutbox::kPendingLimit);
    EXPECT_EQ(sent.front(), 0x2001u);
    EXPECT_EQ(sent.back(), 0x2000u + OV5networkItemOutbox::kPendingLimit);
}

TEST(NetworkItemOutboxTest, AKeyTravelsOnceAndIsNotKeptPastItsLink) {
    jsPropertyFlags flags;
    OV5networkItemOutbox outbox(flags);
    std::array<unsigned char, OV5networkItemOutbox::kKeyLength> key = {};
    key.fill(0x5A);
    outbox.QueueKey(key.data());
    outbox.Flush();
    ASSERT_TRUE(outbox.HoldsKey());
    const StreamCommands read(outbox.Stream());
    EXPECT_EQ(read.commands, std::vector<unsigned>{OV5networkItemOutbox::kKeyCommand});
    EXPECT_EQ(read.lengths, std::vector<unsigned>{OV5networkItemOutbox::kKeyLength});
    // Requeue drops the key instead of queueing it again, so the next drain sends nothing.
    outbox.Requeue();
    EXPECT_FALSE(outbox.HoldsKey());
    EXPECT_TRUE(DrainAll(outbox).empty());
}

TEST(NetworkItemKeyTest, KeyReportsAsTheDeviceSendsThem) {
    std::array<unsigned char, 16> id = {};
    id.fill(0x11);
    std::array<unsigned char, 64> withKey = {};
    OVtlv both(withKey.data(), static_cast<unsigned>(withKey.size()), true);
    both.WriteBlock(1, reinterpret_cast<const unsigned char*>("2026-12-13"), 10);
    both.WriteBlock(2, id.data(), static_cast<unsigned>(id.size()));
    std::array<unsigned char, 64> stampOnly = {};
    OVtlv stamp(stampOnly.data(), static_cast<unsigned>(stampOnly.size()), true);
    stamp.WriteBlock(1, reinterpret_cast<const unsigned char*>("old\0rest"), 8);

    struct Case {
        const char* name;
        const unsigned char* data;
        unsigned length;
        std::string stamp;
        bool held;
    };
    // An identifier alone is 16 raw bytes with no TLV and reads with stamp "?". A stamp alone
    // holds no key, and its text ends at the zero byte.
    const Case cases[] = {
        {"none", nullptr, 0, "", false},
        {"identifier alone", id.data(), 16, "?", true},
        {"stamp and identifier", withKey.data(), both.Position(), "2026-12-13", true},
        {"stamp alone, cut at a zero byte", stampOnly.data(), stamp.Position(), "old", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OV5networkItemKey::Report report = OV5networkItemKey::ReadReport(c.data, c.length);
        EXPECT_EQ(report.stamp, c.stamp);
        EXPECT_EQ(report.held, c.held);
        // When no key is held, the id must equal a default KeyId.
        EXPECT_EQ(report.id, c.held ? id : OV5networkItemKey::KeyId{});
    }
}

}  // namespace
