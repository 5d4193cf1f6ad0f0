#include "jsJson.h"

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <new>

#include "jsValues.h"

// ---------------------------------------------------------------------------
// jsStringBuffer

namespace {
constexpr unsigned kMaxCapacity = 0xFFFFFFFFu;
constexpr unsigned kGrowStep = 1024;

// Writes the decimal digits of `value` ending just before `end`; returns the first character.
char* FormatInt(int value, char* end) {
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *--p = '-';
    return p;
}

// The text lives in memory of the C allocator: a long text that grows is
// moved by realloc, which for large blocks remaps the pages instead of
// copying them (a whole configuration's text grows through 64 MB).
char* ResizedText(char* text, unsigned capacity) {
    char* resized = static_cast<char*>(std::realloc(text, capacity));
    if (resized == nullptr) throw std::bad_alloc();
    return resized;
}

}  // namespace

jsStringBuffer::jsStringBuffer(unsigned capacity) : m_Capacity(std::max(capacity, 1u)) {
    m_Text = ResizedText(nullptr, m_Capacity);
    m_Text[0] = 0;
}

jsStringBuffer::~jsStringBuffer() { std::free(m_Text); }

void jsStringBuffer::IncreaseSize(unsigned count) {
    const unsigned step = count <= kGrowStep ? kGrowStep : count;
    const unsigned capacity = step > kMaxCapacity - m_Capacity ? kMaxCapacity : m_Capacity + step;
    if (capacity == m_Capacity) return;
    m_Text = ResizedText(m_Text, capacity);
    m_Capacity = capacity;
}

void jsStringBuffer::ShrinkTo(unsigned capacity) {
    if (capacity >= m_Capacity || m_Length >= capacity) return;
    // A fresh block rather than realloc: the pages of a block cut back in
    // place stay in memory although the text no longer uses them, those of a
    // fresh one only once they are written.
    char* text = ResizedText(nullptr, capacity);
    std::memcpy(text, m_Text, m_Length + 1);
    std::free(m_Text);
    m_Text = text;
    m_Capacity = capacity;
}

bool jsStringBuffer::Grow(unsigned count) {
    // The documented step (one more byte so that `count` fits with the zero), or
    // the current capacity when that is more, so that a long run of small
    // appends reallocates only a logarithmic number of times.
    IncreaseSize(std::max(count + 1, m_Capacity));
    return count < Free();
}

jsStringBuffer& jsStringBuffer::operator+=(int value) {
    if (Free() <= 32 && !Grow(32)) return *this;
    char digits[16];
    char* end = digits + sizeof digits;
    char* first = FormatInt(value, end);
    const unsigned count = static_cast<unsigned>(end - first);
    std::memcpy(m_Text + m_Length, first, count);
    m_Length += count;
    m_Text[m_Length] = 0;
    return *this;
}

void jsStringBuffer::append(unsigned count, char c) {
    if (count >= Free() && !Grow(count)) return;
    std::memset(m_Text + m_Length, c, count);
    m_Length += count;
    m_Text[m_Length] = 0;
}

void jsStringBuffer::AddEscaped(const char* bytes, unsigned count) {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned plain = 0;  // start of the run of bytes not yet copied
    for (unsigned i = 0; i < count; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        AddString(bytes + plain, i - plain);
        plain = i + 1;
        char escape[6] = {'\\', 0, 0, 0, 0, 0};
        unsigned length = 2;
        switch (c) {
            case '"': escape[1] = '"'; break;
            case '\\': escape[1] = '\\'; break;
            case '\b': escape[1] = 'b'; break;
            case '\t': escape[1] = 't'; break;
            case '\n': escape[1] = 'n'; break;
            case '\f': escape[1] = 'f'; break;
            case '\r': escape[1] = 'r'; break;
            default:
                escape[1] = 'u';
                escape[2] = '0';
                escape[3] = '0';
                escape[4] = kHex[c >> 4];
                escape[5] = kHex[c & 0x0F];
                length = 6;
                break;
        }
        AddString(escape, length);
    }
    AddString(bytes + plain, count - plain);
}

// ---------------------------------------------------------------------------
// jsonHandler

namespace {
// Builds the document from the reader's events like the document itself does,
// but refuses nesting deeper than jsonHandler::kMaxDepth, and ends the parse
// once the caller's stop flag (if any) is set.
class DepthLimitedBuilder {
public:
    DepthLimitedBuilder(rapidjson::Document& document, const std::atomic<bool>* stop)
        : m_Document(document), m_Stop(stop) {}

