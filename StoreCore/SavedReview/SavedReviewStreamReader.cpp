#include "StoreCore/SavedReview/SavedReviewStreamReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/concurrency/Compute.h"
#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

using json::Json;
using Statistics = SavedReviewStreamReader::Statistics;

constexpr std::int64_t kWindow = SavedReviewStreamReader::kWindowBytes;
constexpr int kEnd = -1;

using KeySet = std::span<const std::string_view>;
constexpr std::string_view kTopLevelKeys[] = {"schemaVersion", "scope",           "completedAt", "coverage",
                                              "resourceCount", "assetCount",      "groups",      "nearSkipped",
                                              "selectedGroup", "decisionBinding", "integrity"};
constexpr std::string_view kGroupKeys[] = {"members", "matchScope", "nearSettings"};
constexpr std::string_view kMemberKeys[] = {"assetSlot", "resourceSlot", "byteCount", "missingMetadata", "distance"};
constexpr std::string_view kCoverageKeys[] = {"selectionCount", "visitedCount", "skipped", "observedTypes",
                                              "unknownMetadata"};
constexpr std::string_view kReceiptKeys[] = {"formatVersion",   "scope",       "snapshotID", "ledgerID",
                                             "fixtureScenario", "groupTokens", "proof"};

[[noreturn]] void invalid(const char* what) { fail(SavedReviewError::invalid, what); }

bool inSet(KeySet set, std::string_view key) { return std::find(set.begin(), set.end(), key) != set.end(); }

bool isWhitespace(int byte) { return byte == '\t' || byte == '\n' || byte == '\r' || byte == ' '; }

struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;  // exclusive
};

// Keys in byte order, which is the order the canonical form needs them in.
using ObjectLayout = std::map<std::string, Range>;

// A SHA-256 taken beside the reader for a large file, so the reader decodes while the bytes are hashed:
// they are gathered into blocks, and a bounded number of blocks wait to be hashed at once. A small file's
// bytes are hashed as they come. The blocks are hashed in order, one at a time, by the piece beside or, when
// the blocks waiting fill the bound and nobody is hashing (the pool has not begun the piece), by the reader.
class AsideSha256 {
public:
    static constexpr std::int64_t kLeastAsideBytes = 1 << 20;

    explicit AsideSha256(bool aside) {
        if (aside) hashing_ = concurrency::startJoinable([this] { hashBlocks(); });
    }
    ~AsideSha256() { end(); }
    AsideSha256(const AsideSha256&) = delete;
    AsideSha256& operator=(const AsideSha256&) = delete;

    void update(ByteView bytes) {
        if (!hashing_.valid()) {
            hasher_.update(bytes);
            return;
        }
        gathered_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (gathered_.size() >= kBlockBytes) handOver();
    }
    void update(std::string_view text) { update(asBytes(text)); }

    crypto::Digest finish() {
        handOver();
        end();
        // Blocks a stopped pool left unhashed are hashed here: nobody else hashes any more.
        for (const std::string& block : waiting_) hasher_.update(block);
        waiting_.clear();
        return hasher_.finish();
    }

private:
    // Up to a megabyte waiting: on a busy machine the hashing piece may wait for a core for a while.
    static constexpr std::size_t kBlockBytes = 32 * 1024;
    static constexpr std::size_t kMostWaiting = 32;

