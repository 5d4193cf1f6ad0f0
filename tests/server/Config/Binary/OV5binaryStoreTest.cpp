/*
 * Tests OV5binaryStore, which pools byte items per numbered destination, gives equal items one
 * index, and saves the destinations as nested TLV in ascending order. A writable store is filled
 * with AddData or AddTlv and written with SaveToTlv. A store built over an OVtlv source is
 * read-only: it answers GetItem, GetTlv and FindDestination, refuses additions, and saves back
 * exactly its source bytes. Trailing zero bytes are trimmed from raw items but not from TLV items,
 * and a malformed source gives only its complete parts.
 */
#include "OV5binaryStore.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "OVtlv.h"
#include "TlvRecords.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Lists the top-level records of a saved store, which are one per destination.
std::vector<TlvRecord> Records(const unsigned char* data, unsigned length) {
    OVtlv reader(data, length);
    return ReadTlvRecords(reader);
}

// The store saved into a fresh buffer: the bytes written.
Bytes Saved(OV5binaryStore& store, unsigned capacity = 65536) {
    Bytes buffer(capacity, 0);
    OVtlv out(buffer.data(), capacity, true);
    EXPECT_TRUE(store.SaveToTlv(&out));
    // Trimming to Position leaves only the written bytes, so the results can be compared byte for
    // byte.
    buffer.resize(out.Position());
    return buffer;
}

// Gives an empty result when the lookup fails, so missing items compare equal to Bytes().
Bytes ItemOf(OV5binaryStore& store, unsigned destination, unsigned index) {
    const unsigned char* data = nullptr;
    unsigned length = 0;
    if (!store.GetItem(destination, index, data, length)) return {};
    return Bytes(data, data + length);
}

TEST(BinaryStore, EqualItemsShareOneIndexCountedInOrderOfFirstUse) {
    OV5binaryStore store;
    const unsigned char a[] = {1, 2, 3, 0, 0};
    const unsigned char b[] = {1, 2, 4};
    const unsigned char aTrimmed[] = {1, 2, 3};
    // Indexes start at 1, because 0 means that nothing was pooled, as the next test shows.
    EXPECT_EQ(store.AddData(3, a, 5), 1u);
    EXPECT_EQ(store.AddData(3, b, 3), 2u);
    EXPECT_EQ(store.AddData(3, a, 5), 1u);
    // Equal once the trailing zeros are gone.
    EXPECT_EQ(store.AddData(3, aTrimmed, 3), 1u);
    // Every destination counts on its own.
    EXPECT_EQ(store.AddData(4, b, 3), 1u);
    EXPECT_EQ(ItemOf(store, 3, 1), Bytes({1, 2, 3}));
    EXPECT_EQ(ItemOf(store, 3, 2), Bytes({1, 2, 4}));
    // FindData looks an item up without adding it and gives the index that b already has.
    EXPECT_EQ(store.FindDestination(3)->FindData(b, 3), 2u);
}

TEST(BinaryStore, ItemsThatTrimToNothingAreNotPooled) {
    OV5binaryStore store;
    const unsigned char zeros[8] = {};
    // Bytes that trim to nothing, an empty item and a null item all give 0 and create no
    // destination.
    EXPECT_EQ(store.AddData(3, zeros, 8), 0u);
    EXPECT_EQ(store.AddData(3, zeros, 0), 0u);
    EXPECT_EQ(store.AddData(3, nullptr, 4), 0u);
    // Destination 0 is refused even for a non-empty text.
    EXPECT_EQ(store.AddData(0, "x", -1), 0u);
    EXPECT_EQ(store.DestinationCount(), 0u);
    // -1 takes a text up to its terminator.
    EXPECT_EQ(store.AddData(13, "abc", -1), 1u);
    EXPECT_EQ(ItemOf(store, 13, 1), Bytes({'a', 'b', 'c'}));
}

TEST(BinaryStore, SavesDestinationsInAscendingNumber) {
    OV5binaryStore store;
    const unsigned char item[] = {9};
    // The items are added out of order, and saving sorts them by destination number.
    store.AddData(13, item, 1);
    store.AddData(3, item, 1);
    store.AddData(5, item, 1);
    store.AddData(1, item, 1);
    const Bytes saved = Saved(store);
    std::vector<unsigned> numbers;
    for (const TlvRecord& r : Records(saved.data(), static_cast<unsigned>(saved.size()))) numbers.push_back(r.tag);
    EXPECT_EQ(numbers, (std::vector<unsigned>{1, 3, 5, 13}));
    // One destination: its number, then its TLV of items (tag 1, byte 9).
    EXPECT_EQ(Bytes(saved.begin(), saved.begin() + 4), Bytes({0x21, 0x11, 0x09, 0x22}));
}

