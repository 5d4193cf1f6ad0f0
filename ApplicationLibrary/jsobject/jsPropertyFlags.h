#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class jsObject;

// One change flag per property address of a device's (or network item's)
// address space, for the occupied 32-address windows only.
//
// The map is a sequence of entries followed by the terminator 0xFFFFFFFF, 0.
// An entry is: its first address (a multiple of 32), its number of flag bits
// (a multiple of 32), then the flag words; bit k of word w stands for address
// first + 32 * w + k. Entries ascend and never touch each other.
class jsPropertyFlags {
public:
    static constexpr unsigned kNone = 0xFFFFFFFFu;

    // Builds the map over the properties below `root` (all flags clear).
    void Initialize(jsObject* root);
    // Clears every flag.
    void Flush();
    // Sets the flag of `address` (nothing when no entry holds it); makes it current when asked.
    void Set(unsigned address, unsigned makeCurrent);
    // Clears the flag of `address`; a current address moves on by one.
    void Clr(unsigned address);
    // The next set flag at or after the current address, wrapping around; kNone when none is set.
    unsigned Next();
    void SetCurrentAddress(unsigned address);
    // The entry holding `address` (pointing at its first-address word), or null.
    const uint32_t* FindEntryByAddress(unsigned address) const;

    bool IsSet(unsigned address) const;
    unsigned GetCurrentAddress() const { return m_CurrentAddress; }
    // Flag words of all entries together.
    unsigned WordCount() const { return m_WordCount; }
    bool HasMap() const { return !m_Map.empty(); }
    const std::vector<uint32_t>& Map() const { return m_Map; }

private:
    static constexpr size_t kNoEntry = static_cast<size_t>(-1);

    size_t FindEntry(unsigned address) const;
    size_t NextEntry(size_t entry) const { return entry + 2 + m_Map[entry + 1] / 32; }
    bool IsTerminator(size_t entry) const { return m_Map[entry] == kNone && m_Map[entry + 1] == 0; }
    bool Covers(size_t entry, unsigned address) const {
        return address >= m_Map[entry] && uint64_t{address} < uint64_t{m_Map[entry]} + m_Map[entry + 1];
    }

    std::vector<uint32_t> m_Map;  // empty: no map
    unsigned m_WordCount = 0;
    // Flags set: a device's link asks for the next one every tick, nearly
    // always with none set, and need not search every word for that.
    unsigned m_SetCount = 0;
    unsigned m_CurrentAddress = kNone;
    size_t m_CurrentEntry = kNoEntry;
    unsigned m_CurrentEntryFirst = 0;  // the first address of the current entry
};
