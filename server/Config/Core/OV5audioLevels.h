#pragma once
// Live audio levels, level controls (gains and volumes) and the battery block
// of wireless beltpacks.
//
// Locking
// -------
// Two locks are involved, always taken in this order:
//
//     the root's ConfigMutex()  ->  OV5audioLevels::Mutex()
//
// The level lock (OV5audioLevels::Mutex()) is a leaf: while it is held, no
// code here calls into the tree (no Changed, no SetMask, no hooks of other
// classes) and takes no other lock. It guards the numbers of every level
// (level, peak, shown values, skip-once flag), the forward and follower links
// and the lists of every table. SetLevel, SetSkipOnce, ForwardLevel,
// FollowLevel and Value therefore work from any thread, with or without the
// configuration mutex.
//
// Everything that signals a change into the tree or edits the output mask
// needs the configuration mutex held by the caller, like every other edit of
// the tree: OV5audioLevels::OnTimer, OV5audioLevel::OnTimer, Subscribtion,
// OV5audioLevels::UnsubscribeConnection, and creating, destroying, linking or
// unlinking a level (or a node above it) in a configuration tree. The decay computes under the
// level lock and queues the levels whose shown value changed; it then takes
// them from the queue one at a time and signals each with the lock released,
// so change handlers may set, create or destroy levels (a destroyed level
// leaves the queue). The configuration mutex keeps other threads from
// destroying queued levels meanwhile.
// OV5audioLevels::Tick is the web thread's entry point: it takes the
// configuration mutex itself and so must be called without it.
//
// Tables
// ------
// Each configuration root owns one table (OV5configContext::AudioLevels()),
// which holds the levels hanging in its tree, however deep: a level joins it
// when the level, or a node above it, is linked under the root, and leaves
// it when unlinked or destroyed. A level outside any configuration tree is in
// no table: it rises and passes rises on as any other, but nothing lets it
// fall until it comes into a tree (or a test adopts it into a table).
#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "jsObject.h"
#include "jsValues.h"

extern const char* const _jsTYPE_OV5audioLevel;
extern const char* const _jsTYPE_OV5audioLevels;
extern const char* const _jsTYPE_OV5audioLevelControl;
extern const char* const _jsTYPE_OV5battery;

class OV5audioLevel;
class OV5audioLevels;
struct OV5audioLevelChains;
struct OV5audioLevelQueue;

// One live level with a falling peak, in fixed point: (dB + 80) * 65536, so 0
// is -80 dB and 104 * 65536 is +24 dB. Levels rise at once (SetLevel) and fall
// only by the decay of its table; the whole-dB values the front end
// sees change only in the decay. The node is in no view until a websocket
// connection subscribes to it (mask bit 10 + connection index).
class OV5audioLevel : public jsValue {
public:
    OV5audioLevel(jsKeyArg name, jsObject* parent, jsObject* forwardTarget);
    ~OV5audioLevel() override;

    bool OnlyDirectRefUpdate() override;
    // Same as SetLevel.
    bool SetInt(int value) override;
    // Does nothing: a live level has no default to return to.
    void SetToDefault() override;
    // "[level,peak,0]" in whole dB as last shown.
    std::string Value() override;

    // Raises the level to `level` dB (at most 24; below -80 counts as -80) and
    // passes it on to the forward target and the followers. True when it rose.
    bool SetLevel(int level);
    // Lets the level and the peak fall by the given fixed-point amounts and
    // signals a change when a shown whole-dB value changed (true then).
    // Needs the configuration mutex.
    bool OnTimer(unsigned ignored, unsigned levelDecay, unsigned peakDecay);
    // From now on every rise is passed on to `target`; a node that is not
    // exactly an OV5audioLevel (or null) ends forwarding.
    void ForwardLevel(OV5audioLevel* target);
    // From now on this level takes every rise of `source`; a node that is not
    // exactly an OV5audioLevel (or null) ends following.
    void FollowLevel(OV5audioLevel* source);
    // Shows the level to websocket connection `connection` (0..9) or stops
    // showing it. Negative indexes are ignored. Needs the configuration mutex.
    void Subscribtion(int connection, bool on);
    // Clicks on a level have no meaning yet.
    bool OnClick(int connection);
    // When set, the next SetLevel is ignored (and clears the flag).
    void SetSkipOnce(bool on);

    // Snapshots for inspection, read under the level lock.
    unsigned Level() const;
    unsigned Peak() const;
    int ShownLevel() const;
    int ShownPeak() const;
    bool SkipOnce() const;
    OV5audioLevel* ForwardTarget() const;
    OV5audioLevel* FollowSource() const;

    // Fixed-point value of `dB` (clamped to -80..24).
    static unsigned FixedLevel(int dB);

private:
    friend class OV5audioLevels;
    friend struct OV5audioLevelChains;
    // The rise with the level lock held.
    bool RaiseLocked(int level);
    // The fall with the level lock held; true when a shown value changed.
    bool DecayLocked(unsigned levelDecay, unsigned peakDecay);
    // At the floor and showing it: no decay can change it until it rises.
    bool RestingLocked() const;

