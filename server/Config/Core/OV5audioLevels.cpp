#include "OV5audioLevels.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <typeinfo>

#include "OV5addressMap.h"
#include "OV5configContext.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5audioLevel = "OV5audioLevel";
const char* const _jsTYPE_OV5audioLevels = "OV5audioLevels";
const char* const _jsTYPE_OV5audioLevelControl = "OV5audioLevelControl";
const char* const _jsTYPE_OV5battery = "OV5battery";

namespace {

constexpr int kTopLevelDb = 24;
constexpr int kFloorDb = -80;
constexpr unsigned kOneDb = 65536;
constexpr unsigned kLongestSliceMs = 32768;
constexpr unsigned kLongestSliceStep = 1073741;  // kLongestSliceMs * 65536 / 2000
constexpr unsigned kLevelFallPerStep = 40;       // 20 dB per second
constexpr unsigned kPeakFallPerStep = 10;        // 5 dB per second

// Process-wide: levels link across tables (a member made outside the tree forwards into its group's level).
constinit std::mutex s_levelMutex;

// A copy of a field of the level state, taken under its lock.
template <class T>
T Locked(const T& field) {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    return field;
}

OV5audioLevel* ExactLevel(jsObject* node) { return jsCast<OV5audioLevel>(node); }

// The mask bit of a websocket connection's level view.
unsigned SubscriptionBit(int connection) { return 1u << ((static_cast<unsigned>(connection) + 10u) % 32u); }

int ShownDb(unsigned fixed) { return static_cast<int>(fixed >> 16) + kFloorDb; }

unsigned FallBy(unsigned value, unsigned decay) { return value > decay ? value - decay : 0; }

// The decay step of one slice of at most kLongestSliceMs milliseconds.
unsigned SliceStep(unsigned sliceMs) {
    if (sliceMs > kLongestSliceMs - 1) return kLongestSliceStep;
    return static_cast<unsigned>(uint64_t{sliceMs} * kOneDb / 2000);
}

}  // namespace

// Levels waiting to be signalled; a level is in one queue at most.
struct OV5audioLevelQueue {
    OV5audioLevelQueue() = default;
    OV5audioLevelQueue(const OV5audioLevelQueue&) = delete;
    OV5audioLevelQueue& operator=(const OV5audioLevelQueue&) = delete;
    ~OV5audioLevelQueue();
    OV5audioLevel* first = nullptr;
};

// The chains the levels are linked in, through two of their fields each.
// Every operation needs the level lock.
struct OV5audioLevelChains {
    using Link = OV5audioLevel* OV5audioLevel::*;

    // Appends `level`, which is in no chain of this kind.
    template <Link Next, Link Prev>
    static void Append(OV5audioLevel*& first, OV5audioLevel* level) {
        level->*Next = nullptr;
        if (first == nullptr) {
            level->*Prev = level;
            first = level;
            return;
        }
        OV5audioLevel* last = first->*Prev;
        last->*Next = level;
        level->*Prev = last;
        first->*Prev = level;
    }

    // Unlinks `level`, which is in the chain that begins at `first`.
    template <Link Next, Link Prev>
    static void Remove(OV5audioLevel*& first, OV5audioLevel* level) {
        OV5audioLevel* next = level->*Next;
        OV5audioLevel* prev = level->*Prev;
        if (level == first) {
            first = next;
            if (next != nullptr) next->*Prev = prev;
        } else {
            prev->*Next = next;
            if (next != nullptr)
                next->*Prev = prev;
            else
                first->*Prev = prev;
        }
        level->*Next = nullptr;
        level->*Prev = nullptr;
    }

