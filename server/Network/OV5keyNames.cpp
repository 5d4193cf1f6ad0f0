/*
 * Gives each key a 16-byte name by MD5 over a fixed text followed by the key material, and keeps a
 * bounded map from each identifier a device reported to the name of the key it was given. m_Names
 * answers lookups, while m_Order holds the same identifiers oldest first, for eviction and for
 * ForEach's order. The two must always hold the same identifiers, because ForEach reads the map
 * with at().
 */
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

bool OV5keyNames::Learn(const Id& reported, const Id& name) {
    // An all-zero identifier is refused before any lookup, so it never takes a place in the list.
    if (IsZero(reported)) return false;
    auto known = m_Names.find(reported);
    if (known != m_Names.end()) {
        if (known->second == name) return false;
        // A changed name is overwritten in place, and the identifier keeps its old place in
        // m_Order, so relearning it does not make it any younger.
        known->second = name;
        return true;
    }
    m_Names.emplace(reported, name);
    m_Order.push_back(reported);
    // The new identifier is pushed first and the oldest is dropped after it, so the 257th distinct
    // identifier evicts the first one learned.
    if (m_Order.size() > kMaxNames) {
        m_Names.erase(m_Order.front());
        m_Order.pop_front();
    }
    return true;
}

OV5keyNames::Id OV5keyNames::Resolve(const Id& reported) const { return Find(reported).value_or(reported); }

std::optional<OV5keyNames::Id> OV5keyNames::Find(const Id& reported) const {
    auto found = m_Names.find(reported);
    if (found == m_Names.end()) return std::nullopt;
    return found->second;
}

void OV5keyNames::ForEach(const std::function<void(const Id& reported, const Id& name)>& visit) const {
    for (const Id& reported : m_Order) visit(reported, m_Names.at(reported));
}
