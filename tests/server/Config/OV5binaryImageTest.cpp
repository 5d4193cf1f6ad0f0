/*
 * Tests the writer and reader of the configuration's binary image, and how OV5config builds,
 * serves and installs it. Fake parts write fixed TLV records, so the bytes of an image can be
 * checked directly. The image starts with a 32-byte header: "ORV5", the first section's length,
 * the total length (zero without scripts), a zero word and the MD5 of what follows the header. The
 * parts' records come next, padded with zeros to a multiple of 16, and may be followed by a script
 * section with a header of its own. The RootImage tests drive a whole OV5config through compiling,
 * copying, serving pieces, installing from a master, loading and Base64.
 */
#include "OV5binaryImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "RootImageFixture.h"
#include "FakeConfigHooks.h"
#include "MD5.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5timeStamp.h"
#include "OVtlv.h"
#include "TlvRecords.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

using Bytes = std::vector<unsigned char>;

using Record = TlvRecord;

// Four bytes big-endian: 0x12345678 gives 12 34 56 78, the form in which the settings time stamp
// is read back.
Bytes IntBytes(std::uint32_t value) {
    return {static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
            static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
}

// A part that writes fixed records. With a tag it frames them in its own
// record of the section, as the first-section parts do; with tag 0 it writes
// them straight into the TLV it is given, as the scripts do.
class FakePart : public OV5binarySection {
public:
    FakePart(unsigned tag, std::vector<Record> records) : m_Tag(tag), m_Records(std::move(records)) {}

    bool AddToBinary(OVtlv* out) override {
        if (m_Tag == 0) return WriteAll(out);
        OVtlv record(m_Tag, out);
        return WriteAll(&record);
    }
    // Counts every call, so a part whose record holds nothing still shows it was visited. A tagged
    // part answers false when its record is absent from the input.
    bool LoadFromBinary(OVtlv* in) override {
        ++loads;
        if (m_Tag == 0) return ReadAll(in);
        OVtlv record(m_Tag, in);
        return record.Buffer() != nullptr && ReadAll(&record);
    }

    const std::vector<Record>& Written() const { return m_Records; }
    // Records read back across all calls, appended in order.
    std::vector<Record> loaded;
    int loads = 0;

private:
    bool WriteAll(OVtlv* out) {
        // Stops at the first write that fails and answers false.
        for (const Record& r : m_Records)
            if (!out->WriteBlock(r.tag, r.data.data(), static_cast<unsigned>(r.data.size()))) return false;
        return true;
    }
    bool ReadAll(OVtlv* in) {
        // Takes every record left in the reader and always answers success.
        const std::vector<Record> records = ReadTlvRecords(*in);
        loaded.insert(loaded.end(), records.begin(), records.end());
        return true;
    }

    unsigned m_Tag;
    std::vector<Record> m_Records;
};

// Overwrites four bytes at `at`, big-endian; the tests use it to spoil header words.
void PutBigEndian(Bytes& bytes, size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * (3 - i)));
}

Bytes Md5(const unsigned char* data, size_t length) {
    MD5 md5;
    md5.Init();
    md5.Update(data, static_cast<unsigned>(length));
    md5.Final();
    return Bytes(md5.digest, md5.digest + 16);
}

// Compiles into a buffer full of stale bytes and returns the image.
Bytes Compile(const OV5binarySections& parts, unsigned capacity = 65536) {
    // The buffer is pre-filled with 0xEE, so any zero padding checked later must come from the
    // writer and not from the buffer.
    Bytes buffer(capacity, 0xEE);
    const unsigned length = OV5binaryWriteImage(buffer.data(), capacity, parts);
    buffer.resize(length);
    return buffer;
}

// Parts of a small configuration: settings with a time stamp, a group, no users part, scripts.
struct Parts {
    // Record 3 of settings carries the time stamp 0x12345678 that OV5binaryReadTimeStamp finds.
    // Rooms has a tag but no records, and scripts write untagged.
    FakePart settings{1, {{1, {'C', 'f', 'g'}}, {3, IntBytes(0x12345678)}}};
    FakePart groups{2, {{5, {0x13, 'a', 'b'}}}};
    FakePart rooms{4, {}};
    FakePart scripts{0, {{4, {1, 'S'}}, {9, {2, 'T'}}}};

