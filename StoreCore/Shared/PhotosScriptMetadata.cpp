#include "StoreCore/Shared/PhotosScriptMetadata.h"

#include <algorithm>

#include "platform/core/CanonicalJson.h"
#include "platform/core/PlainJsonText.h"

namespace lumasift {

namespace {

// The reader's document read in one pass: its three lists are gathered as they are parsed, every rule is
// checked on the way, and nothing is built that the result does not keep (a list of many keywords never
// becomes a tree of JSON values first). A later key of the same name replaces an earlier one's list, as
// in a parsed document.
class ScriptDocument final : public nlohmann::json_sax<json::Json> {
public:
    // One of the three lists: whether the document has it, and whether it breaks a rule.
    struct State {
        bool present = false;
        bool broken = false;
    };
    std::vector<std::string> ids;
    std::vector<std::string> names;                  // "" for null
    std::vector<std::vector<std::string>> keywords;  // empty for null
    State idsState, namesState, keywordsState;

    bool null() override { return scalar(Scalar::null); }
    bool boolean(bool) override { return scalar(Scalar::other); }
    bool number_integer(number_integer_t) override { return scalar(Scalar::other); }
    bool number_unsigned(number_unsigned_t) override { return scalar(Scalar::other); }
    bool number_float(number_float_t, const string_t&) override { return scalar(Scalar::other); }
    bool binary(binary_t&) override { return scalar(Scalar::other); }
    bool string(string_t& value) override {
        text_ = &value;
        return scalar(Scalar::string);
    }
    bool start_object(std::size_t) override { return enter(false); }
    bool start_array(std::size_t) override { return enter(true); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            field_ = name == "ids"        ? Field::ids
                     : name == "names"    ? Field::names
                     : name == "keywords" ? Field::keywords
                                          : Field::other;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Field { other, ids, names, keywords };
    enum class Scalar { null, string, other };

    State* state() {
        switch (field_) {
            case Field::ids: return &idsState;
            case Field::names: return &namesState;
            case Field::keywords: return &keywordsState;
            case Field::other: return nullptr;
        }
        return nullptr;
    }
    // The field's list starts anew: a value that is not a list breaks it at once.
    void begin(bool isArray) {
        State* s = state();
        if (!s) return;
        *s = State{true, !isArray};
        if (field_ == Field::ids) ids.clear();
        if (field_ == Field::names) names.clear();
        if (field_ == Field::keywords) keywords.clear();
    }
    void breakField() {
        if (State* s = state()) s->broken = true;
    }
    bool collecting() {
        const State* s = state();
        return s && !s->broken;
    }

    bool enter(bool isArray) {
        if (depth_ == 0 && isArray) return false;  // not an object: there is nothing to read
        ++depth_;
        if (depth_ == 2) {
            begin(isArray);
        } else if (depth_ == 3 && collecting()) {
            // An item of a list: only a keyword list may be one.
            if (field_ == Field::keywords && isArray) {
                keywords.emplace_back();
            } else {
                breakField();
            }
        } else if (depth_ == 4 && collecting()) {
            breakField();  // a keyword that is a list or an object
        }
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool scalar(Scalar kind) {
        if (depth_ == 0) return false;  // not an object
        if (depth_ == 1) {
            begin(false);
        } else if (depth_ == 2 && collecting()) {
            if (field_ == Field::ids && kind == Scalar::string && !text_->empty()) {
                ids.push_back(std::move(*text_));
            } else if (field_ == Field::names && kind != Scalar::other) {
                names.push_back(kind == Scalar::string ? std::move(*text_) : std::string());
            } else if (field_ == Field::keywords && kind == Scalar::null) {
                keywords.emplace_back();
            } else {
                breakField();
            }
        } else if (depth_ == 3 && collecting()) {
            if (kind == Scalar::string) {
                keywords.back().push_back(std::move(*text_));
            } else {
                breakField();
            }
        }
        return true;
    }

    int depth_ = 0;
    Field field_ = Field::other;
    string_t* text_ = nullptr;
};

// The runner's usual output read without the general parser: one object with each of the three lists
// once, its strings plain (see PlainJsonText). Anything else (an escape, another key, a key given twice)
// is left to the general parser, so that this reading only ever gives what that one would.
bool readPlainDocument(std::string_view text, std::vector<std::string>& ids, std::vector<std::string>& names,
                       std::vector<std::vector<std::string>>& keywords) {
    json::PlainJsonText in(text);
    std::string_view string;
    const auto id = [&] { return in.string(string) && !string.empty() && (ids.emplace_back(string), true); };
    const auto name = [&] {
        if (in.null()) {
            names.emplace_back();
            return true;
        }
        return in.string(string) && (names.emplace_back(string), true);
    };
    // Read twice, counted then kept: a list grown as it is read would move every keyword it holds each
    // time it grows, into memory first touched each time, which costs more than reading the text again.
    const auto keywordList = [&] {
        auto& words = keywords.emplace_back();
        if (in.null()) return true;
        const char* const start = in.position();
        std::size_t count = 0;
        if (!in.list([&] { return in.string(string) && (++count, true); })) return false;
        words.reserve(count);
        in.rewind(start);
        return in.list([&] { return in.string(string) && (words.emplace_back(string), true); });
    };
    bool seenIds = false, seenNames = false, seenKeywords = false;
    in.space();
    if (!in.take('{')) return false;
    do {
        in.space();
        std::string_view key;
        if (!in.string(key)) return false;
        in.space();
        if (!in.take(':')) return false;
        in.space();
        bool listed = false;
        if (key == "ids" && !seenIds) {
            listed = seenIds = in.list(id);
        } else if (key == "names" && !seenNames) {
            listed = seenNames = in.list(name);
        } else if (key == "keywords" && !seenKeywords) {
            listed = seenKeywords = in.list(keywordList);
        }
        if (!listed) return false;
        in.space();
    } while (in.take(','));
    if (!in.take('}')) return false;
    in.space();
    return in.atEnd() && seenIds && seenNames && seenKeywords;
}

}  // namespace

std::optional<PhotosScriptMetadata> PhotosScriptMetadata::parse(std::string_view jsonBytes) {
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> keywords;
    if (!readPlainDocument(jsonBytes, ids, names, keywords)) {
        // No exceptions: a malformed document (bad syntax, invalid UTF-8, trailing bytes) gives nothing.
        ScriptDocument document;
        try {
            if (!json::Json::sax_parse(jsonBytes, &document)) return std::nullopt;
        } catch (const json::Json::exception&) {
            return std::nullopt;
        }
        for (const auto& state : {document.idsState, document.namesState, document.keywordsState}) {
            if (!state.present || state.broken) return std::nullopt;
        }
        ids = std::move(document.ids);
        names = std::move(document.names);
        keywords = std::move(document.keywords);
    }
    const std::size_t count = ids.size();
    if (names.size() != count || keywords.size() != count) return std::nullopt;

    PhotosScriptMetadata out;
    for (std::size_t i = 0; i < count; ++i) {
        Value value{std::move(names[i]), std::move(keywords[i])};
        if (!out.values.emplace(std::move(ids[i]), std::move(value)).second) return std::nullopt;
    }
    return out;
}

const PhotosScriptMetadata::Value* PhotosScriptMetadata::find(std::string_view assetID) const {
    const auto it = values.find(std::string(assetID));
    return it == values.end() ? nullptr : &it->second;
}

void PhotosScriptMetadata::apply(PhotoSafetyMetadata& metadata, std::string_view assetID) const {
    const Value* value = find(assetID);
    if (!value) return;
    auto appendKnown = [&](std::string_view name) {
        if (!metadata.knows(name)) metadata.knownFields.emplace_back(name);
    };
    metadata.title = value->title;
    appendKnown("title");
    if (metadata.knows("keywords")) return;
    metadata.keywords = value->keywords;
    appendKnown("keywords");
}

}  // namespace lumasift