    // Moves `level` to `table` (null: out of any). A level that has yet to
    // come to rest joins the new table's decay walk.
    static void Table(OV5audioLevel* level, OV5audioLevels* table) {
        if (level->m_Table == table) return;
        if (OV5audioLevels* old = level->m_Table) {
            Active(level, false);
            Remove<&OV5audioLevel::m_TableNext, &OV5audioLevel::m_TablePrev>(old->m_First, level);
        }
        level->m_Table = table;
        if (table == nullptr) return;
        Append<&OV5audioLevel::m_TableNext, &OV5audioLevel::m_TablePrev>(table->m_First, level);
        if (!level->RestingLocked()) Active(level, true);
    }

    // Puts `level` in its table's decay walk or takes it out; either may be
    // where it is already. A level in no table is in no walk.
    static void Active(OV5audioLevel* level, bool in) {
        const bool isIn = level->m_ActiveSlot != OV5audioLevel::kNotActive;
        if (in == isIn || level->m_Table == nullptr) return;
        OV5audioLevels& table = *level->m_Table;
        if (in) {
            level->m_ActiveSlot = table.m_Active.size();
            table.m_Active.push_back(level);
            return;
        }
        table.m_Active[level->m_ActiveSlot] = nullptr;
        level->m_ActiveSlot = OV5audioLevel::kNotActive;
        // Gaps are closed by the walk, or here once they are half the array.
        if (++table.m_ActiveGaps * 2 > table.m_Active.size()) CloseGaps(table);
    }

    // Closes the gaps of the decay walk's array, keeping the order.
    static void CloseGaps(OV5audioLevels& table) {
        size_t kept = 0;
        for (OV5audioLevel* level : table.m_Active) {
            if (level == nullptr) continue;
            level->m_ActiveSlot = kept;
            table.m_Active[kept++] = level;
        }
        table.m_Active.resize(kept);
        table.m_ActiveGaps = 0;
    }

    // Runs `action` on every level of `subtree`, in tree order.
    template <class Action>
    static void ForEachLevel(jsObject* subtree, Action action) {
        for (jsObject* node = subtree; node != nullptr;) {
            if (OV5audioLevel* level = ExactLevel(node)) action(level);
            if (jsObject* child = node->GetFirstChild()) {
                node = child;
                continue;
            }
            while (node != subtree && node->GetNext() == nullptr) node = node->GetParent();
            node = node != subtree ? node->GetNext() : nullptr;
        }
    }

    // Moves `level` out of the chain of the owner it names in `OwnerOf` and
    // into the chain of `owner` (null: into none), which begins at `First`.
    template <Link Next, Link Prev, auto OwnerOf, auto First, class Owner>
    static void MoveTo(OV5audioLevel* level, Owner* owner) {
        if (level->*OwnerOf == owner) return;
        if (Owner* old = level->*OwnerOf) Remove<Next, Prev>(old->*First, level);
        level->*OwnerOf = owner;
        if (owner != nullptr) Append<Next, Prev>(owner->*First, level);
    }

    // Makes `target` (null for none) the level that `level` forwards into.
    static void Forward(OV5audioLevel* level, OV5audioLevel* target) {
        MoveTo<&OV5audioLevel::m_NextSource, &OV5audioLevel::m_PrevSource, &OV5audioLevel::m_ForwardTarget,
               &OV5audioLevel::m_FirstSource>(level, target);
    }

    // Makes `source` (null for none) the level that `level` follows.
    static void Follow(OV5audioLevel* level, OV5audioLevel* source) {
        MoveTo<&OV5audioLevel::m_NextFollower, &OV5audioLevel::m_PrevFollower, &OV5audioLevel::m_FollowSource,
               &OV5audioLevel::m_FirstFollower>(level, source);
    }

    // Moves `level` to `queue` (null: out of any); a level already in it stays where it is.
    static void Queue(OV5audioLevel* level, OV5audioLevelQueue* queue) {
        MoveTo<&OV5audioLevel::m_QueueNext, &OV5audioLevel::m_QueuePrev, &OV5audioLevel::m_Queue,
               &OV5audioLevelQueue::first>(level, queue);
    }

