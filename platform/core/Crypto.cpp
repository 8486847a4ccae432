/*
 * Computes SHA-256 digests, HMAC-SHA256 codes and AES-256-GCM sealing through OpenSSL's EVP
 * contexts, with the algorithm objects fetched once and shared. A keyed HMAC is held as two
 * contexts that have already hashed their padded key block. A message either runs through those
 * contexts directly, which ends them at finish(), or through a copy, which leaves them ready for
 * the next message. OpenSSL failures throw std::runtime_error, except in aesGcmOpen, which reports
 * them by returning nothing.
 */
#include "platform/core/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stdexcept>

namespace lumasift::crypto {

namespace {
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

[[noreturn]] void cryptoFailure(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

// SHA-256 taken from the provider once: a digest named through EVP_sha256() is looked up again at every
// initialization, which costs more than hashing a short message.
const EVP_MD* fetchedSha256() {
    // The static is initialized once even when threads race here, and is kept for the life of the
    // process. A failed fetch leaves null, and callers then get the EVP_sha256() form.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

// AES-256-GCM taken from the provider once, for the same reason.
const EVP_CIPHER* fetchedAes256Gcm() {
    static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return fetched ? fetched : EVP_aes_256_gcm();
}

// One context per thread for one-shot digests, initialized again for each message instead of allocated.
struct OneShotSha256Context {
    // May be null when allocation fails; sha256() tests for that before each use.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    OneShotSha256Context() = default;
    OneShotSha256Context(const OneShotSha256Context&) = delete;
    OneShotSha256Context& operator=(const OneShotSha256Context&) = delete;
    ~OneShotSha256Context() { EVP_MD_CTX_free(ctx); }
};
}  // namespace

// Initializing the thread's context again discards whatever the last message left in it, even one
// that failed halfway, so no state passes between calls. The update is skipped for empty data,
// whose pointer may be null.
Digest sha256(ByteView data) {
    thread_local OneShotSha256Context context;
    Digest out{};
    unsigned int len = 0;
    EVP_MD_CTX* ctx = context.ctx;
    if (!ctx || EVP_DigestInit_ex(ctx, fetchedSha256(), nullptr) != 1 ||
        (!data.empty() && EVP_DigestUpdate(ctx, data.data(), data.size()) != 1) ||
        EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
        cryptoFailure("sha256");
    return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), fetchedSha256(), nullptr) != 1) {
        // A constructor that throws never reaches its destructor, so the context is freed here;
        // freeing null does nothing.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        cryptoFailure("sha256 init");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) cryptoFailure("sha256 update");
}

// Finalizing ends the context: no update() or finish() may follow, and a clone() has to be taken
// before this call.
Digest Sha256::finish() {
    Digest out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
        cryptoFailure("sha256 final");
    return out;
}

// Copies the running state, so the two hashes part ways from here: after update("ab"), a clone
// given "c" yields the digest of "abc" while this one still stands at "ab". The new object owns
// the copied context and frees it.
std::unique_ptr<Sha256> Sha256::clone() const {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(ctx_)) != 1) {
        EVP_MD_CTX_free(copy);
        cryptoFailure("sha256 copy");
    }
    return std::unique_ptr<Sha256>(new Sha256(Adopt{}, copy));
}

namespace {

// A SHA-256 context that has hashed the key block XORed with pad.
EVP_MD_CTX* paddedKeyContext(const std::array<std::uint8_t, 64>& block, std::uint8_t pad) {
    std::array<std::uint8_t, 64> padded{};
    for (std::size_t i = 0; i < padded.size(); ++i) padded[i] = block[i] ^ pad;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, fetchedSha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx, padded.data(), padded.size()) != 1) {
        EVP_MD_CTX_free(ctx);
        cryptoFailure("hmac init");
    }
    return ctx;
}

// The caller owns the returned context, which is never null, since failure throws.
EVP_MD_CTX* copiedContext(const void* from) {
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (!copy || EVP_MD_CTX_copy_ex(copy, static_cast<const EVP_MD_CTX*>(from)) != 1) {
        EVP_MD_CTX_free(copy);
        cryptoFailure("hmac copy");
    }
    return copy;
}

}  // namespace

StreamingHmacSha256::StreamingHmacSha256(ByteView key) : inner_(nullptr), outer_(nullptr) {
    // Zero filled, because a short key is padded with zeros to the block size: a 20-byte key is
    // followed by 44 zeros. A 100-byte key is replaced by its 32-byte digest and 32 zeros, while
    // one of exactly 64 bytes is used as it is.
    std::array<std::uint8_t, 64> block{};
    if (key.size() > block.size()) {
        const Digest hashed = sha256(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    // The pad values 0x36 (inner) and 0x5c (outer) are fixed by RFC 2104; changing or swapping
    // them gives codes no other HMAC implementation would match.
    inner_ = paddedKeyContext(block, 0x36);
    try {
        outer_ = paddedKeyContext(block, 0x5c);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the inner context must be
        // released here.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(inner_));
        throw;
    }
}

StreamingHmacSha256::~StreamingHmacSha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(inner_));
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(outer_));
}