    OV5binarySections Sections(bool withScripts) {
        OV5binarySections s;
        s.settings = &settings;
        s.groups = &groups;
        s.rooms = &rooms;
        s.scripts = &scripts;
        // withScripts decides whether the writer adds the script section.
        s.withScripts = withScripts;
        return s;
    }
};

// ---------------------------------------------------------------- pure image

TEST(BinaryImage, HeaderDigestAndPaddingOfTheFirstSection) {
    Parts parts;
    const Bytes image = Compile(parts.Sections(false));
    ASSERT_GE(image.size(), 48u);
    EXPECT_EQ(image.size() % 16, 0u);
    EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "ORV5");
    // With no scripts, the first section is the whole image and the total word stays zero. The
    // digest covers everything after the 32-byte header.
    EXPECT_EQ(BigEndianAt(image, 4), image.size());
    EXPECT_EQ(BigEndianAt(image, 8), 0u);
    EXPECT_EQ(BigEndianAt(image, 12), 0u);
    EXPECT_EQ(Bytes(image.begin() + 16, image.begin() + 32), Md5(image.data() + 32, image.size() - 32));

    // The parts' records in order, then the end byte and zeros only.
    OVtlv first(image.data() + 32, static_cast<unsigned>(image.size() - 32));
    std::vector<unsigned> tags;
    while (first.Next()) tags.push_back(first.Tag());
    // Only the three tagged parts appear, and rooms is framed even though it has no records.
    EXPECT_EQ(tags, (std::vector<unsigned>{1, 2, 4}));
    for (size_t i = 32 + first.Position(); i < image.size(); ++i) EXPECT_EQ(image[i], 0) << i;
    EXPECT_TRUE(OV5binaryCheckImage(image.data(), static_cast<unsigned>(image.size())));
}

TEST(BinaryImage, ScriptSectionFollowsOnlyWhenScriptsExist) {
    Parts parts;
    // Two compiles of the same parts give equal bytes, which the comparisons below depend on.
    EXPECT_EQ(Compile(parts.Sections(false)), Compile(parts.Sections(false)));
    const Bytes plain = Compile(parts.Sections(false));
    const Bytes image = Compile(parts.Sections(true));
    const std::uint32_t first = BigEndianAt(image, 4);
    EXPECT_EQ(first, plain.size());
    EXPECT_EQ(BigEndianAt(image, 8), image.size());
    EXPECT_GT(image.size(), first + 32u);
    // The script section repeats the header layout at its own offset: 1,0,0,0 in place of the
    // magic, its own length, eight zero bytes and the digest of its body.
    EXPECT_EQ(Bytes(image.begin() + first, image.begin() + first + 4), Bytes({1, 0, 0, 0}));
    EXPECT_EQ(BigEndianAt(image, first + 4), image.size() - first);
    EXPECT_EQ(Bytes(image.begin() + first + 8, image.begin() + first + 16), Bytes(8, 0));
    EXPECT_EQ(Bytes(image.begin() + first + 16, image.begin() + first + 32),
              Md5(image.data() + first + 32, image.size() - first - 32));
    EXPECT_EQ((image.size() - first) % 16, 0u);
    // OV5binaryImageLength reports the total, here the size with scripts.
    EXPECT_EQ(OV5binaryImageLength(image.data(), static_cast<unsigned>(image.size())), image.size());
}

TEST(BinaryImage, ReadingHandsEveryPartItsOwnRecords) {
    Parts written;
    const Bytes image = Compile(written.Sections(true));
    Parts read;
    // The image is read with withScripts false and the script records still arrive, so the flag
    // matters only when writing.
    OV5binaryReadImage(image.data(), static_cast<unsigned>(image.size()), read.Sections(false));
    EXPECT_EQ(read.settings.loaded, written.settings.Written());
    EXPECT_EQ(read.groups.loaded, written.groups.Written());
    // Rooms is visited once even though its record holds nothing.
    EXPECT_EQ(read.rooms.loads, 1);
    EXPECT_EQ(read.scripts.loaded, written.scripts.Written());

    std::uint32_t stamp = 0;
    ASSERT_TRUE(OV5binaryReadTimeStamp(image.data(), static_cast<unsigned>(image.size()), stamp));
    // The stamp is the 32-bit value of settings record 3.
    EXPECT_EQ(stamp, 0x12345678u);
}