    void handOver() {
        if (gathered_.empty() || !hashing_.valid()) return;
        std::unique_lock lock(mutex_);
        while (waiting_.size() >= kMostWaiting) {
            roomMade_.wait(lock, [&] { return waiting_.size() < kMostWaiting || !busy_; });
            if (waiting_.size() < kMostWaiting) break;
            hashOldest(lock);
        }
        waiting_.push_back(std::move(gathered_));
        gathered_.clear();
        if (!spare_.empty()) {
            gathered_ = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        blockReady_.notify_one();
    }

    void end() {
        if (!hashing_.valid()) return;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        blockReady_.notify_one();
        hashing_.wait();
        hashing_ = {};
    }

    void hashBlocks() {
        std::unique_lock lock(mutex_);
        for (;;) {
            blockReady_.wait(lock, [&] { return !busy_ && (!waiting_.empty() || ended_); });
            if (waiting_.empty()) return;
            hashOldest(lock);
        }
    }

    // With mutex_ held through `lock` and nobody hashing: hashes the oldest waiting block with the lock let go.
    void hashOldest(std::unique_lock<std::mutex>& lock) {
        std::string block = std::move(waiting_.front());
        waiting_.pop_front();
        busy_ = true;
        lock.unlock();
        roomMade_.notify_one();
        hasher_.update(block);
        block.clear();
        lock.lock();
        busy_ = false;
        if (spare_.size() < kMostWaiting) spare_.push_back(std::move(block));
        roomMade_.notify_one();
        blockReady_.notify_one();
    }

    crypto::Sha256 hasher_;  // by whoever is hashing (busy_), then by the caller's thread once ended
    std::string gathered_;
    std::mutex mutex_;
    std::condition_variable blockReady_;
    std::condition_variable roomMade_;
    std::deque<std::string> waiting_;
    std::vector<std::string> spare_;
    bool busy_ = false;
    bool ended_ = false;
    concurrency::Joinable<void> hashing_;
};

// Reads the file a window at a time. With hashFile set it also takes the SHA-256 of the whole file as the
// windows first pass over it, so the file is read once for its digest and its first scan.
class Cursor {
public:
    Cursor(int fd, std::int64_t length, Statistics* statistics, bool hashFile)
        : fd_(fd),
          length_(length),
          statistics_(statistics),
          hashFile_(hashFile),
          fileHasher_(hashFile && length >= AsideSha256::kLeastAsideBytes) {
        buffer_.reserve(static_cast<std::size_t>(kWindow));
    }

    std::int64_t length() const { return length_; }
    std::int64_t position = 0;

    int byte() {
        if (position >= length_) return kEnd;
        if (position < bufferStart_ || position >= bufferStart_ + static_cast<std::int64_t>(buffer_.size())) refill();
        return buffer_[static_cast<std::size_t>(position - bufferStart_)];
    }
    void advance() { ++position; }
    void skipWhitespace() {
        while (isWhitespace(byte())) advance();
    }
    // The byte at position must be expected; steps over it.
    void expect(char expected, const char* what) {
        if (byte() != static_cast<unsigned char>(expected)) invalid(what);
        advance();
    }

    // The bytes held from position on, read afresh from position when fewer than a window's worth (or the
    // rest of the file) are held and fill is set.
    std::string_view ahead(bool fill) {
        const std::int64_t wanted = std::min(kWindow, length_ - position);
        const std::int64_t windowEnd = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
        if (wanted <= 0) return {};
        if (position < bufferStart_ || position >= windowEnd || (fill && windowEnd - position < wanted)) {
            refill();
        }
        const auto held = bufferStart_ + static_cast<std::int64_t>(buffer_.size()) - position;
        return {reinterpret_cast<const char*>(buffer_.data() + (position - bufferStart_)), static_cast<std::size_t>(held)};
    }

    std::string fragment(Range range) {
        if (range.start >= range.end || range.end > length_) invalid("fragment outside the file");
        if (statistics_) statistics_->maximumFragment = std::max(statistics_->maximumFragment, range.end - range.start);
        const std::int64_t windowEnd = bufferStart_ + static_cast<std::int64_t>(buffer_.size());
        if (range.start >= bufferStart_ && range.end <= windowEnd) {
            const auto* begin = buffer_.data() + (range.start - bufferStart_);
            return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(range.end - range.start));
        }
        std::string out(static_cast<std::size_t>(range.end - range.start), '\0');
        std::int64_t offset = range.start;
        while (offset < range.end) {
            const auto wanted = std::min(kWindow, range.end - offset);
            const std::size_t got =
                readAt(reinterpret_cast<std::uint8_t*>(out.data()) + (offset - range.start), wanted, offset);
            if (got == 0) invalid("file ended early");
            offset += static_cast<std::int64_t>(got);
        }
        return out;
    }

    // The digest of the file's bytes as the windows read them; the bytes no window reached (none, once the
    // whole file was scanned) are read for it here.
    std::string fileDigest() {
        std::vector<std::uint8_t> piece(static_cast<std::size_t>(kWindow));
        while (hashedTo_ < length_) {
            const std::size_t got = readAt(piece.data(), std::min(kWindow, length_ - hashedTo_), hashedTo_);
            if (got == 0) invalid("file ended early");
            fileHasher_.update(ByteView(piece.data(), got));
            hashedTo_ += static_cast<std::int64_t>(got);
        }
        return hexLower(fileHasher_.finish());
    }

private:
    void refill() {
        buffer_.resize(static_cast<std::size_t>(std::min(kWindow, length_ - position)));
        const std::size_t got = readAt(buffer_.data(), static_cast<std::int64_t>(buffer_.size()), position);
        if (got == 0) invalid("file ended early");
        buffer_.resize(got);
        bufferStart_ = position;
        const std::int64_t windowEnd = bufferStart_ + static_cast<std::int64_t>(got);
        if (hashFile_ && bufferStart_ <= hashedTo_ && hashedTo_ < windowEnd) {
            fileHasher_.update(
                ByteView(buffer_.data() + (hashedTo_ - bufferStart_), static_cast<std::size_t>(windowEnd - hashedTo_)));
            hashedTo_ = windowEnd;
        }
    }