void StreamingHmacSha256::update(ByteView data) {
    if (data.empty()) return;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(inner_), data.data(), data.size()) != 1) cryptoFailure("hmac update");
}

// The inner hash covers its key block and the message; its digest then goes into the outer hash
// after that one's key block. Both contexts are finalized, so the object cannot take another
// message.
Digest StreamingHmacSha256::finish() {
    Digest innerDigest{};
    Digest out{};
    unsigned int len = 0;
    auto* inner = static_cast<EVP_MD_CTX*>(inner_);
    auto* outer = static_cast<EVP_MD_CTX*>(outer_);
    if (EVP_DigestFinal_ex(inner, innerDigest.data(), &len) != 1 || len != innerDigest.size() ||
        EVP_DigestUpdate(outer, innerDigest.data(), innerDigest.size()) != 1 ||
        EVP_DigestFinal_ex(outer, out.data(), &len) != 1 || len != out.size())
        cryptoFailure("hmac final");
    return out;
}

// Both contexts are copied, since finish() on either object ends its outer context as well as its
// inner one.
std::unique_ptr<StreamingHmacSha256> StreamingHmacSha256::clone() const {
    EVP_MD_CTX* inner = copiedContext(inner_);
    EVP_MD_CTX* outer = nullptr;
    try {
        outer = copiedContext(outer_);
    } catch (...) {
        EVP_MD_CTX_free(inner);
        throw;
    }
    return std::unique_ptr<StreamingHmacSha256>(new StreamingHmacSha256(inner, outer));
}

// The keyed contexts are only copied from, never updated or finalized, which is what lets one key
// serve many messages through a const method.
Digest HmacSha256::of(ByteView data) const {
    // One context serves both halves: copied from the keyed inner state, then from the keyed outer one.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Digest innerDigest{};
    Digest out{};
    unsigned int len = 0;
    if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), static_cast<const EVP_MD_CTX*>(keyed_.inner_)) != 1 ||
        (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), innerDigest.data(), &len) != 1 || len != innerDigest.size() ||
        EVP_MD_CTX_copy_ex(ctx.get(), static_cast<const EVP_MD_CTX*>(keyed_.outer_)) != 1 ||
        EVP_DigestUpdate(ctx.get(), innerDigest.data(), innerDigest.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        cryptoFailure("hmac");
    }
    return out;
}

// The keyed form used once: OpenSSL's one-shot HMAC() looks the digest and the MAC up again at every
// call, under a lock its threads share.
Digest hmacSha256(ByteView key, ByteView data) { return HmacSha256(key).of(data); }

// The result is the ciphertext, as long as the plaintext, and then the tag: 100 bytes seal to 116,
// and an empty plaintext to the 16-byte tag alone. The caller picks the nonce and must not repeat
// it under the same key, as GCM depends on that.
Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    if (key.size() != kAesKeyBytes || nonce.size() != kGcmNonceBytes) cryptoFailure("seal: key or nonce size");
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) cryptoFailure("seal: context");
    int len = 0;
    Bytes out(plaintext.size() + kGcmTagBytes);
    // The cipher is chosen first without key or nonce, so that the nonce length is set before the
    // nonce itself is read.
    if (EVP_EncryptInit_ex(ctx.get(), fetchedAes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        cryptoFailure("seal: init");
    // A null output buffer marks the input as additional data, which is authenticated but not
    // encrypted. It has to go in before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        cryptoFailure("seal: aad");
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
            cryptoFailure("seal: update");
        written = len;
    }
    // The tag exists only after this call, so it is fetched afterwards and written directly behind
    // the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) cryptoFailure("seal: final");
    written += len;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, out.data() + written) != 1)
        cryptoFailure("seal: tag");
    out.resize(static_cast<std::size_t>(written) + kGcmTagBytes);
    return out;
}

std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
    // The length test also protects the subtraction below, which would wrap around for input
    // shorter than a tag.
    if (key.size() != kAesKeyBytes || nonce.size() != kGcmNonceBytes || sealed.size() < kGcmTagBytes) return std::nullopt;
    const std::size_t bodySize = sealed.size() - kGcmTagBytes;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    int len = 0;
    // The spare byte gives an empty body a real buffer to point at; the resize at the end removes
    // it.
    Bytes out(bodySize + 1);
    if (EVP_DecryptInit_ex(ctx.get(), fetchedAes256Gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    int written = 0;
    if (bodySize > 0) {
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(bodySize)) != 1)
            return std::nullopt;
        written = len;
    }
    // The tag is copied because the control call takes a pointer to non-const data.
    Bytes tag(sealed.end() - kGcmTagBytes, sealed.end());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag.data()) != 1) return std::nullopt;
    // This is where the tag is checked. Until it succeeds, out holds unauthenticated plaintext,
    // which must not leave this function.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) != 1) return std::nullopt;
    written += len;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) cryptoFailure("random");
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    // Empty views may carry null pointers, so they are settled before the memory comparison.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumasift::crypto
