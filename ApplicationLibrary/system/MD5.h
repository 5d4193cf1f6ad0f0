#pragma once
#include <openssl/evp.h>

#include <memory>
#include <string>

// RFC 1321 message digest. Call Init, then Update/AddString, then Final; the
// 16-byte result stays readable in `digest` until the next Final.
//
// Final leaves the context uninitialised. An Update or Final on an
// uninitialised context starts a new message first, exactly as if Init had
// been called, so bytes added after Final never continue the earlier message.
class MD5 {
public:
    MD5();
    MD5(const MD5& other);
    MD5& operator=(const MD5& other);
    MD5(MD5&& other) noexcept;
    MD5& operator=(MD5&& other) noexcept;
    ~MD5() = default;

    void Init();
    void Update(const void* bytes, unsigned count);
    void AddString(const char* text);
    void Final();
    // 32 lower-case hexadecimal digits and a terminating zero (33 bytes).
    void ResultString(char* out33) const;
    // The digest of `text` alone, as ResultString writes it.
    static std::string HexOf(const std::string& text);

    unsigned char digest[16] = {};

private:
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    void EnsureStarted();

    std::unique_ptr<EVP_MD_CTX, ContextDeleter> m_Context;
    bool m_Started = false;
};
