#pragma once
// The questions a network item asks to verify its device and the devices
// behind its address: the token the verification answer must carry, and the
// identifiers asked about recently.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "OV5networkItemStatus.h"
#include "OV5packets.h"

class OV5networkItemVerifier {
public:
    // Identifier answers are taken only for identifiers asked about this
    // recently, and only this many questions are remembered: an answer
    // nobody asked for creates no device.
    static constexpr int kWindowMs = 2000;
    static constexpr size_t kLimit = 16;

    explicit OV5networkItemVerifier(OV5networkItemStatusView& host) : m_Host(host) {}

    // A new verification question about `subject` (an address or a device identifier).
    static std::array<unsigned char, OV5_VERIFY::kSize> Question(uint32_t subject, uint32_t& token);

    void SetToken(uint32_t token) { m_Token = token; }
    bool Accepts(const OV5_VERIFY_ANSWER& answer) const { return answer.token == m_Token; }

    // Asks the device about the device behind it with identifier `deviceId`.
    void AskId(uint32_t deviceId);
    // True when `deviceId` was asked about recently; the question is then answered.
    bool TakeIdAnswer(uint32_t deviceId);
    // Forgets questions older than the answer window.
    void OnTimer(int elapsedMs);

private:
    struct AskedId {
        uint32_t deviceId;
        int countdownMs;
    };

    OV5networkItemStatusView& m_Host;
    uint32_t m_Token = 0;
    std::vector<AskedId> m_AskedIds;
};
