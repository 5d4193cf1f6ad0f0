/*
 * Counts wrong passwords per peer address and for all addresses together, and turns those counts
 * into waits before the next check. Failed records a failure: it first sweeps out forgotten
 * entries, then sets the address's own deadline and the shared total deadline. MayCheck refuses a
 * check while the later of the two deadlines lies ahead. FirstRefusal marks one refusal per wait.
 * Erase is the only path that removes entries, which keeps m_TotalFailures equal to the sum of the
 * failures on record.
 */
#include "OV5loginLimiter.h"

#include <algorithm>

OV5loginLimiter::OV5loginLimiter(const OV5loginLimits& limits) : m_Limits(limits) {}

// Starts at firstWait (at least 1 ms) and doubles once for each failure past the first, stopping
// as soon as maxWait is reached so large counts cannot overflow; with 1000 and 300000 ms, beyond 3
// gives 4000 ms and beyond 10 reaches 512000, which is clamped to 300000.
OV5loginLimiter::Milliseconds OV5loginLimiter::Wait(int beyond) const {
    if (beyond <= 0) return Milliseconds(0);
    Milliseconds wait = std::max(m_Limits.firstWait, Milliseconds(1));
    for (int doubled = 1; doubled < beyond && wait < m_Limits.maxWait; ++doubled) wait *= 2;
    return std::min(wait, m_Limits.maxWait);
}

void OV5loginLimiter::Erase(std::map<unsigned, Entry>::iterator entry) {
    // The entry's failures leave the total before the entry goes, so the total only counts
    // addresses still on record.
    m_TotalFailures -= entry->second.failures;
    m_Entries.erase(entry);
}

OV5loginLimiter::Decision OV5loginLimiter::MayCheck(unsigned address, TimePoint now) {
    Decision decision;
    const auto found = m_Entries.find(address);
    // An address with no record is checked at once, even while a total wait runs.
    if (found == m_Entries.end()) return decision;
    // A forgotten entry is dropped here, so its stale deadline cannot refuse the address.
    if (Forgotten(found->second, now)) {
        Erase(found);
        return decision;
    }
    Entry& entry = found->second;
    // The total wait binds every address that has an entry, so a broad guessing run holds up all
    // the failing addresses together.
    const TimePoint until = std::max(entry.waitUntil, m_TotalWaitUntil);
    if (now >= until) return decision;
    decision.check = false;
    // Rounded up, so 0.4 ms still left is reported as 1 ms rather than 0.
    decision.wait = std::chrono::ceil<Milliseconds>(until - now);
    decision.failures = entry.failures;
    return decision;
}

bool OV5loginLimiter::FirstRefusal(unsigned address) {
    const auto found = m_Entries.find(address);
    if (found == m_Entries.end() || found->second.refusalReported) return false;
    found->second.refusalReported = true;
    return true;
}

OV5loginLimiter::Failure OV5loginLimiter::Failed(unsigned address, TimePoint now) {
    // Sweeping first makes room in the map before this address may be added.
    Sweep(now);
    auto found = m_Entries.find(address);
    if (found != m_Entries.end() && Forgotten(found->second, now)) {
        Erase(found);
        found = m_Entries.end();
    }
    if (found == m_Entries.end()) found = m_Entries.emplace(address, Entry()).first;
    Entry& entry = found->second;
    ++entry.failures;
    ++m_TotalFailures;
    entry.lastFailure = now;
    // A new failure starts a new wait, so the next refusal is reported again.
    entry.refusalReported = false;
    // With freeFailures 5, the sixth failure waits Wait(1) = 1000 ms and the seventh 2000 ms.
    if (entry.failures > m_Limits.freeFailures) entry.waitUntil = now + Wait(entry.failures - m_Limits.freeFailures);
    if (m_TotalFailures > m_Limits.totalFreeFailures)
        m_TotalWaitUntil = std::max(m_TotalWaitUntil, now + Wait(m_TotalFailures - m_Limits.totalFreeFailures));

    Failure failure;
    failure.failures = entry.failures;
    failure.totalFailures = m_TotalFailures;
    const TimePoint until = std::max(entry.waitUntil, m_TotalWaitUntil);
    if (until > now) failure.wait = std::chrono::ceil<Milliseconds>(until - now);
    return failure;
}

void OV5loginLimiter::Sweep(TimePoint now) {
    const bool full = m_Entries.size() >= m_Limits.maxAddresses;
    // A full map skips the once-a-second limit, because room is needed now.
    if (!full && now - m_LastSweep < std::chrono::seconds(1)) return;
    m_LastSweep = now;
    for (auto entry = m_Entries.begin(); entry != m_Entries.end();) {
        // The successor is taken before Erase invalidates the current iterator.
        const auto next = std::next(entry);
        if (Forgotten(entry->second, now)) Erase(entry);
        entry = next;
    }
    // Evicts by oldest lastFailure with a linear scan until the map is below maxAddresses, leaving
    // room for one more.
    while (!m_Entries.empty() && m_Entries.size() >= m_Limits.maxAddresses) {
        const auto oldest = std::min_element(m_Entries.begin(), m_Entries.end(), [](const auto& a, const auto& b) {
            return a.second.lastFailure < b.second.lastFailure;
        });
        Erase(oldest);
    }
}
