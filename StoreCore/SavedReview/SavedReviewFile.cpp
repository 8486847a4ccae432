#include "StoreCore/SavedReview/SavedReviewFile.h"

#include <charconv>
#include <functional>
#include <string_view>

#include "platform/concurrency/Compute.h"
#include "platform/core/Crypto.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

using json::Json;

// Small pieces of text are gathered and handed to the sink in chunks of about this size, so a
// 100,000-group review does not cost a sink call per token; the chunk is emptied after every hand-over.
constexpr std::size_t kChunkBytes = 16'384;

class ChunkedOutput {
public:
    explicit ChunkedOutput(const ByteSink& sink) : sink_(sink) { buffer_.reserve(kChunkBytes * 2); }
    std::string& text() { return buffer_; }
    void append(std::string_view text) {
        buffer_ += text;
        if (buffer_.size() >= kChunkBytes) flush();
    }
    void flush() {
        if (buffer_.empty()) return;
        sink_(asBytes(buffer_));
        buffer_.clear();
    }

private:
    const ByteSink& sink_;
    std::string buffer_;
};

// Writes the value of key itself and returns true, or declines with false.
using ValueWriter = std::function<bool(const std::string& key, ChunkedOutput& out)>;

void writeCanonicalObject(const Json& object, const ValueWriter& valueWriter, ChunkedOutput& out) {
    out.append("{");
    bool first = true;
    // nlohmann::json keeps object members in std::map order, which is byte order of the keys.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first) out.text().push_back(',');
        first = false;
        json::appendQuoted(out.text(), it.key());
        out.text().push_back(':');
        if (!valueWriter(it.key(), out)) out.append(json::canonical(it.value()));
    }
    out.append("}");
}

void appendInteger(std::string& out, std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// A member's canonical text, written straight from its fields: the keys in byte order, the integers and
// strings as the canonical serializer writes them, so the bytes are those of its value tree.
void writeMember(const SavedReviewMember& member, std::string& out) {
    out += "{\"assetSlot\":";
    appendInteger(out, member.assetSlot);
    out += ",\"byteCount\":";
    appendInteger(out, member.byteCount);
    if (member.distance) {
        out += ",\"distance\":";
        appendInteger(out, *member.distance);
    }
    out += ",\"missingMetadata\":[";
    bool first = true;
    for (const std::string& name : member.missingMetadata) {
        if (!first) out.push_back(',');
        first = false;
        json::appendQuoted(out, name);
    }
    out += "],\"resourceSlot\":";
    appendInteger(out, member.resourceSlot);
    out.push_back('}');
}

// A group's canonical text the same way, member by member: "matchScope", "members", "nearSettings".
void writeGroupObject(const SavedReviewGroup& group, ChunkedOutput& out) {
    std::string& text = out.text();
    text.push_back('{');
    if (group.matchScope) {
        text += "\"matchScope\":";
        json::appendQuoted(text, *group.matchScope);
        text.push_back(',');
    }
    text += "\"members\":[";
    bool first = true;
    for (const auto& member : group.members) {
        if (!first) text.push_back(',');
        first = false;
        writeMember(member, text);
        out.append({});
    }
    text.push_back(']');
    if (group.nearSettings) {
        text += ",\"nearSettings\":{\"hammingThreshold\":";
        appendInteger(text, group.nearSettings->hammingThreshold);
        text += ",\"windowSeconds\":";
        appendInteger(text, group.nearSettings->windowSeconds);
        text.push_back('}');
    }
    out.append("}");
}

void writeGroups(const SavedReviewResult& result, ChunkedOutput& out) {
    out.append("[");
    bool first = true;
    for (const auto& group : result.groups) {
        if (!first) out.text().push_back(',');
        first = false;
        writeGroupObject(group, out);
    }
    out.append("]");
}

}  // namespace