TEST(BinaryImage, ASectionThatDoesNotCheckOutEndsTheWalkWithoutItsScripts) {
    Parts written;
    const Bytes good = Compile(written.Sections(true));
    const std::uint32_t first = BigEndianAt(good, 4);
    // Each case spoils only the script section. The already-checked first section still loads,
    // while the scripts are never visited.
    const std::uint32_t sectionLength = static_cast<std::uint32_t>(good.size()) - first;
    const struct {
        const char* name;
        void (*spoil)(Bytes&, std::uint32_t first, std::uint32_t sectionLength);
        unsigned cut;  // bytes left out at the end of what is read
    } cases[] = {
        {"wrong digest", [](Bytes& b, std::uint32_t f, std::uint32_t) { b[f + 16] ^= 1; }, 0},
        {"changed data", [](Bytes& b, std::uint32_t f, std::uint32_t) { b[f + 33] ^= 0x40; }, 0},
        {"length of 32", [](Bytes& b, std::uint32_t f, std::uint32_t) { PutBigEndian(b, f + 4, 32); }, 0},
        {"ends past the total", [](Bytes& b, std::uint32_t f, std::uint32_t l) { PutBigEndian(b, f + 4, l + 16); }, 0},
        {"total past the bytes read", [](Bytes&, std::uint32_t, std::uint32_t) {}, 1},
    };
    for (const auto& c : cases) {
        Bytes image = good;
        c.spoil(image, first, sectionLength);
        Parts read;
        // cut shortens the count passed in, so the header's total points one byte past what is
        // read.
        OV5binaryReadImage(image.data(), static_cast<unsigned>(image.size() - c.cut), read.Sections(false));
        EXPECT_EQ(read.settings.loaded, written.settings.Written()) << c.name;
        EXPECT_EQ(read.scripts.loads, 0) << c.name;
    }
}

TEST(BinaryImage, PartsThatOverflowLeaveAWellFormedImage) {
    std::vector<Record> many;
    // Forty records of 100 bytes each, plus their tags, need more than the 2048-byte buffer, so
    // the writer has to stop part way.
    for (unsigned tag = 1; tag <= 40; ++tag) many.push_back({tag, Bytes(100, static_cast<unsigned char>(tag))});
    FakePart groups(2, many);
    FakePart rooms(4, {{1, {7}}});
    OV5binarySections parts;
    parts.groups = &groups;
    parts.rooms = &rooms;
    const Bytes image = Compile(parts, 2048);
    ASSERT_FALSE(image.empty());
    EXPECT_LE(image.size(), 2048u);
    // The writer ends with a prefix of the records that still checks out, and a null buffer yields
    // length 0.
    EXPECT_TRUE(OV5binaryCheckImage(image.data(), static_cast<unsigned>(image.size())));
    FakePart readGroups(2, {});
    OV5binarySections readParts;
    readParts.groups = &readGroups;
    OV5binaryReadImage(image.data(), static_cast<unsigned>(image.size()), readParts);
    ASSERT_FALSE(readGroups.loaded.empty());
    EXPECT_LT(readGroups.loaded.size(), many.size());
    EXPECT_EQ(OV5binaryWriteImage(nullptr, 2048, parts), 0u);
}

// ---------------------------------------------------------------- the root's image

class RootImage : public RootImageOf<OV5config> {
protected:
    // An image from fake parts whose settings carry `stamp` (unless told
    // otherwise), made `length` bytes long (at least 48) by a group record.
    static Bytes Crafted(std::uint32_t stamp, unsigned length = 0, bool withStamp = true) {
        // Only record 3 of the settings part holds the stamp; without it the image has no time
        // stamp at all.
        FakePart settings(1, withStamp ? std::vector<Record>{{3, IntBytes(stamp)}} : std::vector<Record>{});
        OV5binarySections parts;
        parts.settings = &settings;
        // Starts 64 below the wanted length, or at 1 for short images, and grows the filler record
        // one byte at a time. It returns the first image at least `length` long, and the tests
        // then assert the exact size.
        for (unsigned filler = length > 64 ? length - 64 : 1;; ++filler) {
            FakePart groups(2, {{1, Bytes(filler, 0x33)}});
            parts.groups = &groups;
            // 0x40000 bytes leaves room for the 131072-byte images.
            Bytes image = Compile(parts, 0x40000);
            if (image.size() >= length) return image;
        }
    }
};

