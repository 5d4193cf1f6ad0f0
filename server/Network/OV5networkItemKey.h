#pragma once
// The key a network item's device holds, as its verification answers and key
// reports tell it.
#include <array>
#include <string>

class OV5networkItemKey {
public:
    using KeyId = std::array<unsigned char, 16>;

    // A key report of the device: the key's creation stamp and its identifier.
    struct Report {
        std::string stamp;
        bool held = false;
        KeyId id = {};
    };
    // Reads a key report: 16 bytes are a key identifier (stamp "?"), none
    // mean no key, anything else is a TLV of stamp and identifier.
    static Report ReadReport(const unsigned char* data, unsigned length);

    const KeyId& Id() const { return m_Id; }
    bool Held() const;
    // The device holds this key (null: none).
    void Set(const KeyId* id) { m_Id = id != nullptr ? *id : KeyId{}; }

private:
    KeyId m_Id = {};
};
