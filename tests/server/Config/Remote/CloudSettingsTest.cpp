// A device's cloud settings and remote connection ports as TLV containers,
// and which ports a JSON update may create.
#include <gtest/gtest.h>

#include <vector>

#include "FakeConfigContext.h"
#include "OV5cloudSettings.h"
#include "OVtlv.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The container of `tag` written by `write`, read back into `read`.
template <class Write, class Read>
void RoundTrip(unsigned tag, Write write, Read read) {
    // The writer gets 512 bytes, and `write` must return true for the round trip to go on; an
    // ASSERT failing here returns only from RoundTrip, not from the calling test.
    Bytes buffer(512);
    OVtlv out(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    ASSERT_TRUE(write(out));
    // The stream is closed before its Position is taken as the length of what the reader may see.
    out.WriteEnd();
    // The reader spans only the bytes written, so the search cannot run into the unused tail of
    // the buffer.
    OVtlv in(buffer.data(), out.Position());
    ASSERT_TRUE(in.Find(tag, true));
    // The found container's Data and Length become a reader over its contents alone, which is what
    // `read` receives.
    OVtlv container(in.Data(), in.Length());
    read(container);
}

class CloudSettingsTest : public ::testing::Test {
protected:
    // Ports attached under this root see a server without a master, and the JSON test depends on
    // that.
    FakeConfigContext root;  // a server that follows no master
};

}  // namespace

TEST_F(CloudSettingsTest, PortsTravelWithTheirCloudIdOrTheirAddressByMode) {
    struct Case {
        int mode;
        bool cloudId;  // tag 4 instead of tags 2 and 3
    };
    // Mode 3 should carry the cloud id as tag 4 without the address tags 2 and 3, and mode 1 the
    // reverse; every other field is set the same in both rows.
    for (const Case& row : {Case{3, true}, Case{1, false}}) {
        SCOPED_TRACE(row.mode);
        OV5cloudPorts ports;
        // On a fresh list the port must come back non-null, so the second argument lets FindPort
        // create port 5.
        OV5remoteConnectionSettings* port = ports.FindPort(5, true);
        ASSERT_NE(port, nullptr);
        port->FindChildByKey("ConnectionMode")->SetInt(row.mode);
        port->FindChildByKey("IpAddress")->SetString("10.1.2.3");
        port->FindChildByKey("UdpPort")->SetInt(4000);
        port->FindChildByKey("CloudId")->SetString("cloud-identifier");
        port->FindChildByKey("Password")->SetString("secret-word");
        // The port list is written as container 3, with each port nested in it as a container
        // keyed by its number.
        RoundTrip(
            3, [&](OVtlv& out) { return ports.ToTlv(out, 3); },
            [&](OVtlv& in) {
                ASSERT_TRUE(in.Find(5, true));
                OVtlv settings(in.Data(), in.Length());
                EXPECT_EQ(settings.Find(4, true), row.cloudId);
                EXPECT_EQ(settings.Find(2, true), !row.cloudId);
                EXPECT_EQ(settings.Find(3, true), !row.cloudId);
                OV5cloudPorts copy;
                // The copy reads through a new reader over `in`'s buffer and size, not through
                // `in`, whose position Find has moved.
                OVtlv list(in.Buffer(), in.Size());
                copy.FromTlv(list);
                // "cloud-identifier" comes back cut to its first 8 characters, and only in mode 3,
                // where tag 4 was written.
                EXPECT_EQ(copy.FindChildByKey("5/CloudId")->Value(), row.cloudId ? "cloud-id" : "");
                EXPECT_EQ(copy.FindChildByKey("5/Password")->Value(), "secret-w") << "the first 8 bytes";
                // The UDP port travels only with the address tags of mode 1; in mode 3 the copy
                // falls back to 0.
                EXPECT_EQ(copy.FindChildByKey("5/UdpPort")->GetInt(0), row.cloudId ? 0 : 4000);
            });
    }
}

// An 80-character name is written, but only its first 63 characters are read back; mode and
// secondary address round trip unchanged.
TEST_F(CloudSettingsTest, CloudSettingsReadBackAndKeepAtMost63BytesOfTheName) {
    OV5cloudSettings settings;
    settings.Mode()->SetInt(2);
    settings.DnsName()->SetString(std::string(80, 'n').c_str());
    settings.FindChildByKey("Secondary")->SetString("192.168.1.9");
    RoundTrip(
        2, [&](OVtlv& out) { return settings.ToTlv(out, 2); },
        [&](OVtlv& in) {
            OV5cloudSettings copy;
            copy.FromTlv(in);
            EXPECT_EQ(copy.Mode()->Get(), 2);
            EXPECT_EQ(copy.DnsName()->Value(), std::string(63, 'n'));
            EXPECT_EQ(copy.FindChildByKey("Secondary")->Value(), "192.168.1.9");
        });
}

TEST_F(CloudSettingsTest, AJsonUpdateChangesKnownPortsAndCreatesNone) {
    // The ports are attached under `root` before the update, so UpdateFromJson sees a server that
    // follows no master.
    auto* ports = new OV5cloudPorts();
    root.AddChild(ports);
    ASSERT_NE(ports->FindPort(2, true), nullptr);
    jsonHandler update;
    ASSERT_EQ(update.Parse(R"({"2":{"UdpPort":7000},"9":{"UdpPort":1},"x":{"UdpPort":1}})"), 0);
    // Key "2" names an existing port and changes it; "9" is unknown and "x" is not a number, and
    // neither one creates a port.
    ports->UpdateFromJson(update);
    EXPECT_EQ(ports->FindChildByKey("2/UdpPort")->GetInt(0), 7000);
    EXPECT_EQ(ports->PortCount(), 1) << "this server follows no master";
}
