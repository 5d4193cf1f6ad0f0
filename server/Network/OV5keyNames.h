#pragma once
// Which key a key identifier that a device reports stands for. A device names
// the key it holds with a 16-byte identifier of its own making, and devices
// of different kinds (network units, USB beltpacks) name one key differently.
// The server therefore gives each key it programs a name of its own, made
// from the key, and learns which identifier each device reports for it; keys
// are compared by that name, and by the identifier itself where no name is
// known.
#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <utility>

struct OV5keyMaterial;

class OV5keyNames {
public:
    using Id = std::array<unsigned char, 16>;
    // Identifiers remembered at most; the oldest give way.
    static constexpr size_t kMaxNames = 256;

    // The server's name of a key: a one-way digest of its material.
    static Id NameOf(const OV5keyMaterial& material);
    // A device that was given the key `name` reports `reported` for it (an
    // all-zero identifier, no key, is not learned). True when that is news.
    bool Learn(const Id& reported, const Id& name);
    bool Learn(const std::pair<Id, Id>& learned) { return Learn(learned.first, learned.second); }
    // The name of the key a reported identifier stands for, or the identifier
    // itself when it was never traced to a key.
    Id Resolve(const Id& reported) const;
    // The name, only when the identifier was traced to one.
    std::optional<Id> Find(const Id& reported) const;
    // Each identifier with its key's name, the oldest learned first.
    void ForEach(const std::function<void(const Id& reported, const Id& name)>& visit) const;
    size_t Size() const { return m_Names.size(); }

private:
    std::map<Id, Id> m_Names;
    std::deque<Id> m_Order;  // oldest first
};
