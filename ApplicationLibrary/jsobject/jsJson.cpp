#include "jsJson.h"

#include <rapidjson/reader.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <new>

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
}  // namespace

jsStringBuffer::jsStringBuffer(unsigned capacity) : m_capacity(std::max(capacity, 1u)) {
    m_text = new char[m_capacity];
    m_text[0] = 0;
}

jsStringBuffer::~jsStringBuffer() { delete[] m_text; }

void jsStringBuffer::IncreaseSize(unsigned count) {
    const unsigned step = count <= kGrowStep ? kGrowStep : count;
    const unsigned capacity = step > kMaxCapacity - m_capacity ? kMaxCapacity : m_capacity + step;
    if (capacity == m_capacity) return;
    char* text = new char[capacity];
    std::memcpy(text, m_text, m_length + 1);
    delete[] m_text;
    m_text = text;
    m_capacity = capacity;
}

bool jsStringBuffer::Grow(unsigned count) {
    // The documented step (one more byte so that `count` fits with the zero), or
    // the current capacity when that is more, so that a long run of small
    // appends reallocates only a logarithmic number of times.
    IncreaseSize(std::max(count + 1, m_capacity));
    return count < Free();
}

jsStringBuffer& jsStringBuffer::operator+=(int value) {
    if (Free() <= 32 && !Grow(32)) return *this;
    char digits[16];
    char* end = digits + sizeof digits;
    char* first = FormatInt(value, end);
    const unsigned count = static_cast<unsigned>(end - first);
    std::memcpy(m_text + m_length, first, count);
    m_length += count;
    m_text[m_length] = 0;
    return *this;
}

void jsStringBuffer::append(unsigned count, char c) {
    if (count >= Free() && !Grow(count)) return;
    std::memset(m_text + m_length, c, count);
    m_length += count;
    m_text[m_length] = 0;
}

// ---------------------------------------------------------------------------
// jsonHandler

namespace {
// Builds the document from the reader's events like the document itself does,
// but refuses nesting deeper than jsonHandler::kMaxDepth.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(rapidjson::Document& document) : m_document(document) {}

    bool Null() { return m_document.Null(); }
    bool Bool(bool b) { return m_document.Bool(b); }
    bool Int(int i) { return m_document.Int(i); }
    bool Uint(unsigned u) { return m_document.Uint(u); }
    bool Int64(int64_t i) { return m_document.Int64(i); }
    bool Uint64(uint64_t u) { return m_document.Uint64(u); }
    bool Double(double d) { return m_document.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType length, bool copy) {
        return m_document.RawNumber(s, length, copy);
    }
    bool String(const char* s, rapidjson::SizeType length, bool copy) { return m_document.String(s, length, copy); }
    bool Key(const char* s, rapidjson::SizeType length, bool copy) { return m_document.Key(s, length, copy); }
    bool StartObject() { return Enter() && m_document.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --m_depth;
        return m_document.EndObject(members);
    }
    bool StartArray() { return Enter() && m_document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --m_depth;
        return m_document.EndArray(elements);
    }

    bool TooDeep() const { return m_tooDeep; }

private:
    bool Enter() {
        if (++m_depth > jsonHandler::kMaxDepth) {
            m_tooDeep = true;
            return false;
        }
        return true;
    }

    rapidjson::Document& m_document;
    int m_depth = 0;
    bool m_tooDeep = false;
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

int jsonHandler::ParseText(char* text, bool inPlace) {
    // The old value lives in the pool: drop it before the pool is cleared.
    SetNull();
    pool.Clear();
    if (!text) return rapidjson::kParseErrorDocumentEmpty;

    DepthLimitedBuilder builder(*this);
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
    if (builder.TooDeep()) return kErrorTooDeep;
    return result.IsError() ? static_cast<int>(result.Code()) : 0;
}

int jsonHandler::ParseFile(const char* path) {
    // The document may point into the file buffer that is about to be reused.
    SetNull();
    pool.Clear();

    std::FILE* file = path ? std::fopen(path, "rb") : nullptr;
    if (!file) return kErrorOpen;
    struct stat info {};
    if (fstat(fileno(file), &info) != 0 || !S_ISREG(info.st_mode)) {
        std::fclose(file);
        return kErrorOpen;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    if (m_fileCapacity < size + 1) {
        m_fileText.reset(new (std::nothrow) char[size + 1]);
        m_fileCapacity = m_fileText ? size + 1 : 0;
        if (!m_fileText) {
            std::fclose(file);
            return kErrorRead;
        }
    }
    const size_t read = std::fread(m_fileText.get(), 1, size, file);
    std::fclose(file);
    if (read < size) return kErrorRead;
    m_fileText[size] = 0;
    if (!std::memchr(m_fileText.get(), '{', size)) return kErrorNoObject;
    return ParseText(m_fileText.get(), true);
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
    if (m_written) {
        m_buffer += ',';
        if (m_indent && m_lineBreaks) m_buffer.AddString("\r\n", 2);
    }
    m_written = true;
    return m_buffer;
}

void jsonArrayWriter::AddQuoted(const char* text, unsigned length) {
    Next() += '"';
    m_buffer.AddString(text, length);
    m_buffer += '"';
}

bool jsonArrayWriter::Close() {
    if (m_indent) {
        if (m_written) m_buffer.AddString("\r\n", 2);
        m_buffer.append(static_cast<unsigned>(m_indent - 1), ' ');
    }
    return m_written;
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
