/*
 * Tests how property trees become tag-length-value records and back, and how flex lists are pooled
 * in a binary store. Section builds one object at base 0x3000 whose children cover integers,
 * texts, a long text, a radio id, a nested block and a child with no address. Write serialises a
 * tree and keeps only the bytes written. The record tests write from one Section and read into a
 * fresh one, so both sides share addresses. The flex-list test packs identifiers by hand, stores
 * two equal lists, saves and reloads the store, then resolves a user's record against the reloaded
 * copy.
 */
#include "OV5propertyRecords.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "OV5binaryStore.h"
#include "OV5dectId.h"
#include "OV5flexList.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A settings-like block at 0x3000 (range 256) with properties of every kind.
struct Section {
    std::unique_ptr<jsObject> node = std::make_unique<jsObject>("DeviceSettings");
    jsValue* a;
    jsValue* unassigned;
    jsString* text;
    jsValue* negative;
    jsValue* nested;
    // Never given a property address, so it stays out of the records even when set.
    jsValue* noAddress;

    Section() {
        node->SetPropertyAddress(0x3000, 256);
        a = Value("A", 1);
        unassigned = Value("B", 2);
        text = node->AddChild(new jsString("C", node.get()));
        text->SetPropertyAddress(3, 0);
        // A childless object at 4 with range 0; it adds no record in the first test.
        node->AddChild(new jsObject("Plain", node.get()))->SetPropertyAddress(4, 0);
        auto* longText = node->AddChild(new jsString("Long", node.get()));
        longText->SetPropertyAddress(5, 0);
        // 401 characters; the first test's record count and bytes show this text is not written.
        longText->SetString(std::string(401, 'x').c_str());
        auto* dect = node->AddChild(new OV5dectId("Dect", node.get()));
        dect->SetPropertyAddress(6, 0);
        dect->SetString("01-02-03-04-05");
        negative = Value("D", 14);
        jsObject* block = node->AddChild(new jsObject("Sub", node.get()));
        // Block at relative 16 with range 16; its child's address 1 is relative to this block.
        block->SetPropertyAddress(16, 16);
        nested = block->AddChild(new jsValue("E", block, nullptr, -100, 100));
        nested->SetPropertyAddress(1, 0);
        noAddress = node->AddChild(new jsValue("F", node.get(), nullptr, -100, 100));
    }

    // Adds an integer child limited to -100..100 at an address relative to the section, with range
    // 0.
    jsValue* Value(const char* key, unsigned address) {
        auto* value = node->AddChild(new jsValue(key, node.get(), nullptr, -100, 100));
        value->SetPropertyAddress(address, 0);
        return value;
    }
};

Bytes Write(jsObject* node, int* records = nullptr) {
    // The result is trimmed to out.Position(), so an empty result means nothing was written.
    Bytes buffer(512, 0);
    OVtlv out(buffer.data(), 512, true);
    const int count = OV5binaryObjectWriteToTlv(node, &out);
    if (records) *records = count;
    buffer.resize(out.Position());
    return buffer;
}

TEST(GenericPropertyRecords, WritesAssignedValuesTextsAndDataByRelativeAddress) {
    Section s;
    s.a->SetInt(5);
    s.unassigned->SetInt(9);
    s.unassigned->Unassign();
    s.text->SetString("h\"");
    s.negative->SetInt(-3);
    s.nested->SetInt(7);
    s.noAddress->SetInt(1);
    int records = 0;
    const Bytes bytes = Write(s.node.get(), &records);
    // Five records: A, the text, the radio id, D and E. B is unassigned, F has no address, and
    // Plain and Long add none.
    EXPECT_EQ(records, 5);
    // tag 2 = A, 4 = the text's characters (not its escaped form), 7 = the
    // radio id's 5 bytes, 15 = D, 18 = E (0x3011).
    EXPECT_EQ(bytes, Bytes({0x12, 0x05, 0x22, 'h', '"', 0x53, 1, 2, 3, 4, 5, 0x18, 0xFD, 0x13, 0x07}));
}

