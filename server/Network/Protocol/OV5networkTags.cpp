// The codec of the configuration information that servers announce.
#include "OV5networkTags.h"

#include <algorithm>

#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

using namespace ov5tags::configInfo;

// The last four bytes of the record, big-endian; none for an empty record.
std::optional<std::uint32_t> Unsigned(std::span<const unsigned char> data) {
    // Reading a number record into a std::optional lets First tell a missing record from a zero
    // value.
    unsigned value = 0;
    if (!OV5recordUnsigned(data, value)) return std::nullopt;
    return value;
}

std::string Text(std::span<const unsigned char> data) {
    return std::string(reinterpret_cast<const char*>(data.data()), data.size());
}

template <class T>
void First(std::optional<T>& field, std::optional<T> value) {
    if (!field && value) field = std::move(value);
}

void WriteText(OVtlv& tlv, unsigned tag, const std::optional<std::string>& text) {
    if (!text || text->size() > kOV5configInfoMaxText) return;
    tlv.WriteBlock(tag, reinterpret_cast<const unsigned char*>(text->data()), static_cast<unsigned>(text->size()));
}

void WriteNumber(OVtlv& tlv, unsigned tag, const std::optional<std::uint32_t>& value) {
    if (value) tlv.WriteInt(tag, static_cast<int>(*value));
}

}  // namespace

OV5decodeStop OV5decodeConfigInfo(std::span<const unsigned char> bytes, OV5configInfo& info) {
    OV5configInfo read;
    const OV5decodeStop stop = OV5walkFirstRecords(bytes, [&](unsigned tag, std::span<const unsigned char> data) {
        switch (tag) {
            case kTagConfigId: {
                std::uint64_t id = 0;
                // Reads at most the first 8 bytes, with byte 0 as least significant. For example,
                // bytes 01 02 give 0x0201.
                for (std::size_t i = std::min<std::size_t>(data.size(), 8); i-- > 0;) id = (id << 8) | data[i];
                read.configId = id;
                break;
            }
            case kTagMulticast: read.multicast = Unsigned(data); break;
            case kTagTimeStamp: read.timeStamp = Unsigned(data); break;
            case kTagName: read.name = Text(data); break;
            case kTagLoginName: read.loginName = Text(data); break;
            case kTagVersion: read.version = Text(data); break;
            // A password flag counts as set when its record holds a nonzero number; an empty
            // record counts as unset.
            case kTagAdminPassword: read.adminPassword = Unsigned(data).value_or(0) != 0; break;
            case kTagConfigPassword: read.configPassword = Unsigned(data).value_or(0) != 0; break;
            case kTagUptime: read.uptime = Unsigned(data); break;
            // Only the presence of the tag matters, not its contents.
            case kTagAlive: read.alive = true; break;
            default: break;
        }
    });
    // Records are first gathered into a fresh `read` and then merged. A field already set in
    // `info` keeps its value, while the flags can only change from false to true.
    info.alive = info.alive || read.alive;
    First(info.configId, read.configId);
    First(info.multicast, read.multicast);
    First(info.timeStamp, read.timeStamp);
    First(info.name, read.name);
    First(info.loginName, read.loginName);
    First(info.version, read.version);
    info.adminPassword = info.adminPassword || read.adminPassword;
    info.configPassword = info.configPassword || read.configPassword;
    First(info.uptime, read.uptime);
    return stop;
}

std::size_t OV5encodeConfigInfo(const OV5configInfo& info, std::span<unsigned char> out) {
    // The third constructor argument is passed as true.
    OVtlv tlv(out.data(), static_cast<unsigned>(out.size()), true);
    if (info.configId) {
        unsigned char id[8];
        // Always writes 8 bytes, least significant first, matching the decode above.
        ov5wire::PutLE64(id, *info.configId);
        tlv.WriteBlock(kTagConfigId, id, sizeof id);
    }
    WriteNumber(tlv, kTagMulticast, info.multicast);
    WriteNumber(tlv, kTagTimeStamp, info.timeStamp);
    WriteText(tlv, kTagName, info.name);
    // Each flag is present only while that password is set.
    if (info.adminPassword) tlv.WriteInt(kTagAdminPassword, 1);
    if (info.configPassword) tlv.WriteInt(kTagConfigPassword, 1);
    WriteText(tlv, kTagLoginName, info.loginName);
    WriteText(tlv, kTagVersion, info.version);
    WriteNumber(tlv, kTagUptime, info.uptime);
    // The alive sign is written as a one-byte block holding 1.
    if (info.alive) {
        const unsigned char alive = 1;
        tlv.WriteBlock(kTagAlive, &alive, 1);
    }
    // Position gives the number of bytes written, which is what the function returns.
    return tlv.Position();
}
