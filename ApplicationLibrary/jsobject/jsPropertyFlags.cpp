/*
 * Keeps one change flag per property address in a compact map over the occupied 32-address windows
 * below a root, and hands set flags out in a rotating scan. Initialize lays out the entries from
 * the root's property addresses. Set and Clr flip single bits and keep a count of the set flags.
 * Next resumes at the current address, wraps round past the terminator and returns a set flag
 * without clearing it; Clr clears it and moves the current address past it.
 */
#include "jsPropertyFlags.h"

#include <bit>

#include "jsObject.h"

// A second call rebuilds the map from nothing, dropping every flag and the position; a null root
// leaves no map.
void jsPropertyFlags::Initialize(jsObject* root) {
    m_Map.clear();
    m_WordCount = 0;
    m_SetCount = 0;
    m_CurrentAddress = kNone;
    m_CurrentEntry = kNoEntry;
    if (!root) return;

    // Every property gets the flags of its whole 32-address window: an entry
    // starts at the window of its first property and grows by one word when
    // the next property lies in the following window.
    struct Entry {
        unsigned first;
        unsigned words;
    };
    std::vector<Entry> entries;
    unsigned address = 0;
    // Example with properties at 5, 40 and 200: 5 opens the entry {0, 1 word} ending at 32; 40
    // lies in window 32, equal to that end, so the entry grows to 2 words; 200 lies in window 192,
    // past the end 64, so {192, 1} starts. After a hit the walk jumps to the next window, since
    // the whole window is already covered.
    for (;;) {
        unsigned next;
        if (!root->GetObjectByPropertyAddress(address)->IsEmpty()) {
            const unsigned window = address & ~31u;
            const uint64_t end = entries.empty() ? 0 : uint64_t{entries.back().first} + 32ull * entries.back().words;
            if (!entries.empty() && window == end)
                ++entries.back().words;
            else if (entries.empty() || window > end)
                entries.push_back(Entry{window, 1});
            // The top window ends at kNone, and one more would wrap to 0 and restart the walk.
            if ((address | 31u) == kNone) break;
            next = root->FindNextPropertyAddress((address | 31u) + 1);
        } else {
            next = root->FindNextPropertyAddress(address + 1);
        }
        if (next == kNone) break;
        address = next;
    }
    if (entries.empty()) return;

    // Each entry is laid out as its first address, its bit count and its zeroed words; the example
    // above yields 0, 64, 0, 0, 192, 32, 0, then the terminator.
    for (const Entry& e : entries) {
        m_Map.push_back(e.first);
        m_Map.push_back(32 * e.words);
        m_Map.insert(m_Map.end(), e.words, 0u);
        m_WordCount += e.words;
    }
    m_Map.push_back(kNone);
    m_Map.push_back(0);
}

void jsPropertyFlags::Flush() {
    if (m_Map.empty()) return;
    for (size_t e = 0; !IsTerminator(e); e = NextEntry(e))
        for (size_t w = 0; w < m_Map[e + 1] / 32; ++w) m_Map[e + 2 + w] = 0;
    m_SetCount = 0;
}

size_t jsPropertyFlags::FindEntry(unsigned address) const {
    if (address == kNone || m_Map.empty()) return kNoEntry;
    size_t e = 0;
    while (!IsTerminator(e) && uint64_t{m_Map[e]} + m_Map[e + 1] <= address) e = NextEntry(e);
    return !IsTerminator(e) && Covers(e, address) ? e : kNoEntry;
}

const uint32_t* jsPropertyFlags::FindEntryByAddress(unsigned address) const {
    const size_t e = FindEntry(address);
    return e == kNoEntry ? nullptr : &m_Map[e];
}

bool jsPropertyFlags::IsSet(unsigned address) const {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return false;
    // Address 40 in the entry at 0 is bit 40, so word 1, bit 8.
    const unsigned bit = address - m_Map[e];
    return (m_Map[e + 2 + bit / 32] >> (bit % 32)) & 1u;
}