TEST(GenericPropertyRecords, ReadsIntegersBackIntoValueNodesOnly) {
    Section source;
    source.a->SetInt(5);
    source.text->SetString("hi");
    source.negative->SetInt(-3);
    source.nested->SetInt(7);
    const Bytes bytes = Write(source.node.get());

    Section target;
    target.text->SetString("keep");
    OVtlv in(bytes.data(), static_cast<unsigned>(bytes.size()));
    // Only the four integer records are applied; the text record is skipped, so the target keeps
    // its own text.
    EXPECT_EQ(OV5binaryObjectReadFromTlv(target.node.get(), &in), 4);
    EXPECT_EQ(target.a->Get(), 5);
    EXPECT_EQ(target.negative->Get(), -3);
    EXPECT_EQ(target.nested->Get(), 7);
    // B was never set in either section, so it keeps its initial 0.
    EXPECT_EQ(target.unassigned->Get(), 0);
    EXPECT_EQ(std::string(target.text->c_str()), "keep");

    // Records for addresses nobody has, and a truncated last record, change nothing.
    const Bytes odd = {0x1C, 0xC8, 0x05, 0x12};
    OVtlv oddIn(odd.data(), static_cast<unsigned>(odd.size()));
    EXPECT_EQ(OV5binaryObjectReadFromTlv(target.node.get(), &oddIn), 0);
    EXPECT_EQ(target.a->Get(), 5);
}

TEST(GenericPropertyRecords, NodesWithoutAddressAndFullContainersWriteNothingMore) {
    jsObject plain("Plain");
    plain.AddChild(new jsValue("x", &plain))->SetPropertyAddress(1, 0);
    // plain has no address of its own, so its addressed child writes nothing.
    EXPECT_EQ(Write(&plain), Bytes());

    Section s;
    s.a->SetInt(5);
    s.negative->SetInt(-3);
    Bytes buffer(3, 0);
    OVtlv small(buffer.data(), 3, true);
    // A's record takes 2 bytes; D's does not fit in the one byte left, so writing stops after one
    // record.
    EXPECT_EQ(OV5binaryObjectWriteToTlv(s.node.get(), &small), 1);
    EXPECT_EQ(small.Position(), 2u);
}

// ---------------------------------------------------------------- flex list

// A list holding the given identifiers (users or groups).
std::unique_ptr<OV5flexList> FlexList(const std::vector<unsigned>& ids) {
    auto list = std::make_unique<OV5flexList>();
    // Every two ids share three bytes: both low bytes, then one byte holding both high nibbles,
    // the first id's in the low nibble. For {1029, 7, 1030} this gives 05 07 04 06 00 04. Only the
    // low 12 bits of an id are kept.
    Bytes packed((ids.size() + 1) / 2 * 3, 0);
    for (size_t p = 0; p < ids.size(); ++p) {
        const size_t group = p / 2 * 3;
        packed[group + p % 2] = static_cast<unsigned char>(ids[p] & 0xFF);
        packed[group + 2] |= static_cast<unsigned char>(((ids[p] >> 8) & 0x0F) << (p % 2 ? 4 : 0));
    }
    list->SetData(packed.data(), static_cast<int>(packed.size()));
    return list;
}

TEST(FlexListBinary, PoolsThePackedEntriesAndLoadsThemBack) {
    auto first = FlexList({1029, 7, 1030});
    auto same = FlexList({1029, 7, 1030});
    auto empty = FlexList({});
    OV5binaryStore store;
    Bytes userA(64, 0), userB(64, 0), userC(64, 0);
    OVtlv a(userA.data(), 64, true), b(userB.data(), 64, true), c(userC.data(), 64, true);
    EXPECT_TRUE(first->AddToBinary(&a, &store));
    EXPECT_TRUE(same->AddToBinary(&b, &store));
    // An empty list adds nothing to the store and writes no record.
    EXPECT_FALSE(empty->AddToBinary(&c, &store));
    EXPECT_EQ(c.Position(), 0u);
    // Both users refer to the one item (index 1, tag 13).
    EXPECT_EQ(Bytes(userA.begin(), userA.begin() + a.Position()), Bytes({0x1C, 0x0D, 0x01}));
    EXPECT_EQ(Bytes(userB.begin(), userB.begin() + b.Position()), Bytes({0x1C, 0x0D, 0x01}));

    Bytes saved(256, 0);
    OVtlv out(saved.data(), 256, true);
    ASSERT_TRUE(store.SaveToTlv(&out));
    OVtlv source(saved.data(), out.Position());
    // The reloaded store, not the original, resolves the user's record.
    OV5binaryStore loaded(&source);
    OVtlv record(userA.data(), a.Position());
    OV5flexList back;
    ASSERT_TRUE(back.LoadFromBinary(&record, &loaded));
    EXPECT_EQ(back.GetCount(), 3u);
    unsigned char expected[30], actual[30];
    const int length = first->GetData(expected, 30);
    ASSERT_EQ(back.GetData(actual, 30), length);
    // The loaded list packs back to the same bytes as the original.
    EXPECT_EQ(Bytes(actual, actual + length), Bytes(expected, expected + length));

    OVtlv none(userC.data(), 0);
    // A zero-length record fails and leaves the loaded list as it was.
    EXPECT_FALSE(back.LoadFromBinary(&none, &loaded));
    EXPECT_EQ(back.GetCount(), 3u);
}

}  // namespace
