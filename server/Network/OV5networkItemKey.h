#pragma once
// The key a network item's device holds, as its verification answers and key
// reports tell it.
#include <array>
#include <optional>
#include <string>
#include <utility>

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
    // The device was given the key the server calls `name` (null: it was
    // told to drop its key). The key it reports next is traced to that name.
    void Programmed(const KeyId* name);
    // The device holds this key (null: none). A key report answers the key
    // command; a verification answer counts only once it shows another key
    // than the one held when the command went out, as it may have been on its
    // way before.
    void Set(const KeyId* id, bool keyReport = false);
    // The identifier the device reported for the key it was given, and the
    // key's name; once.
    std::optional<std::pair<KeyId, KeyId>> TakeLearned();

private:
    KeyId m_Id = {};
    std::optional<KeyId> m_Expected;
    KeyId m_IdWhenProgrammed = {};
    std::optional<std::pair<KeyId, KeyId>> m_Learned;
};
