#pragma once

// AES-256 in cipher-block-chaining mode over caller buffers, without padding.
//
// The schedule is 240 bytes: the fifteen round keys of AES-256 expanded from
// the key zero-padded to 32 bytes (so its first 32 bytes are that padded key).
// Only whole 16-byte blocks are processed; a remainder of 1 to 15 bytes is
// neither read nor written. Each call starts chaining from the given 16-byte
// vector. Input and output may be the same buffer.

// keyLength is in bytes; keys longer than 32 bytes are cut to 32.
void Aes_ExpandKey(const unsigned char* key, unsigned char* schedule240, unsigned keyLength);
void Aes_EncryptBlock(const unsigned char* input, const unsigned char* schedule, unsigned char* output, unsigned length,
                      const unsigned char* iv);
void Aes_DecryptBlock(const unsigned char* input, const unsigned char* schedule, unsigned char* output, unsigned length,
                      const unsigned char* iv);