    std::size_t readAt(std::uint8_t* into, std::int64_t count, std::int64_t offset) {
        for (;;) {
            const ssize_t n = ::pread(fd_, into, static_cast<std::size_t>(count), static_cast<off_t>(offset));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "read");
            }
            if (statistics_) {
                ++statistics_->readCalls;
                statistics_->maximumReadBuffer = std::max<std::int64_t>(statistics_->maximumReadBuffer, n);
            }
            return static_cast<std::size_t>(n);
        }
    }

    int fd_;
    std::int64_t length_;
    Statistics* statistics_;
    bool hashFile_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t bufferStart_ = 0;
    AsideSha256 fileHasher_;
    std::int64_t hashedTo_ = 0;  // the file's bytes before this offset are in fileHasher_
};

// From an opening quotation mark at position to just past its closing one; a backslash takes the next
// byte with it. Returns the end; refuses reaching the end of the file, or, when limit is set, a token
// longer than limit bytes (counted before any byte of it is taken).
std::int64_t scanString(Cursor& cursor, std::int64_t limit = 0) {
    const std::int64_t start = cursor.position;
    cursor.advance();
    for (;;) {
        if (limit > 0 && cursor.position - start + 1 > limit) invalid("key too long");
        const int b = cursor.byte();
        if (b == kEnd) invalid("unterminated string");
        cursor.advance();
        if (b == '"') return cursor.position;
        if (b == '\\') {
            if (cursor.byte() == kEnd) invalid("unterminated string");
            cursor.advance();
        }
    }
}

Range skipValue(Cursor& cursor) {
    cursor.skipWhitespace();
    const std::int64_t start = cursor.position;
    const int first = cursor.byte();
    if (first == kEnd) invalid("missing value");
    if (first == '"') return {start, scanString(cursor)};
    if (first == '[' || first == '{') {
        // Scanned a window at a time: the groups are most of the file, and this pass goes over all of them.
        std::vector<char> closers;
        bool inString = false;
        bool escaped = false;
        for (;;) {
            const std::string_view held = cursor.ahead(false);
            if (held.empty()) invalid(inString ? "unterminated string" : "unterminated container");
            for (std::size_t i = 0; i < held.size(); ++i) {
                const char b = held[i];
                if (inString) {
                    if (escaped) {
                        escaped = false;
                    } else if (b == '\\') {
                        escaped = true;
                    } else if (b == '"') {
                        inString = false;
                    }
                } else if (b == '"') {
                    inString = true;
                } else if (b == '[' || b == '{') {
                    closers.push_back(b == '[' ? ']' : '}');
                    if (closers.size() > static_cast<std::size_t>(SavedReviewStreamReader::kMaximumNesting))
                        invalid("nested too deeply");
                } else if (b == ']' || b == '}') {
                    if (closers.empty() || closers.back() != b) invalid("unmatched closer");
                    closers.pop_back();
                    if (closers.empty()) {
                        cursor.position += static_cast<std::int64_t>(i + 1);
                        return {start, cursor.position};
                    }
                }
            }
            cursor.position += static_cast<std::int64_t>(held.size());
        }
    }
    for (;;) {
        const int b = cursor.byte();
        if (b == kEnd || isWhitespace(b) || b == ',' || b == ']' || b == '}') break;
        cursor.advance();
    }
    if (cursor.position == start) invalid("empty scalar");
    return {start, cursor.position};
}

// A parse or decode failure of stored bytes is damage like any other.
template <typename Body>
auto decoding(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const nlohmann::json::exception& error) {
        fail(SavedReviewError::invalid, error.what());
    } catch (const json::JsonDecodeError& error) {
        fail(SavedReviewError::invalid, error.what());
    }
}

Json parseFragment(const std::string& text) {
    return decoding([&] { return json::parse(text); });
}