    OV5audioLevels* m_Table = nullptr;  // under the level lock; null while in no table
    unsigned m_Level = 0;
    unsigned m_Peak = 0;
    // Whole dB from -80 to 24: a byte each (every channel and member record has a level).
    std::int8_t m_ShownLevel = 0;
    std::int8_t m_ShownPeak = 0;
    std::int8_t m_Third = 0;
    bool m_SkipOnce = false;
    // Links, all under the level lock. Every channel and member record has a
    // level, so they are plain pointers: chains of levels whose first
    // level's previous link is the last one.
    OV5audioLevel* m_TableNext = nullptr;  // among every level of m_Table
    OV5audioLevel* m_TablePrev = nullptr;
    // Its place among the levels the decay still has to walk: those not yet
    // resting at the floor with the floor shown (a new level has yet to show
    // it); kNotActive when it is not among them.
    static constexpr size_t kNotActive = static_cast<size_t>(-1);
    size_t m_ActiveSlot = kNotActive;
    OV5audioLevel* m_ForwardTarget = nullptr;  // the level this one forwards into
    OV5audioLevel* m_NextSource = nullptr;     // among the target's sources
    OV5audioLevel* m_PrevSource = nullptr;
    OV5audioLevel* m_FirstSource = nullptr;   // levels that forward into this one
    OV5audioLevel* m_FollowSource = nullptr;  // the level this one follows
    OV5audioLevel* m_NextFollower = nullptr;  // among the source's followers
    OV5audioLevel* m_PrevFollower = nullptr;
    OV5audioLevel* m_FirstFollower = nullptr;  // levels that follow this one
    OV5audioLevelQueue* m_Queue = nullptr;     // waiting in it to be signalled
    OV5audioLevel* m_QueueNext = nullptr;
    OV5audioLevel* m_QueuePrev = nullptr;
};

// The levels of one configuration tree; it lets them fall with time.
class OV5audioLevels : public jsObject {
public:
    OV5audioLevels();
    // The levels still in the table are left in none.
    ~OV5audioLevels() override;

    // Lets every level fall by `elapsedMs` milliseconds (20 dB per second,
    // the peak 5 dB per second). Only levels that rose since they last came
    // to rest are walked: a large configuration holds a hundred thousand
    // levels, nearly all of them silent. Needs the configuration mutex.
    void OnTimer(unsigned elapsedMs);
    // The web thread's periodic entry point (call WITHOUT the configuration
    // mutex). Until kTickMs have gathered, and while the configuration root
    // is busy (`rootBusy`), the decay is skipped and the time is kept for the
    // next call; otherwise it takes the root's configuration mutex and runs
    // OnTimer. False when skipped.
    bool Tick(unsigned elapsedMs, std::mutex& configMutex, bool rootBusy);
    // The shortest time the levels fall by in one walk. A walk over every
    // level of a large configuration takes tens of milliseconds, and the web
    // thread's rounds come as often as its events: while a whole
    // configuration's text is written to a socket, a round for each piece.
    static constexpr unsigned kTickMs = 100;
    // Drops the subscriptions of a closing connection on every level. Needs
    // the configuration mutex.
    void UnsubscribeConnection(int connection);

    // Takes every level of `subtree` (the node and all that hangs below it)
    // into this table, out of any other.
    void Adopt(jsObject* subtree);
    // Every level of `subtree` that is in this table leaves it for none.
    void Release(jsObject* subtree);

    // Number of levels in the table.
    size_t Count() const;
    // Number of levels the last OnTimer walked.
    size_t LastWalkCount() const;
    bool Contains(const OV5audioLevel* level) const;

    // The level lock (see the top of this header).
    static std::mutex& Mutex();

private:
    friend struct OV5audioLevelChains;
    // Chains of levels as in OV5audioLevel, under the level lock.
    OV5audioLevel* m_First = nullptr;
    // The levels the decay walks, in the order they became active; a level
    // that left is a null slot until the next walk closes the gap. An array,
    // not a chain through the levels: a walk over a thousand levels fetches
    // them side by side instead of one after the other.
    std::vector<OV5audioLevel*> m_Active;
    size_t m_ActiveGaps = 0;
    unsigned m_PendingMs = 0;    // decay skipped while the root was busy (web thread only)
    size_t m_LastWalkCount = 0;  // under the level lock
};

// A bounded level setting (gain or volume in dB), written with its range:
// {"Value":v, "min":m, "max":M}. With the off value allowed, -63 and -99
// store -99 (off) outside the bounds; every other value is clamped.
class OV5audioLevelControl : public jsValue {
public:
    static constexpr int kOffValue = -99;
    static constexpr int kOffAlias = -63;

    OV5audioLevelControl(jsKeyArg name, jsObject* parent, int minimum, int maximum, bool offAllowed);

    bool SetInt(int value) override;
    // As jsValue's, except that "min" and "max" count only while a saved
    // configuration is loaded: the bounds are the server's (devices read the
    // value packed into a fixed number of bits), a client cannot move them.
    void UpdateFromJson(const rapidjson::Value& json) override;
    // Every channel has a level control: its text goes straight into the
    // buffer (for this class and OV5channelLevel, which keep jsValue's text).
    void AppendValue(jsStringBuffer& buffer) override;

    bool OffAllowed() const { return m_OffAllowed; }

protected:
    bool m_OffAllowed;
};

// The volume of a user channel: "Level", -40..12 dB, off allowed unless muting
// is disabled.
class OV5channelLevel : public OV5audioLevelControl {
public:
    explicit OV5channelLevel(jsObject* parent);
    void EnableMute(bool on);
};

// The battery block of a wireless beltpack. "gauge" is what users see: the
// reported charge as it is (variant 0, beltpacks Z) or computed from charge
// and voltage (variant 1, CBRS beltpacks).
class OV5battery : public jsObject {
public:
    OV5battery(const char* key, unsigned variant, jsObject* parent);

    void OnChanged(jsObject* origin) override;

    static int CalculateCBRSBattery(int gauge, int voltage);

    unsigned Variant() const { return m_Variant; }

private:
    unsigned m_Variant;
    jsValue* m_GaugeIn = nullptr;
    jsValue* m_Gauge = nullptr;
    jsValue* m_Voltage = nullptr;
};

jsDECLARE_TYPE(OV5audioLevel);
