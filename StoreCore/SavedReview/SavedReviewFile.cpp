#include "StoreCore/SavedReview/SavedReviewFile.h"

#include <functional>
#include <string_view>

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

void writeMembers(const SavedReviewGroup& group, ChunkedOutput& out) {
    out.append("[");
    bool first = true;
    for (const auto& member : group.members) {
        if (!first) out.text().push_back(',');
        first = false;
        out.append(json::canonical(toJson(member)));
    }
    out.append("]");
}

void writeGroupObject(const SavedReviewGroup& group, ChunkedOutput& out) {
    Json tree = Json::object();
    tree["members"] = Json::array();
    if (group.matchScope) tree["matchScope"] = *group.matchScope;
    if (group.nearSettings) {
        tree["nearSettings"] = Json{{"windowSeconds", group.nearSettings->windowSeconds},
                                    {"hammingThreshold", group.nearSettings->hammingThreshold}};
    }
    writeCanonicalObject(
        tree,
        [&](const std::string& key, ChunkedOutput& o) {
            if (key != "members") return false;
            writeMembers(group, o);
            return true;
        },
        out);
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

void SavedReviewResult::writeCanonical(const std::optional<std::string>& integrity, const ByteSink& sink) const {
    Json tree = savedReviewTreeWithoutGroups(*this);
    if (!tree.is_object()) fail(SavedReviewError::invalid, "record");
    if (integrity) tree["integrity"] = *integrity;
    ChunkedOutput out(sink);
    writeCanonicalObject(
        tree,
        [&](const std::string& key, ChunkedOutput& o) {
            if (key != "groups") return false;
            writeGroups(*this, o);
            return true;
        },
        out);
    out.flush();
}

std::int64_t savedReviewByteBound(ReviewScope scope) {
    return scope == ReviewScope::photosLibrary ? kLibrarySavedReviewByteBound : kSavedReviewByteBound;
}

std::string writeSavedReviewFile(const SavedReviewResult& result, const std::filesystem::path& folder,
                                 ReviewScope scope, const BeforeCommit& beforeCommit) {
    const std::int64_t bound = savedReviewByteBound(scope);

    crypto::Sha256 contentHash;
    std::int64_t total = 0;
    result.writeCanonical(std::nullopt, [&](ByteView chunk) {
        if (__builtin_add_overflow(total, static_cast<std::int64_t>(chunk.size()), &total) || total > bound)
            fail(SavedReviewError::invalid, "over the size bound");
        contentHash.update(chunk);
    });
    const std::string integrity = digestHexBytes(contentHash.finish());

    crypto::Sha256 fileHash;
    writeAtomicallyStreaming(folder, folder / kSavedReviewFileName, bound, beforeCommit, [&](const ByteSink& sink) {
        result.writeCanonical(integrity, [&](ByteView chunk) {
            sink(chunk);
            fileHash.update(chunk);
        });
    });
    return digestHexBytes(fileHash.finish());
}

}  // namespace lumasift
