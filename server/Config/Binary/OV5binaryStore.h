#pragma once
// Pools of the binary configuration image. Records that repeat across users
// (identical channels, identical settings groups) are stored once per
// destination and referred to by their index.
//
// A destination is a TLV whose records are the pooled items: pooled items are
// tagged with their index (1, 2, ... in order of first use); items stored
// under an explicit tag (the user records) keep that tag. A store saves its
// destinations in ascending number, one record per destination.
//
// A store built over a source TLV is read-only: it holds one destination per
// record of the source and only answers lookups.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "OVtlv.h"

class OV5binaryStoreDesitnation {
public:
    // Room a new writable destination starts with.
    static constexpr unsigned kInitialSize = 1024;

    // Writable, empty destination.
    explicit OV5binaryStoreDesitnation(unsigned number);
    // Read-only destination over bytes that must outlive it.
    OV5binaryStoreDesitnation(unsigned number, const unsigned char* data, unsigned length);

    OV5binaryStoreDesitnation(const OV5binaryStoreDesitnation&) = delete;
    OV5binaryStoreDesitnation& operator=(const OV5binaryStoreDesitnation&) = delete;

    unsigned Number() const { return m_Number; }
    bool IsReadOnly() const { return m_ReadOnly; }

    // Pools the bytes as they are: the index of an equal item, else the new
    // item's index; 0 for a read-only destination or when it cannot be stored.
    unsigned AddData(const unsigned char* data, unsigned length);
    // Stores the bytes written so far in `tlv` as one record under `tag` (not
    // pooled); `tag` or 0.
    unsigned AddTlv(unsigned tag, const OVtlv* tlv);
    // Index of a pooled item with exactly these bytes, or 0.
    unsigned FindData(const unsigned char* data, unsigned length) const;
    // Grows a writable destination to `size` bytes (never shrinks); false when
    // nothing was adopted.
    bool SetBuffer(unsigned size);

    // Writable: the writer. Read-only: a reader over the destination's records.
    OVtlv* GetTlv() { return m_Tlv.get(); }
    // The destination's bytes (what SaveToTlv writes).
    const unsigned char* Data() const;
    unsigned Length() const;

    // The first record with this tag: its data and length. False when none.
    bool GetItem(unsigned tag, const unsigned char*& data, unsigned& length);

private:
    bool MakeRoom(unsigned length);
    void BuildIndex();

    struct Item {
        unsigned tag;
        const unsigned char* data;
        unsigned length;
    };

    unsigned m_Number;
    bool m_ReadOnly;
    std::vector<unsigned char> m_Buffer;      // writable only
    const unsigned char* m_Source = nullptr;  // read-only only
    unsigned m_SourceLength = 0;
    std::unique_ptr<OVtlv> m_Tlv;
    unsigned m_LastIndex = 0;
    std::unordered_map<std::string, unsigned> m_Pooled;  // item bytes -> index
    // Read-only lookups: records sorted by tag, first occurrence first.
    std::vector<Item> m_Index;
    bool m_IndexBuilt = false;
};

class OV5binaryStore {
public:
    // Without a source: writable and empty. With one: read-only, one
    // destination per record of the source (its bytes must outlive the store).
    explicit OV5binaryStore(OVtlv* source = nullptr);

    OV5binaryStore(const OV5binaryStore&) = delete;
    OV5binaryStore& operator=(const OV5binaryStore&) = delete;

    bool IsReadOnly() const { return m_ReadOnly; }

    // The destination with that number, or null.
    OV5binaryStoreDesitnation* FindDestination(unsigned destination);

    // Pools an item in a destination (created on first use). count -1 takes a
    // NUL-terminated text; otherwise trailing zero bytes are dropped first.
    // Returns the item's index, 0 when nothing was stored (no data, empty
    // after trimming, read-only store, destination 0 or no room).
    unsigned AddData(unsigned destination, const void* data, int count);
    // tag -1: pools the bytes written in `tlv` as one item and returns its
    // index. Other tags: stores them as a record with that tag and returns
    // the tag. 0 when nothing was stored. Pooled TLV items keep every byte:
    // their last record may end in zero bytes that belong to its value.
    unsigned AddTlv(unsigned destination, const OVtlv* tlv, int tag);

    // Writes every destination, in ascending number, as one record of `out`.
    bool SaveToTlv(OVtlv* out);
    // The destination's TLV (see OV5binaryStoreDesitnation::GetTlv), or null.
    OVtlv* GetTlv(unsigned destination);
    // Item `index` of a destination: its bytes. False when there is none.
    bool GetItem(unsigned destination, unsigned index, const unsigned char*& data, unsigned& length);

    unsigned DestinationCount() const { return static_cast<unsigned>(m_Destinations.size()); }

private:
    OV5binaryStoreDesitnation* FindOrCreate(unsigned destination);

    bool m_ReadOnly;
    // Ascending by number.
    std::vector<std::unique_ptr<OV5binaryStoreDesitnation>> m_Destinations;
};