    // Takes the queued levels one at a time and runs `action` on each with
    // the level lock released. A level destroyed meanwhile has left the queue.
    template <class Action>
    static void Drain(OV5audioLevelQueue& queue, Action action) {
        for (;;) {
            OV5audioLevel* level;
            {
                std::lock_guard<std::mutex> lock(s_levelMutex);
                level = queue.first;
                if (level == nullptr) return;
                Queue(level, nullptr);
            }
            action(level);
        }
    }
};

OV5audioLevelQueue::~OV5audioLevelQueue() {
    // Left by Drain empty; a queue given up early lets its levels go.
    if (first == nullptr) return;
    std::lock_guard<std::mutex> lock(s_levelMutex);
    while (first != nullptr) OV5audioLevelChains::Queue(first, nullptr);
}

using Chains = OV5audioLevelChains;

// ---------------------------------------------------------------------------
// OV5audioLevel

OV5audioLevel::OV5audioLevel(jsKeyArg name, jsObject* parent, jsObject* forwardTarget)
    : jsValue(name, parent, _jsTYPE_OV5audioLevel, 0, INT_MAX) {
    SetMask(0);  // shown to nobody until a connection subscribes
    SetNoUpdateFromJson(true);
    SetFileRelevant(false);
    // In no table until it is linked into a configuration tree; once there,
    // it shows [0,0,0] until its first decay shows the floor.
    OV5audioLevel* target = ExactLevel(forwardTarget);
    std::lock_guard<std::mutex> lock(s_levelMutex);
    if (target) Chains::Forward(this, target);
}

OV5audioLevel::~OV5audioLevel() {
    // Leave the tree while still a level, so that the root's table lets it
    // go here rather than find it half destroyed.
    if (m_Parent != nullptr) m_Parent->RemoveChild(this);
    std::lock_guard<std::mutex> lock(s_levelMutex);
    Chains::Table(this, nullptr);
    Chains::Forward(this, nullptr);
    Chains::Follow(this, nullptr);
    Chains::Queue(this, nullptr);
    // Whoever forwarded here now forwards to nothing, whoever followed this
    // level now follows nothing.
    while (m_FirstSource != nullptr) Chains::Forward(m_FirstSource, nullptr);
    while (m_FirstFollower != nullptr) Chains::Follow(m_FirstFollower, nullptr);
}

bool OV5audioLevel::OnlyDirectRefUpdate() { return true; }

bool OV5audioLevel::SetInt(int value) { return SetLevel(value); }

void OV5audioLevel::SetToDefault() {
    // A live level has no default: resetting its owner must not look like
    // audio arriving (SetInt would raise it to 0 dB and pass that on).
}

std::string OV5audioLevel::Value() {
    int shownLevel, shownPeak, third;
    {
        std::lock_guard<std::mutex> lock(s_levelMutex);
        shownLevel = m_ShownLevel;
        shownPeak = m_ShownPeak;
        third = m_Third;
    }
    char text[48];
    std::snprintf(text, sizeof text, "[%d,%d,%d]", shownLevel, shownPeak, third);
    return text;
}

unsigned OV5audioLevel::FixedLevel(int dB) {
    const long long limited = std::min(dB, kTopLevelDb);
    if (limited < kFloorDb) return 0;
    return static_cast<unsigned>(limited - kFloorDb) * kOneDb;
}

bool OV5audioLevel::SetLevel(int level) {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    return RaiseLocked(level);
}

bool OV5audioLevel::RaiseLocked(int level) {
    if (m_SkipOnce) {
        m_SkipOnce = false;
        return false;
    }
    const int limited = std::min(level, kTopLevelDb);
    const unsigned fixed = FixedLevel(limited);
    // Levels rise at once and fall only by decay. This test also ends every
    // forwarding or following cycle: the second visit finds the level reached.
    if (m_Level >= fixed) return false;
    m_Peak = std::max(m_Peak, fixed);
    m_Level = fixed;
    Chains::Active(this, true);
    if (m_ForwardTarget != nullptr) m_ForwardTarget->RaiseLocked(limited);
    for (OV5audioLevel* follower = m_FirstFollower; follower; follower = follower->m_NextFollower)
        follower->RaiseLocked(limited);
    return true;
}