    bool Null() { return GoesOn() && m_Document.Null(); }
    bool Bool(bool b) { return GoesOn() && m_Document.Bool(b); }
    bool Int(int i) { return GoesOn() && m_Document.Int(i); }
    bool Uint(unsigned u) { return GoesOn() && m_Document.Uint(u); }
    bool Int64(int64_t i) { return GoesOn() && m_Document.Int64(i); }
    bool Uint64(uint64_t u) { return GoesOn() && m_Document.Uint64(u); }
    bool Double(double d) { return GoesOn() && m_Document.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) {
        return GoesOn() && m_Document.RawNumber(s, length, copy);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy) {
        return GoesOn() && m_Document.String(s, length, copy);
    }
    bool Key(const char* s, rapidjson::SizeType length, bool copy) {
        return GoesOn() && m_Document.Key(s, length, copy);
    }
    bool StartObject() { return GoesOn() && Enter() && m_Document.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --m_Depth;
        return m_Document.EndObject(members);
    }
    bool StartArray() { return GoesOn() && Enter() && m_Document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --m_Depth;
        return m_Document.EndArray(elements);
    }

    bool TooDeep() const { return m_TooDeep; }
    bool Stopped() const { return m_Stopped; }

private:
    bool Enter() {
        if (++m_Depth > jsonHandler::kMaxDepth) {
            m_TooDeep = true;
            return false;
        }
        return true;
    }
    // Looked at for every value: one relaxed load, next to building the value.
    bool GoesOn() {
        if (m_Stop == nullptr || !m_Stop->load(std::memory_order_relaxed)) return true;
        m_Stopped = true;
        return false;
    }

    rapidjson::Document& m_Document;
    const std::atomic<bool>* m_Stop;
    int m_Depth = 0;
    bool m_TooDeep = false;
    bool m_Stopped = false;
};

void PrintScalar(const rapidjson::Value& value) {
    if (value.IsString())
        std::printf("%s", value.GetString());
    else if (value.IsBool())
        std::printf("%s", value.GetBool() ? "true" : "false");
    else if (value.IsNull())
        std::printf("null");
    else if (value.IsInt64())
        std::printf("%" PRId64, value.GetInt64());
    else if (value.IsUint64())
        std::printf("%" PRIu64, value.GetUint64());
    else if (value.IsNumber())
        std::printf("%g", value.GetDouble());
}
}  // namespace

jsonHandler::jsonHandler() : rapidjson::Document(&pool) {}

int jsonHandler::Parse(const char* text) { return ParseText(const_cast<char*>(text), false); }

int jsonHandler::Parse(char* text, bool inPlace) { return ParseText(text, inPlace); }

int jsonHandler::Parse(char* text, bool inPlace, const std::atomic<bool>& stop) {
    return ParseText(text, inPlace, &stop);
}

int jsonHandler::ParseText(char* text, bool inPlace, const std::atomic<bool>* stop) {
    // The old value lives in the pool: drop it before the pool is cleared.
    SetNull();
    pool.Clear();
    m_ErrorOffset = 0;
    if (!text) return rapidjson::kParseErrorDocumentEmpty;

    DepthLimitedBuilder builder(*this, stop);
    rapidjson::ParseResult result;
    // The iterative parser keeps its own stack on the heap, so no text can
    // exhaust the thread's stack while it is read.
    auto generate = [&](rapidjson::Document&) {
        rapidjson::Reader reader;
        if (inPlace) {
            rapidjson::InsituStringStream stream(text);
            result = reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, builder);
        } else {
            rapidjson::StringStream stream(text);
            result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, builder);
        }
        return !result.IsError();
    };
    Populate(generate);
    m_ErrorOffset = result.IsError() ? result.Offset() : 0;
    if (builder.TooDeep()) return kErrorTooDeep;
    if (builder.Stopped()) return kErrorStopped;
    return result.IsError() ? static_cast<int>(result.Code()) : 0;
}

bool jsonFileText::Reserve(size_t bytes) {
    if (bytes <= m_Capacity) return true;
    Release();
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes < kHugePage) {
        m_Data = new (std::nothrow) char[bytes];
        m_Capacity = m_Data ? bytes : 0;
        return m_Data != nullptr;
    }
    const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return false;
    madvise(memory, length, MADV_HUGEPAGE);  // a request: without huge pages it works as well
    m_Data = static_cast<char*>(memory);
    m_Capacity = length;
    m_Mapped = true;
    return true;
}

