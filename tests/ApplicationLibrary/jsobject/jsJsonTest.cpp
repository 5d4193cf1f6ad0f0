/*
 * Tests how jsObject trees are written to JSON and read back, together with the string buffer,
 * parser and small helpers both directions rely on. Trees are built from jsObject, jsValue and
 * jsString nodes and written with WriteJson, whose trailing arguments select indentation, view
 * mask, changed-only output, clearing of changed bits and depth. They are read back through a
 * jsonHandler parse into UpdateWith, UpdateFromJson, CreateFromJson or CreateOrUpdateFromJson.
 * jsObject::s_UpdateForced is static state shared by every tree, so the one test that sets it
 * clears it again before its checks. SmallTree, HexValue, TempDir and Nested supply the fixtures.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jsTestSupport.h"

namespace {
using Log = std::vector<std::string>;

// Root "" holding A (a jsValue 5) and B (a jsString "x").
struct SmallTree {
    SmallTree() {
        a->SetInt(5);
        b->SetString("x");
    }
    // Members initialize in declaration order, so root must stay above a and b, whose initializers
    // already call root.AddChild.
    jsObject root{""};
    // AddChild hands back the pointer it was given with the child's own type, which lets the
    // fixture keep typed access to each child.
    jsValue* a = root.AddChild(new jsValue("A"));
    jsString* b = root.AddChild(new jsString("B"));
};

// A jsValue written as eight hexadecimal digits in quotes: only Value() is overridden.
class HexValue : public jsValue {
public:
    // Passes a type name of its own, so the tree treats it as a distinct kind while the integer
    // storage stays jsValue's.
    explicit HexValue(const char* name) : jsValue(name, nullptr, "HexValue", 0, INT_MAX) {}
    std::string Value() override {
        char text[16];
        // Two quotes, eight digits and the terminator need 11 bytes, which fits in 16; for
        // example, 26 becomes "0000001A".
        std::snprintf(text, sizeof text, "\"%08X\"", static_cast<unsigned>(Get()));
        return text;
    }
};

class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/jsobject-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    // remove_all also deletes every file Write put into the directory, so each test leaves nothing
    // behind.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string Write(const char* name, const std::string& content) const {
        const std::string file = path + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string path;
};

// Nested(2, "[", "]", "1") gives "[[1]]": depth copies of open, then inner, then depth copies of
// close.
std::string Nested(int depth, const char* open, const char* close, const char* inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += open;
    text += inner;
    for (int i = 0; i < depth; ++i) text += close;
    return text;
}
}  // namespace

TEST(jsStringBuffer, GrowsByTheDocumentedStepsAndStaysTerminated) {
    jsStringBuffer buffer(16);
    buffer += "0123456789";  // 10 < Free() = 15
    EXPECT_EQ(buffer.Capacity(), 16u);
    buffer.AddString("abcde", 5);  // 5 >= Free() = 5: grows
    // Growth adds at least 1024 bytes, so only a lower bound on the capacity is checked.
    EXPECT_GE(buffer.Capacity(), 16u + 1024u);
    EXPECT_STREQ(buffer.GetText(), "0123456789abcde");
    EXPECT_EQ(buffer.Length(), 15u);

    buffer.Clear();
    EXPECT_STREQ(buffer.GetText(), "");
    // INT_MIN is the one int whose negation overflows, and 0 is the case with a single digit, so
    // both test the integer formatting.
    buffer += INT_MIN;
    buffer += ',';
    buffer += 0;
    buffer += ',';
    buffer += 42;
    buffer += std::string("!");
    EXPECT_STREQ(buffer.GetText(), "-2147483648,0,42!");
}

TEST(jsStringBuffer, NeverWritesPastItsCapacity) {
    // A capacity of 1 leaves no free byte, so the very first append must already grow the buffer.
    jsStringBuffer buffer(1);
    EXPECT_EQ(buffer.Free(), 0u);
    std::string expected;
    for (unsigned i = 0; i < 3000; ++i) {
        // Run lengths cycle from 0 up to 2099, both below and above the 1024-byte growth step, so
        // small and large growths alternate.
        const unsigned run = (i * 37) % 2100;
        buffer.append(run, 'x');
        expected.append(run, 'x');
        buffer += static_cast<int>(i);
        expected += std::to_string(i);
        // After every append the terminator must lie inside the allocation and sit right after the
        // text.
        ASSERT_LT(buffer.Length(), buffer.Capacity());
        ASSERT_EQ(buffer.GetText()[buffer.Length()], 0);
    }
    EXPECT_EQ(buffer.ToString(), expected);
    EXPECT_LE(buffer.Capacity(), 4 * buffer.Length());  // grows geometrically, not wildly
}

TEST(jsStringBuffer, IncreaseSizeAddsAtLeast1024Bytes) {
    jsStringBuffer buffer(10);
    buffer += "abc";
    buffer.IncreaseSize(1);
    // Even a request of 1 byte adds the full 1024: 10 + 1024 = 1034. A request of 5000 exceeds
    // 1024 and is added as it is: 1034 + 5000 = 6034.
    EXPECT_EQ(buffer.Capacity(), 1034u);
    buffer.IncreaseSize(5000);
    EXPECT_EQ(buffer.Capacity(), 6034u);
    EXPECT_STREQ(buffer.GetText(), "abc");
}

TEST(jsJsonWrite, CompactAndPrettyForms) {
    SmallTree t;
    EXPECT_EQ(WriteJson(t.root), "{\"A\":5,\"B\":\"x\"}");
    // With indent 1 each member goes on its own CRLF line, indented by one space per nesting
    // level.
    EXPECT_EQ(WriteJson(t.root, 1), "{\r\n \"A\":5,\r\n \"B\":\"x\"\r\n}");

    jsObject* inner = t.root.AddChild(new jsObject("O"));
    inner->AddChild(new jsValue("X"))->SetInt(1);
    t.root.AddChild(new jsObject("E"));
    // The empty object E still opens and closes on separate lines, with its closing brace indented
    // to its own level.
    EXPECT_EQ(WriteJson(t.root, 1),
              "{\r\n \"A\":5,\r\n \"B\":\"x\",\r\n \"O\":{\r\n  \"X\":1\r\n },\r\n \"E\":{\r\n }\r\n}");
}

TEST(jsJsonWrite, DeletedIsNullAndUnassignedIsDashesWithoutIndentation) {
    SmallTree t;
    t.b->Delete();
    EXPECT_EQ(WriteJson(t.root), "{\"A\":5,\"B\":null}");
    t.a->Unassign();
    // Once members are written as "--" or null, the pretty form puts no leading space before any
    // of them, unlike the " \"A\":5" lines of a fully assigned tree.
    EXPECT_EQ(WriteJson(t.root, 1), "{\r\n\"A\":\"--\",\r\n\"B\":null\r\n}");
    // Only the deleted B leaves the tree. The unassigned A stays and is still written as "--".
    t.root.RemoveDeletedChildren();
    EXPECT_EQ(WriteJson(t.root), "{\"A\":\"--\"}");
}

TEST(jsJsonWrite, ChangedOnlyWritesEachChangeOnceWhenClearing) {
    SmallTree t;
    // A new node counts as changed, so the first changed-only write includes both members and,
    // with clearing on, leaves none changed.
    EXPECT_EQ(WriteJson(t.root, 0, 1, true, true), "{\"A\":5,\"B\":\"x\"}");
    EXPECT_EQ(WriteJson(t.root, 0, 1, true, true), "{}");
    t.a->SetInt(6);
    EXPECT_EQ(WriteJson(t.root, 0, 1, true, false), "{\"A\":6}");  // not cleared ...
    EXPECT_EQ(WriteJson(t.root, 0, 1, true, true), "{\"A\":6}");   // ... so written again
    EXPECT_EQ(WriteJson(t.root, 0, 1, true, true), "{}");
}

TEST(jsJsonWrite, ChangedBitsAreClearedPerView) {
    jsObject root("");
    // The root takes every view, so only each child's own mask decides where it appears.
    root.SetMask(kMaskAll);
    jsValue* both = root.AddChild(new jsValue("both"));
    both->SetMask(kMaskConfig | kMaskLive);
    // Clearing happens only for the view being written: the config bit goes away while the live
    // bit of the same node stays set.
    EXPECT_EQ(WriteJson(root, 0, kMaskConfig, true, true), "{\"both\":0}");
    EXPECT_EQ(WriteJson(root, 0, kMaskLive, true, true), "{\"both\":0}");  // the live view still had it
    EXPECT_EQ(WriteJson(root, 0, kMaskLive, true, true), "{}");
}

TEST(jsJsonWrite, MaskSelectsTheViews) {
    jsObject root("");
    root.SetMask(kMaskAll);
    root.AddChild(new jsValue("config"))->SetInt(1);
    jsValue* live = root.AddChild(new jsValue("live"));
    live->SetMask(kMaskLive);
    // "config" keeps the mask a new jsValue gets, which puts it in the config view and not in the
    // live view.
    EXPECT_EQ(WriteJson(root, 0, kMaskConfig), "{\"config\":1}");
    EXPECT_EQ(WriteJson(root, 0, kMaskLive), "{\"live\":0}");
    EXPECT_EQ(WriteJson(root, 0, kMaskConfig | kMaskLive), "{\"config\":1,\"live\":0}");
}

TEST(jsJsonWrite, DepthLimitsTheLevelsWritten) {
    SmallTree t;
    jsObject* inner = t.root.AddChild(new jsObject("O"));
    inner->AddChild(new jsValue("X"));
    // Depth counts levels below the root. Depth 1 writes O as empty braces, depth 0 writes nothing
    // inside the root, and depth 2 reaches X, which was never set and is written as 0.
    EXPECT_EQ(WriteJson(t.root, 0, 1, false, false, 1), "{\"A\":5,\"B\":\"x\",\"O\":{}}");
    EXPECT_EQ(WriteJson(t.root, 0, 1, false, false, 0), "{}");
    EXPECT_EQ(WriteJson(t.root, 0, 1, false, false, 2), "{\"A\":5,\"B\":\"x\",\"O\":{\"X\":0}}");
}

TEST(jsJsonWrite, EveryValueKindWritesItsText) {
    jsObject root("");
    root.AddChild(new jsBool("F"))->SetBool(true);
    root.AddChild(new jsIpAddress("IP"))->SetString("10.1.2.3");
    root.AddChild(new jsUuid("U"));
    // "hi" in standard Base64 is "aGk=", as the expected text shows.
    root.AddChild(new jsBase64("D"))->FromBinary(reinterpret_cast<const unsigned char*>("hi"), 2);
    root.AddChild(new HexValue("H"))->SetInt(26);  // a derived class's own Value() is used
    root.AddChild(new jsString("S"))->SetString("q\"");
    EXPECT_EQ(WriteJson(root),
              "{\"F\":true,\"IP\":\"10.1.2.3\",\"U\":\"00000000-0000-0000-0000-000000000000\","
              "\"D\":\"aGk=\",\"H\":\"0000001A\",\"S\":\"q\\\"\"}");
}

TEST(jsJsonWrite, ArraysWriteValuesWithoutKeys) {
    jsObject root("");
    jsArray* list = root.AddChild(new jsArray("L"));
    list->AddChild(new jsValue("0"))->SetInt(1);
    list->AddChild(new jsValue("1"))->SetInt(2);
    list->AddChild(new jsValue("2"))->Delete();
    list->AddChild(new jsValue("3"))->Unassign();
    EXPECT_EQ(WriteJson(root), "{\"L\":[1,2,null,\"--\"]}");
    // In pretty form array elements start their lines without indentation, while the closing
    // bracket takes its member's indentation.
    EXPECT_EQ(WriteJson(root, 1), "{\r\n \"L\":[\r\n1,\r\n2,\r\nnull,\r\n\"--\"\r\n ]\r\n}");
}

TEST(jsonHandler, ParsesIntoTheHandlerItself) {
    jsonHandler json;
    // The handler is itself the parsed document, so members are read straight from it. Parse
    // returns 0 on success and a positive code on failure.
    ASSERT_EQ(json.Parse("{\"a\":1,\"b\":{\"c\":\"x\"}}"), 0);
    EXPECT_EQ(json["a"].GetInt(), 1);
    EXPECT_STREQ(json["b"]["c"].GetString(), "x");
    EXPECT_TRUE(json.Root().IsObject());

    ASSERT_EQ(json.Parse("{\"d\":2}"), 0);  // parsing again replaces the document
    EXPECT_FALSE(json.HasMember("a"));
    EXPECT_GT(json.Parse("{\"a\":"), 0);
    // A failed parse does not keep the previous document: the handler is left null.
    EXPECT_TRUE(json.IsNull());
}

TEST(jsonHandler, ParsesInPlace) {
    char text[] = "{\"name\":\"value\"}";
    jsonHandler json;
    // With the second argument true, the parsed strings point into the caller's buffer, so that
    // buffer must stay alive for as long as the values are read.
    ASSERT_EQ(json.Parse(text, true), 0);
    const char* value = json["name"].GetString();
    EXPECT_GE(value, text);
    EXPECT_LT(value, text + sizeof text);  // points into the caller's text
}

TEST(jsonHandler, RefusesNestingDeeperThanTheLimit) {
    jsonHandler json;
    const int limit = jsonHandler::kMaxDepth;
    // Exactly kMaxDepth levels parse, and one more is refused, both for arrays and for objects.
    // The refused parse also leaves the handler null.
    EXPECT_EQ(json.Parse(Nested(limit, "[", "]", "1").c_str()), 0);
    EXPECT_EQ(json.Parse(Nested(limit + 1, "[", "]", "1").c_str()), jsonHandler::kErrorTooDeep);
    EXPECT_EQ(json.Parse(Nested(limit, "{\"a\":", "}", "1").c_str()), 0);
    EXPECT_EQ(json.Parse(Nested(limit + 1, "{\"a\":", "}", "1").c_str()), jsonHandler::kErrorTooDeep);
    EXPECT_TRUE(json.IsNull());
    // Far deeper than any stack would take recursively.
    EXPECT_EQ(json.Parse(Nested(1000000, "[", "]", "").c_str()), jsonHandler::kErrorTooDeep);
    std::string unterminated(1000000, '[');
    // An unterminated million-level input is still refused as too deep rather than as a syntax
    // error, because the depth check comes before the end of input is reached.
    EXPECT_EQ(json.Parse(unterminated.c_str()), jsonHandler::kErrorTooDeep);
}

TEST(jsonHandler, ParseFileReportsEachFailure) {
    TempDir dir;
    jsonHandler json;
    EXPECT_EQ(json.ParseFile((dir.path + "/missing.ov5").c_str()), jsonHandler::kErrorOpen);
    // A directory is reported like a missing file: both give kErrorOpen.
    EXPECT_EQ(json.ParseFile(dir.path.c_str()), jsonHandler::kErrorOpen);
    EXPECT_EQ(json.ParseFile(dir.Write("array.ov5", "[1,2,3]").c_str()), jsonHandler::kErrorNoObject);
    // Both a top-level array and an empty file give kErrorNoObject, while text that is not JSON
    // gives some positive syntax code.
    EXPECT_EQ(json.ParseFile(dir.Write("empty.ov5", "").c_str()), jsonHandler::kErrorNoObject);
    EXPECT_GT(json.ParseFile(dir.Write("junk.ov5", "x{").c_str()), 0);
    EXPECT_EQ(json.ParseFile(dir.Write("deep.ov5", Nested(300, "{\"a\":", "}", "1")).c_str()),
              jsonHandler::kErrorTooDeep);

    ASSERT_EQ(json.ParseFile(dir.Write("good.ov5", "{\"Name\":\"first\"}").c_str()), 0);
    EXPECT_STREQ(json["Name"].GetString(), "first");
    // A second, longer file read into the same handler must come back whole, with nothing of the
    // first read cutting it short.
    ASSERT_EQ(json.ParseFile(dir.Write("good2.ov5", "{\"Name\":\"a much longer second text\"}").c_str()), 0);
    EXPECT_STREQ(json["Name"].GetString(), "a much longer second text");
}

TEST(jsonHandler, PrintObjectListsMembers) {
    jsonHandler json;
    ASSERT_EQ(json.Parse("{\"a\":1,\"o\":{\"s\":\"x\"}}"), 0);
    testing::internal::CaptureStdout();
    json.PrintObject(json, 0);
    // Each member is printed as "key : value". A nested object prints an empty value and then its
    // members, indented one space per level.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "a : 1\no : \n s : x\n");
}

TEST(jsJsonRead, UpdateAppliesMembersByJsonType) {
    struct Case {
        const char* json;
        const char* expected;
    };
    // JSON integers and numeric strings set A, while "--" and null unassign it. JSON true,
    // fractions and numbers outside int leave the value as it was, and true does not set the
    // jsBool F either. "O/X" reaches a nested child by path, and paths naming no existing node are
    // skipped.
    const Case cases[] = {
        {"{\"A\":7}", "{\"A\":7,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":\"9\"}", "{\"A\":9,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":\"--\"}", "{\"A\":\"--\",\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":null}", "{\"A\":\"--\",\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":true}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":1.5,\"B\":2.5}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":3000000000}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":-3000000000}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"A\":18446744073709551615}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"B\":\"y\",\"F\":true}", "{\"A\":5,\"B\":\"y\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"B\":null}", "{\"A\":5,\"B\":\"--\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"O\":{\"X\":3}}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":3}}"},
        {"{\"O/X\":4}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":4}}"},
        {"{\"O/Y\":4,\"Q\":1,\"O/X/Z\":1,\"/\":1}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},
        {"{\"B\":7}", "{\"A\":5,\"B\":\"x\",\"F\":false,\"O\":{\"X\":0}}"},  // a string refuses SetInt
    };
    for (const Case& c : cases) {
        SmallTree t;
        t.root.AddChild(new jsBool("F"));
        t.root.AddChild(new jsObject("O"))->AddChild(new jsValue("X"));
        UpdateWith(t.root, c.json);
        EXPECT_EQ(WriteJson(t.root), c.expected) << c.json;
    }
}

TEST(jsJsonRead, NoUpdateNodesRefuseUnlessForced) {
    SmallTree t;
    t.a->SetNoUpdateFromJson(true);
    // The flag on A blocks only A, so B is still updated.
    UpdateWith(t.root, "{\"A\":1,\"B\":\"y\"}");
    EXPECT_EQ(WriteJson(t.root), "{\"A\":5,\"B\":\"y\"}");

    // Set on the root, the flag also keeps the root's members from being updated.
    t.root.SetNoUpdateFromJson(true);
    UpdateWith(t.root, "{\"B\":\"z\"}");
    EXPECT_EQ(t.b->Value(), "y");

    // The forced flag overrides both flags. It is static, so it is reset before the check to keep
    // it from leaking into other tests.
    jsObject::s_UpdateForced = true;
    UpdateWith(t.root, "{\"A\":1,\"B\":\"z\"}");
    jsObject::s_UpdateForced = false;
    EXPECT_EQ(WriteJson(t.root), "{\"A\":1,\"B\":\"z\"}");
}

TEST(jsJsonRead, ArraysGoToUpdateFromJsonArrayAndChangesEndWithTheHook) {
    Log log;
    jsRecorder root("root", &log);
    root.AddChild(new jsRecorder("list", &log));
    root.AddChild(new jsValue("v"));
    // Changed flags and the log are cleared after the tree is built, so only the updates below are
    // recorded.
    root.SetChangedFlags(0);
    log.clear();
    UpdateWith(root, "{\"list\":[1,2,3],\"v\":0}");
    // Arrays go to the node's array handler with their element count. The after-JSON hook runs on
    // the root only when some value actually changed.
    EXPECT_EQ(log, (Log{"array:list:3"}));  // v did not change: no hook
    UpdateWith(root, "{\"v\":1}");
    EXPECT_EQ(log, (Log{"array:list:3", "afterJson:root"}));
}

TEST(jsJsonRead, FirstChildWithAKeyWinsInAnyMemberOrder) {
    const char* orders[] = {
        "{\"a\":1,\"b\":2,\"c\":3}", "{\"c\":3,\"b\":2,\"a\":1}",         "{\"b\":2,\"a\":1,\"c\":3}",
        "{\"c\":3,\"a\":1,\"b\":2}", "{\"a\":1,\"a\":1,\"c\":3,\"b\":2}",
    };
    for (const char* order : orders) {
        jsObject root("");
        for (const char* key : {"a", "b", "a", "c", "b"}) root.AddChild(new jsValue(key));
        UpdateWith(root, order);
        // For each key only the first child carrying it is updated, whatever the member order.
        // Later children with the same key keep 0, even when the JSON repeats a member.
        EXPECT_EQ(WriteJson(root), "{\"a\":1,\"b\":2,\"a\":0,\"c\":3,\"b\":0}") << order;
    }
}

TEST(jsJsonRead, DeletedFirstMatchHidesLaterDuplicates) {
    jsObject root("");
    root.AddChild(new jsValue("a"))->Delete();
    root.AddChild(new jsValue("a"));
    root.AddChild(new jsValue("b"));
    UpdateWith(root, "{\"b\":2,\"a\":1}");
    // The deleted first "a" still takes the key, so the second "a" is never reached and keeps 0.
    EXPECT_EQ(WriteJson(root), "{\"a\":null,\"a\":0,\"b\":2}");
}

TEST(jsJsonRead, ChildrenRemovedByHooksDuringAnUpdateAreNotTouched) {
    // Destroys its child "y" as soon as "x" changes.
    class Pruning : public jsObject {
    public:
        Pruning() : jsObject("p") {}
        // Called with the child that changed. Changing "x" destroys "y" before the update reaches
        // it, so the update must skip the removed child and still go on to "z".
        void OnChanged(jsObject* origin) override {
            if (std::string(origin->GetKey()) == "x")
                if (jsObject* y = FindChildByKey("y"); !y->IsEmpty()) delete RemoveChild(y);
        }
    };
    jsObject root("");
    Pruning* p = root.AddChild(new Pruning);
    for (const char* key : {"w", "x", "y", "z"}) p->AddChild(new jsValue(key));
    UpdateWith(root, "{\"p\":{\"w\":1,\"x\":2,\"y\":3,\"z\":4}}");
    EXPECT_EQ(WriteJson(root), "{\"p\":{\"w\":1,\"x\":2,\"z\":4}}");
}

TEST(jsJsonRead, CreateFromJsonBuildsPlainNodes) {
    jsObject root("");
    jsonHandler json;
    ASSERT_EQ(json.Parse("{\"o\":{\"v\":1,\"s\":\"t\",\"arr\":[1],\"b\":true,\"n\":null,\"f\":1.5},"
                         "\"low\":-500,\"dup\":1,\"dup\":2}"),
              0);
    root.CreateFromJson(json);
    // Only objects, integers and strings create nodes, while arrays, booleans, nulls and fractions
    // are skipped. A created jsValue has the minimum -100, so -500 becomes -100. Both "dup"
    // members are created.
    EXPECT_EQ(WriteJson(root), "{\"o\":{\"v\":1,\"s\":\"t\"},\"low\":-100,\"dup\":1,\"dup\":2}");
    auto* v = static_cast<jsValue*>(root.FindChildByKey("o/v"));
    EXPECT_EQ(v->GetTypeName(), _jsTYPE_jsValue);
    EXPECT_EQ(v->GetMin(), -100);
    EXPECT_EQ(v->GetMax(), INT_MAX);
    EXPECT_EQ(root.FindChildByKey("o/s")->GetTypeName(), _jsTYPE_jsString);
    EXPECT_EQ(root.FindChildByKey("o")->GetTypeName(), _jsTYPE_jsObject);
}

TEST(jsJsonRead, CreateOrUpdateFromJsonUpdatesWhatExistsAndCreatesTheRest) {
    SmallTree t;
    t.root.AddChild(new jsObject("O"))->AddChild(new jsValue("X"));
    t.root.SetNoUpdateFromJson(true);  // the node's own flag does not matter here
    jsonHandler json;
    ASSERT_EQ(json.Parse("{\"A\":6,\"O\":{\"X\":1,\"Y\":\"new\"},\"N\":{\"k\":2},\"L\":[1,2],\"T\":true,"
                         "\"F\":0.5,\"S\":\"s\",\"S\":\"again\"}"),
              0);
    t.root.CreateOrUpdateFromJson(json);
    // Existing nodes are updated and missing objects, integers and strings are created. The second
    // "S" updates the node the first one created instead of adding another.
    EXPECT_EQ(WriteJson(t.root), "{\"A\":6,\"B\":\"x\",\"O\":{\"X\":1,\"Y\":\"new\"},\"N\":{\"k\":2},\"S\":\"again\"}");
}

// Member names are the clients' choice: whatever they hold, the text written
// must stay JSON and read back into the same keys.
TEST(jsJsonWrite, KeysAreEscapedAndReadBackIntoTheSameKeys) {
    // The written form is compared byte for byte, which includes the ":1" value that the later
    // checks cut off.
    const struct {
        const char* name;     // the member name as JSON text
        const char* written;  // the member as the tree writes it
    } cases[] = {
        // plain keys come out byte for byte
        {R"("Name")", R"("Name":1)"},
        {R"("b~\u00e9 x")", "\"b~\xc3\xa9 x\":1"},
        // what JSON strings must escape
        {R"("say \"hi\"")", R"("say \"hi\"":1)"},
        {R"("back\\slash")", R"("back\\slash":1)"},
        {R"("tab\tline\nfeed\rform\fback\b")", R"("tab\tline\nfeed\rform\fback\b":1)"},
        {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\":1"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("{") + c.name + ":1}";
        jsonHandler json;
        ASSERT_EQ(json.Parse(text.c_str()), 0) << text;
        jsObject root("");
        root.CreateFromJson(json);
        const std::string written = WriteJson(root);
        EXPECT_EQ(written, std::string("{") + c.written + "}") << c.name;

        jsonHandler again;
        ASSERT_EQ(again.Parse(written.c_str()), 0) << written;
        ASSERT_TRUE(again.MemberBegin() != again.MemberEnd());
        // Comparing the reparsed member name with the node's key shows that the escaping
        // round-trips to the same bytes.
        EXPECT_STREQ(again.MemberBegin()->name.GetString(), root.GetFirstChild()->GetKey()) << c.name;
        // Unassigned and deleted members write their key the same way.
        root.GetFirstChild()->Unassign();
        // Dropping the last character "1" of the written member and appending "--" in quotes gives
        // the unassigned form, with the key unchanged.
        EXPECT_EQ(WriteJson(root), std::string("{") + std::string(c.written, std::strlen(c.written) - 1) + "\"--\"}");
        jsStringBuffer keys;
        jsonArrayWriter list(keys, 0, false);
        list.AddKey(root.GetFirstChild()->Key());
        list.Close();
        // Dropping the trailing ":1" leaves just the quoted key, which AddKey must write the same
        // way the tree does.
        EXPECT_EQ(keys.ToString(), std::string(c.written, std::strlen(c.written) - 2)) << c.name;
    }
}

TEST(jsJsonRead, MemberNamesWithoutTextCreateNothing) {
    // The empty key belongs to the root and to array elements: a member with
    // it would be written without its name.
    const char* text = R"({"":{"x":1},"/lead":2,"\u0000":"s","keep":{"":3,"in":4}})";
    for (bool createOrUpdate : {false, true}) {
        jsonHandler json;
        ASSERT_EQ(json.Parse(text), 0);
        jsObject root("");
        if (createOrUpdate)
            root.CreateOrUpdateFromJson(json);
        else
            root.CreateFromJson(json);
        EXPECT_EQ(WriteJson(root), R"({"keep":{"in":4}})") << createOrUpdate;
    }
    EXPECT_TRUE(jsKeys::IsEmptyKey(""));
    EXPECT_TRUE(jsKeys::IsEmptyKey("/x"));
    EXPECT_TRUE(jsKeys::IsEmptyKey(nullptr));
    // Only a leading '/' makes a key empty, not a trailing one.
    EXPECT_FALSE(jsKeys::IsEmptyKey("x/"));
}

TEST(jsJsonRead, WrittenTextReadsBackIntoAnEqualTree) {
    auto build = [](jsObject& root, int seed) {
        for (int i = 0; i < 50; ++i) {
            jsObject* member = root.AddChild(new jsObject(std::to_string(i).c_str()));
            member->AddChild(new jsValue("Number"))->SetInt(seed * i);
            member->AddChild(new jsString("Name"))->SetString(("name " + std::to_string(seed + i)).c_str());
            member->AddChild(new jsIpAddress("Address"))->SetInt(seed + i);
        }
    };
    jsObject source(""), target("");
    build(source, 3);
    build(target, 7);
    // Both trees have the same shape, so every value in the text finds its node and overwrites it,
    // and target ends up writing the same text.
    const std::string text = WriteJson(source, 1);
    jsonHandler json;
    ASSERT_EQ(json.Parse(text.c_str()), 0);
    target.UpdateFromJson(json);
    EXPECT_EQ(WriteJson(target, 1), text);
}

TEST(jsStringBuffer, CharactersAreTextAndOtherIntegersAreNumbers) {
    jsStringBuffer buffer;
    buffer += 'x';
    buffer += 7u;
    buffer += static_cast<short>(-3);
    buffer += static_cast<unsigned char>(65);
    // char is appended as a character, but unsigned char 65 is written as the number "65", like
    // short and unsigned.
    EXPECT_STREQ(buffer.GetText(), "x7-365");
}

TEST(jsonMembers, MemberNumbersArePlainDecimalsFromOne) {
    const struct {
        const char* name;
        long long number;
    } cases[] = {
        {"1", 1},
        {"17", 17},
        {"3000", 3000},
        {"4294967296", 4294967296LL},
        {"99999999999999", kJsonMemberNumberMax},
        {"0", 0},
        {"017", 0},
        {"+17", 0},
        {"-3", 0},
        {"17a", 0},
        {"1 7", 0},
        {"", 0},
        {"abc", 0},
        {" 1", 0},
        {"keys", 0},
    };
    // Only plain decimals from 1 up to kJsonMemberNumberMax count. Zero, leading zeros, signs,
    // spaces and any other character give 0.
    for (const auto& c : cases) EXPECT_EQ(jsonMemberNumber(c.name), c.number) << '"' << c.name << '"';
    // Only the given length counts: the text may continue.
    EXPECT_EQ(jsonMemberNumber("12x", 2), 12);
}

TEST(jsonMembers, LookupsTakeOnlyMembersOfTheirType) {
    jsonHandler json;
    ASSERT_EQ(json.Parse(R"({"text":"a\u0000b","number":7,"big":3000000000,"none":null})"), 0);
    const rapidjson::Value* text = jsonString(json, "text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(jsonText(json, "text"), std::string("a\0b", 3));
    EXPECT_EQ(jsonString(json, "number"), nullptr);
    EXPECT_EQ(jsonString(json, "missing"), nullptr);
    EXPECT_EQ(jsonText(json, "none", "fallback"), "fallback");
    EXPECT_EQ(jsonInt(json, "number", -1), 7);
    // 3000000000 does not fit an int, so the default comes back, just as for a member of another
    // type.
    EXPECT_EQ(jsonInt(json, "big", -1), -1);  // not an int
    EXPECT_EQ(jsonInt(json, "text", -1), -1);
    jsonHandler array;
    ASSERT_EQ(array.Parse("[1]"), 0);
    EXPECT_EQ(jsonString(array, "text"), nullptr);
    // On a document that is an array, lookups find nothing and return null or the default.
    EXPECT_EQ(jsonInt(array, "0", 5), 5);
}

TEST(jsonMembers, LeadingIntReadsAsAtoiWithoutOverflow) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"42", 42},
                 {" -7x", -7},
                 {"017", 17},
                 {"x1", 0},
                 {"", 0},
                 {nullptr, 0},
                 {"99999999999", INT_MAX},
                 {"-99999999999", INT_MIN}};
    // Leading spaces, a sign and leading zeros are accepted, reading stops at the first non-digit,
    // and out-of-range values clamp to INT_MAX or INT_MIN. Null gives 0.
    for (const auto& c : cases) EXPECT_EQ(jsLeadingInt(c.text), c.value) << (c.text ? c.text : "null");
}

TEST(jsonArrayWriter, SeparatesElementsAndClosesPrettyListsOnTheirOwnLine) {
    const struct {
        int indent;
        bool lineBreaks;
        int elements;
        const char* text;
        bool written;
    } cases[] = {
        {0, true, 0, "", false},
        {0, true, 3, R"("0","1","2")", true},
        {0, false, 2, R"("0","1")", true},
        {3, true, 0, "  ", false},
        {3, true, 2, "\"0\",\r\n\"1\"\r\n  ", true},
        {3, false, 2, "\"0\",\"1\"\r\n  ", true},
        {1, false, 1, "\"0\"\r\n", true},
    };
    for (const auto& c : cases) {
        jsStringBuffer buffer(4);
        jsonArrayWriter writer(buffer, c.indent, c.lineBreaks);
        for (int i = 0; i < c.elements; ++i) writer.AddQuoted(std::to_string(i).c_str(), 1);
        EXPECT_EQ(writer.Close(), c.written);
        EXPECT_EQ(buffer.ToString(), c.text) << c.indent << c.lineBreaks << c.elements;
    }
    jsStringBuffer buffer;
    jsonArrayWriter values(buffer, 0, true);
    // Next() writes the separator and returns the buffer, so a raw value can follow.
    values.Next() += 5;
    values.Next() += "null";
    values.Close();
    EXPECT_STREQ(buffer.GetText(), "5,null");
}

TEST(jsonQuoted, PlainTextsStayAsTheyAreAndOthersAreEscaped) {
    const struct {
        std::string text;
        const char* quoted;
    } cases[] = {
        {"42", "\"42\""},
        {"engineer", "\"engineer\""},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("line\nbreak\x01", 11), "\"line\\nbreak\\u0001\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.text), c.quoted) << c.text;
}
