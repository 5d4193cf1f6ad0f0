#pragma once
// How often the passwords of logins may be tried. The challenge key is no
// secret, so a password is the only thing between a host on the network and
// admin access: wrong ones are counted per peer address and for all
// addresses together, and past a few of them the next check waits a time
// that doubles with every further failure. While a wait runs, passwords from
// the address are refused without a check; an address with no failure on
// record is always checked, so an operator at another host logs in while one
// is guessing.
//
// Pure bookkeeping over the times it is given: no clock and no thread of its
// own. The web thread owns it.
#include <chrono>
#include <cstddef>
#include <map>

struct OV5loginLimits {
    // Failures of one address answered without a wait.
    int freeFailures = 5;
    // Failures of all addresses on record (not yet forgotten) answered
    // without a wait; beyond them every address that has failed waits too.
    int totalFreeFailures = 50;
    // The first wait; each further failure doubles it, up to maxWait.
    std::chrono::milliseconds firstWait{1000};
    std::chrono::milliseconds maxWait{300000};
    // An address's failures are forgotten once it has had none for this many
    // longest waits.
    static constexpr int kForgetAfterMaxWaits = 4;
    // Addresses kept on record; beyond them the one whose last failure lies
    // furthest back is forgotten first.
    std::size_t maxAddresses = 4096;
};

class OV5loginLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Milliseconds = std::chrono::milliseconds;

    // Whether a password from an address may be checked now.
    struct Decision {
        bool check = true;
        // When refused: how long until the next check, and the address's
        // failures on record.
        Milliseconds wait{0};
        int failures = 0;
    };
    // What a wrong password brought upon its address.
    struct Failure {
        int failures = 0;       // the address's, this one included
        int totalFailures = 0;  // all addresses on record
        Milliseconds wait{0};   // until the address's next check (its own or the total wait)
    };

    explicit OV5loginLimiter(const OV5loginLimits& limits = OV5loginLimits());

    Decision MayCheck(unsigned address, TimePoint now);
    Failure Failed(unsigned address, TimePoint now);
    // Whether a refusal of the address is the first since its wait began
    // (so that a flood of refusals is reported once); it is not from then on.
    bool FirstRefusal(unsigned address);

    // Addresses on record, and their failures together.
    std::size_t Addresses() const { return m_Entries.size(); }
    int TotalFailures() const { return m_TotalFailures; }
    const OV5loginLimits& Limits() const { return m_Limits; }

private:
    struct Entry {
        int failures = 0;
        TimePoint lastFailure{};
        TimePoint waitUntil{};
        bool refusalReported = false;
    };

    // The wait after `beyond` failures past the free ones (1: the first wait).
    Milliseconds Wait(int beyond) const;
    Milliseconds ForgetAfter() const { return m_Limits.maxWait * OV5loginLimits::kForgetAfterMaxWaits; }
    bool Forgotten(const Entry& entry, TimePoint now) const { return now - entry.lastFailure > ForgetAfter(); }
    void Erase(std::map<unsigned, Entry>::iterator entry);
    // Drops the entries whose failures are forgotten (at most once a second),
    // and makes room for one more address.
    void Sweep(TimePoint now);

    OV5loginLimits m_Limits;
    std::map<unsigned, Entry> m_Entries;
    int m_TotalFailures = 0;
    TimePoint m_TotalWaitUntil{};
    TimePoint m_LastSweep{};
};
