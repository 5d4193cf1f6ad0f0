// The codec of the configuration information that servers announce.
#include "OV5networkTags.h"

#include <algorithm>

#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

using namespace ov5tags::configInfo;

// The last four bytes of the record, big-endian; none for an empty record.
std::optional<std::uint32_t> Unsigned(const OVtlv& tlv) {
    if (tlv.Length() == 0) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < tlv.Length(); ++i) value = (value << 8) | tlv.Data()[i];
    return value;
}

std::string Text(const OVtlv& tlv) { return std::string(reinterpret_cast<const char*>(tlv.Data()), tlv.Length()); }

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
    OVtlv tlv(bytes.data(), static_cast<unsigned>(bytes.size()));
    OV5configInfo read;
    bool seen[kTagAlive + 1] = {};
    OV5decodeStop stop;
    while (tlv.Next()) {
        stop.offset = tlv.Position();
        const unsigned tag = tlv.Tag();
        if (tag > kTagAlive || seen[tag]) continue;
        seen[tag] = true;
        switch (tag) {
            case kTagConfigId: {
                std::uint64_t id = 0;
                for (unsigned i = std::min(tlv.Length(), 8u); i-- > 0;) id = (id << 8) | tlv.Data()[i];
                read.configId = id;
                break;
            }
            case kTagMulticast: read.multicast = Unsigned(tlv); break;
            case kTagTimeStamp: read.timeStamp = Unsigned(tlv); break;
            case kTagName: read.name = Text(tlv); break;
            case kTagLoginName: read.loginName = Text(tlv); break;
            case kTagVersion: read.version = Text(tlv); break;
            case kTagAdminPassword: read.adminPassword = Unsigned(tlv).value_or(0) != 0; break;
            case kTagConfigPassword: read.configPassword = Unsigned(tlv).value_or(0) != 0; break;
            case kTagUptime: read.uptime = Unsigned(tlv); break;
            case kTagAlive: read.alive = true; break;
            default: break;
        }
    }
    // The reader stops at an end mark, at the end, or before a record it
    // cannot take; only the last is a fault.
    stop.complete = stop.offset == bytes.size() || bytes[stop.offset] == 0x00;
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
    OVtlv tlv(out.data(), static_cast<unsigned>(out.size()), true);
    if (info.configId) {
        unsigned char id[8];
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
    if (info.alive) {
        const unsigned char alive = 1;
        tlv.WriteBlock(kTagAlive, &alive, 1);
    }
    return tlv.Position();
}
