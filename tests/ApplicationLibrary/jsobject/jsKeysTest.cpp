/*
 * Tests for the global key table g_jsKeys and the jsKey handle. GetKey returns one shared entry
 * per text, CreateKey returns that entry's text, and Find looks an entry up without adding one.
 * Lookups stop at the first '/', so a path finds the entry of its first segment. The tests check
 * that each text maps to one pointer, that the stored buffers are laid out as expected, that the
 * index keeps thousands of near-identical texts apart, and that concurrent threads agree on every
 * pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "jsKeys.h"

// Interning is by identity: the same text yields the same entry and text pointer, and a
// one-character-shorter text yields a different entry.
TEST(jsKeys, InternsEachTextOnceAndKeepsItsPointer) {
    jsKeyEntry* first = g_jsKeys.GetKey("keysTestAlpha");
    EXPECT_EQ(first, g_jsKeys.GetKey("keysTestAlpha"));
    EXPECT_EQ(first->text, g_jsKeys.CreateKey("keysTestAlpha"));
    EXPECT_STREQ(first->text, "keysTestAlpha");
    EXPECT_NE(first, g_jsKeys.GetKey("keysTestAlph"));
    EXPECT_EQ(jsKey("keysTestAlpha").Get(), first->text);
}

TEST(jsKeys, EntryBufferIsRoundedAndZeroFilled) {
    for (const char* text : {"", "a", "abc", "abcd", "abcdefg"}) {
        const jsKeyEntry* e = g_jsKeys.GetKey(text);
        const unsigned length = static_cast<unsigned>(std::strlen(text));
        // The buffer is the length plus the terminator, rounded up to a multiple of four. For
        // example, "" gives 4, "abc" gives (3+4)&~3 = 4, "abcd" gives 8 and "abcdefg" gives 11&~3
        // = 8.
        EXPECT_EQ(e->size, (length + 4) & ~3u) << text;
        EXPECT_EQ(e->length, length);
        // Every byte from the terminator to the end of the rounded buffer must be zero.
        for (unsigned i = length; i < e->size; ++i) EXPECT_EQ(e->text[i], 0) << text;
    }
}

TEST(jsKeys, ManySimilarKeysAndVeryLongOnesAreEachFoundAgain) {
    // Member-record keys differ in a digit or two; the index must keep them apart
    // while it grows, and texts longer than an entry chunk get blocks of their own.
    std::vector<std::string> texts;
    // 300 users times 32 channels gives 9600 texts that differ only in their trailing digits.
    for (int user = 1; user <= 300; ++user)
        for (int channel = 1; channel <= 32; ++channel)
            texts.push_back("keysTest0_" + std::to_string(user) + "_" + std::to_string(channel));
    texts.push_back(std::string(70000, 'k'));
    texts.push_back(std::string(70001, 'k'));
    // The two long texts differ both in length and in their last character.
    texts.back().back() = 'x';
    std::vector<const jsKeyEntry*> entries;
    for (const std::string& text : texts) entries.push_back(g_jsKeys.GetKey(text.c_str()));
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(g_jsKeys.Find(texts[i].c_str(), texts[i].size()), entries[i]) << texts[i].substr(0, 40);
        EXPECT_EQ(entries[i]->length, texts[i].size());
        // Comparing size()+1 bytes also checks that the terminator was stored.
        EXPECT_EQ(std::memcmp(entries[i]->text, texts[i].c_str(), texts[i].size() + 1), 0);
    }
    std::sort(entries.begin(), entries.end());
    // Once the pointers are sorted, no two neighbours are equal, so all 9602 texts got distinct
    // entries.
    EXPECT_EQ(std::adjacent_find(entries.begin(), entries.end()), entries.end());
}

TEST(jsKeys, LookupEndsAtTheFirstSlashAndAMissStoresTheWholeText) {
    jsKeyEntry* users = g_jsKeys.GetKey("keysTestUsers");
    EXPECT_EQ(g_jsKeys.GetKey("keysTestUsers/17/Name"), users);

    // No entry for the first segment: the whole text is stored, and it can never be found again.
    jsKeyEntry* whole = g_jsKeys.GetKey("keysTestNew/x");
    EXPECT_STREQ(whole->text, "keysTestNew/x");
    jsKeyEntry* segment = g_jsKeys.GetKey("keysTestNew");
    EXPECT_NE(segment, whole);
    // The later GetKey("keysTestNew") created an exact entry for the segment, so the path now
    // resolves to that entry instead of the stored whole text.
    EXPECT_EQ(g_jsKeys.GetKey("keysTestNew/x"), segment);
}

TEST(jsKeys, FindNeverAdds) {
    const size_t before = g_jsKeys.Count();
    // 21 is the full length of the text, so the whole text is looked up and nothing is added.
    EXPECT_EQ(g_jsKeys.Find("keysTestNeverInterned", 21), nullptr);
    EXPECT_EQ(g_jsKeys.Count(), before);
    const jsKeyEntry* e = g_jsKeys.GetKey("keysTestFound");
    // 13 is the length of "keysTestFound", so only the part before the slash is looked up.
    EXPECT_EQ(g_jsKeys.Find("keysTestFound/rest", 13), e);
}

TEST(jsKey, MatchesTheFirstSegmentOfAPath) {
    jsKey key("keysTestName");
    EXPECT_TRUE(key == "keysTestName");
    EXPECT_TRUE(key == "keysTestName/child");
    EXPECT_FALSE(key == "keysTestNam");
    EXPECT_FALSE(key == "keysTestNames");
    EXPECT_TRUE(jsKey("") == "");
    EXPECT_TRUE(jsKey("") == "/anything");
    EXPECT_TRUE(jsKey("keysTestName") == jsKey("keysTestName"));
}

// Four threads intern the same 20000 names, each in its own shuffled order seeded by the thread
// number. Count must grow by exactly 20000, and every thread must get the same pointer for each
// name.
TEST(jsKeys, ThreadsAgreeOnEveryInternedPointer) {
    constexpr int kKeys = 20000;
    constexpr int kThreads = 4;
    std::vector<std::string> names;
    for (int i = 0; i < kKeys; ++i) names.push_back("keysTestThread" + std::to_string(i));
    const size_t before = g_jsKeys.Count();

    std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kKeys));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<int> order(kKeys);
            for (int i = 0; i < kKeys; ++i) order[i] = i;
            std::shuffle(order.begin(), order.end(), std::mt19937(t));
            for (int i : order) seen[t][i] = g_jsKeys.CreateKey(names[i].c_str());
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(g_jsKeys.Count(), before + kKeys);
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_STREQ(seen[0][i], names[i].c_str());
        for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << names[i];
    }
}
