// Syntax errors, error reporting, the identifier table and its presets, and
// the compiler's reset between compilations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <string>

#include "VMscriptTestSupport.h"

namespace {

struct ErrorCase {
    const char* source;
    unsigned line;
};

// Each fails with "parse error" on the given line. An error found at a line's
// newline is reported on that line.
const ErrorCase kSyntaxErrors[] = {
    {"", 1},
    {"x = 1", 1},                        // last line without newline
    {"// only a comment\n", 2},          // the comment consumes its newline
    {"x = 1 // trailing comment\n", 2},  // ... so the statement never ends
    {"x = 3 -2\n", 1},                   // 3 followed by the integer -2
    {"x = 1\ny = x -5\n", 2},
    {"x = 1\ny = -x\n", 2},  // no unary minus
    {"y = -(1)\n", 1},
    {"x = 007\n", 1},  // 0, 0, 7
    {"x = -0\n", 1},
    {"if x then\n", 1},
    {"x = 1\nif x then\ny = 1\nend\n", 2},
    {"x = 1\nif x\ny = 1\nelseif x\nend\n", 4},
    {"return\n", 1},
    {"var x\n", 1},
    {"x = 1\ny = x +\n", 2},
    {"x = \"abc\n", 1},          // unterminated quote is skipped
    {"if 1\nx = 1\n", 3},        // missing end
    {"function f()\nend\n", 2},  // a body needs a line
    {"function f()\nfunction g()\n\nend\nend\n", 2},
    {"x = 1\nif x\nfunction g()\n\nend\nend\n", 3},
    {"x = 1\nfor i = 1 to x\n\nend\n", 2},
    {"f(1)\nfunction f(a)\n\nend\n", 1},  // not defined yet
    {"define settings.user.id 5\n", 1},
    {"then\n", 1},
    {"/* a\nb */\nx = \n", 3},
};

TEST(VMscriptFrontEnd, SyntaxErrorsReportParseErrorOnTheirLine) {
    for (const ErrorCase& c : kSyntaxErrors) {
        CompileResult result = CompileScript(c.source);
        EXPECT_EQ(result.errorLine, c.line) << c.source;
        EXPECT_EQ(result.messages, "Error " + std::to_string(c.line) + " parse error\n") << c.source;
    }
}

TEST(VMscriptFrontEnd, ParameterCountErrorsAreReportedAndParsingGoesOn) {
    CompileResult result = CompileScript(
        "function f(a, b)\nreturn a\nend\n"
        "x = f(1, 2, 3)\n"
        "y = f(1)\n"
        "z = f(1, 2)\n");
    EXPECT_EQ(result.messages, "Error 4 Function parameters\nError 5 function call\n");
    EXPECT_EQ(result.errorLine, 5u);
    // Parsing went on to the last line: z was declared and the program ended.
    const VMscript_identifier* z = VMscript_find_identifier("z");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->kind, VMscript_kVariable);
    EXPECT_EQ(result.code.substr(result.code.size() - 2), "EC");
}

TEST(VMscriptFrontEnd, ParserStackOverflowEndsTheParse) {
    std::string deep = "x = " + std::string(12000, '(') + "1" + std::string(12000, ')') + "\n";
    CompileResult result = CompileScript(deep);
    EXPECT_EQ(result.errorLine, 1u);
    EXPECT_EQ(result.messages, "Error 1 parser stack overflow\n");

    std::string nested = "x = " + std::string(1000, '(') + "1" + std::string(1000, ')') + "\n";
    EXPECT_EQ(CompileScript(nested).errorLine, 0u);
}

std::string NestedWhile(int depth) {
    std::string text = "x = 1\n";
    for (int i = 0; i < depth; ++i) {
        text += "while x\n";
    }
    text += "x = 0\n";
    for (int i = 0; i < depth; ++i) {
        text += "end\n";
    }
    return text;
}

// Each while keeps two jump positions until its end; nesting beyond the
// information stack would patch jumps to wrong places, so it fails instead.
TEST(VMscriptFrontEnd, NestingBeyondTheInformationStackFails) {
    EXPECT_EQ(CompileScript(NestedWhile(512)).errorLine, 0u);

    CompileResult result = CompileScript(NestedWhile(513));
    EXPECT_EQ(result.errorLine, 514u);
    EXPECT_EQ(result.messages.rfind("Error 514 information stack overflow\n", 0), 0u) << result.messages;
}

TEST(VMscriptFrontEnd, EachCompilationStartsFromAClearState) {
    CompileResult failed = CompileScript("q = 1\nif q\nwhile q\nx = f(\n");
    ASSERT_NE(failed.errorLine, 0u);

    CompileResult next = CompileScript("y = 2\n");
    EXPECT_EQ(next.errorLine, 0u);
    EXPECT_EQ(next.messages, "");
    EXPECT_EQ(next.code, "02 B9 01 EC");  // variable numbering restarted
    EXPECT_EQ(VMscript_find_identifier("q"), nullptr);
    EXPECT_EQ(VMscript_output_string_size(), 0u);

    // A second compilation without a reset keeps the names but starts its
    // own error and line counting.
    EXPECT_EQ(VMscript_compile_string("z = y\n", 0), 0u);
    EXPECT_EQ(VMscript_compile_string("w = \n", 0), 1u);
}

