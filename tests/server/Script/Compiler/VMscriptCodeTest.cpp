// The bytecode each construct of the language compiles to.
#include <gtest/gtest.h>

#include "VMscriptTestSupport.h"

namespace {

// One compilation case: a complete program and the exact bytes it must produce, written the way
// Hex prints them (upper-case pairs joined by single spaces), so the text compares with
// CompileResult::code directly.
struct CodeCase {
    const char* source;
    const char* code;
};

// Variables are numbered 1, 2, ... in order of first assignment; every
// program ends with "Exit" (EC).
const CodeCase kCodeCases[] = {
    // Integer pushes: direct bytes from -12 to 99, else the smallest operand.
    {"x = 5\n", "05 B9 01 EC"},
    {"x = -3\n", "6D B9 01 EC"},
    {"x = -12\n", "64 B9 01 EC"},
    {"x = 99\n", "63 B9 01 EC"},
    {"x = 100\n", "71 64 B9 01 EC"},
    {"x = -13\n", "73 F3 FF FF FF B9 01 EC"},
    {"x = 255\n", "71 FF B9 01 EC"},
    {"x = 256\n", "72 00 01 B9 01 EC"},
    {"x = 65536\n", "73 00 00 01 00 B9 01 EC"},
    {"x = 0x1F\n", "1F B9 01 EC"},
    {"x = 0b101\n", "05 B9 01 EC"},
    {"x = 0x\n", "00 B9 01 EC"},
    {"x = 0xFFFFFFFF\n", "6F B9 01 EC"},
    // Constant right operands are operands of the instruction, never direct.
    {"x = 1\ny = x + 300\n", "01 B9 01 B5 01 76 2C 01 B9 02 EC"},
    {"x = 1\ny = x * -1\n", "01 B9 01 B5 01 7F FF FF FF FF B9 02 EC"},
    {"x = 3 - 2\n", "03 79 02 B9 01 EC"},
    // Grouping: constants complete at once, other right sides extend.
    {"a = 5\nb = a - 1 - 2\n", "05 B9 01 B5 01 79 01 79 02 B9 02 EC"},
    {"x = 1 - 2 - 3\n", "01 79 02 79 03 B9 01 EC"},
    {"a = 5\nc = 6\nd = 7\nb = a - c - d\n", "05 B9 01 06 B9 02 07 B9 03 B5 01 B5 02 B5 03 78 78 B9 04 EC"},
    {"a = 1\nb = 2\nc = 3\nx = a * b - c\n", "01 B9 01 02 B9 02 03 B9 03 B5 01 B5 02 B5 03 78 7C B9 04 EC"},
    {"a = 1\nb = 2\nx = a - b * 2 + a\n", "01 B9 01 02 B9 02 B5 01 B5 02 7D 02 B5 01 74 78 B9 03 EC"},
    {"a = 1\nx = (a - 1) * 2\n", "01 B9 01 B5 01 79 01 7D 02 B9 02 EC"},
    {"a = 1\nx = a - (1 - a)\n", "01 B9 01 B5 01 01 B5 01 78 78 B9 02 EC"},
    // Defined constants, preset and declared.
    {"x = ui.bpz.1\n", "02 B9 01 EC"},
    {"x = ui.fontmode.right\n", "72 00 01 B9 01 EC"},
    {"x = settings.tone.level.mute\n", "73 9D FF FF FF B9 01 EC"},
    {"define k 7\nx = k\n", "07 B9 01 EC"},
    {"define k ui.fontmode.center\nx = k\n", "72 00 0A B9 01 EC"},
    {"x = 1\ny = x + ui.bpz.2\n", "01 B9 01 B5 01 75 03 B9 02 EC"},
    // Properties, also by reference.
    {"x = settings.user.id\n", "C6 00 02 B9 01 EC"},
    {"x = channel.input.status\n", "C6 08 C0 B9 01 EC"},
    {"settings.user.id = 3\n", "03 CA 00 02 EC"},
    {"channel.priority = 1\n", "01 C9 0E EC"},
    {"channel.talk[2] = 1\n", "02 01 D2 02 10 EC"},
    {"x = channel.talk[2]\n", "02 CE 02 10 B9 01 EC"},
    // Declarations and arrays.
    {"var a = 2\n", "02 B1 01 EC"},
    {"local z = 1\n", "01 B1 01 EC"},
    {"a = 1\nvar a = 2\n", "01 B9 01 02 B1 01 EC"},
    {"var a[4]\n", "04 00 D5 01 EC"},
    {"a = 1\nvar a[3]\n", "01 B9 01 03 00 D5 01 EC"},
    {"var a[4] = 7\n", "04 07 D5 01 EC"},
    {"a = 1\nvar a[3] = 1\n", "01 B9 01 03 01 D5 01 EC"},
    {"a = 1\na[2] = 5\n", "01 B9 01 02 05 DD 01 EC"},
    {"b[1] = 3\n", "01 03 DD 01 EC"},
    {"a = 1\nx = a[0]\n", "01 B9 01 00 D9 01 B9 02 EC"},
    // Strings share table entries; reals push their bit pattern.
    {"s = \"abc\"\nt = \"abc\"\n", "BD 00 B9 01 BD 00 B9 02 EC"},
    {"s = \"ab\"\nt = \"cd\"\n", "BD 00 B9 01 BD 03 B9 02 EC"},
    {"x = 1.5\n", "C3 00 00 C0 3F B9 01 EC"},
    {"x = 1.\n", "C3 00 00 80 3F B9 01 EC"},
    {"x = -.5\n", "C3 00 00 00 BF B9 01 EC"},
    {"x = .\n", "C1 00 B9 01 EC"},
    // Conditional expression: the condition is the whole chain before "?".
    {"x = 1\ny = x ? 2 : 3\n", "01 B9 01 B5 01 F6 0C 00 02 EE 0D 00 03 B9 02 EC"},
    {"x = 1\ny = x - 1 ? 2 : x + 1\n", "01 B9 01 B5 01 79 01 F6 0E 00 02 EE 12 00 B5 01 75 01 B9 02 EC"},
    // if, if/else, while, for.
    {"x = 1\nif x\ny = 2\nend\n", "01 B9 01 B5 01 F6 0B 00 02 B9 02 EC"},
    {"x = 1\nif x\ny = 2\nelse\ny = 3\nend\n", "01 B9 01 B5 01 F6 0E 00 02 B9 02 EE 11 00 03 B9 02 EC"},
    {"x = 1\nwhile x\nx = 0\nend\n", "01 B9 01 B0 B5 01 F6 0E 00 00 B9 01 ED 04 F4 EC"},
    {"for i = 1 to 3\nx = i\nend\n", "B0 01 B1 01 B5 01 B9 02 B5 01 75 01 B9 01 B5 01 99 03 F5 04 F4 EC"},
    {"for i = -5 to 1000\n\nend\n", "B0 6B B1 01 B5 01 75 01 B9 01 B5 01 9A E8 03 F5 04 F4 EC"},
    {"i = 0\nfor i = 1 to 2\n\nend\n", "00 B9 01 B0 01 B1 01 B5 01 75 01 B9 01 B5 01 99 02 F5 07 F4 EC"},
    // Functions: skipped by a branch, called with their parameters declared.
    {"function f(a, b)\nreturn a + b\nend\nx = f(1, 2)\n",
     "EE 0B 00 B5 01 B5 02 74 F0 00 F0 B0 01 B1 01 02 B1 02 F1 03 B9 03 EC"},
    {"function g()\n\nend\ng()\n", "EE 05 00 00 F0 B0 F1 03 70 EC"},
    {"function f(n)\nif n\nreturn f(n - 1)\nend\nend\n",
     "EE 14 00 B5 01 F6 12 00 B0 B5 01 79 01 B1 01 F1 03 F0 00 F0 EC"},
    {"a = 1\nfunction f(a)\nreturn a\nend\nx = f(2)\n", "01 B9 01 EE 0B 00 B5 01 F0 00 F0 B0 02 B1 01 F1 06 B9 02 EC"},
    {"function f(a)\nreturn a\nend\nx = f(f(1))\n",
     "EE 08 00 B5 01 F0 00 F0 B0 B0 01 B1 01 F1 03 B1 01 F1 03 B9 02 EC"},
    // API calls.
    {"x = random()\n", "B0 F9 2F B9 01 EC"},
    {"x = device.type()\n", "B0 FA 01 30 B9 01 EC"},
    {"ui.draw.text(1, \"hi\")\n", "B0 01 BD 00 F9 85 70 EC"},
    // Events and cancel.
    {"event settings.user.id\nx = 1\nend\n", "72 0D 00 00 72 00 02 F8 B0 01 B9 01 EC EC"},
    {"event channel.talk[2]\n\nend\n", "72 0A 00 02 72 02 10 F8 B0 EC EC"},
    {"event channel.priority\n\nend\n", "72 08 00 00 0E F8 B0 EC EC"},
    {"cancel settings.user.id\n", "00 72 00 02 FC EC"},
    {"cancel channel.talk[1]\n", "01 72 02 10 FC EC"},
    {"cancel\n", "00 00 FC EC"},
    // Lexical details: skipped characters, comments, names that start like
    // keywords, empty lines.
    {"\n", "EC"},
    {"\n\nx = 5 ;@#$%~{}!'\r\n", "05 B9 01 EC"},
    {"x = 5\n// note\ny = 1\n", "05 B9 01 01 B9 02 EC"},
    {"/* one\ntwo */x = 5\n", "05 B9 01 EC"},
    {"variable = 1\nendx = 2\ntoto = 3\n", "01 B9 01 02 B9 02 03 B9 03 EC"},
};

// Each case goes through CompileScript, which flushes the compiler and reloads the presets first.
// Every expected string therefore starts variable numbering at 01, and no string table entry
// carries over from the case before. The source is streamed with each failure so the failing case
// can be picked out of the loop.
TEST(VMscriptCode, EveryConstructCompilesToItsBytes) {
    for (const CodeCase& c : kCodeCases) {
        CompileResult result = CompileScript(c.source);
        // Zero errorLine means success; on failure the compiler's messages are printed beside the
        // source.
        EXPECT_EQ(result.errorLine, 0u) << c.source << result.messages;
        // Comparing the full byte string also checks the length and the closing EC, not only the
        // instructions of interest.
        EXPECT_EQ(result.code, c.code) << c.source;
    }
}

// Pairs an operator's text with its number; the number alone determines the opcodes expected
// below.
struct OperatorCase {
    const char* text;
    int opcode;
};

// Each operator gets two statements. y = x op 2 compiles to the form with a one-byte constant
// operand, and z = x op x to the form that takes both operands from the stack.
TEST(VMscriptCode, OperatorsMapToTheirOpcodesWithAndWithoutConstantOperand) {
    const OperatorCase operators[] = {
        {"+", 1},  {"-", 2},  {"*", 3},   {"/", 4},  {"&", 5},   {"|", 6},   {"^", 7},   {">>", 8},
        {"<<", 9}, {">", 10}, {">=", 11}, {"<", 12}, {"<=", 13}, {"==", 14}, {"!=", 15},
    };
    for (const OperatorCase& op : operators) {
        std::string source = std::string("x = 1\ny = x ") + op.text + " 2\nz = x " + op.text + " x\n";
        char expected[128];
        // Every operator owns four consecutive opcodes starting at 112 + 4 * opcode; the table
        // cases show the base taking no operand and base + 1, + 2, + 3 taking one-, two- and
        // four-byte constants. For + (1) that is 0x74, 0x75 (x + ui.bpz.2) and 0x76 (x + 300); for
        // * (3) it is 0x7C and 0x7F (x * -1); for > (10) it is 0x98, 0x99 and 0x9A in the for
        // loops.
        int withoutOperand = 112 + 4 * op.opcode;
        // %02X gives the same upper-case two-digit form as Hex, so the whole program compares as
        // one string, well under 128 characters.
        std::snprintf(expected, sizeof expected, "01 B9 01 B5 01 %02X 02 B9 02 B5 01 B5 01 %02X B9 03 EC",
                      withoutOperand + 1, withoutOperand);
        CompileResult result = CompileScript(source);
        EXPECT_EQ(result.errorLine, 0u) << op.text;
        // The operator's text labels each failure, since one loop covers all fifteen.
        EXPECT_EQ(result.code, expected) << op.text;
    }
}

}  // namespace
