#pragma once
#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>

#include "Uuid.h"
#include "jsObject.h"

// Leaves of the tree. Every setter returns true when it changed the node or
// otherwise signalled a change (Changed(this, 0)), false when nothing happened.

// The minimum, maximum and default of a jsValue.
struct jsValueBounds {
    int minimum;
    int maximum;
    int defaultValue;
};

// A 32-bit integer limited to [minimum, maximum].
class jsValue : public jsObject {
public:
    explicit jsValue(jsKeyArg name, jsObject* parent = nullptr, const char* typeName = nullptr, int minimum = INT_MIN,
                     int maximum = INT_MAX);
    ~jsValue() override;

    jsValue* SetDefault(int value) override;
    jsValue* SetMin(int value) override;
    jsValue* setMax(int value) override;
    void SetToDefault() override;
    bool IsObject() override;
    bool IsValue() override;
    // "--" unassigns; any other text sets its leading decimal number (0 when none).
    bool SetString(const char* text) override;
    bool SetInt(int value) override;
    int GetInt(int defaultValue) override;
    void UpdateFromJson(const rapidjson::Value& json) override;
    void SyncFromObject(jsObject* other) override;
    bool CheckFromObject(jsObject* other) override;
    jsValue& operator=(jsObject* node) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;
    jsObject* GetCopy(const char* name, jsObject* parent) override;
    std::string GetNullValue() override;
    std::string GetUndefinedValue() override;

    virtual jsValue* SetMax(int value);
    virtual jsValue& operator=(int value);

    // With range output the JSON text is {"Value":v, "min":m, "max":M}.
    jsValue* AddRangeOutput(bool on);
    jsValue& operator+=(int delta);
    jsValue& operator-=(int delta);
    using jsObject::operator==;
    bool operator==(int value) const { return m_Value == value; }
    // Forces the value into 0..1 (without signalling) and makes those the bounds.
    void MakeBool();

    int Get() const { return m_Value; }
    int GetMin() const { return Bounds().minimum; }
    int GetMax() const { return Bounds().maximum; }
    int GetDefault() const { return Bounds().defaultValue; }
    // The range-output flag is the base's class bit.
    bool HasRangeOutput() const { return m_ClassBit; }

protected:
    // Appends jsValue's own text (what jsValue::Value returns) without the
    // formatted copy: subclasses that keep that text and are written by the
    // thousand use it from their AppendValue.
    void AppendValueText(jsStringBuffer& buffer) const;
    // The object form {"Value":v, "min":m, "max":M}; "min" and "max" only
    // count `withBounds`.
    void UpdateFromJsonObject(const rapidjson::Value& json, bool withBounds);

    const jsValueBounds& Bounds() const {
        return s_BoundsChunks[m_Bounds >> kBoundsChunkBits].load(
            std::memory_order_relaxed)[m_Bounds & kBoundsChunkMask];
    }
    // Makes these the node's bounds; false (nothing changes) when bounds
    // from JSON would be new ones while the table is as full as they may make it.
    bool SetBounds(int minimum, int maximum, int defaultValue, bool fromJson = false);

public:
    // Millions of values share a few hundred distinct bounds: each value
    // holds the index of its bounds in a table of them that only grows.
    static constexpr unsigned kBoundsChunkBits = 12;
    static constexpr std::uint32_t kBoundsChunkMask = (1u << kBoundsChunkBits) - 1;
    static constexpr std::size_t kBoundsChunks = 4096;
    static std::atomic<jsValueBounds*> s_BoundsChunks[kBoundsChunks];

protected:
    std::uint32_t m_Bounds;
    int m_Value = 0;
};

