#include "jsPropertyFlags.h"

#include <bit>

#include "jsObject.h"

void jsPropertyFlags::Initialize(jsObject* root) {
    m_map.clear();
    m_wordCount = 0;
    m_currentAddress = kNone;
    m_currentEntry = kNoEntry;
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
    for (;;) {
        unsigned next;
        if (!root->GetObjectByPropertyAddress(address)->IsEmpty()) {
            const unsigned window = address & ~31u;
            const uint64_t end = entries.empty() ? 0 : uint64_t{entries.back().first} + 32ull * entries.back().words;
            if (!entries.empty() && window == end)
                ++entries.back().words;
            else if (entries.empty() || window > end)
                entries.push_back(Entry{window, 1});
            if ((address | 31u) == kNone) break;
            next = root->FindNextPropertyAddress((address | 31u) + 1);
        } else {
            next = root->FindNextPropertyAddress(address + 1);
        }
        if (next == kNone) break;
        address = next;
    }
    if (entries.empty()) return;

    for (const Entry& e : entries) {
        m_map.push_back(e.first);
        m_map.push_back(32 * e.words);
        m_map.insert(m_map.end(), e.words, 0u);
        m_wordCount += e.words;
    }
    m_map.push_back(kNone);
    m_map.push_back(0);
}

void jsPropertyFlags::Flush() {
    if (m_map.empty()) return;
    for (size_t e = 0; !IsTerminator(e); e = NextEntry(e))
        for (size_t w = 0; w < m_map[e + 1] / 32; ++w) m_map[e + 2 + w] = 0;
}

size_t jsPropertyFlags::FindEntry(unsigned address) const {
    if (address == kNone || m_map.empty()) return kNoEntry;
    size_t e = 0;
    while (!IsTerminator(e) && uint64_t{m_map[e]} + m_map[e + 1] <= address) e = NextEntry(e);
    return !IsTerminator(e) && Covers(e, address) ? e : kNoEntry;
}

const uint32_t* jsPropertyFlags::FindEntryByAddress(unsigned address) const {
    const size_t e = FindEntry(address);
    return e == kNoEntry ? nullptr : &m_map[e];
}

bool jsPropertyFlags::IsSet(unsigned address) const {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return false;
    const unsigned bit = address - m_map[e];
    return (m_map[e + 2 + bit / 32] >> (bit % 32)) & 1u;
}

void jsPropertyFlags::Set(unsigned address, unsigned makeCurrent) {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return;
    const unsigned bit = address - m_map[e];
    m_map[e + 2 + bit / 32] |= 1u << (bit % 32);
    if (makeCurrent) SetCurrentAddress(address);
}

void jsPropertyFlags::Clr(unsigned address) {
    const size_t e = FindEntry(address);
    if (e == kNoEntry) return;
    const unsigned bit = address - m_map[e];
    m_map[e + 2 + bit / 32] &= ~(1u << (bit % 32));
    if (address == m_currentAddress) SetCurrentAddress(address + 1);
}

void jsPropertyFlags::SetCurrentAddress(unsigned address) {
    if (address == m_currentAddress) return;
    if (address == kNone || m_map.empty()) {
        m_currentAddress = kNone;
        m_currentEntry = kNoEntry;
        return;
    }
    if (m_currentEntry != kNoEntry && Covers(m_currentEntry, address)) {
        m_currentAddress = address;
        return;
    }
    const size_t holder = FindEntry(address);
    if (holder != kNoEntry) {
        m_currentEntry = holder;
        m_currentAddress = address;
        return;
    }
    size_t next = m_currentEntry == kNoEntry ? 0 : NextEntry(m_currentEntry);
    if (IsTerminator(next)) next = 0;
    m_currentEntry = next;
    m_currentAddress = m_map[next];
}

unsigned jsPropertyFlags::Next() {
    if (m_map.empty()) return kNone;
    if (m_currentAddress == kNone) SetCurrentAddress(0);
    if (m_currentEntry == kNoEntry) return kNone;

    size_t e = m_currentEntry;
    unsigned first = m_map[e];
    size_t words = m_map[e + 1] / 32;
    const unsigned bit = m_currentAddress - first;
    size_t w = bit / 32;
    const unsigned k = bit % 32;
    const uint32_t word = m_map[e + 2 + w];
    if ((word >> k) & 1u) return m_currentAddress;
    const uint32_t above = k == 31 ? 0u : word & (~0u << (k + 1));
    if (above) {
        m_currentAddress = first + 32 * static_cast<unsigned>(w) + static_cast<unsigned>(std::countr_zero(above));
        return m_currentAddress;
    }
    // The following words, through the following entries and round to the
    // first, ending with the starting word again so that flags below the
    // starting point are found too.
    for (unsigned examined = 0; examined < m_wordCount; ++examined) {
        if (++w == words) {
            e = NextEntry(e);
            if (IsTerminator(e)) e = 0;
            first = m_map[e];
            words = m_map[e + 1] / 32;
            w = 0;
            m_currentEntry = e;
            m_currentAddress = first;
        }
        if (const uint32_t flags = m_map[e + 2 + w]) {
            m_currentAddress = first + 32 * static_cast<unsigned>(w) + static_cast<unsigned>(std::countr_zero(flags));
            return m_currentAddress;
        }
    }
    return kNone;
}
