// The configuration root's own binary image: compiling it from the
// collections, loading one back, and serving it to devices and slaves.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "OV5binaryImage.h"
#include "OV5collection.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5errorCodes.h"
#include "OV5timeStamp.h"

namespace {

constexpr char kImageTooLargeText[] = "Binary image too large for the devices";

OV5binarySection* AsSection(jsObject* node) { return dynamic_cast<OV5binarySection*>(node); }

void StoreBinaryTimeStamp(OV5configSettings* settings, std::uint32_t stamp) {
    if (settings != nullptr) settings->SetBinaryTimeStamp(stamp);
}

std::vector<unsigned char> ImageBytes(const OV5binaryInfo& info) {
    if (!info.buffer) return {};
    return std::vector<unsigned char>(info.buffer.get(), info.buffer.get() + info.length);
}

}  // namespace

// What the settings and the state logic ask of the image, unless a test
// installs a stand-in.
void OV5imageHooks::UpdateBinary(OV5config& config) { config.UpdateBinary(nullptr, false); }

void OV5imageHooks::CreateBinary(OV5config& config) { config.CreateBinary(nullptr, 0); }

// The devices fetch the configuration's own image.
bool OV5imageHooks::GetSentImage(OV5config& config, std::vector<unsigned char>& image) {
    if (config.BinaryInfo().length == 0) return false;
    image = ImageBytes(config.BinaryInfo());
    return true;
}

bool OV5imageHooks::CompileImage(OV5config& config, std::vector<unsigned char>& image) {
    OV5binaryInfo scratch;
    config.UpdateBinary(&scratch, false);
    image = ImageBytes(scratch);
    return true;
}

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
    if (own) m_Counters.CountCompile(info.length);
    if (announce) {
        m_Hooks.Get<OV5networkHooks>().ImageStamped(*this, info.timeStamp);
    }
    // The devices fetch no image of this size, and would never say so: tell
    // whoever compiled it (the connection of the command, else every admin).
    // Scratch images, compiled only to compare, stay quiet.
    if (own && info.length > kBinaryMaxServedLength) ReportImageTooLarge(info.length);
}

void OV5config::ReportImageTooLarge(unsigned length) {
    ThrowError(OV5errorCode::kImageTooLarge, FindChildByKey("Binary"),
               std::string(kImageTooLargeText) + " (" + std::to_string(length) + " bytes)");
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

    WholeConfigurationScope whole(*this);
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
    // Installed as received, but the devices fetch none of it: say so, as the
    // master that compiled it did.
    if (imageLength > kBinaryMaxServedLength) ReportImageTooLarge(imageLength);

    std::uint32_t stamp = 0;
    if (!OV5binaryReadTimeStamp(buffer, imageLength, stamp)) return false;
    m_BinaryInfo.timeStamp = stamp;
    StoreBinaryTimeStamp(m_Settings, stamp);
    m_Hooks.Get<OV5networkHooks>().ImageStamped(*this, stamp);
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
