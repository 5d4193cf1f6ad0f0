#include "OV5binaryImage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "MD5.h"
#include "OV5collection.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5configSettings.h"
#include "OV5timeStamp.h"
#include "OVtlv.h"

namespace {

constexpr unsigned char kMagic[4] = {'O', 'R', 'V', '5'};
constexpr unsigned kDigestOffset = 16;
constexpr unsigned kDigestSize = 16;

std::atomic<OV5binaryTimeStampHandler> g_TimeStampHandler{nullptr};

void PutBigEndian32(unsigned char* at, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
}

std::uint32_t GetBigEndian32(const unsigned char* at) {
    return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}

std::uint32_t GetLittleEndian32(const unsigned char* at) {
    return std::uint32_t(at[3]) << 24 | std::uint32_t(at[2]) << 16 | std::uint32_t(at[1]) << 8 | at[0];
}

void Digest(const unsigned char* data, unsigned length, unsigned char* out) {
    MD5 md5;
    md5.Init();
    md5.Update(data, length);
    md5.Final();
    std::memcpy(out, md5.digest, kDigestSize);
}

// The digest of a section's data (after its 32-byte header) equals the one in
// its header. The caller made sure `sectionLength` bytes are there.
bool DigestMatches(const unsigned char* section, unsigned sectionLength) {
    unsigned char digest[kDigestSize];
    Digest(section + kBinaryHeaderSize, sectionLength - kBinaryHeaderSize, digest);
    return std::memcmp(digest, section + kDigestOffset, kDigestSize) == 0;
}

// Writes a section's data: the TLV that `fill` produces, the end byte and zero
// padding to a multiple of 16. Returns the padded length, 0 when not even the
// end byte fits.
template <class Fill>
unsigned WriteSectionData(unsigned char* data, unsigned capacity, Fill fill) {
    capacity &= ~15u;  // the padding must stay inside
    if (capacity == 0) return 0;
    OVtlv tlv(data, capacity, true);
    fill(tlv);
    if (!tlv.WriteEnd()) return 0;
    const unsigned used = tlv.Position();
    const unsigned padded = (used + 15) & ~15u;
    std::memset(data + used, 0, padded - used);
    return padded;
}

void WritePart(OVtlv& tlv, OV5binarySection* part) {
    if (part != nullptr) part->AddToBinary(&tlv);
}

// Each part gets a reader of its own over the section's TLV.
void ReadPart(const unsigned char* data, unsigned length, OV5binarySection* part) {
    if (part == nullptr) return;
    OVtlv reader(data, length);
    part->LoadFromBinary(&reader);
}

OV5binarySection* AsSection(jsObject* node) { return dynamic_cast<OV5binarySection*>(node); }

void StoreBinaryTimeStamp(OV5configSettings* settings, std::uint32_t stamp) {
    if (settings != nullptr) settings->SetBinaryTimeStamp(stamp);
}

std::vector<unsigned char> ImageBytes(const OV5binaryInfo& info) {
    if (!info.buffer) return {};
    return std::vector<unsigned char>(info.buffer.get(), info.buffer.get() + info.length);
}

// What the settings and the state logic ask of the image.
class OV5binaryImageHooks : public OV5imageHooks {
public:
    void UpdateBinary(OV5config& config) override { config.UpdateBinary(nullptr, false); }
    void CreateBinary(OV5config& config) override { config.CreateBinary(nullptr, 0); }
    // The devices fetch the configuration's own image.
    bool GetSentImage(OV5config& config, std::vector<unsigned char>& image) override {
        if (config.BinaryInfo().length == 0) return false;
        image = ImageBytes(config.BinaryInfo());
        return true;
    }
    bool CompileImage(OV5config& config, std::vector<unsigned char>& image) override {
        OV5binaryInfo scratch;
        config.UpdateBinary(&scratch, false);
        image = ImageBytes(scratch);
        return true;
    }
};

OV5binaryImageHooks g_ImageHooks;
const bool g_ImageHooksInstalled = (OV5hook<OV5imageHooks>::Install(&g_ImageHooks), true);

}  // namespace

unsigned char* OV5binaryInfo::Buffer() {
    if (!buffer) buffer.reset(new unsigned char[kCapacity]());
    return buffer.get();
}

OV5binaryHeader OV5binaryReadHeader(const unsigned char* data, unsigned length) {
    OV5binaryHeader header;
    if (data == nullptr || length < 12) return header;
    header.magic = std::memcmp(data, kMagic, sizeof kMagic) == 0;
    header.firstLength = GetBigEndian32(data + 4);
    header.totalLength = GetBigEndian32(data + 8);
    return header;
}

