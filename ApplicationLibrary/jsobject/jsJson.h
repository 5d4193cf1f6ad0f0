#pragma once
#include <rapidjson/document.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jsKeys.h"

// A growable, always zero-terminated text buffer that JSON writers append to.
// It never writes past its capacity; when an append needs room the capacity
// grows by at least the documented step (and at least doubles, so long texts
// are built in linear time).
class jsStringBuffer {
public:
    explicit jsStringBuffer(unsigned capacity = 1024);
    ~jsStringBuffer();
    jsStringBuffer(const jsStringBuffer&) = delete;
    jsStringBuffer& operator=(const jsStringBuffer&) = delete;

    jsStringBuffer& operator+=(const char* text) {
        if (text) AddString(text, static_cast<unsigned>(std::strlen(text)));
        return *this;
    }
    jsStringBuffer& operator+=(const std::string& text) {
        AddString(text.data(), static_cast<unsigned>(text.size()));
        return *this;
    }
    // Appends one character (without this, a char would be written as its
    // number). Only a char itself comes here: other integers go to the int form.
    template <class C>
    requires std::same_as<C, char> jsStringBuffer& operator+=(C c) {
        if (Free() <= 1 && !Grow(1)) return *this;
        m_Text[m_Length++] = c;
        m_Text[m_Length] = 0;
        return *this;
    }
    // Appends the decimal text of `value`.
    jsStringBuffer& operator+=(int value);

    void AddString(const char* bytes, unsigned count) {
        if (count >= Free() && !Grow(count)) return;
        std::memcpy(m_Text + m_Length, bytes, count);
        m_Length += count;
        m_Text[m_Length] = 0;
    }
    // Appends `count` copies of `c`.
    void append(unsigned count, char c);
    // Appends `count` bytes as the inside of a JSON string: quotation marks,
    // backslashes and control characters escaped, every other byte as it is.
    void AddEscaped(const char* bytes, unsigned count);
    // Appends a node key as the inside of a JSON string. Keys are texts that
    // clients chose; nearly all are plain and are copied as they are.
    void AddKey(const jsKey& key) {
        if (key.NeedsEscape())
            AddEscaped(key.Get(), key.Length());
        else
            AddString(key.Get(), key.Length());
    }

    // Bytes that can still be appended before the terminating zero.
    unsigned Free() const { return m_Capacity - m_Length - 1; }
    // Grows the capacity by `count`, or by 1024 when `count` is at most 1024.
    void IncreaseSize(unsigned count);

    const char* GetText() const { return m_Text; }
    const char* c_str() const { return m_Text; }
    char* Data() { return m_Text; }
    unsigned Length() const { return m_Length; }
    unsigned Capacity() const { return m_Capacity; }
    bool IsEmpty() const { return m_Length == 0; }
    // Empties the text; the capacity remains.
    void Clear() {
        m_Length = 0;
        m_Text[0] = 0;
    }
    // Cuts the text back to `length` characters (no effect when longer than the text).
    void Truncate(unsigned length) {
        if (length < m_Length) {
            m_Length = length;
            m_Text[m_Length] = 0;
        }
    }
    std::string ToString() const { return std::string(m_Text, m_Length); }
    // Gives memory back: a buffer that grew beyond `capacity` bytes returns
    // to that size when its text fits (else nothing happens).
    void ShrinkTo(unsigned capacity);

private:
    // Grows for an append of `count` bytes; false when the size limit leaves no room.
    bool Grow(unsigned count);

    char* m_Text;
    unsigned m_Capacity;
    unsigned m_Length = 0;
};