TEST_F(RootImage, AnEmptyConfigurationCompilesToAFirstSectionOnlyWithANewTimeStamp) {
    // Compiling into the config's own image with false takes a fresh stamp, stores it in the
    // settings and announces it once.
    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);
    ASSERT_GE(image.size(), 48u);
    EXPECT_EQ(BigEndianAt(image, 8), 0u);
    EXPECT_EQ(BigEndianAt(image, 4), image.size());
    EXPECT_TRUE(OV5binaryCheckImage(image.data(), static_cast<unsigned>(image.size())));
    const std::uint32_t stamp = config->BinaryInfo().timeStamp;
    EXPECT_NE(stamp, 0u);
    EXPECT_EQ(config->Settings()->BinaryTimestamp()->Get(), stamp);
    EXPECT_EQ(announced.stamps, std::vector<std::uint32_t>{stamp});

    // Keeping the stamp, or compiling into a scratch image, takes no new one.
    config->UpdateBinary(nullptr, true);
    // Passing true keeps the current stamp. A scratch OV5binaryInfo receives a copy with the same
    // stamp, while the config's own image stays as it was.
    OV5binaryInfo scratch;
    config->UpdateBinary(&scratch, false);
    EXPECT_EQ(announced.stamps.size(), 1u);
    EXPECT_EQ(Image(*config), image);
    EXPECT_EQ(Bytes(scratch.buffer.get(), scratch.buffer.get() + scratch.length), image);
    EXPECT_EQ(scratch.timeStamp, stamp);
}

TEST_F(RootImage, CreateBinaryCopiesTheImageAndClearsNewBinary) {
    // NewBinary is set so the test can see CreateBinary clear it.
    config->State()->NewBinary()->SetInt(1);
    Bytes destination(200, 0xEE);
    const unsigned copied = config->CreateBinary(destination.data(), 200);
    const Bytes image = Image(*config);
    ASSERT_EQ(copied, image.size());
    EXPECT_EQ(Bytes(destination.begin(), destination.begin() + copied), image);
    // Bytes past the image are zeroed, not left at 0xEE.
    for (size_t i = copied; i < destination.size(); ++i) EXPECT_EQ(destination[i], 0) << i;
    EXPECT_EQ(config->State()->NewBinary()->Get(), 0);
    // When the destination is too small or null, the call answers the capacity it was given.
    EXPECT_EQ(config->CreateBinary(destination.data(), 10), 10u);
    EXPECT_EQ(config->CreateBinary(nullptr, 777), 777u);
}

TEST_F(RootImage, ServesPiecesOnlyWithinTheImageAndUpTo131071Bytes) {
    unsigned char piece[64];
    // Before any image exists, every request answers 0.
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), 0);
    EXPECT_EQ(config->GetConfigBinaryData(0, piece, 64), 0);

    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);
    const unsigned length = static_cast<unsigned>(image.size());
    // A null buffer asks for the length. A piece that starts inside the image answers 1, copies
    // what lies within the image and zeroes the rest; here that is one byte followed by 63 zeros.
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), static_cast<int>(length));
    EXPECT_EQ(config->GetConfigBinaryData(length, piece, 64), 0);
    std::memset(piece, 0xEE, sizeof piece);
    EXPECT_EQ(config->GetConfigBinaryData(length - 1, piece, 64), 1);
    EXPECT_EQ(piece[0], image.back());
    for (unsigned i = 1; i < 64; ++i) EXPECT_EQ(piece[i], 0) << i;
    EXPECT_EQ(config->GetConfigBinaryData(0, piece, 8), 1);
    EXPECT_EQ(Bytes(piece, piece + 8), Bytes(image.begin(), image.begin() + 8));

    // A 131056-byte image is served, while a 131072-byte image is stored but every request for it
    // answers 0.
    const Bytes largest = Crafted(1, 131056);
    ASSERT_EQ(largest.size(), 131056u);
    ASSERT_TRUE(config->SetConfigBinaryData(largest.data(), 131056));
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), 131056);
    const Bytes tooLarge = Crafted(1, 131072);
    ASSERT_EQ(tooLarge.size(), 131072u);
    ASSERT_TRUE(config->SetConfigBinaryData(tooLarge.data(), 131072));
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), 0);
    EXPECT_EQ(config->GetConfigBinaryData(0, piece, 64), 0);
}