void jsPropertyFlags::Set(unsigned address, unsigned makeCurrent) {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return;
    const unsigned bit = address - m_Map[e];
    uint32_t& word = m_Map[e + 2 + bit / 32];
    // Counted only on a change from clear to set, so m_SetCount stays equal to the number of set
    // bits, on which Next's shortcut rests.
    if (!((word >> (bit % 32)) & 1u)) ++m_SetCount;
    word |= 1u << (bit % 32);
    if (makeCurrent) SetCurrentAddress(address);
}

void jsPropertyFlags::Clr(unsigned address) {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return;
    const unsigned bit = address - m_Map[e];
    uint32_t& word = m_Map[e + 2 + bit / 32];
    if ((word >> (bit % 32)) & 1u) --m_SetCount;
    word &= ~(1u << (bit % 32));
    // Next returns a set flag at the current address without moving, so clearing that flag moves
    // the position on to the following address.
    if (address == m_CurrentAddress) SetCurrentAddress(address + 1);
}

void jsPropertyFlags::SetCurrentAddress(unsigned address) {
    if (address == m_CurrentAddress) return;
    if (address == kNone || m_Map.empty()) {
        m_CurrentAddress = kNone;
        m_CurrentEntry = kNoEntry;
        return;
    }
    if (m_CurrentEntry != kNoEntry && Covers(m_CurrentEntry, address)) {
        m_CurrentAddress = address;
        return;
    }
    const size_t holder = FindEntry(address);
    if (holder != kNoEntry) {
        m_CurrentEntry = holder;
        m_CurrentEntryFirst = m_Map[holder];
        m_CurrentAddress = address;
        return;
    }
    // An address outside every entry moves to the start of the entry after the current one,
    // wrapping to the first: with entries at 0 and 192 and the current one at 0, address 100
    // becomes 192.
    size_t next = m_CurrentEntry == kNoEntry ? 0 : NextEntry(m_CurrentEntry);
    if (IsTerminator(next)) next = 0;
    m_CurrentEntry = next;
    m_CurrentEntryFirst = m_Map[next];
    m_CurrentAddress = m_CurrentEntryFirst;
}

unsigned jsPropertyFlags::Next() {
    if (m_Map.empty()) return kNone;
    // A position of kNone restarts at 0, or at the first entry when 0 lies in none.
    if (m_CurrentAddress == kNone) SetCurrentAddress(0);
    if (m_CurrentEntry == kNoEntry) return kNone;
    if (m_SetCount == 0) {
        // Where the search round every word would have ended, known without
        // reading the map: most devices ask on every tick with no flag set.
        m_CurrentAddress = m_CurrentEntryFirst;
        return kNone;
    }

    size_t e = m_CurrentEntry;
    unsigned first = m_Map[e];
    size_t words = m_Map[e + 1] / 32;
    const unsigned bit = m_CurrentAddress - first;
    size_t w = bit / 32;
    const unsigned k = bit % 32;
    const uint32_t word = m_Map[e + 2 + w];
    if ((word >> k) & 1u) return m_CurrentAddress;
    // Shifting by 32 is undefined, so bit 31 is given nothing above it by hand. For k = 3 the mask
    // keeps bits 4 to 31, and countr_zero picks the lowest set one.
    const uint32_t above = k == 31 ? 0u : word & (~0u << (k + 1));
    if (above) {
        m_CurrentAddress = first + 32 * static_cast<unsigned>(w) + static_cast<unsigned>(std::countr_zero(above));
        return m_CurrentAddress;
    }
    // The following words, through the following entries and round to the
    // first, ending with the starting word again so that flags below the
    // starting point are found too.
    for (unsigned examined = 0; examined < m_WordCount; ++examined) {
        // Leaving an entry makes the next one current, so a later call resumes from that entry's
        // start.
        if (++w == words) {
            e = NextEntry(e);
            if (IsTerminator(e)) e = 0;
            first = m_Map[e];
            words = m_Map[e + 1] / 32;
            w = 0;
            m_CurrentEntry = e;
            m_CurrentEntryFirst = first;
            m_CurrentAddress = first;
        }
        if (const uint32_t flags = m_Map[e + 2 + w]) {
            m_CurrentAddress = first + 32 * static_cast<unsigned>(w) + static_cast<unsigned>(std::countr_zero(flags));
            return m_CurrentAddress;
        }
    }
    return kNone;
}