namespace {

// A receipt's canonical object with its group tokens streamed: a whole-library receipt holds one token
// per group, and a value tree of them would cost several times their text.
void writeReceipt(const DecisionBindingReceipt& receipt, ChunkedOutput& out) {
    DecisionBindingReceipt head = receipt;
    head.groupTokens.clear();
    head.groupTokens.shrink_to_fit();
    // The copy above takes every field but the tokens; they are written from the original.
    writeCanonicalObject(
        toJson(head),
        [&](const std::string& key, ChunkedOutput& o) {
            if (key != "groupTokens") return false;
            o.append("[");
            bool first = true;
            for (const std::string& token : receipt.groupTokens) {
                if (!first) o.text().push_back(',');
                first = false;
                json::appendQuoted(o.text(), token);
                o.append({});
            }
            o.append("]");
            return true;
        },
        out);
}

// integrityLater, when given, writes the integrity only when the writing reaches it.
void writeRecord(const SavedReviewResult& result, bool sessionFields, const std::optional<std::string>& integrity,
                 const ByteSink& sink, const std::function<std::string()>& integrityLater = {}) {
    Json tree = savedReviewTreeWithoutGroups(result, false);
    if (!tree.is_object()) fail(SavedReviewError::invalid, "record");
    if (sessionFields) {
        if (result.selectedGroup) tree["selectedGroup"] = *result.selectedGroup;
        if (result.decisionBinding) tree["decisionBinding"] = nullptr;  // written from the receipt below
    }
    if (integrity) {
        tree["integrity"] = *integrity;
    } else if (integrityLater) {
        tree["integrity"] = "";  // written below
    }
    ChunkedOutput out(sink);
    writeCanonicalObject(
        tree,
        [&](const std::string& key, ChunkedOutput& o) {
            if (key == "integrity" && !integrity && integrityLater) {
                json::appendQuoted(o.text(), integrityLater());
                o.append({});
                return true;
            }
            if (key == "groups") {
                writeGroups(result, o);
                return true;
            }
            if (key == "decisionBinding") {
                writeReceipt(*result.decisionBinding, o);
                return true;
            }
            return false;
        },
        out);
    out.flush();
}

}  // namespace

void SavedReviewResult::writeCanonical(const std::optional<std::string>& integrity, const ByteSink& sink) const {
    writeRecord(*this, true, integrity, sink);
}

void SavedReviewResult::writeCanonicalSnapshot(const ByteSink& sink) const {
    writeRecord(*this, false, std::nullopt, sink);
}

std::int64_t savedReviewByteBound(ReviewScope scope) {
    return scope == ReviewScope::photosLibrary ? kLibrarySavedReviewByteBound : kSavedReviewByteBound;
}

std::string writeSavedReviewFile(const SavedReviewResult& result, const std::filesystem::path& folder, ReviewScope scope,
                                 const BeforeCommit& beforeCommit) {
    const std::int64_t bound = savedReviewByteBound(scope);

    // The content's digest, which the file holds after its groups, is made on a thread of its own while the
    // file is written up to it.
    concurrency::Joinable<std::string> integrity = concurrency::startJoinable([&] {
        crypto::Sha256 contentHash;
        std::int64_t total = 0;
        result.writeCanonical(std::nullopt, [&](ByteView chunk) {
            if (__builtin_add_overflow(total, static_cast<std::int64_t>(chunk.size()), &total) || total > bound)
                fail(SavedReviewError::invalid, "over the size bound");
            contentHash.update(chunk);
        });
        return hexLower(contentHash.finish());
    });

    crypto::Sha256 fileHash;
    try {
        writeAtomicallyStreaming(folder, folder / kSavedReviewFileName, bound, beforeCommit, [&](const ByteSink& sink) {
            writeRecord(
                result, true, std::nullopt,
                [&](ByteView chunk) {
                    sink(chunk);
                    fileHash.update(chunk);
                },
                [&] { return integrity.get(); });
        });
    } catch (...) {
        // The content's own refusal is the one reported, as when the content was measured first.
        if (integrity.valid()) integrity.get();
        throw;
    }
    return hexLower(fileHash.finish());
}

}  // namespace lumasift
