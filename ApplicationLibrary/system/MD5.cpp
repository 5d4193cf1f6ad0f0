/*
 * Wraps an OpenSSL MD5 digest context that the object owns through a unique_ptr, with m_Started
 * recording whether a message is in progress. Update and Final begin a message on demand through
 * EnsureStarted. Final writes the 16 bytes into digest and clears m_Started, and ResultString and
 * HexOf turn digest into hex. Copies duplicate the running context, while moves hand it over and
 * leave the source without one. Any crypto-library failure ends the process through DigestFailure.
 */
#include "MD5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// A digest that cannot be computed would silently break logins and image
// checks; the only ways to get here are allocation failure or a crypto
// library built without MD5, both unrecoverable.
[[noreturn]] void DigestFailure(const char* step) {
    std::fprintf(stderr, "MD5: %s failed in the crypto library\n", step);
    std::abort();
}

EVP_MD_CTX* NewContext() {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) DigestFailure("context allocation");
    return context;
}

}  // namespace

MD5::MD5() : m_Context(NewContext()) {}

// The running state is copied only for a started message; an idle copy needs none, because the
// next use calls Init on the fresh context.
MD5::MD5(const MD5& other) : m_Context(NewContext()), m_Started(other.m_Started) {
    std::memcpy(digest, other.digest, sizeof digest);
    if (m_Started && EVP_MD_CTX_copy_ex(m_Context.get(), other.m_Context.get()) != 1) DigestFailure("context copy");
}

MD5::MD5(MD5&& other) noexcept : m_Context(std::move(other.m_Context)), m_Started(other.m_Started) {
    std::memcpy(digest, other.digest, sizeof digest);
    other.m_Started = false;  // a moved-from context starts afresh on next use
}

MD5& MD5::operator=(MD5&& other) noexcept {
    if (this != &other) {
        m_Context = std::move(other.m_Context);
        m_Started = other.m_Started;
        std::memcpy(digest, other.digest, sizeof digest);
        other.m_Started = false;
    }
    return *this;
}

MD5& MD5::operator=(const MD5& other) {
    if (this != &other) {
        // Copies into a temporary and moves it in, so the copy constructor is the only place that
        // duplicates a context.
        MD5 copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void MD5::Init() {
    // A moved-from object holds no context, and this gives it a new one so it works again.
    if (!m_Context) m_Context.reset(NewContext());
    if (EVP_DigestInit_ex(m_Context.get(), EVP_md5(), nullptr) != 1) DigestFailure("initialisation");
    m_Started = true;
}

void MD5::EnsureStarted() {
    if (!m_Started) Init();
}

void MD5::Update(const void* bytes, unsigned count) {
    EnsureStarted();
    // EnsureStarted comes first, so even an empty Update after Final begins a new message.
    if (count == 0 || bytes == nullptr) return;
    if (EVP_DigestUpdate(m_Context.get(), bytes, count) != 1) DigestFailure("update");
}

void MD5::AddString(const char* text) {
    if (text != nullptr) Update(text, static_cast<unsigned>(std::strlen(text)));
}

void MD5::Final() {
    EnsureStarted();
    unsigned length = 0;
    if (EVP_DigestFinal_ex(m_Context.get(), digest, &length) != 1 || length != sizeof digest)
        DigestFailure("finalisation");
    // digest keeps the result, and the next Update or Final starts over from an empty message.
    m_Started = false;
}

void MD5::ResultString(char* out33) const {
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < sizeof digest; ++i) {
        out33[2 * i] = kHex[digest[i] >> 4];
        out33[2 * i + 1] = kHex[digest[i] & 15];
    }
    out33[32] = '\0';
}

std::string MD5::HexOf(const std::string& text) {
    MD5 digest;
    digest.Init();
    digest.Update(text.data(), static_cast<unsigned>(text.size()));
    digest.Final();
    char hex[33];
    digest.ResultString(hex);
    // The terminated 33-byte buffer becomes a 32-character string.
    return hex;
}
