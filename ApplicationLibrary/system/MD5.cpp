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

MD5::MD5() : context_(NewContext()) {}

MD5::MD5(const MD5& other) : context_(NewContext()), started_(other.started_) {
    std::memcpy(digest, other.digest, sizeof digest);
    if (started_ && EVP_MD_CTX_copy_ex(context_.get(), other.context_.get()) != 1) DigestFailure("context copy");
}

MD5::MD5(MD5&& other) noexcept : context_(std::move(other.context_)), started_(other.started_) {
    std::memcpy(digest, other.digest, sizeof digest);
    other.started_ = false;  // a moved-from context starts afresh on next use
}

MD5& MD5::operator=(MD5&& other) noexcept {
    if (this != &other) {
        context_ = std::move(other.context_);
        started_ = other.started_;
        std::memcpy(digest, other.digest, sizeof digest);
        other.started_ = false;
    }
    return *this;
}

MD5& MD5::operator=(const MD5& other) {
    if (this != &other) {
        MD5 copy(other);
        *this = std::move(copy);
    }
    return *this;
}

void MD5::Init() {
    if (!context_) context_.reset(NewContext());
    if (EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr) != 1) DigestFailure("initialisation");
    started_ = true;
}

void MD5::EnsureStarted() {
    if (!started_) Init();
}

void MD5::Update(const void* bytes, unsigned count) {
    EnsureStarted();
    if (count == 0 || bytes == nullptr) return;
    if (EVP_DigestUpdate(context_.get(), bytes, count) != 1) DigestFailure("update");
}

void MD5::AddString(const char* text) {
    if (text != nullptr) Update(text, static_cast<unsigned>(std::strlen(text)));
}

void MD5::Final() {
    EnsureStarted();
    unsigned length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1 || length != sizeof digest)
        DigestFailure("finalisation");
    started_ = false;
}

void MD5::ResultString(char* out33) const {
    static const char kHex[] = "0123456789abcdef";
    for (unsigned i = 0; i < sizeof digest; ++i) {
        out33[2 * i] = kHex[digest[i] >> 4];
        out33[2 * i + 1] = kHex[digest[i] & 15];
    }
    out33[32] = '\0';
}
