/*
 * Pins down how the value node types behave. jsValue keeps an int within its bounds, reads texts
 * and JSON, and can write a range form. jsString keeps the JSON-escaped form of its text. jsBool,
 * jsUuid, jsIpAddress, jsBase64 and jsStaticString each convert their own text forms.
 * SignalCounter counts change signals: it holds a jsObjectRef on the node under test and hears
 * RefChanged once for each reported change. Most tests are case tables, and each case runs on a
 * fresh node so that no case sees the state left by another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jsTestSupport.h"

namespace {
// Counts the changes signalled at one node (through a reference on it).
class SignalCounter : public jsObject {
public:
    // m_Ref is built with the counter as owner and target as the watched node, so the reference
    // lives exactly as long as the counter.
    explicit SignalCounter(jsObject* target) : jsObject("counter"), m_Ref(this, target) {}
    void RefChanged(jsObject*, bool) override { ++count; }
    int count = 0;

private:
    jsObjectRef m_Ref;
};

std::unique_ptr<jsValue> MakeValue(int minimum, int maximum, int initial) {
    // Builds a bounded jsValue named v with no parent and sets its start through SetInt, which
    // applies the bounds; MakeValue(10, 5, 0) already starts at 10.
    auto value = std::make_unique<jsValue>("v", nullptr, nullptr, minimum, maximum);
    value->SetInt(initial);
    return value;
}
}  // namespace

TEST(jsValue, StartsAtZeroWhateverTheBounds) {
    jsValue value("v", nullptr, nullptr, 10, 20);
    // The constructor does not pull 0 up to the minimum of 10.
    EXPECT_EQ(value.Get(), 0);
    EXPECT_EQ(value.GetTypeName(), _jsTYPE_jsValue);
    EXPECT_FALSE(value.IsObject());
    EXPECT_TRUE(value.IsValue());
    // The third constructor argument, when given, replaces the type name that GetTypeName reports.
    EXPECT_EQ(jsValue("t", nullptr, "OV5thing").GetTypeName(), std::string("OV5thing"));
}

TEST(jsValue, SetIntLimitsAndSignalsTheValidValue) {
    struct Case {
        int minimum, maximum, initial, set;
        int expected;
        bool result;
        int signals;
    };
    // Columns are minimum, maximum, start, value set, expected value, SetInt's result and signals
    // heard. Second row: 150 is limited to 100, which the value already holds, yet SetInt returns
    // true and signals once. The third row sets exactly the held value, so it returns false and
    // sends no signal.
    const Case cases[] = {
        {0, 100, 0, 50, 50, true, 1},
        {0, 100, 100, 150, 100, true, 1},  // limited to the current value: still signalled
        {0, 100, 100, 100, 100, false, 0},
        {0, 100, 50, 150, 100, true, 1},
        {0, 100, 50, -5, 0, true, 1},
        {10, 5, 0, 7, 10, true, 1},  // crossed bounds: the minimum wins
        {INT_MIN, INT_MAX, 0, INT_MIN, INT_MIN, true, 1},
    };
    for (const Case& c : cases) {
        auto value = MakeValue(c.minimum, c.maximum, c.initial);
        // The counter is made after MakeValue, so the starting SetInt is not counted.
        SignalCounter counter(value.get());
        EXPECT_EQ(value->SetInt(c.set), c.result) << c.set;
        EXPECT_EQ(value->Get(), c.expected) << c.set;
        EXPECT_EQ(counter.count, c.signals) << c.set;
    }
}

TEST(jsValue, SetStringReadsTheLeadingNumberOrUnassigns) {
    struct Case {
        const char* text;
        int expected;
    };
    // A leading integer is read: trailing text is dropped and leading space is skipped. Text with
    // no digits, including the empty text, gives 0 rather than unassigning. Numbers beyond int
    // saturate at INT_MAX or INT_MIN.
    const Case cases[] = {
        {"42abc", 42},
        {"abc", 0},
        {" 17", 17},
        {"-8", -8},
        {"", 0},
        {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN},
    };
    for (const Case& c : cases) {
        auto value = MakeValue(INT_MIN, INT_MAX, 5);
        value->SetString(c.text);
        EXPECT_EQ(value->Get(), c.expected) << c.text;
        EXPECT_FALSE(value->IsUnassigned());
    }

    auto value = MakeValue(0, 10, 3);
    SignalCounter counter(value.get());
    // The text "--" is the unassigned marker: it withdraws the value, returns true and signals
    // once.
    EXPECT_TRUE(value->SetString("--"));
    EXPECT_TRUE(value->IsUnassigned());
    EXPECT_EQ(counter.count, 1);
    // Leaving the unassigned state counts as a change, so setting the 3 already held still returns
    // true and signals.
    EXPECT_TRUE(value->SetInt(3));  // same number, but the node comes back
    EXPECT_FALSE(value->IsUnassigned());
    EXPECT_EQ(counter.count, 2);
}

TEST(jsValue, UpdateFromJsonAcceptsIntegersTextsAndTheObjectForm) {
    struct Case {
        const char* json;
        int value, minimum, maximum;
        bool unassigned;
    };
    // Plain JSON integers and numeric strings set the value. Non-integer numbers, integers beyond
    // int, booleans and null leave the start of 50 untouched. In the object form, min and max
    // replace the bounds: {"max":3,"Value":"8"} ends at 3. An object without a usable Value ends
    // at 0, lifted to min when min is above it: {"min":"4x"} gives min 4 and value 4.
    const Case cases[] = {
        {"12", 12, 0, 100, false},
        {"\"9\"", 9, 0, 100, false},
        {"\"--\"", 50, 0, 100, true},
        {"2.5", 50, 0, 100, false},         // not an int: ignored
        {"3000000000", 50, 0, 100, false},  // beyond int: ignored
        {"true", 50, 0, 100, false},
        {"null", 50, 0, 100, false},
        {"{\"Value\":7,\"min\":5,\"max\":9}", 7, 5, 9, false},
        {"{\"max\":3,\"Value\":\"8\"}", 3, 0, 3, false},
        {"{\"min\":\"4x\"}", 4, 4, 100, false},
        {"{\"Value\":1.5}", 0, 0, 100, false},
        // The object form of a withdrawn value loads back withdrawn (as files hold it).
        {"{\"Value\":\"--\"}", 50, 0, 100, true},
        {"{\"Value\":\"--\", \"min\":1, \"max\":10}", 50, 1, 10, true},
        {"{\"other\":1}", 0, 0, 100, false},
    };
    for (const Case& c : cases) {
        auto value = MakeValue(0, 100, 50);
        jsonHandler json;
        ASSERT_EQ(json.Parse(c.json), 0) << c.json;
        value->UpdateFromJson(json);
        EXPECT_EQ(value->Get(), c.value) << c.json;
        EXPECT_EQ(value->GetMin(), c.minimum) << c.json;
        EXPECT_EQ(value->GetMax(), c.maximum) << c.json;
        EXPECT_EQ(value->IsUnassigned(), c.unassigned) << c.json;
    }
}

TEST(jsValue, RefusesJsonWhenMarkedNoUpdateUnlessForced) {
    auto value = MakeValue(0, 100, 1);
    value->SetNoUpdateFromJson(true);
    jsonHandler json;
    ASSERT_EQ(json.Parse("5"), 0);
    value->UpdateFromJson(json);
    EXPECT_EQ(value->Get(), 1);
    jsObject::s_UpdateForced = true;
    value->UpdateFromJson(json);
    // s_UpdateForced is a static flag shared by every node, so it is cleared at once to keep later
    // tests unaffected.
    jsObject::s_UpdateForced = false;
    EXPECT_EQ(value->Get(), 5);
}

TEST(jsValue, RangeOutputWritesTheObjectFormAlsoForNullAndUndefined) {
    jsObject root("");
    jsValue* value = root.AddChild(new jsValue("X", nullptr, nullptr, 1, 10));
    // AddRangeOutput(true) returns the value itself, so SetInt chains on it. From then on both
    // Value() and the parent's JSON carry the object form.
    value->AddRangeOutput(true)->SetInt(5);
    EXPECT_EQ(value->Value(), "{\"Value\":5, \"min\":1, \"max\":10}");
    EXPECT_EQ(WriteJson(root), "{\"X\":{\"Value\":5, \"min\":1, \"max\":10}}");
    // An unassigned value writes "--" and a deleted one writes null as Value; min and max are
    // written in both cases.
    value->Unassign();
    EXPECT_EQ(WriteJson(root), "{\"X\":{\"Value\":\"--\", \"min\":1, \"max\":10}}");
    value->SetInt(5);
    value->Delete();
    EXPECT_EQ(WriteJson(root), "{\"X\":{\"Value\":null, \"min\":1, \"max\":10}}");
}

TEST(jsValue, BoundsDefaultsAndArithmetic) {
    jsObject root("");
    // Set through the node interface, as constructors chain them after AddChild.
    jsObject* node = root.AddChild(new jsValue("v"))->SetMin(-100)->setMax(100);
    // SetMin and setMax return jsObject*, so the pointer is cast back before the jsValue calls
    // below.
    auto* value = static_cast<jsValue*>(node);
    EXPECT_EQ(value->GetMin(), -100);
    EXPECT_EQ(value->GetMax(), 100);

    // SetDefault also sets the current value, and SetToDefault on the parent brings 70 back to 20.
    value->SetDefault(20);
    EXPECT_EQ(value->Get(), 20);
    *value = 70;
    root.SetToDefault();
    EXPECT_EQ(value->Get(), 20);

    *value += 90;
    // Arithmetic assignments are limited by the bounds: 20 + 90 = 110 ends at 100, and 100 - 250 =
    // -150 ends at -100.
    EXPECT_EQ(value->Get(), 100);
    *value -= 250;
    EXPECT_EQ(value->Get(), -100);
    EXPECT_TRUE(*value == -100);

    jsValue wide("w");
    wide.SetInt(INT_MAX - 1);
    wide += 10;  // no overflow: limited
    EXPECT_EQ(wide.Get(), INT_MAX);

    jsValue flag("f");
    flag.SetInt(5);
    // MakeBool narrows the bounds to 0 and 1, which pulls 5 down to 1.
    flag.MakeBool();
    EXPECT_EQ(flag.Get(), 1);
    EXPECT_EQ(flag.GetMin(), 0);
    EXPECT_EQ(flag.GetMax(), 1);

    jsValue other("o");
    other.SetInt(-50);
    *value = &other;
    // Assigning a pointer to another jsValue takes its number; -50 lies within -100..100, so it is
    // kept.
    EXPECT_EQ(value->Get(), -50);
}

TEST(jsString, StoresTheEscapedForm) {
    struct Case {
        const char* text;
        const char* stored;
    };
    const Case cases[] = {
        {"a\"b\t", "a\\\"b\\t"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"back\\slash/slash", "back\\\\slash/slash"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"caf\xc3\xa9", "caf**"},
        {"~\x7f}", "**}"},
        {" !{|", " !{|"},
    };
    for (const Case& c : cases) {
        jsString text("s");
        EXPECT_TRUE(text.SetString(c.text));
        EXPECT_EQ(text.Value(), c.stored) << c.text;
    }
}

TEST(jsString, ComparesWithTheStoredFormSoEscapedTextsAreNewEachTime) {
    jsString text("s");
    SignalCounter counter(&text);
    // SetString compares the new text with the stored, escaped form. "plain" equals its stored
    // form, so the repeat returns false. "tab\t" is stored escaped and never equals the raw input,
    // so every repeat returns true and signals, making three signals in all.
    EXPECT_TRUE(text.SetString("plain"));
    EXPECT_FALSE(text.SetString("plain"));
    EXPECT_TRUE(text.SetString("tab\t"));
    EXPECT_TRUE(text.SetString("tab\t"));
    EXPECT_EQ(counter.count, 3);
}

TEST(jsString, NonNullableKeepsItsTextButStillSignals) {
    jsString text("s");
    text.SetString("keep");
    text.setNullable(false);
    SignalCounter counter(&text);
    // With nullable turned off, an empty text leaves the old text in place, yet the call still
    // returns true and signals.
    EXPECT_TRUE(text.SetString(""));
    EXPECT_EQ(text.Value(), "keep");
    EXPECT_EQ(counter.count, 1);
    text.setNullable(true);
    EXPECT_TRUE(text.SetString(""));
    EXPECT_EQ(text.Value(), "");
}

TEST(jsString, UnassignEmptiesAndANewTextReassigns) {
    jsObject root("");
    jsString* text = root.AddChild(new jsString("s"));
    text->SetString("x");
    text->Unassign();
    EXPECT_EQ(text->Value(), "");
    // An unassigned string writes the "--" marker even though Value() is empty.
    EXPECT_EQ(WriteJson(root), "{\"s\":\"--\"}");
    EXPECT_TRUE(text->SetString("y"));
    EXPECT_FALSE(text->IsUnassigned());
    EXPECT_EQ(WriteJson(root), "{\"s\":\"y\"}");
}

TEST(jsString, GetIntReadsTheLeadingNumber) {
    struct Case {
        const char* text;
        int expected;
    };
    // The 99 passed to GetInt is returned in none of these cases; texts without digits give 0.
    // "1e99999" stops reading at the e and gives 1.
    for (const Case& c : {Case{"123abc", 123}, Case{"", 0}, Case{"abc", 0}, Case{"-7", -7}, Case{"1e99999", 1}}) {
        jsString text("s");
        text.SetString(c.text);
        EXPECT_EQ(text.GetInt(99), c.expected) << c.text;
    }
}

TEST(jsString, CopyKeepsTheStoredText) {
    jsString text("s");
    text.SetString("q\"");
    // The unique_ptr owns the new node that GetCopy returns, and the copy holds the already
    // escaped text.
    std::unique_ptr<jsObject> copy(text.GetCopy("t", nullptr));
    EXPECT_EQ(copy->Value(), "q\\\"");
    EXPECT_EQ(copy->GetTypeName(), _jsTYPE_jsString);
}

TEST(jsBool, SetsSignalsAndWrites) {
    jsBool flag("f");
    SignalCounter counter(&flag);
    // SetBool returns whether the value changed; false is the start, so setting false returns
    // false and sends no signal.
    EXPECT_FALSE(flag.SetBool(false));
    EXPECT_TRUE(flag.SetBool(true));
    EXPECT_EQ(flag.Value(), "true");
    EXPECT_EQ(counter.count, 1);
    flag = false;
    EXPECT_EQ(flag.Value(), "false");
    EXPECT_FALSE(flag.SetInt(1));
}

TEST(jsBool, CheckFromObjectOnlyReportsThatItIsNotImplemented) {
    jsBool a("f"), b("f"), other("g");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(a.CheckFromObject(&b));
    EXPECT_FALSE(a.CheckFromObject(&other));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Bool: to be implemented...");
}

TEST(jsUuid, ParsesTheTextFormLeavingMissingPartsZero) {
    struct Case {
        const char* text;
        const char* value;
    };
    // Hex digits are written lower-cased. The groups given are parsed and the rest stay zero, and
    // text that is not hex at all sets every group to zero. Each case first fills the id with f
    // digits so that this reset shows.
    const Case cases[] = {
        {"0123ABCD-4567-89ab-CDEF-0123456789ab", "0123abcd-4567-89ab-cdef-0123456789ab"},
        {"12345678-abcd", "12345678-abcd-0000-0000-000000000000"},
        {"", "00000000-0000-0000-0000-000000000000"},
        {"nonsense", "00000000-0000-0000-0000-000000000000"},
    };
    for (const Case& c : cases) {
        jsUuid id("id");
        id.SetString("ffffffff-ffff-ffff-ffff-ffffffffffff");
        id.SetString(c.text);
        EXPECT_EQ(id.Value(), c.value) << c.text;
        EXPECT_TRUE(id == std::string(c.value));
    }
}

TEST(jsUuid, SignalsOnlyNewValuesAndComesBackFromUnassigned) {
    jsObject root("");
    jsUuid* id = root.AddChild(new jsUuid("id"));
    SignalCounter counter(id);
    EXPECT_FALSE(id->SetString(""));  // already all zero
    EXPECT_TRUE(id->SetString("00000000-0000-0000-0000-000000000001"));
    EXPECT_FALSE(id->SetString("00000000-0000-0000-0000-000000000001"));
    EXPECT_EQ(counter.count, 1);

    id->Unassign();
    Uuid value;
    value.Data1 = 0xdeadbeef;
    *id = value;
    EXPECT_FALSE(id->IsUnassigned());
    Uuid read;
    id->GetValue(read);
    EXPECT_EQ(read.Data1, 0xdeadbeefu);
    EXPECT_EQ(WriteJson(root), "{\"id\":\"deadbeef-0000-0000-0000-000000000000\"}");
}

TEST(jsIpAddress, AcceptsOnlyFourOctets) {
    struct Case {
        const char* text;
        bool accepted;
        unsigned address;
    };
    const Case cases[] = {
        {"192.168.1.20", true, 0xC0A80114u},
        {"10.0.0.256", false, 0},
        {"1.2.3", false, 0},
        {"a.b.c.d", false, 0},
        {"-1.0.0.0", false, 0},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"1.2.3.4junk", true, 0x01020304u},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        jsIpAddress ip("ip");
        EXPECT_EQ(ip.SetString(c.text), c.accepted) << c.text;
        EXPECT_EQ(ip.Get(), c.address) << c.text;
    }
    jsObject root("");
    jsIpAddress* ip = root.AddChild(new jsIpAddress("ip"));
    *ip = "192.168.1.20";
    EXPECT_EQ(ip->Value(), "192.168.1.20");
    // GetInt gives the packed address as an int, which is negative here because the first octet is
    // 128 or more.
    EXPECT_EQ(ip->GetInt(0), static_cast<int>(0xC0A80114u));
    EXPECT_EQ(WriteJson(root), "{\"ip\":\"192.168.1.20\"}");
    // Setting the address already held returns false.
    EXPECT_FALSE(ip->SetInt(static_cast<int>(0xC0A80114u)));
}

TEST(jsBase64, EncodesDecodesAndStoresTextsUnchecked) {
    jsBase64 data("d");
    const unsigned char bytes[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 255};
    // FromBinary returns the encoded length: 16 bytes take 6 groups of three (the last padded),
    // and 6 * 4 = 24 characters.
    EXPECT_EQ(data.FromBinary(bytes, sizeof bytes), 24);
    EXPECT_EQ(data.Value(), "AAECAwQFBgcICQoLDA0O/w==");
    unsigned char decoded[16] = {};
    EXPECT_EQ(data.ToBinary(decoded, sizeof decoded), 16u);
    EXPECT_EQ(std::memcmp(decoded, bytes, sizeof bytes), 0);

    // Assigning a std::string encodes it. ToString decodes and appends its argument, so 5 + 6 = 11
    // characters is what GetDecodedLength reports.
    data = std::string("hello");
    EXPECT_EQ(data.Value(), "aGVsbG8=");
    EXPECT_TRUE(data.compare("aGVsbG8="));
    EXPECT_STREQ(data.ToString(" world"), "hello world");
    EXPECT_EQ(data.GetDecodedLength(), 11);

    // SetString stores the text as given, with no check that it is Base64; repeating it returns
    // false because nothing changed.
    EXPECT_TRUE(data.SetString("not base64!"));
    EXPECT_FALSE(data.SetString("not base64!"));
    EXPECT_EQ(data.Value(), "not base64!");
}

// A client may send any text; the JSON it is written in must stay JSON.
TEST(jsBase64, UncheckedTextsAreWrittenAsJsonStrings) {
    jsObject root("");
    jsBase64* data = root.AddChild(new jsBase64("d"));
    data->SetString("AAECAwQFBgcICQoLDA0O/w==");
    EXPECT_EQ(WriteJson(root), R"({"d":"AAECAwQFBgcICQoLDA0O/w=="})");
    data->SetString("say \"hi\" \\ \x01\n");
    const std::string text = WriteJson(root);
    EXPECT_EQ(text, R"({"d":"say \"hi\" \\ \u0001\n"})");
    jsonHandler json;
    // Writing escaped the quotes, backslash and control bytes, so the output parses, and reading
    // it back yields the stored text unchanged.
    ASSERT_EQ(json.Parse(text.c_str()), 0);
    jsObject again("");
    jsBase64* copy = again.AddChild(new jsBase64("d"));
    again.UpdateFromJson(json);
    EXPECT_EQ(copy->Value(), data->Value());
}

TEST(jsBase64, ReportsBuffersThatAreTooSmall) {
    jsBase64 data("d");
    data = std::string("abcdef");
    unsigned char small[2];
    testing::internal::CaptureStdout();
    // Six decoded bytes do not fit into 2, so ToBinary returns 0 and prints the message to stdout.
    EXPECT_EQ(data.ToBinary(small, sizeof small), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error decoding from B64\n");
}

TEST(jsBase64, ToStringMakesRoomForALongSuffix) {
    jsBase64 data("d");
    data = std::string("ab");
    const std::string suffix(1000, 'x');
    // 2 characters from "ab" plus the 1000-character suffix give 1002.
    EXPECT_EQ(std::string(data.ToString(suffix.c_str())), "ab" + suffix);
    EXPECT_EQ(data.GetDecodedLength(), 1002);
}

TEST(jsStaticString, ComparesWholeTextsOnceSet) {
    jsStaticString text;
    EXPECT_STREQ(text.Get(), "");
    EXPECT_TRUE(text.Compare("anything"));  // nothing stored yet
    text.Set("abc");
    EXPECT_TRUE(text.Compare("abc"));
    // Compare matches only whole texts: a prefix or a longer text fails.
    EXPECT_FALSE(text.Compare("ab"));
    EXPECT_FALSE(text.Compare("abcd"));
    text.Set("a");
    EXPECT_STREQ(text.Get(), "a");
    // Shorter and longer texts both replace the stored one.
    text.Set("longer text");
    EXPECT_STREQ(text.Get(), "longer text");
}
