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
#include <map>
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
    // all-zero identifier, no key, is not learned).
    void Learn(const Id& reported, const Id& name);
    void Learn(const std::pair<Id, Id>& learned) { Learn(learned.first, learned.second); }
    // The name of the key a reported identifier stands for, or the identifier
    // itself when it was never traced to a key.
    Id Resolve(const Id& reported) const;

private:
    std::map<Id, Id> m_Names;
    std::deque<Id> m_Order;  // oldest first
};
