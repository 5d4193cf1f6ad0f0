/*
 * Implements the parts of OV5networkRuntime that are not inline: scheduling the announcement of a
 * new time stamp, accumulating uptime with a wrap to 0, and the per-key map of firmware update
 * outcomes capped at kMaxUpdateOutcomes.
 */
#include "OV5networkRuntime.h"

#include <limits>

void OV5networkRuntime::UpdatedTimeStamp(uint32_t stamp) {
    // Repeating the same stamp must not keep resetting the 10 ms countdown and delay the
    // announcement.
    if (stamp == timeStamp) return;
    timeStamp = stamp;
    configInfoCountdownMs = kNewTimeStampMs;
}

void OV5networkRuntime::AddUptime(int elapsedMs) {
    if (elapsedMs <= 0) return;
    // Milliseconds are carried between calls: 600 then 700 ms gives 1300 ms, which is one second
    // with 300 ms left over.
    uptimeRemainderMs += elapsedMs;
    const auto seconds = static_cast<uint32_t>(uptimeRemainderMs / 1000);
    uptimeRemainderMs %= 1000;
    // The check is done by subtraction, so the sum itself can never overflow.
    if (seconds > std::numeric_limits<uint32_t>::max() - uptimeSeconds) {
        // Past the largest value the count starts again from 0.
        uptimeSeconds = 0;
        uptimeRemainderMs = 0;
        return;
    }
    uptimeSeconds += seconds;
}

void OV5networkRuntime::KeepUpdateOutcome(const std::string& key, const UpdateOutcome& outcome) {
    if (outcome.result.empty()) {
        m_UpdateOutcomes.erase(key);
        return;
    }
    auto known = m_UpdateOutcomes.find(key);
    // A known key is always updated; a new key is dropped once 1024 outcomes are kept.
    if (known != m_UpdateOutcomes.end())
        known->second = outcome;
    else if (m_UpdateOutcomes.size() < kMaxUpdateOutcomes)
        m_UpdateOutcomes.emplace(key, outcome);
}

const OV5networkRuntime::UpdateOutcome* OV5networkRuntime::FindUpdateOutcome(const std::string& key) const {
    auto known = m_UpdateOutcomes.find(key);
    // The pointer stays valid until that key's entry is erased.
    return known != m_UpdateOutcomes.end() ? &known->second : nullptr;
}