unsigned OV5binaryWriteImage(unsigned char* buffer, unsigned capacity, const OV5binarySections& parts) {
    if (buffer == nullptr || capacity < 2 * kBinaryHeaderSize) return 0;
    std::memset(buffer, 0, kBinaryHeaderSize);
    const unsigned firstData =
        WriteSectionData(buffer + kBinaryHeaderSize, capacity - kBinaryHeaderSize, [&](OVtlv& tlv) {
            WritePart(tlv, parts.settings);
            WritePart(tlv, parts.groups);
            WritePart(tlv, parts.users);
            WritePart(tlv, parts.rooms);
        });
    if (firstData == 0) return 0;
    const unsigned firstLength = kBinaryHeaderSize + firstData;
    Digest(buffer + kBinaryHeaderSize, firstData, buffer + kDigestOffset);
    PutBigEndian32(buffer + 4, firstLength);
    std::memcpy(buffer, kMagic, sizeof kMagic);

    if (!parts.withScripts || capacity - firstLength < 2 * kBinaryHeaderSize) return firstLength;
    unsigned char* section = buffer + firstLength;
    std::memset(section, 0, kBinaryHeaderSize);
    const unsigned scriptData =
        WriteSectionData(section + kBinaryHeaderSize, capacity - firstLength - kBinaryHeaderSize,
                         [&](OVtlv& tlv) { WritePart(tlv, parts.scripts); });
    if (scriptData == 0) return firstLength;
    const unsigned sectionLength = kBinaryHeaderSize + scriptData;
    section[0] = kBinaryScriptSectionKind;  // least significant byte first
    PutBigEndian32(section + 4, sectionLength);
    Digest(section + kBinaryHeaderSize, scriptData, section + kDigestOffset);
    const unsigned total = firstLength + sectionLength;
    PutBigEndian32(buffer + 8, total);
    return total;
}

bool OV5binaryCheckImage(const unsigned char* data, unsigned length) {
    if (data == nullptr || length < kBinaryHeaderSize) return false;
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    if (!header.magic) return false;
    if (header.firstLength < kBinaryHeaderSize || header.firstLength > length) return false;
    if (header.totalLength > length) return false;
    return DigestMatches(data, header.firstLength);
}

unsigned OV5binaryImageLength(const unsigned char* data, unsigned length) {
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    return std::max(std::min(header.firstLength, length), std::min(header.totalLength, length));
}

void OV5binaryReadImage(const unsigned char* data, unsigned length, const OV5binarySections& parts) {
    if (data == nullptr || length < kBinaryHeaderSize) return;
    // The first section is read up to its end byte, whatever its length says.
    const unsigned char* first = data + kBinaryHeaderSize;
    const unsigned firstLength = length - kBinaryHeaderSize;
    ReadPart(first, firstLength, parts.settings);
    ReadPart(first, firstLength, parts.groups);
    ReadPart(first, firstLength, parts.users);
    ReadPart(first, firstLength, parts.rooms);

    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    if (header.totalLength == 0) return;
    const std::uint64_t end = std::min<std::uint64_t>(header.totalLength, length);
    std::uint64_t at = header.firstLength;
    while (at + kBinaryHeaderSize <= end) {
        const unsigned char* section = data + at;
        const std::uint32_t sectionLength = GetBigEndian32(section + 4);
        if (sectionLength <= kBinaryHeaderSize || at + sectionLength > end) return;
        if (!DigestMatches(section, sectionLength)) return;
        if (GetLittleEndian32(section) == kBinaryScriptSectionKind)
            ReadPart(section + kBinaryHeaderSize, sectionLength - kBinaryHeaderSize, parts.scripts);
        at += sectionLength;
    }
}

bool OV5binaryReadTimeStamp(const unsigned char* data, unsigned length, std::uint32_t& stamp) {
    if (data == nullptr || length < kBinaryHeaderSize) return false;
    const OV5binaryHeader header = OV5binaryReadHeader(data, length);
    const unsigned end = header.firstLength >= kBinaryHeaderSize ? std::min(header.firstLength, length) : length;
    OVtlv first(data + kBinaryHeaderSize, end - kBinaryHeaderSize);
    OVtlv settings(OV5binarySections::kSettingsTag, &first);
    int value = 0;
    if (!settings.FindInt(3, value)) return false;
    stamp = static_cast<std::uint32_t>(value);
    return true;
}

void OV5binarySetTimeStampHandler(OV5binaryTimeStampHandler handler) { g_TimeStampHandler = handler; }

void OV5binaryAnnounceTimeStamp(std::uint32_t stamp) {
    if (OV5binaryTimeStampHandler handler = g_TimeStampHandler.load()) handler(stamp);
}

// ---------------------------------------------------------------- OV5config