TEST(VMscriptFrontEnd, NamesResolveToTheirPresetKindAndValue) {
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    const struct {
        const char* name;
        int kind;
        int32_t value;
    } expected[] = {
        {"settings.user.id", VMscript_kProperty, 512},
        {"audio.mic.power", VMscript_kProperty, 770},
        {"channel.priority", VMscript_kProperty, 14},
        {"osc.receive", VMscript_kProperty, 60454},
        {"random", VMscript_kApi, 47},
        {"osc.sender.address", VMscript_kApi, 292},
        {"ui.bpz.1", VMscript_kDefine, 2},
        {"settings.time.0.5", VMscript_kDefine, 500},
        {"audio.gate.threshold.min.35", VMscript_kDefine, -35},
        {"device.ui.display.flip.both", VMscript_kDefine, 3},
    };
    for (const auto& e : expected) {
        const VMscript_identifier* entry = VMscript_find_identifier(e.name);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->kind, e.kind) << e.name;
        EXPECT_EQ(entry->value, e.value) << e.name;
    }
    EXPECT_EQ(VMscript_find_identifier("ui.bpz"), nullptr);
}

TEST(VMscriptFrontEnd, PresetListHoldsEveryEntryInOrder) {
    std::map<int, int> count;
    std::map<int, long> sum;
    std::map<std::string, int> occurrences;
    std::size_t entries = 0;
    for (const VMscript_preset* p = PresetList; p->name != nullptr; ++p, ++entries) {
        ++count[p->kind];
        sum[p->kind] += p->value;
        ++occurrences[p->name];
    }
    EXPECT_EQ(entries, VMscript_kPresetCount);
    EXPECT_EQ(count[VMscript_kProperty], 107);
    EXPECT_EQ(count[VMscript_kApi], 42);
    EXPECT_EQ(count[VMscript_kDefine], 290);
    // Sums over the published values catch a mistyped number.
    EXPECT_EQ(sum[VMscript_kProperty], 1300981);
    EXPECT_EQ(sum[VMscript_kApi], 41781);
    EXPECT_EQ(sum[VMscript_kDefine], 224608);
    EXPECT_EQ(occurrences["ui.bpz.1"], 2);
    EXPECT_EQ(occurrences["audio.gate.threshold.min.35"], 2);
    EXPECT_EQ(occurrences.size(), VMscript_kPresetCount - 2);
}

TEST(VMscriptFrontEnd, PresetNamesArePrintedInSearchOrder) {
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    std::string text = VMscript_presetList_text();
    EXPECT_EQ(text.rfind("API: \n ['control.read.key', 'control.read', 'control.write', ", 0), 0u);
    EXPECT_NE(text.find("'group.id', '']\n PROPERTIES: \n ['control.receive.user', "), std::string::npos);
    EXPECT_NE(text.find("'settings.user.id', '']\n DEFINES: \n ['device.ui.display.flip.both', "), std::string::npos);
    const std::string last = "'settings.time.0.5', '']\n";
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST(VMscriptFrontEnd, LaterIdentifiersHideEarlierOnes) {
    VMscript_flush();
    VMscript_add_identifier("k", VMscript_kDefine, 1);
    VMscript_add_identifier("k", VMscript_kDefine, 5);
    EXPECT_EQ(VMscript_find_identifier("k")->value, 5);

    // Only a function can take parameters, and at most sixteen.
    EXPECT_FALSE(VMscript_add_function_parameter(1));
    VMscript_add_identifier("f", VMscript_kFunction, 0);
    for (int i = 1; i <= 16; ++i) {
        EXPECT_TRUE(VMscript_add_function_parameter(i));
    }
    EXPECT_FALSE(VMscript_add_function_parameter(17));
    EXPECT_EQ(VMscript_find_identifier("f")->parameterCount, 16u);
}

TEST(VMscriptFrontEnd, CompilesFilesAndReportsUnreadableOnes) {
    EXPECT_EQ(VMscript_compile("/nonexistent/dir/script.txt"), VMscript_kUnreadableFile);

    char path[] = "/tmp/vmscript_testXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "x = 5\ny = x - 1\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
    close(fd);
    VMscript_flush();
    VMscript_add_preset_list(PresetList);
    EXPECT_EQ(VMscript_compile(path), 0u);
    EXPECT_EQ(Hex(VMscript_output(), VMscript_output_size()), "05 B9 01 B5 01 79 01 B9 02 EC");
    std::remove(path);
}

}  // namespace