TEST_F(RootImage, AnImageFromAMasterTooLargeForTheDevicesIsReportedAsTheMasterReportsIt) {
    CapturingSink sink;
    config->SetMessageSink(&sink);
    // Of the two installs, only the 131072-byte one is reported: code 1004, path Binary, with the
    // size in the text.
    for (const unsigned length : {131056u, 131072u}) {
        const Bytes image = Crafted(1, length);
        ASSERT_EQ(image.size(), length);
        ASSERT_TRUE(config->SetConfigBinaryData(image.data(), length));
    }
    EXPECT_EQ(ErrorPayloads(sink.texts),
              std::vector<std::string>{"{\"errorCode\":1004,\"path\":\"Binary\",\"msg\":\"Binary image too large for "
                                       "the devices (131072 bytes)\"}"});
    config->SetMessageSink(nullptr);
}

TEST_F(RootImage, InstallsOnlySoundImagesFromAMaster) {
    config->UpdateBinary(nullptr, false);
    const Bytes before = Image(*config);
    const Bytes good = Crafted(0x2468ACE0);
    ASSERT_FALSE(good.empty());
    const unsigned size = static_cast<unsigned>(good.size());
    // Each refusal starts from the same good image and must leave the installed image as it was.
    // Lengths below 32 or past the data are refused, as are a wrong magic and a wrong digest.
    const struct {
        const char* name;
        void (*spoil)(Bytes&);
        unsigned length;
    } refused[] = {
        {"shorter than a header", [](Bytes&) {}, 31},
        {"wrong magic", [](Bytes& b) { b[3] = '4'; }, size},
        {"first length below the header", [](Bytes& b) { PutBigEndian(b, 4, 16); }, size},
        {"first length past the data", [](Bytes& b) { PutBigEndian(b, 4, static_cast<std::uint32_t>(b.size()) + 16); },
         size},
        {"total past the data", [](Bytes& b) { PutBigEndian(b, 8, static_cast<std::uint32_t>(b.size()) + 1); }, size},
        {"digest mismatch", [](Bytes& b) { b[40] ^= 1; }, size},
        {"cut short", [](Bytes&) {}, size - 16},
    };
    for (const auto& c : refused) {
        Bytes image = good;
        c.spoil(image);
        EXPECT_FALSE(config->SetConfigBinaryData(image.data(), c.length)) << c.name;
        EXPECT_EQ(Image(*config), before) << c.name;
    }
    EXPECT_FALSE(config->SetConfigBinaryData(nullptr, 64));
    // Only the stamp from the first UpdateBinary was announced; refused installs announce nothing.
    EXPECT_EQ(announced.stamps.size(), 1u);

    // Bytes after the image are not part of it.
    Bytes longer = good;
    // Trailing 0x77 bytes are ignored, and the installed image is just the length its header
    // states.
    longer.resize(good.size() + 100, 0x77);
    EXPECT_TRUE(config->SetConfigBinaryData(longer.data(), static_cast<unsigned>(longer.size())));
    EXPECT_EQ(Image(*config), good);
    // The stamp read from settings record 3 becomes the settings value, the image info stamp and a
    // new announcement.
    EXPECT_EQ(config->Settings()->BinaryTimestamp()->Get(), 0x2468ACE0u);
    EXPECT_EQ(config->BinaryInfo().timeStamp, 0x2468ACE0u);
    EXPECT_EQ(announced.stamps.back(), 0x2468ACE0u);

    // A sound image without a time stamp is installed but reported.
    const Bytes unstamped = Crafted(0, 0, false);
    // An image without a stamp answers false yet still replaces the installed image.
    EXPECT_FALSE(config->SetConfigBinaryData(unstamped.data(), static_cast<unsigned>(unstamped.size())));
    EXPECT_EQ(Image(*config), unstamped);
}