// Writes the elements of a JSON array, the text between its brackets, the way
// the tree writes its arrays: elements separated by commas and, in pretty
// text (indent > 0) with `lineBreaks`, by line breaks; in pretty text Close
// ends the list on a line of its own, aligned with its key.
class jsonArrayWriter {
public:
    jsonArrayWriter(jsStringBuffer& buffer, int indent, bool lineBreaks)
        : m_Buffer(buffer), m_Indent(indent), m_LineBreaks(lineBreaks) {}
    // Starts an element; its text is appended to the buffer returned.
    jsStringBuffer& Next();
    // An element that is the quoted text (written as it is, not escaped).
    void AddQuoted(const char* text, unsigned length);
    // An element that is a node key as a JSON string.
    void AddKey(const jsKey& key);
    // True when at least one element was written.
    bool Close();

private:
    jsStringBuffer& m_Buffer;
    int m_Indent;
    bool m_LineBreaks;
    bool m_Written = false;
};

// Member lookups that tolerate any JSON: a missing member, a member of
// another type and a value that is no object all count as absent.
// The member `name` when it is a string, else null.
const rapidjson::Value* jsonString(const rapidjson::Value& object, const char* name);
// The text of the string member `name`, else `fallback`.
std::string jsonText(const rapidjson::Value& object, const char* name, const char* fallback = "");
// The member `name` when it is an int, else `fallback`.
int jsonInt(const rapidjson::Value& object, const char* name, int fallback);

// The text as a JSON string, quoted and escaped by RapidJSON's writer (a text
// that needs no escaping comes out as itself between quotes).
std::string jsonQuoted(const std::string& text);
// Any value as compact JSON text.
std::string jsonCompact(const rapidjson::Value& value);

// The one rule for member names that number the members of a collection: a
// plain decimal "1".."N", digits only, without a leading zero, sign or other
// text. Returns the number, or 0 when the name is not one. Numbers above
// kJsonMemberNumberMax give that value, so that they stay above every limit.
constexpr long long kJsonMemberNumberMax = 1LL << 40;
long long jsonMemberNumber(const char* name, size_t length);
inline long long jsonMemberNumber(const char* name) { return jsonMemberNumber(name, std::strlen(name)); }

// The leading decimal number of a text as atoi reads it, limited to the int
// range instead of overflowing; 0 when there is none or `text` is null.
int jsLeadingInt(const char* text);

// The text of a file read whole, zero-terminated. A large text gets memory of
// its own, in huge pages where the system gives them on request: reading the
// tens of megabytes of a large configuration then costs a few dozen page
// faults rather than thousands.
class jsonFileText {
public:
    jsonFileText() = default;
    ~jsonFileText() { Release(); }
    jsonFileText(const jsonFileText&) = delete;
    jsonFileText& operator=(const jsonFileText&) = delete;

    // Reads the regular file at `path` (the memory of an earlier text is
    // reused when large enough): 0, or jsonHandler::kErrorOpen, kErrorRead or
    // kErrorNoObject (no "{" anywhere).
    int Read(const char* path);
    char* Data() { return m_Data; }
    const char* Data() const { return m_Data; }
    size_t Size() const { return m_Size; }
    size_t Capacity() const { return m_Capacity; }
    void Release();

private:
    bool Reserve(size_t bytes);

    char* m_Data = nullptr;
    size_t m_Capacity = 0;
    size_t m_Size = 0;
    bool m_Mapped = false;
};

namespace jsonDetail {
// Owns the memory pool of a jsonHandler; a base class so that it is built
// before the document that uses it.
struct PoolHolder {
    // RapidJSON's own chunk size: the document of a large configuration file
    // takes hundreds of megabytes, and small chunks cost an allocation every
    // few values.
    rapidjson::MemoryPoolAllocator<> pool{64 * 1024};
};
}  // namespace jsonDetail

// A parsed JSON document; the handler itself is the document's root value,
// so callers look members up on it directly. Text parsed in place (and every
// file read) stays owned by the handler while the document points into it.
class jsonHandler : private jsonDetail::PoolHolder, public rapidjson::Document {
public:
    // Deepest nesting of objects and arrays accepted; deeper text is refused
    // before anything is built, so every recursive walk of a document is bounded.
    static constexpr int kMaxDepth = 256;
    // Results of Parse and ParseFile besides 0 and RapidJSON's positive codes.
    static constexpr int kErrorOpen = -1;      // file cannot be opened (or is not a regular file)
    static constexpr int kErrorRead = -3;      // fewer bytes read than the file holds
    static constexpr int kErrorNoObject = -4;  // the file contains no "{"
    static constexpr int kErrorTooDeep = -5;   // nesting deeper than kMaxDepth
    static constexpr int kErrorRefused = -6;   // a member name or text the caller's check refused
    static constexpr int kErrorStopped = -7;   // the caller's stop flag was set during the parse