// A text, stored in its JSON-escaped form so that it is written between quotes unchanged.
class jsString : public jsObject {
public:
    explicit jsString(jsKeyArg name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsString() override;

    void OnUnassign() override;
    bool IsObject() override;
    bool IsString() override;
    bool SetString(const char* text) override;
    // The leading decimal number of the text; 0 when there is none.
    int GetInt(int defaultValue) override;
    void SyncFromObject(jsObject* other) override;
    bool CheckFromObject(jsObject* other) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;
    jsObject* GetCopy(const char* name, jsObject* parent) override;

    // When cleared, setting the empty text keeps the old text (and still signals).
    virtual void setNullable(bool nullable);
    jsString& operator=(const char* text);
    jsString& operator=(const std::string& text);
    using jsObject::operator=;

    // The stored (escaped) text.
    const char* c_str() const { return m_Text.c_str(); }
    const std::string& Text() const { return m_Text; }
    // The nullable flag is the base's class bit.
    bool IsNullable() const { return m_ClassBit; }

    // The escaped form that SetString stores.
    static std::string Escape(const char* text);
    // The bytes Escape makes of `length` bytes of text.
    static std::size_t StoredLength(const char* text, std::size_t length);

protected:
    std::string m_Text;
};

class jsBool : public jsObject {
public:
    explicit jsBool(const char* name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsBool() override;

    bool IsObject() override;
    bool IsBool() override;
    bool SetBool(bool value) override;
    void SyncFromObject(jsObject* other) override;
    bool CheckFromObject(jsObject* other) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;
    jsObject* GetCopy(const char* name, jsObject* parent) override;

    jsBool& operator=(bool value);
    using jsObject::operator=;
    bool Get() const { return m_Value; }

protected:
    bool m_Value = false;
};

class jsUuid : public jsObject {
public:
    explicit jsUuid(const char* name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsUuid() override;

    bool IsObject() override;
    bool IsString() override;
    // Reads "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx"; missing parts stay 0.
    bool SetString(const char* text) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;

    jsUuid& operator=(const char* text);
    jsUuid& operator=(const std::string& text);
    jsUuid& operator=(const Uuid& value);
    using jsObject::operator=;
    void GetValue(Uuid& value) const { value = m_Value; }
    const Uuid& Get() const { return m_Value; }
    // The text form equals `text` exactly (unlike jsObject::operator==, which compares the key).
    bool operator==(const std::string& text) const;

    // The 36-character lower-case text of `value` (37 bytes with the zero).
    static void Format(const Uuid& value, char* text);

protected:
    Uuid m_Value;
};

// An IPv4 address; the first octet is the top byte. Shown as a quoted text.
class jsIpAddress : public jsObject {
public:
    explicit jsIpAddress(const char* name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsIpAddress() override;

    bool IsObject() override;
    bool IsValue() override;
    bool IsString() override;
    // Accepts four decimal numbers from 0 to 255 separated by "."; otherwise false.
    bool SetString(const char* text) override;
    bool SetInt(int address) override;
    int GetInt(int defaultValue) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;

    jsIpAddress& operator=(int address);
    jsIpAddress& operator=(const char* text);
    jsIpAddress& operator=(const std::string& text);
    using jsObject::operator=;
    unsigned Get() const { return m_Address; }

protected:
    unsigned m_Address = 0;
};

// Binary data held as its Base64 text.
class jsBase64 : public jsObject {
public:
    explicit jsBase64(const char* name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsBase64() override;

    bool IsObject() override;
    bool IsString() override;
    // Stores the text as it is (no check that it is Base64); JSON shows it
    // escaped where it needs to be.
    bool SetString(const char* text) override;
    void SyncFromObject(jsObject* other) override;
    bool CheckFromObject(jsObject* other) override;
    std::string Value() override;
    void AppendValue(jsStringBuffer& buffer) override;

    void setValue(const char* text);
    jsBase64& operator=(const std::string& bytes);
    using jsObject::operator=;
    // Encode the bytes and store the text; the length of the text.
    int FromString(const std::string& bytes);
    int FromBinary(const unsigned char* bytes, unsigned count);
    // Decodes into the caller's buffer; the byte count, 0 on failure.
    unsigned ToBinary(unsigned char* bytes, unsigned capacity);
    // Decodes into the node's own buffer, appends `suffix` and a zero; the buffer.
    const char* ToString(const char* suffix);
    // Bytes of the last ToString (suffix included).
    int GetDecodedLength() const { return m_DecodedLength; }
    bool compare(const char* text) const;
    const char* c_str() const { return m_Text.c_str(); }

protected:
    std::string m_Text;
    std::unique_ptr<char[]> m_Decoded;
    int m_DecodedLength = 0;
    int m_DecodedSize = 0;
};

// An object whose children are written as a JSON array (without keys).
class jsArray : public jsObject {
public:
    explicit jsArray(const char* name, jsObject* parent = nullptr, const char* typeName = nullptr);
    ~jsArray() override;

    bool IsArray() override;
    bool GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                         int depth) override;
};

// An owned text outside the tree.
class jsStaticString {
public:
    jsStaticString() = default;
    jsStaticString(const jsStaticString&) = delete;
    jsStaticString& operator=(const jsStaticString&) = delete;

    void Set(const char* text);
    const char* Get() const { return m_Text ? m_Text.get() : ""; }
    // True when nothing was stored yet or the stored text equals `text`.
    bool Compare(const char* text) const;

private:
    std::unique_ptr<char[]> m_Text;
    unsigned m_Length = 0;  // with the terminating zero
};

// The decimal text of an int, for keys of numbered members.
class jsIntegerString {
public:
    explicit jsIntegerString(int value);
    const char* c_str() const { return m_Text; }

private:
    char m_Text[16];
};

jsDECLARE_TYPE(jsValue);
jsDECLARE_TYPE(jsString);
jsDECLARE_TYPE(jsBool);
jsDECLARE_TYPE(jsUuid);
jsDECLARE_TYPE(jsIpAddress);
jsDECLARE_TYPE(jsBase64);
jsDECLARE_TYPE(jsArray);
