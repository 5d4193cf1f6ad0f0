#pragma once
// Compiler of the device script language: a flex scanner and a bison LALR(1)
// parser that emit stack-machine bytecode, a string table and the 32-byte image
// header. There is one process-wide compiler; callers serialise compilations
// (they hold the configuration mutex). Reset it with VMscript_flush() and
// VMscript_add_preset_list(PresetList) before every VMscript_compile_string().
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Token codes of the scanner. The identifier table stores the token code of
// each name as its kind, so these numbers are part of the table format.
constexpr int VMscript_kNewIdentifier = 258;
constexpr int VMscript_kString = 259;
constexpr int VMscript_kInteger = 260;
constexpr int VMscript_kReal = 261;
constexpr int VMscript_kDefine = 262;
constexpr int VMscript_kVariable = 263;
constexpr int VMscript_kProperty = 264;
constexpr int VMscript_kFunction = 265;
constexpr int VMscript_kApi = 266;

// Opcode numbers (instruction byte = 112 + 4 * opcode + operand size code).
// Where an opcode names two instructions, the first name is the one without
// operand.
enum VMscript_opcode : int {
    VMscript_opPushInteger = 0,  // "Pop" / "Push Integer"
    VMscript_opAdd = 1,
    VMscript_opSub = 2,
    VMscript_opMul = 3,
    VMscript_opDiv = 4,
    VMscript_opAnd = 5,
    VMscript_opOrr = 6,
    VMscript_opEor = 7,
    VMscript_opLsl = 8,
    VMscript_opLsr = 9,
    VMscript_opCgt = 10,
    VMscript_opCge = 11,
    VMscript_opClt = 12,
    VMscript_opCle = 13,
    VMscript_opCeq = 14,
    VMscript_opCne = 15,
    VMscript_opDeclareVariable = 16,  // "Declare return" / "Declare Variable"
    VMscript_opPushVariable = 17,
    VMscript_opStoreVariable = 18,
    VMscript_opPushString = 19,
    VMscript_opPushFloat = 20,
    VMscript_opPushProperty = 21,
    VMscript_opStoreProperty = 22,
    VMscript_opPushPropertyByRef = 23,
    VMscript_opStorePropertyByRef = 24,
    VMscript_opDeclareVariableBySize = 25,
    VMscript_opPushVariableByRef = 26,
    VMscript_opStoreVariableByRef = 27,
    VMscript_opBranch = 31,        // "Exit" / "Branche"
    VMscript_opCall = 32,          // "Return" / "Call"
    VMscript_opBranchIfZero = 33,  // "End" / "Branche if Zero"
    VMscript_opApi = 34,           // "Set Event" / "Api"
    VMscript_opExtended = 35,      // "Cancel Event" / "Extended"
};
constexpr int VMscript_kLastOpcode = 35;
// Bytes below this value are complete "Push Integer Direct" instructions.
constexpr unsigned VMscript_kFirstOpcodeByte = 112;

constexpr unsigned VMscript_kMaxFunctionParameters = 16;
constexpr unsigned VMscript_kInfoStackSize = 1024;
constexpr uint32_t VMscript_kImageMagic = 0x1234;
constexpr uint32_t VMscript_kHeaderSize = 32;
// A script's image lives in a buffer of this size; a compilation whose image
// would not fit fails.
constexpr uint32_t VMscript_kMaxImageSize = 8192;
// Returned by VMscript_compile() when the file cannot be opened.
constexpr unsigned VMscript_kUnreadableFile = 0xFFFFFFFFu;

// One entry of a preset list; the list ends with an entry whose name is null.
struct VMscript_preset {
    const char* name;
    int kind;
    int32_t value;
};

// The vocabulary every compilation starts with: device properties, API
// functions and named constants (439 entries, some names twice).
extern const VMscript_preset PresetList[];
constexpr std::size_t VMscript_kPresetCount = 439;

// One name the compiler knows. Functions also carry their parameters'
// variable indices.
struct VMscript_identifier {
    std::string name;
    int kind = 0;
    int32_t value = 0;
    unsigned parameterCount = 0;
    int parameters[VMscript_kMaxFunctionParameters] = {};
};

// ---- Front end --------------------------------------------------------

// Resets the whole compiler: code, strings, identifiers, counters, errors.
void VMscript_flush();
void VMscript_add_preset_list(const VMscript_preset* entries);

// Compiles text (length 0: up to the terminating zero). Returns the line of
// the last error, 0 when the compilation succeeded.
unsigned VMscript_compile_string(const char* text, unsigned length);
// Compiles a file; VMscript_kUnreadableFile when it cannot be opened.
unsigned VMscript_compile(const char* path);

// The most recently added identifier with that name, or null.
const VMscript_identifier* VMscript_find_identifier(std::string_view name);
// Adds an identifier; a function (kind 265) becomes the current function.
void VMscript_add_identifier(std::string_view name, int kind, int32_t value);
// Appends a parameter to the current function (false when there is none or
// it is full); a negative variable ends the current function.
bool VMscript_add_function_parameter(int variable);

// Walking the parameters of a call: select the called function by its
// address, take one parameter per argument (0 when there are more arguments
// than parameters), and finish the call (false when parameters were left
// over). Calls nest: arguments may hold calls of their own.
void VMscript_function_select(int32_t address);
int VMscript_function_next_parameter();
bool VMscript_function_done();

int VMscript_GetNextVariableIndex();

// Feeds the scanner from the text being compiled, at most 8192 bytes at a
// time; 0 at the end of the text.
int VMscript_readInput(char* buffer, int maxSize);

// Reports a compile error: prints "Error <line> <message>" and records the
// line as the compilation's error line.
void yyerror(const char* message);
// The error lines printed by the last compilation (empty after success).
const std::string& VMscript_messages();

// Prints the API, property and define names of the identifier table.
void VMscript_print_presetList();
std::string VMscript_presetList_text();

// ---- Code generation ----------------------------------------------------

void VMscript_add_opcode(int opcode);
void VMscript_add_opcode_with_value(int opcode, uint32_t value);
void VMscript_add_opcode_with_signed_value(int opcode, int32_t value);
// Writes the low 16 bits of value into the two operand bytes of the
// instruction at position.
void VMscript_update_operand(uint32_t position, uint32_t value);
uint32_t VMscript_CurrentAddress();
void VMscript_push_info_stack(int32_t value);
int32_t VMscript_pop_info_stack();

uint32_t VMscript_AddString(const char* text);
const char* VMscript_GetString(uint32_t offset);

const uint8_t* VMscript_output();
uint32_t VMscript_output_size();
const uint8_t* VMscript_output_string();
uint32_t VMscript_output_string_size();
const uint8_t* VMscript_output_header();
uint32_t VMscript_output_header_size();

// Writes header, code and string table into buffer. Returns the image length,
// or 0 (writing nothing) when the image does not fit into capacity.
std::size_t VMscript_write_image(uint8_t* buffer, std::size_t capacity);

// The listing of the code buffer; VMscript_print() writes it to stdout.
std::string VMscript_listing();
void VMscript_print();
