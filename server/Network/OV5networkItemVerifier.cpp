/*
 * Builds verification questions and remembers which device identifiers were recently asked about.
 * Question fills the question with random words, encodes it and returns its token through the
 * out-parameter. Accepts compares an answer against whatever token SetToken stored. AskId,
 * TakeIdAnswer and OnTimer share m_AskedIds: AskId adds or refreshes an entry, TakeIdAnswer
 * consumes it, and OnTimer ages it out.
 */
#include "OV5networkItemVerifier.h"

#include <algorithm>

#include "Random.h"

std::array<unsigned char, OV5_VERIFY::kSize> OV5networkItemVerifier::Question(uint32_t subject, uint32_t& token) {
    OV5_VERIFY verify;
    verify.subject = subject;
    for (uint32_t& value : verify.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_VERIFY::kSize> payload;
    OV5encodeVerify(verify, payload);
    token = verify.Token();
    return payload;
}

void OV5networkItemVerifier::AskId(uint32_t deviceId) {
    uint32_t token = 0;
    // Only a question that was actually sent is remembered; a failed send leaves the list as it
    // was.
    if (!m_Host.Send(OV5packetType::IdVerify, OV5packetSub::Request, Question(deviceId, token))) return;
    auto asked = std::find_if(m_AskedIds.begin(), m_AskedIds.end(),
                              [deviceId](const AskedId& entry) { return entry.deviceId == deviceId; });
    // A repeated question restarts the window instead of adding a second entry, so each identifier
    // appears at most once.
    if (asked != m_AskedIds.end()) {
        asked->countdownMs = kWindowMs;
        return;
    }
    // Entries are appended, so the front is the oldest: the 17th distinct identifier evicts the
    // first.
    if (m_AskedIds.size() == kLimit) m_AskedIds.erase(m_AskedIds.begin());
    m_AskedIds.push_back({deviceId, kWindowMs});
}

bool OV5networkItemVerifier::TakeIdAnswer(uint32_t deviceId) {
    auto asked = std::find_if(m_AskedIds.begin(), m_AskedIds.end(),
                              [deviceId](const AskedId& entry) { return entry.deviceId == deviceId; });
    if (asked == m_AskedIds.end()) return false;
    // Erasing makes each question answerable once: a second answer for the same identifier returns
    // false.
    m_AskedIds.erase(asked);
    return true;
}

void OV5networkItemVerifier::OnTimer(int elapsedMs) {
    for (AskedId& entry : m_AskedIds) entry.countdownMs -= elapsedMs;
    // For example, an entry asked with 2000 ms is removed after two ticks of 1000 ms, once its
    // countdown reaches 0.
    std::erase_if(m_AskedIds, [](const AskedId& entry) { return entry.countdownMs <= 0; });
}