ObjectLayout readObjectLayout(Cursor& cursor, KeySet allowed) {
    ObjectLayout layout;
    cursor.skipWhitespace();
    cursor.expect('{', "expected an object");
    cursor.skipWhitespace();
    if (cursor.byte() == '}') {
        cursor.advance();
        return layout;
    }
    for (;;) {
        cursor.skipWhitespace();
        if (cursor.byte() != '"') invalid("expected a key");
        const std::int64_t keyStart = cursor.position;
        const std::int64_t keyEnd = scanString(cursor, SavedReviewStreamReader::kMaximumKeyTokenBytes);
        const std::string token = cursor.fragment({keyStart, keyEnd});
        std::string key;
        if (token.find('\\') != std::string::npos) {
            const Json parsed = parseFragment(token);
            if (!parsed.is_string()) invalid("key is not a string");
            key = parsed.get<std::string>();
        } else {
            // Every allowed key is ASCII, so bytes that are not valid UTF-8 fail the set check below.
            key = token.substr(1, token.size() - 2);
        }
        if (!inSet(allowed, key)) invalid("unexpected key");
        cursor.skipWhitespace();
        cursor.expect(':', "expected a colon");
        const Range value = skipValue(cursor);
        if (!layout.emplace(std::move(key), value).second) invalid("repeated key");
        cursor.skipWhitespace();
        const int b = cursor.byte();
        cursor.advance();
        if (b == ',') continue;
        if (b == '}') return layout;
        invalid("expected a separator");
    }
}

void requireKeys(const Json& value, KeySet allowed) {
    if (!value.is_object()) invalid("expected an object");
    for (const auto& item : value.items()) {
        if (!inSet(allowed, item.key())) invalid("unexpected key");
    }
}

void feedKey(AsideSha256& hasher, const std::string& key) {
    std::string quoted;
    json::appendQuoted(quoted, key);
    quoted.push_back(':');
    hasher.update(quoted);
}

// Text in exactly the form the writer gives it, read without a general JSON parser: keys in their
// canonical order, integers without sign noise or leading zeros that fit 64 bits, strings of printable
// ASCII without escapes. Text in any other form gives nothing and is left to the general road, which
// decides about it as before; text in this form decodes to what that road would give.
class CanonicalText {
public:
    explicit CanonicalText(std::string_view text) : text_(text) {}

protected:
    bool literal(std::string_view expected) {
        if (text_.compare(at_, expected.size(), expected) != 0) return false;
        at_ += expected.size();
        return true;
    }

    bool integer(std::int64_t& out) {
        const bool negative = at_ < text_.size() && text_[at_] == '-';
        std::size_t i = at_ + (negative ? 1 : 0);
        const std::size_t digits = i;
        std::uint64_t value = 0;
        while (i < text_.size() && text_[i] >= '0' && text_[i] <= '9') {
            if (i - digits >= 18) return false;  // 19 digits and more: left to the general road
            value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
            ++i;
        }
        const std::size_t count = i - digits;
        if (count == 0 || (count > 1 && text_[digits] == '0') || (negative && value == 0)) return false;
        out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
        at_ = i;
        return true;
    }

