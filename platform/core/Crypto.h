#pragma once
// Thin wrappers over OpenSSL libcrypto. Every function is thread-safe; none keeps state between calls.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/core/Bytes.h"

namespace lumasift::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(ByteView data);
inline Digest sha256(std::string_view text) { return sha256(asBytes(text)); }

// Streaming SHA-256; finish() may be called once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView data);
    void update(std::string_view text) { update(asBytes(text)); }
    Digest finish();
    // A second hash that goes on from everything this one has taken in so far; this one is unchanged.
    std::unique_ptr<Sha256> clone() const;

private:
    struct Adopt {};
    Sha256(Adopt, void* ctx) : ctx_(ctx) {}
    void* ctx_;
};

Digest hmacSha256(ByteView key, ByteView data);
inline Digest hmacSha256(ByteView key, std::string_view text) { return hmacSha256(key, asBytes(text)); }

// Streaming HMAC-SHA256 of a message given in pieces: a key of any length (one longer than the 64-byte
// block is hashed first, as RFC 2104 says), update() for each piece, finish() once.
class StreamingHmacSha256 {
public:
    explicit StreamingHmacSha256(ByteView key);
    ~StreamingHmacSha256();
    StreamingHmacSha256(const StreamingHmacSha256&) = delete;
    StreamingHmacSha256& operator=(const StreamingHmacSha256&) = delete;
    void update(ByteView data);
    void update(std::string_view text) { update(asBytes(text)); }
    Digest finish();
    // A second code that goes on from everything this one has taken in so far; this one is unchanged.
    std::unique_ptr<StreamingHmacSha256> clone() const;

private:
    friend class HmacSha256;
    StreamingHmacSha256(void* inner, void* outer) : inner_(inner), outer_(outer) {}
    void* inner_;
    void* outer_;
};

// HMAC-SHA256 under one key for many messages: the key's padded blocks are hashed once, and each
// message costs two short hashes. of() gives what hmacSha256 gives for the same key and data.
class HmacSha256 {
public:
    explicit HmacSha256(ByteView key) : keyed_(key) {}
    Digest of(ByteView data) const;
    Digest of(std::string_view text) const { return of(asBytes(text)); }

private:
    StreamingHmacSha256 keyed_;
};

constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kGcmNonceBytes = 12;
constexpr std::size_t kGcmTagBytes = 16;

// AES-256-GCM. seal returns ciphertext followed by the 16-byte tag; open returns nothing when the key,
// nonce, data or tag do not authenticate, or when the sizes are wrong.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad = {});
std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad = {});

// Secure random bytes from the system generator; throws std::runtime_error when it cannot deliver.
Bytes randomBytes(std::size_t count);

// Compares without an early exit; unequal lengths compare unequal.
bool constantTimeEqual(ByteView a, ByteView b);

}  // namespace lumasift::crypto