    jsonHandler();
    jsonHandler(const jsonHandler&) = delete;
    jsonHandler& operator=(const jsonHandler&) = delete;

    // Reads the whole file and parses it in place. 0 or an error code above.
    int ParseFile(const char* path);
    // Parses a copy of `text`. 0, a RapidJSON ParseErrorCode or kErrorTooDeep.
    int Parse(const char* text);
    // Parses `text` in place (it is modified and must outlive the document) or a copy of it.
    int Parse(char* text, bool inPlace);
    // The same, ending early with kErrorStopped once another thread sets
    // `stop`: a large text can take seconds to parse.
    int Parse(char* text, bool inPlace, const std::atomic<bool>& stop);
    // Debug listing of an object's members on standard output.
    void PrintObject(const rapidjson::Value& value, int indent);

    // The root value (the handler itself).
    const rapidjson::Value& Root() const { return *this; }
    // Where the last parse found its text broken: the byte offset RapidJSON
    // reports with its error (0 after a parse without one).
    size_t ErrorOffset() const { return m_ErrorOffset; }

    // Memory the handler holds for its document and text between parses.
    size_t HeldBytes() const;
    // Drops the document and gives its memory and any file text back; the
    // next parse starts afresh. For holders that keep a handler for the
    // life of the process, after a large text.
    void Release();

private:
    int ParseText(char* text, bool inPlace, const std::atomic<bool>* stop = nullptr);

    jsonFileText m_FileText;
    size_t m_ErrorOffset = 0;
};

// A configuration file read for loading without its whole document: the
// document of a large file takes a fifth again of the memory of the tree
// built from it. The root object's members are handed out one at a time, and
// the members of the objects that `split` names one at a time as well (the
// collections that make up most of a file), each as a small document of one
// member, {name: value}, built exactly as a whole parse builds it.
class jsonFileReader {
public:
    // Reads the whole file: 0, or the error codes of jsonHandler::ParseFile
    // for a missing, unreadable or objectless file.
    int Open(const char* path);
    // True when the text begins as an object with at least one member (what
    // follows is not looked at).
    bool StartsWithMember() const;
    // Parses the whole text into `document` (a copy of it: the text stays);
    // returns as jsonHandler::Parse.
    int ReadDocument(jsonHandler& document) const;
    // Parses the whole text and builds nothing: 0, a RapidJSON ParseErrorCode
    // or jsonHandler::kErrorTooDeep, as a parse of its document would end.
    int Check() const;
    // Told of every member name (`isName`; its path ends with it) and every
    // string value, with the names of the members that lead there (valid
    // during the call); false refuses it.
    using TextCheck =
        std::function<bool(const std::vector<std::string_view>& path, const char* text, size_t length, bool isName)>;
    // The same, and jsonHandler::kErrorRefused as soon as `texts` refuses one.
    int Check(const TextCheck& texts) const;

    // The members of the root object in the file's order. `splitName` is null
    // for a member of the root, or names the root member it belongs to.
    using Split = std::function<bool(const char* name)>;
    // `longestText`: at least as many bytes as the piece's longest member
    // name or string (its own name included) takes as jsString stores it.
    using Apply = std::function<void(const char* splitName, const rapidjson::Value& piece, std::size_t longestText)>;
    // Parses the text in place, so once only: returns as Check, and a text
    // that turns out bad half-way has had its pieces before the fault applied.
    int ReadPieces(const Split& split, const Apply& apply);

private:
    jsonFileText m_Text;
    bool m_HasText = false;
};