TEST_F(RootImage, LoadingReplacesTheConfigurationAndCompilesBackToTheSameBytes) {
    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);

    OV5config loaded;
    // One user is merged first so the load can be seen to replace it.
    Merge(loaded, R"({"Users":{"5":{}}})");
    ASSERT_EQ(loaded.GetListCount(1024), 1);
    // 31 bytes are shorter than the header, so nothing is loaded and the user stays.
    EXPECT_EQ(loaded.LoadBinary(image.data(), 31), 0u);
    EXPECT_EQ(loaded.GetListCount(1024), 1);

    EXPECT_EQ(loaded.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    EXPECT_EQ(loaded.GetListCount(1024), 0);
    // The loaded config serves the same bytes, and recompiling with the stamp kept reproduces
    // them.
    EXPECT_EQ(Image(loaded), image);
    loaded.UpdateBinary(nullptr, true);
    EXPECT_EQ(Image(loaded), image);
}

// An image sets identifiers as plain values; once it is loaded they follow
// their targets like those set by an edit.
TEST_F(RootImage, IdentifiersOfALoadedImageFollowTheirTargets) {
    Merge(*config, R"({"Users":{"1":{"Channels":{"1":{"Assign":{"Type":2,"Id":3}},"2":{"Assign":{"Type":1,"Id":2}}}},
                                "2":{"Name":"Two"}},"Groups":{"3":{"Name":"Three"}}})");
    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);

    OV5config loaded;
    ASSERT_EQ(loaded.LoadBinary(image.data(), static_cast<unsigned>(image.size())), image.size());
    // Type 2 with Id 3 reads as 3, and type 1 with Id 2 reads as 1026, that is 1024 plus 2.
    ASSERT_EQ(loaded.FindChildByKey("Users/1/Channels/1/Assign")->GetInt(0), 3);
    ASSERT_EQ(loaded.FindChildByKey("Users/1/Channels/2/Assign")->GetInt(0), 1026);
    jsonHandler remove;
    ASSERT_EQ(remove.Parse(R"({"Groups":["3"],"Users":["2"]})"), 0);
    loaded.Delete(remove);
    // Deleting the targets after the load clears both identifiers to 0.
    EXPECT_EQ(loaded.FindChildByKey("Users/1/Channels/1/Assign")->GetInt(-1), 0);
    EXPECT_EQ(loaded.FindChildByKey("Users/1/Channels/2/Assign")->GetInt(-1), 0);
}

TEST_F(RootImage, LoadingNeverServesMoreThanItCopied) {
    Bytes junk(64, 0);
    std::memcpy(junk.data(), "ORV5", 4);
    // The header lengths lie far past the 64 bytes given, yet the load keeps and serves exactly
    // 64.
    PutBigEndian(junk, 4, 0xFFFFFFF0u);
    PutBigEndian(junk, 8, 0x7FFFFFFFu);
    EXPECT_EQ(config->LoadBinary(junk.data(), 64), 64u);
    EXPECT_EQ(config->BinaryInfo().length, 64u);
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), 64);
    const std::string text = config->FindChildByKey("Binary")->Value();
    // 64 bytes in Base64 take 22 groups of four characters, 88 in all.
    EXPECT_EQ(text.size(), 88u);
}

TEST_F(RootImage, TheBinaryNodeShowsTheImageAsBase64AndInstallsAssignedImages) {
    jsObject* node = config->FindChildByKey("Binary");
    // With no image, the node's text is empty.
    EXPECT_EQ(node->Value(), "");
    config->UpdateBinary(nullptr, false);
    const Bytes image = Image(*config);
    const std::string text = node->Value();
    // The buffer has three bytes to spare beyond the image, and the decoded length must equal the
    // image size.
    Bytes decoded(image.size() + 3);
    ASSERT_EQ(Base64::Decode(text.c_str(), static_cast<unsigned>(text.size()), decoded.data(),
                             static_cast<unsigned>(decoded.size())),
              static_cast<int>(image.size()));
    decoded.resize(image.size());
    EXPECT_EQ(decoded, image);

    OV5config other;
    jsObject* otherNode = other.FindChildByKey("Binary");
    // A text that does not decode to a sound image is refused, as is an empty text, and neither
    // leaves an image.
    EXPECT_FALSE(otherNode->SetString("bm90IGFuIGltYWdl"));
    EXPECT_FALSE(otherNode->SetString(""));
    EXPECT_EQ(other.BinaryInfo().length, 0u);
    // The node's text installs the image, and the other config then shows the same text.
    EXPECT_TRUE(otherNode->SetString(text.c_str()));
    EXPECT_EQ(Image(other), image);
    EXPECT_EQ(otherNode->Value(), text);
}

}  // namespace