void jsonFileText::Release() {
    if (m_Mapped)
        munmap(m_Data, m_Capacity);
    else
        delete[] m_Data;
    m_Data = nullptr;
    m_Capacity = 0;
    m_Size = 0;
    m_Mapped = false;
}

int jsonFileText::Read(const char* path) {
    m_Size = 0;
    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return jsonHandler::kErrorOpen;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        return jsonHandler::kErrorOpen;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (!Reserve(size + 1)) {
        std::fclose(file);
        return jsonHandler::kErrorRead;
    }
    const size_t read = std::fread(m_Data, 1, size, file);
    std::fclose(file);
    if (read < size) return jsonHandler::kErrorRead;
    m_Data[size] = 0;
    m_Size = size;
    if (!std::memchr(m_Data, '{', size)) return jsonHandler::kErrorNoObject;
    return 0;
}

int jsonHandler::ParseFile(const char* path) {
    // The document may point into the file buffer that is about to be reused.
    SetNull();
    pool.Clear();
    if (const int error = m_FileText.Read(path); error != 0) return error;
    return ParseText(m_FileText.Data(), true);
}

size_t jsonHandler::HeldBytes() const { return pool.Capacity() + m_FileText.Capacity(); }

void jsonHandler::Release() {
    SetNull();
    pool.Clear();
    m_FileText.Release();
}

void jsonHandler::PrintObject(const rapidjson::Value& value, int indent) {
    const std::string pad(static_cast<size_t>(std::max(indent, 0)), ' ');
    auto printMember = [&](const char* name, const rapidjson::Value& member) {
        std::printf("%s%s : ", pad.c_str(), name);
        if (member.IsObject() || member.IsArray()) {
            std::printf("\n");
            PrintObject(member, indent + 1);
        } else {
            PrintScalar(member);
            std::printf("\n");
        }
    };
    if (value.IsObject()) {
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) printMember(m->name.GetString(), m->value);
    } else if (value.IsArray()) {
        for (rapidjson::SizeType i = 0; i < value.Size(); ++i) printMember(std::to_string(i).c_str(), value[i]);
    }
}

// ---------------------------------------------------------------------------
// jsonArrayWriter

jsStringBuffer& jsonArrayWriter::Next() {
    if (m_Written) {
        m_Buffer += ',';
        if (m_Indent && m_LineBreaks) m_Buffer.AddString("\r\n", 2);
    }
    m_Written = true;
    return m_Buffer;
}

void jsonArrayWriter::AddQuoted(const char* text, unsigned length) {
    Next() += '"';
    m_Buffer.AddString(text, length);
    m_Buffer += '"';
}

void jsonArrayWriter::AddKey(const jsKey& key) {
    Next() += '"';
    m_Buffer.AddKey(key);
    m_Buffer += '"';
}

bool jsonArrayWriter::Close() {
    if (m_Indent) {
        if (m_Written) m_Buffer.AddString("\r\n", 2);
        m_Buffer.append(static_cast<unsigned>(m_Indent - 1), ' ');
    }
    return m_Written;
}

// ---------------------------------------------------------------------------
// Members and numbers

const rapidjson::Value* jsonString(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? &member->value : nullptr;
}

std::string jsonText(const rapidjson::Value& object, const char* name, const char* fallback) {
    const rapidjson::Value* text = jsonString(object, name);
    return text != nullptr ? std::string(text->GetString(), text->GetStringLength()) : std::string(fallback);
}

int jsonInt(const rapidjson::Value& object, const char* name, int fallback) {
    if (!object.IsObject()) return fallback;
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsInt() ? member->value.GetInt() : fallback;
}

long long jsonMemberNumber(const char* name, size_t length) {
    if (length == 0 || name[0] < '1' || name[0] > '9') return 0;
    long long number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = std::min(number * 10 + (name[i] - '0'), kJsonMemberNumberMax);
    }
    return number;
}