TEST(BinaryStore, ReadOnlyStoreOverSavedBytesAnswersLookupsAndRefusesAdditions) {
    OV5binaryStore store;
    const unsigned char channel[] = {0x0C, 0xE0, 0x68, 0x03};
    store.AddData(3, channel, 4);
    unsigned char user[16];
    OVtlv userRecord(user, sizeof user, true);
    // WriteInt(3, 1) leaves the two bytes 0x13 0x01, which are read back below as item 1041.
    userRecord.WriteInt(3, 1);
    // With an explicit index, AddTlv stores the record under that index and returns it.
    EXPECT_EQ(store.AddTlv(1, &userRecord, 1041), 1041u);
    const Bytes saved = Saved(store);

    OVtlv source(saved.data(), static_cast<unsigned>(saved.size()));
    OV5binaryStore loaded(&source);
    EXPECT_TRUE(loaded.IsReadOnly());
    EXPECT_EQ(ItemOf(loaded, 3, 1), Bytes(channel, channel + 4));
    EXPECT_EQ(ItemOf(loaded, 1, 1041), Bytes({0x13, 0x01}));
    // Destination 3 has only index 1, and destination 7 was never added.
    EXPECT_EQ(ItemOf(loaded, 3, 2), Bytes());
    EXPECT_EQ(ItemOf(loaded, 7, 1), Bytes());
    EXPECT_EQ(loaded.AddData(3, channel, 4), 0u);
    EXPECT_EQ(loaded.AddTlv(1, &userRecord, 7), 0u);
    ASSERT_NE(loaded.GetTlv(1), nullptr);
    // GetTlv gives a reader over a destination's items, in which the indexes act as tags.
    EXPECT_TRUE(loaded.GetTlv(1)->Find(1041, true));
    // Saving a read-only store gives the bytes it was read from.
    EXPECT_EQ(Saved(loaded), saved);
}

TEST(BinaryStore, PooledTlvItemsKeepZeroBytesThatBelongToTheirLastValue) {
    // A settings record whose last value is 0: trimming it would cut the
    // record short and lose the value.
    unsigned char bytes[32];
    OVtlv settings(bytes, sizeof bytes, true);
    settings.WriteInt(9, 1);
    settings.WriteInt(4, 0);
    OV5binaryStore store;
    // -1 lets the store choose the index, and the same record added twice gets index 1 both times.
    EXPECT_EQ(store.AddTlv(5, &settings, -1), 1u);
    EXPECT_EQ(store.AddTlv(5, &settings, -1), 1u);
    const Bytes item = ItemOf(store, 5, 1);
    // The trailing 0x00 is kept here, unlike the zeros trimmed by AddData.
    EXPECT_EQ(item, Bytes({0x19, 0x01, 0x10, 0x14, 0x00}));
    OVtlv reader(item.data(), static_cast<unsigned>(item.size()));
    int value = -1;
    EXPECT_TRUE(reader.FindInt(4, value));
    EXPECT_EQ(value, 0);

    unsigned char empty[4];
    OVtlv nothing(empty, sizeof empty, true);
    // A writer with nothing in it gives 0 and creates no destination.
    EXPECT_EQ(store.AddTlv(6, &nothing, -1), 0u);
    EXPECT_EQ(store.FindDestination(6), nullptr);
}

TEST(BinaryStore, DestinationsGrowBeyondTheirFirstBuffer) {
    OV5binaryStore store;
    for (unsigned i = 1; i <= 600; ++i) {
        const unsigned char item[8] = {
            static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 1, 2, 3, 4, 5, 6};
        // The first two bytes carry i, so no two items are equal and each one gets the next index.
        ASSERT_EQ(store.AddData(3, item, 8), i);
    }
    // A user record larger than a fresh buffer.
    Bytes big(3000, 0x5A);
    Bytes recordBuffer(4000);
    OVtlv record(recordBuffer.data(), 4000, true);
    record.WriteBlock(1, big.data(), static_cast<unsigned>(big.size()));
    EXPECT_EQ(store.AddTlv(1, &record, 12), 12u);

    const Bytes saved = Saved(store, 1 << 20);
    OVtlv source(saved.data(), static_cast<unsigned>(saved.size()));
    OV5binaryStore loaded(&source);
    // Item 600 starts with 600 = 0x258 as the bytes 88 (0x58) and 2.
    EXPECT_EQ(ItemOf(loaded, 3, 600), Bytes({88, 2, 1, 2, 3, 4, 5, 6}));
    // The 3003 bytes are the 3000-byte block plus three bytes of TLV header written by WriteBlock.
    EXPECT_EQ(ItemOf(loaded, 1, 12).size(), 3003u);

    // A target that cannot hold the store.
    Bytes small(100);
    OVtlv out(small.data(), 100, true);
    // SaveToTlv returns false when the target is too small.
    EXPECT_FALSE(store.SaveToTlv(&out));
}

TEST(BinaryStore, MalformedSourcesGiveWhatIsWholeAndNothingMore) {
    // Destination 3 holding an item whose length runs past the end.
    const Bytes bad = {0x23, 0x31, 0x11};
    OVtlv source(bad.data(), static_cast<unsigned>(bad.size()));
    OV5binaryStore store(&source);
    // The destination is found even though its item is cut off, and GetItem then gives nothing.
    EXPECT_NE(store.FindDestination(3), nullptr);
    EXPECT_EQ(ItemOf(store, 3, 1), Bytes());
    // A destination header without a whole body gives no destination at all.
    const Bytes truncated = {0x23, 0x01};
    OVtlv cut(truncated.data(), static_cast<unsigned>(truncated.size()));
    OV5binaryStore none(&cut);
    EXPECT_EQ(none.DestinationCount(), 0u);
}

}  // namespace