bool OV5audioLevel::DecayLocked(unsigned levelDecay, unsigned peakDecay) {
    m_Peak = FallBy(m_Peak, peakDecay);
    m_Level = FallBy(m_Level, levelDecay);
    const int shownPeak = ShownDb(m_Peak);
    const int shownLevel = ShownDb(m_Level);
    const bool changed = shownPeak != m_ShownPeak || shownLevel != m_ShownLevel;
    m_ShownPeak = static_cast<std::int8_t>(shownPeak);
    m_ShownLevel = static_cast<std::int8_t>(shownLevel);
    return changed;
}

bool OV5audioLevel::RestingLocked() const {
    return m_Level == 0 && m_Peak == 0 && m_ShownLevel == kFloorDb && m_ShownPeak == kFloorDb;
}

bool OV5audioLevel::OnTimer(unsigned, unsigned levelDecay, unsigned peakDecay) {
    bool changed;
    {
        std::lock_guard<std::mutex> lock(s_levelMutex);
        changed = DecayLocked(levelDecay, peakDecay);
    }
    if (changed) Changed(this, 0);
    return changed;
}

void OV5audioLevel::ForwardLevel(OV5audioLevel* target) {
    OV5audioLevel* exact = ExactLevel(target);
    std::lock_guard<std::mutex> lock(s_levelMutex);
    Chains::Forward(this, exact);
}

void OV5audioLevel::FollowLevel(OV5audioLevel* source) {
    OV5audioLevel* exact = ExactLevel(source);
    std::lock_guard<std::mutex> lock(s_levelMutex);
    Chains::Follow(this, exact);
}

void OV5audioLevel::Subscribtion(int connection, bool on) {
    if (connection < 0) return;
    const unsigned bit = SubscriptionBit(connection);
    unsigned mask = GetMask();
    if (on) {
        Changed(this, 0);
        mask |= bit;
    } else {
        mask &= ~bit;
    }
    SetMask(mask);
    Changed(this, 0);  // a new subscriber receives the current value
}

bool OV5audioLevel::OnClick(int) { return false; }

void OV5audioLevel::SetSkipOnce(bool on) {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    m_SkipOnce = on;
}

unsigned OV5audioLevel::Level() const { return Locked(m_Level); }

unsigned OV5audioLevel::Peak() const { return Locked(m_Peak); }

int OV5audioLevel::ShownLevel() const { return Locked(m_ShownLevel); }

int OV5audioLevel::ShownPeak() const { return Locked(m_ShownPeak); }

bool OV5audioLevel::SkipOnce() const { return Locked(m_SkipOnce); }

OV5audioLevel* OV5audioLevel::ForwardTarget() const { return Locked(m_ForwardTarget); }

OV5audioLevel* OV5audioLevel::FollowSource() const { return Locked(m_FollowSource); }

// ---------------------------------------------------------------------------
// OV5audioLevels

OV5audioLevels::OV5audioLevels() : jsObject("audio-level-handler", nullptr, _jsTYPE_OV5audioLevels) {}

OV5audioLevels::~OV5audioLevels() {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    while (m_First != nullptr) Chains::Table(m_First, nullptr);
}

std::mutex& OV5audioLevels::Mutex() { return s_levelMutex; }

void OV5audioLevels::Adopt(jsObject* subtree) {
    // Most nodes linked into a tree hold no level: the lock waits for the first.
    std::unique_lock<std::mutex> lock(s_levelMutex, std::defer_lock);
    Chains::ForEachLevel(subtree, [&](OV5audioLevel* level) {
        if (!lock.owns_lock()) lock.lock();
        Chains::Table(level, this);
    });
}