int jsLeadingInt(const char* text) {
    if (!text) return 0;
    const long long value = std::strtoll(text, nullptr, 10);
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::string jsonQuoted(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string jsonCompact(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------------------------------------------------------------------------
// jsonFileReader

namespace {
// Follows the text and builds nothing but refuses what a document's parse
// refuses; with a check, it also hands every member name and string value to
// it with the names of the members that lead there.
class TextChecker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TextChecker> {
public:
    explicit TextChecker(const jsonFileReader::TextCheck& check) : m_Check(check) {}

    bool StartObject() { return Enter(true); }
    bool EndObject(rapidjson::SizeType) { return Leave(); }
    bool StartArray() { return Enter(false); }
    bool EndArray(rapidjson::SizeType) { return Leave(); }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        if (!m_Check) return true;
        // The reader reuses the key's memory: the path keeps a copy, in a
        // string per depth that is reused, not made again, for every member.
        const size_t depth = m_Path.size();
        if (depth == m_Keys.size()) m_Keys.emplace_back();
        m_Keys[depth].assign(text, length);
        m_Path.emplace_back(m_Keys[depth]);
        if (m_Check(m_Path, text, length, true)) return true;
        m_Refused = true;
        return false;
    }
    bool String(const char* text, rapidjson::SizeType length, bool) {
        if (m_Check && !m_Check(m_Path, text, length, false)) {
            m_Refused = true;
            return false;
        }
        return Default();
    }
    bool Default() {
        // A value ends its member; in an array the member goes on.
        if (!m_InObject.empty() && m_InObject.back() && !m_Path.empty()) m_Path.pop_back();
        return true;
    }
    bool TooDeep() const { return m_TooDeep; }
    bool Refused() const { return m_Refused; }

private:
    bool Enter(bool object) {
        if (m_Check) m_InObject.push_back(object);
        m_TooDeep = ++m_Depth > jsonHandler::kMaxDepth;
        return !m_TooDeep;
    }
    bool Leave() {
        --m_Depth;
        if (!m_Check) return true;
        m_InObject.pop_back();
        return Default();
    }
    const jsonFileReader::TextCheck& m_Check;
    std::deque<std::string> m_Keys;  // a deque keeps its strings in place as it grows
    std::vector<std::string_view> m_Path;
    std::vector<bool> m_InObject;
    int m_Depth = 0;
    bool m_TooDeep = false;
    bool m_Refused = false;
};

// Cuts the reader's events into pieces: every value at the level of the
// root's members, or of a split member's members, is sent with its name to a
// small document, as a parse of {name: value} would send it, and handed out
// when it is complete.
class PieceCutter {
public:
    PieceCutter(const jsonFileReader::Split& split, const jsonFileReader::Apply& apply)
        : m_Split(split), m_Apply(apply), m_Piece(&m_Pool) {}

    bool Null() {
        return Value([](rapidjson::Document& d) { return d.Null(); });
    }
    bool Bool(bool b) {
        return Value([b](rapidjson::Document& d) { return d.Bool(b); });
    }
    bool Int(int i) {
        return Value([i](rapidjson::Document& d) { return d.Int(i); });
    }
    bool Uint(unsigned u) {
        return Value([u](rapidjson::Document& d) { return d.Uint(u); });
    }
    bool Int64(int64_t i) {
        return Value([i](rapidjson::Document& d) { return d.Int64(i); });
    }
    bool Uint64(uint64_t u) {
        return Value([u](rapidjson::Document& d) { return d.Uint64(u); });
    }
    bool Double(double x) {
        return Value([x](rapidjson::Document& d) { return d.Double(x); });
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }  // never asked for
    bool String(const char* s, rapidjson::SizeType length, bool copy) {
        if (m_InPiece > 0) NoteText(s, length);
        return Value([=](rapidjson::Document& d) { return d.String(s, length, copy); });
    }
    bool Key(const char* s, rapidjson::SizeType length, bool copy) {
        if (m_InPiece > 0) {
            NoteText(s, length);
            return m_Piece.Key(s, length, copy);
        }
        m_Name = s;  // parsed in place: the text stays, zero-terminated
        m_NameLength = length;
        return true;
    }
    bool StartObject() {
        if (!Enter()) return false;
        if (m_InPiece > 0) {
            ++m_InPiece;
            return m_Piece.StartObject();
        }
        if (m_Level == Level::kBeforeRoot) {
            m_Level = Level::kRoot;
            return true;
        }
        if (m_Level == Level::kRoot && m_Split(m_Name)) {
            m_Level = Level::kSplit;
            m_SplitName = m_Name;
            return true;
        }
        Begin();
        m_InPiece = 1;
        return m_Piece.StartObject();
    }
    bool EndObject(rapidjson::SizeType members) {
        --m_Depth;
        if (m_InPiece > 0) return m_Piece.EndObject(members) && (--m_InPiece > 0 || Finish());
        m_Level = m_Level == Level::kSplit ? Level::kRoot : Level::kAfterRoot;
        return true;
    }
    bool StartArray() {
        if (!Enter()) return false;
        if (m_Level == Level::kBeforeRoot) return false;  // the root is no object
        if (m_InPiece++ == 0) Begin();
        return m_Piece.StartArray();
    }
    bool EndArray(rapidjson::SizeType elements) {
        --m_Depth;
        return m_Piece.EndArray(elements) && (--m_InPiece > 0 || Finish());
    }

    bool TooDeep() const { return m_TooDeep; }

private:
    enum class Level { kBeforeRoot, kRoot, kSplit, kAfterRoot };

    template <class Send>
    bool Value(Send send) {
        if (m_InPiece > 0) return send(m_Piece);
        if (m_Level == Level::kBeforeRoot) return false;  // the root is no object
        Begin();
        return send(m_Piece) && Finish();
    }
    bool Enter() {
        m_TooDeep = ++m_Depth > jsonHandler::kMaxDepth;
        return !m_TooDeep;
    }
    void Begin() {
        m_Longest = 0;
        NoteText(m_Name, m_NameLength);
        m_Piece.StartObject();
        m_Piece.Key(m_Name, m_NameLength, false);
    }
    // Most texts are short: they are counted at the most they could take
    // (six bytes a byte) instead of being read again.
    void NoteText(const char* text, std::size_t length) {
        const std::size_t stored = length <= kCountedUnread ? length * 6 : jsString::StoredLength(text, length);
        if (stored > m_Longest) m_Longest = stored;
    }
    // The piece's events sit on the document's stack as a parse leaves them;
    // Populate with a generator that adds nothing moves the value off it.
    bool Finish() {
        m_Piece.EndObject(1);
        auto complete = [](rapidjson::Document&) { return true; };
        m_Piece.Populate(complete);
        m_Apply(m_Level == Level::kSplit ? m_SplitName : nullptr, m_Piece, m_Longest);
        // The old value lives in the pool: drop it before the pool is cleared.
        m_Piece.SetNull();
        m_Pool.Clear();
        return true;
    }

    const jsonFileReader::Split& m_Split;
    const jsonFileReader::Apply& m_Apply;
    // A piece (a user with all its channels) fits the first buffer: the
    // pieces of a file reuse it instead of taking and freeing memory between
    // the nodes they build.
    static constexpr size_t kPieceBytes = 256 * 1024;
    std::unique_ptr<char[]> m_PieceMemory{new char[kPieceBytes]};
    rapidjson::MemoryPoolAllocator<> m_Pool{m_PieceMemory.get(), kPieceBytes, 64 * 1024};
    rapidjson::Document m_Piece;
    Level m_Level = Level::kBeforeRoot;
    int m_Depth = 0;
    int m_InPiece = 0;  // objects and arrays open in the current piece
    bool m_TooDeep = false;
    const char* m_Name = "";
    rapidjson::SizeType m_NameLength = 0;
    const char* m_SplitName = "";
    static constexpr std::size_t kCountedUnread = 10;
    std::size_t m_Longest = 0;
};
}  // namespace

int jsonFileReader::Open(const char* path) {
    const int result = m_Text.Read(path);
    m_HasText = result == 0;
    return result;
}

bool jsonFileReader::StartsWithMember() const {
    if (!m_HasText) return false;
    const char* c = m_Text.Data();
    auto skipSpace = [&c] {
        while (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') ++c;
    };
    skipSpace();
    if (*c++ != '{') return false;
    skipSpace();
    return *c == '"';
}

int jsonFileReader::ReadDocument(jsonHandler& document) const {
    return m_HasText ? document.Parse(m_Text.Data()) : rapidjson::kParseErrorDocumentEmpty;
}

int jsonFileReader::Check() const { return Check(TextCheck()); }

int jsonFileReader::Check(const TextCheck& texts) const {
    if (!m_HasText) return rapidjson::kParseErrorDocumentEmpty;
    TextChecker checker(texts);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(m_Text.Data());
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, checker);
    if (checker.TooDeep()) return jsonHandler::kErrorTooDeep;
    if (checker.Refused()) return jsonHandler::kErrorRefused;
    return result.IsError() ? static_cast<int>(result.Code()) : 0;
}

int jsonFileReader::ReadPieces(const Split& split, const Apply& apply) {
    if (!m_HasText) return rapidjson::kParseErrorDocumentEmpty;
    PieceCutter cutter(split, apply);
    rapidjson::Reader reader;
    rapidjson::InsituStringStream stream(m_Text.Data());
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, cutter);
    // Parsed in place: it cannot be read again.
    m_Text.Release();
    m_HasText = false;
    if (cutter.TooDeep()) return jsonHandler::kErrorTooDeep;
    return result.IsError() ? static_cast<int>(result.Code()) : 0;
}