// The parts are found by their keys: the image needs nothing of their
// classes but the section interface.
OV5binarySections OV5config::BinarySections() {
    OV5binarySections parts;
    parts.settings = AsSection(m_Settings);
    parts.groups = AsSection(FindChildByKey("Groups"));
    parts.users = AsSection(FindChildByKey("Users"));
    parts.rooms = AsSection(FindChildByKey("Rooms"));
    jsObject* scripts = FindChildByKey("Scripts");
    parts.scripts = AsSection(scripts);
    auto* collection = dynamic_cast<OV5collection*>(scripts);
    parts.withScripts = collection != nullptr && collection->GetListCount() > 0;
    return parts;
}

void OV5config::UpdateBinary(OV5binaryInfo* target, bool keepTimeStamp) {
    const bool own = target == nullptr || target == &m_BinaryInfo;
    OV5binaryInfo& info = own ? m_BinaryInfo : *target;
    unsigned char* buffer = info.Buffer();
    bool announce = false;
    if (own && !keepTimeStamp) {
        info.timeStamp = OV5timeStamp::CurrentTimeStamp();
        StoreBinaryTimeStamp(m_Settings, info.timeStamp);
        announce = true;
    } else if (!own) {
        info.timeStamp = m_BinaryInfo.timeStamp;
    }
    const unsigned previous = info.length;
    info.length = OV5binaryWriteImage(buffer, OV5binaryInfo::kCapacity, BinarySections());
    if (previous > info.length) std::memset(buffer + info.length, 0, previous - info.length);
    if (announce) OV5binaryAnnounceTimeStamp(info.timeStamp);
}

unsigned OV5config::CreateBinary(unsigned char* destination, unsigned capacity) {
    UpdateBinary(nullptr, false);
    if (m_State != nullptr) m_State->FindChildByKey("newBinary")->SetInt(0);
    if (destination == nullptr) return capacity;
    const unsigned copied = std::min(capacity, m_BinaryInfo.length);
    std::memcpy(destination, m_BinaryInfo.Buffer(), copied);
    std::memset(destination + copied, 0, capacity - copied);
    return copied;
}

unsigned OV5config::LoadBinary(const unsigned char* data, unsigned length) {
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    return LoadBinary_(data, length);
}

unsigned OV5config::LoadBinary_(const unsigned char* data, unsigned length) {
    if (data == nullptr || length < kBinaryHeaderSize) return 0;
    const unsigned copied = std::min(length, OV5binaryInfo::kCapacity);
    unsigned char* buffer = m_BinaryInfo.Buffer();
    std::memmove(buffer, data, copied);
    if (m_BinaryInfo.length > copied) std::memset(buffer + copied, 0, m_BinaryInfo.length - copied);

    Clear();
    // Never serve more than was copied, whatever the header claims.
    m_BinaryInfo.length = OV5binaryImageLength(buffer, copied);
    // The parts read the caller's bytes: should a part recompile the image
    // while loading, the bytes being read stay intact.
    OV5binaryReadImage(data, copied, BinarySections());
    std::uint32_t stamp = 0;
    if (OV5binaryReadTimeStamp(buffer, copied, stamp)) m_BinaryInfo.timeStamp = stamp;
    return copied;
}

bool OV5config::SetConfigBinaryData(const unsigned char* data, unsigned length, bool /*fromMaster*/) {
    if (!OV5binaryCheckImage(data, length)) return false;
    const unsigned imageLength = OV5binaryImageLength(data, length);
    if (imageLength > OV5binaryInfo::kCapacity) return false;
    unsigned char* buffer = m_BinaryInfo.Buffer();
    std::memmove(buffer, data, imageLength);
    if (m_BinaryInfo.length > imageLength) std::memset(buffer + imageLength, 0, m_BinaryInfo.length - imageLength);
    m_BinaryInfo.length = imageLength;

    std::uint32_t stamp = 0;
    if (!OV5binaryReadTimeStamp(buffer, imageLength, stamp)) return false;
    m_BinaryInfo.timeStamp = stamp;
    StoreBinaryTimeStamp(m_Settings, stamp);
    OV5binaryAnnounceTimeStamp(stamp);
    return true;
}

int OV5config::GetConfigBinaryData(unsigned offset, unsigned char* destination, unsigned capacity) {
    const unsigned length = m_BinaryInfo.length;
    if (!m_BinaryInfo.buffer || length == 0 || length > kBinaryMaxServedLength) return 0;
    if (destination == nullptr) return static_cast<int>(length);
    if (offset >= length) return 0;
    std::memset(destination, 0, capacity);
    std::memcpy(destination, m_BinaryInfo.buffer.get() + offset, std::min(capacity, length - offset));
    return 1;
}