void OV5audioLevels::Release(jsObject* subtree) {
    std::unique_lock<std::mutex> lock(s_levelMutex, std::defer_lock);
    Chains::ForEachLevel(subtree, [&](OV5audioLevel* level) {
        if (!lock.owns_lock()) lock.lock();
        if (level->m_Table == this) Chains::Table(level, nullptr);
    });
}

void OV5audioLevels::OnTimer(unsigned elapsedMs) {
    if (elapsedMs == 0) return;
    OV5audioLevelQueue changed;
    {
        std::lock_guard<std::mutex> lock(s_levelMutex);
        size_t walked = 0;
        size_t kept = 0;
        for (size_t slot = 0; slot < m_Active.size(); ++slot) {
            OV5audioLevel* level = m_Active[slot];
            if (level == nullptr) continue;
            ++walked;
            // Long gaps fall in slices of at most 32768 ms; a level changed
            // by any slice is signalled once, with its final value.
            bool levelChanged = false;
            for (unsigned rest = elapsedMs; rest > 0;) {
                const unsigned slice = std::min(rest, kLongestSliceMs);
                rest -= slice;
                const unsigned step = SliceStep(slice);
                levelChanged |= level->DecayLocked(kLevelFallPerStep * step, kPeakFallPerStep * step);
            }
            if (levelChanged) Chains::Queue(level, &changed);
            // The walk closes the gaps as it goes, keeping the order.
            if (level->RestingLocked()) {
                level->m_ActiveSlot = OV5audioLevel::kNotActive;
                continue;
            }
            level->m_ActiveSlot = kept;
            m_Active[kept++] = level;
        }
        m_Active.resize(kept);
        m_ActiveGaps = 0;
        m_LastWalkCount = walked;
    }
    // Signalled without the level lock: change handlers may set levels.
    Chains::Drain(changed, [](OV5audioLevel* level) { level->Changed(level, 0); });
}

bool OV5audioLevels::Tick(unsigned elapsedMs, std::mutex& configMutex, bool rootBusy) {
    m_PendingMs = elapsedMs > UINT_MAX - m_PendingMs ? UINT_MAX : m_PendingMs + elapsedMs;
    if (rootBusy || m_PendingMs < kTickMs) return false;
    const unsigned elapsed = m_PendingMs;
    m_PendingMs = 0;
    std::lock_guard<std::mutex> lock(configMutex);
    OnTimer(elapsed);
    return true;
}

void OV5audioLevels::UnsubscribeConnection(int connection) {
    if (connection < 0) return;
    const unsigned bit = SubscriptionBit(connection);
    OV5audioLevelQueue all;
    {
        // The masks change only under the configuration mutex, which the caller holds.
        std::lock_guard<std::mutex> lock(s_levelMutex);
        for (OV5audioLevel* level = m_First; level; level = level->m_TableNext)
            if (level->GetMask() & bit) Chains::Queue(level, &all);
    }
    // Levels the connection did not subscribe keep their mask; leaving them
    // alone spares the other subscribers a copy of an unchanged value.
    Chains::Drain(all, [&](OV5audioLevel* level) {
        if (level->GetMask() & bit) level->Subscribtion(connection, false);
    });
}

size_t OV5audioLevels::Count() const {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    size_t count = 0;
    for (OV5audioLevel* level = m_First; level; level = level->m_TableNext) ++count;
    return count;
}

size_t OV5audioLevels::LastWalkCount() const { return Locked(m_LastWalkCount); }

bool OV5audioLevels::Contains(const OV5audioLevel* level) const {
    std::lock_guard<std::mutex> lock(s_levelMutex);
    for (OV5audioLevel* live = m_First; live; live = live->m_TableNext)
        if (live == level) return true;
    return false;
}

// ---------------------------------------------------------------------------
// OV5audioLevelControl