    bool plainString(std::string& out) {
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        std::size_t i = at_ + 1;
        while (i < text_.size() && text_[i] != '"') {
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c < 0x20 || c > 0x7E || c == '\\') return false;
            ++i;
        }
        if (i >= text_.size()) return false;
        out.assign(text_.data() + at_ + 1, i - at_ - 1);
        at_ = i + 1;
        return true;
    }

    bool atEnd() const { return at_ == text_.size(); }
    std::size_t used() const { return at_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

// A group's text.
class CanonicalGroupText : CanonicalText {
public:
    using CanonicalText::CanonicalText;

    // The group the whole text holds; with used, the group the text begins with, and used its length.
    // The members are gathered in scratch (emptied first) and then moved into a list of their exact size.
    std::optional<SavedReviewGroup> decode(std::vector<SavedReviewMember>& scratch, std::size_t* usedBytes = nullptr) {
        SavedReviewGroup group;
        scratch.clear();
        if (!literal("{")) return std::nullopt;
        if (literal("\"matchScope\":")) {
            std::string scope;
            if (!plainString(scope) || !literal(",")) return std::nullopt;
            group.matchScope = std::move(scope);
        }
        if (!literal("\"members\":[")) return std::nullopt;
        if (!literal("]")) {
            do {
                SavedReviewMember& member = scratch.emplace_back();
                if (!decodeMember(member)) return std::nullopt;
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        if (literal(",\"nearSettings\":{\"hammingThreshold\":")) {
            NearSettings settings;
            if (!integer(settings.hammingThreshold) || !literal(",\"windowSeconds\":") ||
                !integer(settings.windowSeconds) || !literal("}")) {
                return std::nullopt;
            }
            group.nearSettings = settings;
        }
        if (!literal("}")) return std::nullopt;
        if (usedBytes) {
            *usedBytes = used();
        } else if (!atEnd()) {
            return std::nullopt;
        }
        group.members.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
        return group;
    }

private:
    bool decodeMember(SavedReviewMember& member) {
        if (!literal("{\"assetSlot\":") || !integer(member.assetSlot) || !literal(",\"byteCount\":") ||
            !integer(member.byteCount)) {
            return false;
        }
        if (literal(",\"distance\":")) {
            std::int64_t distance = 0;
            if (!integer(distance)) return false;
            member.distance = distance;
        }
        if (!literal(",\"missingMetadata\":[")) return false;
        if (!literal("]")) {
            do {
                std::string name;
                if (!plainString(name)) return false;
                member.missingMetadata.push_back(std::move(name));
            } while (literal(","));
            if (!literal("]")) return false;
        }
        return literal(",\"resourceSlot\":") && integer(member.resourceSlot) && literal("}");
    }
};

// A decision binding receipt in its written form, a piece at a time: the head up to the first token, one
// token with the separator after it, and the tail.
class CanonicalReceiptText : CanonicalText {
public:
    using CanonicalText::CanonicalText;
    using CanonicalText::used;

    bool head(std::string& scenario, std::int64_t& formatVersion) {
        return literal("{\"fixtureScenario\":") && plainString(scenario) && literal(",\"formatVersion\":") &&
               integer(formatVersion) && literal(",\"groupTokens\":[");
    }
    bool emptyTokens() { return literal("]"); }
    // A token and then "," (more set) or "]" (more cleared).
    bool token(std::string& out, bool& more) {
        if (!plainString(out)) return false;
        more = literal(",");
        return more || literal("]");
    }
    bool tail(DecisionBindingReceipt& receipt, std::string& scope) {
        return literal(",\"ledgerID\":") && plainString(receipt.ledgerID) && literal(",\"proof\":") &&
               plainString(receipt.proof) && literal(",\"scope\":") && plainString(scope) && literal(",\"snapshotID\":") &&
               plainString(receipt.snapshotID) && literal("}") && atEnd();
    }
};

// One attempt over an open file: the first (canonical bytes used as they are) or the retry.
class Attempt {
public:
    // With receiptAside, a whole-library receipt in the first attempt is decoded on a thread of its own.
    Attempt(const CheckedStoredFile& file, bool retry, Statistics* statistics, bool hashFile, bool receiptAside)
        : retry_(retry),
          receiptAside_(receiptAside && !retry),
          fd_(file.handle.get()),
          cursor_(file.handle.get(), file.size, statistics, hashFile),
          hasher_(file.size >= AsideSha256::kLeastAsideBytes) {}

    // The SHA-256 of the whole file, taken while run() read it.
    std::string fileDigest() { return cursor_.fileDigest(); }

    // The record with its groups, and whether the recomputed digest equals the integrity member; nothing when
    // a receipt decoded aside was not in its written form, and the attempt is to be made again without.
    std::optional<std::pair<SavedReviewResult, bool>> run() {
        concurrency::Joinable<std::optional<DecisionBindingReceipt>> aside;
        try {
            std::pair<SavedReviewResult, bool> read = runWith(aside);
            if (aside.valid()) {
                std::optional<DecisionBindingReceipt> receipt = aside.get();
                if (!receipt) return std::nullopt;
                read.first.decisionBinding = std::move(*receipt);
            }
            return read;
        } catch (...) {
            rethrowProgrammingError();
            // The receipt comes before everything else in order: its own failure is the one reported, and
            // one in another form leaves the attempt to be made again in order.
            if (aside.valid() && !aside.get()) return std::nullopt;
            throw;
        }
    }

private:
    static constexpr std::int64_t kLeastAsideReceiptBytes = 32 * 1024;

    std::pair<SavedReviewResult, bool> runWith(concurrency::Joinable<std::optional<DecisionBindingReceipt>>& aside) {
        const ObjectLayout layout = readObjectLayout(cursor_, kTopLevelKeys);
        cursor_.skipWhitespace();
        if (cursor_.byte() != kEnd) invalid("bytes after the object");
        const auto groups = layout.find("groups");
        if (groups == layout.end()) invalid("no groups");

        std::map<std::string, Json> values;
        // The receipt in its written form is decoded and hashed as it stands; any other form takes the
        // general road with the other values.
        std::optional<DecisionBindingReceipt> receipt;
        for (const auto& [key, range] : layout) {
            if (key == "groups") continue;
            if (key == "decisionBinding" && !retry_) {
                // A whole library's receipt is decoded from a cursor of its own while the groups are decoded
                // here, and taken as written: its bytes are hashed as they stand.
                if (receiptAside_ && range.end - range.start >= kLeastAsideReceiptBytes) {
                    aside = concurrency::startJoinable([fd = fd_, length = cursor_.length(), range] {
                        Cursor own(fd, length, nullptr, false);
                        return readWrittenReceipt(own, range);
                    });
                    continue;
                }
                receipt = readWrittenReceipt(cursor_, range);
                if (receipt) continue;
            }
            values.emplace(key, parseFragment(cursor_.fragment(range)));
        }
        const auto integrity = values.find("integrity");
        if (integrity == values.end() || !integrity->second.is_string() ||
            !isLowerHex64(integrity->second.get<std::string>()))
            invalid("integrity");
        const auto coverage = values.find("coverage");
        if (coverage == values.end()) invalid("no coverage");
        requireKeys(coverage->second, kCoverageKeys);
        if (const auto binding = values.find("decisionBinding"); binding != values.end())
            requireKeys(binding->second, kReceiptKeys);

        Json record = Json::object();
        for (const auto& [key, value] : values) {
            if (key != "integrity") record[key] = value;
        }
        record["groups"] = Json::array();
        SavedReviewResult result =
            decoding([&] { return savedReviewResultFromJson(json::parse(json::canonical(record))); });
        const bool receiptAsWritten = receipt.has_value() || aside.valid();
        if (receipt) result.decisionBinding = std::move(*receipt);

        hasher_.update("{");
        bool first = true;
        for (const auto& [key, range] : layout) {
            if (key == "integrity") continue;
            if (!first) hasher_.update(",");
            first = false;
            feedKey(hasher_, key);
            if (key == "groups") {
                readGroups(range, result.groups);
            } else if (key == "decisionBinding" && receiptAsWritten) {
                hashRange(range);
            } else {
                hasher_.update(json::canonical(values.at(key)));
            }
        }
        hasher_.update("}");
        const bool matches = hexLower(hasher_.finish()) == integrity->second.get<std::string>();
        return {std::move(result), matches};
    }

    // A receipt whose text is in exactly the written form, decoded from the window a piece at a time: a
    // whole-library receipt holds one token per group, and its text whole would take megabytes. Nothing,
    // for the general road to decide about, for any other text.
    static std::optional<DecisionBindingReceipt> readWrittenReceipt(Cursor& cursor, Range range) {
        cursor.position = range.start;
        // Each step reads from the bytes held ahead within the range and moves past what it took. The window
        // is read afresh only when what it holds ends before the step could: a whole-library receipt has a
        // token per group, and a read per token would copy a window each.
        const auto step = [&](const auto& body) {
            for (const bool fill : {false, true}) {
                const auto rest = static_cast<std::size_t>(range.end - cursor.position);
                const std::string_view held = cursor.ahead(fill).substr(0, rest);
                CanonicalReceiptText text(held);
                if (body(text)) {
                    cursor.position += static_cast<std::int64_t>(text.used());
                    return true;
                }
                if (held.size() >= std::min(rest, static_cast<std::size_t>(kWindow))) return false;
            }
            return false;
        };
        DecisionBindingReceipt receipt;
        std::string scenario, scope;
        if (!step([&](CanonicalReceiptText& text) { return text.head(scenario, receipt.formatVersion); }))
            return std::nullopt;
        if (!step([](CanonicalReceiptText& text) { return text.emptyTokens(); })) {
            // A written token takes 67 bytes with its quotation marks and separator.
            constexpr std::int64_t kWrittenTokenBytes = 67;
            receipt.groupTokens.reserve(static_cast<std::size_t>((range.end - cursor.position) / kWrittenTokenBytes));
            for (bool more = true; more;) {
                std::string token;
                if (!step([&](CanonicalReceiptText& text) { return text.token(token, more); })) return std::nullopt;
                receipt.groupTokens.push_back(std::move(token));
            }
        }
        if (!step([&](CanonicalReceiptText& text) { return text.tail(receipt, scope); }) || cursor.position != range.end) {
            return std::nullopt;
        }
        // Names and identifiers the general road refuses are left to it, so it names the fault.
        const auto parsedScenario = fixtureScenarioFromName(scenario);
        const auto parsedScope = reviewScopeFromName(scope);
        if (!parsedScenario || !parsedScope || !isUpperUuid(receipt.ledgerID) || !isUpperUuid(receipt.snapshotID))
            return std::nullopt;
        receipt.fixtureScenario = *parsedScenario;
        receipt.scope = *parsedScope;
        return receipt;
    }

    // Feeds the bytes of range to the hasher as they stand, a window at a time.
    void hashRange(Range range) {
        cursor_.position = range.start;
        while (cursor_.position < range.end) {
            const std::string_view held = cursor_.ahead(false);
            if (held.empty()) invalid("file ended early");
            const std::size_t count = std::min(held.size(), static_cast<std::size_t>(range.end - cursor_.position));
            hasher_.update(held.substr(0, count));
            cursor_.position += static_cast<std::int64_t>(count);
        }
    }

    void readGroups(Range range, std::vector<SavedReviewGroup>& groups) {
        // Room for as many groups as the range could hold (a written group takes at least this many bytes):
        // capacity nothing fills costs address space only, and the list is never grown and moved.
        constexpr std::int64_t kSmallestWrittenGroup = 140;
        groups.reserve(static_cast<std::size_t>((range.end - range.start) / kSmallestWrittenGroup + 1));
        cursor_.position = range.start;
        hasher_.update("[");
        cursor_.skipWhitespace();
        cursor_.expect('[', "expected groups");
        cursor_.skipWhitespace();
        if (cursor_.byte() == ']') {
            cursor_.advance();
        } else {
            for (std::size_t index = 0;; ++index) {
                cursor_.skipWhitespace();
                readGroup(index, groups);
                cursor_.skipWhitespace();
                const int b = cursor_.byte();
                cursor_.advance();
                if (b == ',') continue;
                if (b == ']') break;
                invalid("expected a separator");
            }
        }
        hasher_.update("]");
        if (cursor_.position != range.end) invalid("groups end elsewhere");
    }

    void readGroup(std::size_t index, std::vector<SavedReviewGroup>& groups) {
        if (index > 0) hasher_.update(",");
        if (!retry_ && readWrittenGroup(groups)) return;
        const std::int64_t start = cursor_.position;
        const ObjectLayout layout = readObjectLayout(cursor_, kGroupKeys);
        const Range span{start, cursor_.position};
        const auto members = layout.find("members");
        if (members == layout.end()) invalid("no members");

        if (!retry_ && span.end - span.start <= kWindow) {
            const std::string text = cursor_.fragment(span);
            if (std::optional<SavedReviewGroup> canonical = CanonicalGroupText(text).decode(memberScratch_)) {
                groups.push_back(std::move(*canonical));
            } else {
                checkMembers(members->second);
                groups.push_back(decoding([&] { return savedReviewGroupFromJson(json::parse(text)); }));
            }
            hasher_.update(text);
        } else {
            std::map<std::string, Json> values;
            for (const auto& [key, range] : layout) {
                if (key != "members") values.emplace(key, parseFragment(cursor_.fragment(range)));
            }
            Json header = Json::object();
            for (const auto& [key, value] : values) header[key] = value;
            header["members"] = Json::array();
            SavedReviewGroup group =
                decoding([&] { return savedReviewGroupFromJson(json::parse(json::canonical(header))); });
            hasher_.update("{");
            bool first = true;
            for (const auto& [key, range] : layout) {
                if (!first) hasher_.update(",");
                first = false;
                feedKey(hasher_, key);
                if (key == "members") {
                    streamMembers(range, group.members);
                } else {
                    hasher_.update(json::canonical(values.at(key)));
                }
            }
            hasher_.update("}");
            groups.push_back(std::move(group));
        }
        if (span.end > cursor_.length()) invalid("group outside the file");
        cursor_.position = span.end;
    }

    // A group of at most one window in exactly the written form, decoded straight from the window: its text
    // is what the layout scan and the whole-group decode below would accept and give. False, reading
    // nothing, for any other group.
    bool readWrittenGroup(std::vector<SavedReviewGroup>& groups) {
        for (const bool fill : {false, true}) {
            const std::string_view text = cursor_.ahead(fill);
            std::size_t used = 0;
            if (std::optional<SavedReviewGroup> group = CanonicalGroupText(text).decode(memberScratch_, &used)) {
                hasher_.update(text.substr(0, used));
                cursor_.position += static_cast<std::int64_t>(used);
                groups.push_back(std::move(*group));
                return true;
            }
            if (text.size() >= static_cast<std::size_t>(std::min(kWindow, cursor_.length() - cursor_.position)))
                return false;
        }
        return false;
    }

    // The members value of a small group: an array of member objects with allowed keys only.
    void checkMembers(Range range) {
        cursor_.position = range.start;
        cursor_.skipWhitespace();
        cursor_.expect('[', "expected members");
        cursor_.skipWhitespace();
        if (cursor_.byte() == ']') {
            cursor_.advance();
        } else {
            for (;;) {
                cursor_.skipWhitespace();
                readObjectLayout(cursor_, kMemberKeys);
                cursor_.skipWhitespace();
                const int b = cursor_.byte();
                cursor_.advance();
                if (b == ',') continue;
                if (b == ']') break;
                invalid("expected a separator");
            }
        }
        if (cursor_.position != range.end) invalid("members end elsewhere");
    }

    void streamMembers(Range range, std::vector<SavedReviewMember>& members) {
        if (range.start > cursor_.length()) invalid("members outside the file");
        cursor_.position = range.start;
        hasher_.update("[");
        cursor_.skipWhitespace();
        cursor_.expect('[', "expected members");
        cursor_.skipWhitespace();
        if (cursor_.byte() == ']') {
            cursor_.advance();
        } else {
            for (bool first = true;; first = false) {
                cursor_.skipWhitespace();
                if (!first) hasher_.update(",");
                const std::int64_t start = cursor_.position;
                readObjectLayout(cursor_, kMemberKeys);
                std::string text = cursor_.fragment({start, cursor_.position});
                if (retry_) {
                    const Json parsed = parseFragment(text);
                    requireKeys(parsed, kMemberKeys);
                    text = json::canonical(parsed);
                }
                hasher_.update(text);
                members.push_back(decoding([&] { return savedReviewMemberFromJson(json::parse(text)); }));
                cursor_.skipWhitespace();
                const int b = cursor_.byte();
                cursor_.advance();
                if (b == ',') continue;
                if (b == ']') break;
                invalid("expected a separator");
            }
        }
        hasher_.update("]");
        if (cursor_.position != range.end) invalid("members end elsewhere");
    }

    bool retry_;
    bool receiptAside_;
    int fd_;
    Cursor cursor_;
    AsideSha256 hasher_;
    std::vector<SavedReviewMember> memberScratch_;
};

std::function<void(int)> afterOpenForTesting;

bool unchanged(const CheckedStoredFile& file) {
    try {
        requireUnchanged(file);
        return true;
    } catch (const Failure<SavedReviewError>&) {
        return false;
    }
}

std::optional<SavedReviewResult> readAttempt(const std::filesystem::path& path, ReviewScope expectedScope,
                                             std::int64_t maximumBytes, Statistics* statistics,
                                             const SavedReviewStreamReader::DigestReceiver& digestReceiver, double now,
                                             bool retry) {
    auto file = openCheckedStoredFile(path, maximumBytes);
    if (!file) return std::nullopt;
    if (afterOpenForTesting) afterOpenForTesting(retry ? 1 : 0);
    std::optional<SavedReviewResult> result;
    std::optional<std::string> fileDigest;
    for (const bool receiptAside : {true, false}) {
        Attempt attempt(*file, retry, statistics, static_cast<bool>(digestReceiver), receiptAside);
        std::optional<std::pair<SavedReviewResult, bool>> read = attempt.run();
        if (!read) continue;
        if (read->second) {
            result = std::move(read->first);
            if (digestReceiver) fileDigest = attempt.fileDigest();
        }
        break;
    }
    if (!result) {
        if (retry || !unchanged(*file)) invalid("integrity does not match");
        // The first descriptor stays open until the retry, which opens the file again, has returned.
        return readAttempt(path, expectedScope, maximumBytes, statistics, digestReceiver, now, true);
    }
    // The digest is of the bytes this read decoded, and the file kept its status while they were read.
    requireUnchanged(*file);
    result->validate(expectedScope, now);
    if (digestReceiver) digestReceiver(*fileDigest, file->identity);
    return result;
}

}  // namespace

std::optional<SavedReviewResult> SavedReviewStreamReader::read(const std::filesystem::path& folder,
                                                               const std::filesystem::path& file,
                                                               ReviewScope expectedScope, std::int64_t maximumBytes,
                                                               Statistics* statistics,
                                                               const DigestReceiver& digestReceiver, double now) {
    requireCanonicalFolder(folder);
    return readAttempt(folder / file, expectedScope, maximumBytes, statistics, digestReceiver, now, false);
}

void SavedReviewStreamReader::setAfterOpenForTesting(std::function<void(int attempt)> hook) {
    afterOpenForTesting = std::move(hook);
}

}  // namespace lumasift
