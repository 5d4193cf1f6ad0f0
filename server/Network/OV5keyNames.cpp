#include "OV5keyNames.h"

#include <algorithm>
#include <cstring>

#include "MD5.h"
#include "OV5encryptionHelper.h"

namespace {

// Sets the server's names apart from any device's digest of the same bytes.
constexpr char kNameText[] = "ov5server key name";

bool IsZero(const OV5keyNames::Id& id) {
    return std::all_of(id.begin(), id.end(), [](unsigned char byte) { return byte == 0; });
}

}  // namespace

OV5keyNames::Id OV5keyNames::NameOf(const OV5keyMaterial& material) {
    MD5 digest;
    digest.Init();
    digest.Update(kNameText, static_cast<unsigned>(std::strlen(kNameText)));
    digest.Update(material.bytes.data(), static_cast<unsigned>(material.bytes.size()));
    digest.Final();
    Id name;
    std::copy(std::begin(digest.digest), std::end(digest.digest), name.begin());
    return name;
}

void OV5keyNames::Learn(const Id& reported, const Id& name) {
    if (IsZero(reported)) return;
    auto [entry, added] = m_Names.insert_or_assign(reported, name);
    (void)entry;
    if (!added) return;
    m_Order.push_back(reported);
    if (m_Order.size() <= kMaxNames) return;
    m_Names.erase(m_Order.front());
    m_Order.pop_front();
}

OV5keyNames::Id OV5keyNames::Resolve(const Id& reported) const {
    auto found = m_Names.find(reported);
    return found != m_Names.end() ? found->second : reported;
}