OV5audioLevelControl::OV5audioLevelControl(jsKeyArg name, jsObject* parent, int minimum, int maximum, bool offAllowed)
    : jsValue(name, parent, _jsTYPE_OV5audioLevelControl), m_OffAllowed(offAllowed) {
    SetMax(maximum);
    SetMin(minimum);
    AddRangeOutput(true);
}

void OV5audioLevelControl::AppendValue(jsStringBuffer& buffer) {
    if (typeid(*this) == typeid(OV5audioLevelControl) || typeid(*this) == typeid(OV5channelLevel))
        AppendValueText(buffer);
    else
        jsValue::AppendValue(buffer);
}

void OV5audioLevelControl::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson()) return;
    if (!json.IsObject()) {
        jsValue::UpdateFromJson(json);
        return;
    }
    const OV5configContext* root = ConfigRootOf(this);
    UpdateFromJsonObject(json, root != nullptr && root->IsLoading());
}

bool OV5audioLevelControl::SetInt(int value) {
    if (!m_OffAllowed || (value != kOffAlias && value != kOffValue))
        return jsValue::SetInt(value);  // limits to the bounds, tells the sender when it had to
    const bool reassigned = m_Unassigned;
    Reassign();
    if (m_Value == kOffValue) return reassigned;
    AddToUndo(this);
    m_Value = kOffValue;  // off lies outside the bounds on purpose
    Changed(this, 0);
    return true;
}

// ---------------------------------------------------------------------------
// OV5channelLevel

namespace {
// Every channel of every user has one: its key is looked up once.
const jsKey& ChannelLevelKey() {
    static const jsKey key("Level");
    return key;
}
}  // namespace

OV5channelLevel::OV5channelLevel(jsObject* parent) : OV5audioLevelControl(ChannelLevelKey(), parent, -40, 12, true) {}

void OV5channelLevel::EnableMute(bool on) { m_OffAllowed = on; }

// ---------------------------------------------------------------------------
// OV5battery

namespace {
jsValue* AddBatteryValue(jsObject* battery, const char* key, int minimum, int maximum, int address) {
    auto* value = battery->AddChild(new jsValue(key, battery, nullptr, minimum, maximum));
    if (address >= 0) value->SetPropertyAddress(static_cast<unsigned>(address), 0);
    return value;
}
}  // namespace

OV5battery::OV5battery(const char* key, unsigned variant, jsObject* parent)
    : jsObject(key, parent, _jsTYPE_OV5battery), m_Variant(variant) {
    OV5setAddressBlock(this, OV5addressMap::kBattery);
    AddBatteryValue(this, "type", 0, INT_MAX, 0);
    AddBatteryValue(this, "status", 0, INT_MAX, 1);
    m_GaugeIn = AddBatteryValue(this, "gaugeIn", -100, 100, 2);
    m_Gauge = AddBatteryValue(this, "gauge", -100, 100, -1);
    m_Voltage = AddBatteryValue(this, "voltage", -5000, 6000, 3);
    AddBatteryValue(this, "current", -2000, 2000, 4);
}

void OV5battery::OnChanged(jsObject* origin) {
    if (m_Gauge == nullptr || (origin != m_GaugeIn && origin != m_Voltage)) return;
    if (m_Variant == 0)
        m_Gauge->SetInt(m_GaugeIn->Get());
    else if (m_Variant == 1)
        m_Gauge->SetInt(CalculateCBRSBattery(m_GaugeIn->Get(), m_Voltage->Get()));
}

int OV5battery::CalculateCBRSBattery(int gauge, int voltage) {
    if (gauge > 0 || voltage > 3400) {
        if (gauge > 100) return 100;
        return static_cast<int>(static_cast<long long>(gauge) * 85 / 100 + 15);
    }
    // Below 3400 mV the pack reports no charge: estimate it from the voltage,
    // 15 % at 3400 mV down to 0 at 3130 mV.
    const float estimate = static_cast<float>(static_cast<long long>(voltage) - 3130) * (1.0f / 18.0f);
    return estimate < 0 ? 0 : static_cast<int>(estimate);
}
