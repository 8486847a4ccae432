/*
 * Builds the comparison table as a fixed list of rows whose cells carry a text to show and a
 * separate identity to compare. Both rows overloads go through rowsOver, which takes file size and
 * quality from the member itself and the other fields from the metadata map, looked up by member
 * key. A row does not store its status: ComparisonRow::status works it out from the identities on
 * each call, and one absent identity makes the row unknown. The text helpers at the end turn
 * numbers, lists and places into strings, so status has only strings to compare.
 */
#include "StoreCore/Review/ReviewComparison.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace lumasift {
namespace {

// The absent identity, not the word "Unknown", is what marks a value as unknown; a title that
// reads "Unknown" still has an identity and compares normally.
const ComparisonCell& unknownCell() {
    static const ComparisonCell cell{"Unknown", std::nullopt};
    return cell;
}

// The largest double has 309 digits before the point, so 400 bytes also hold the sign, the point
// and the one or six decimals asked for here.
std::string fixedText(double value, int precision) {
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    return std::string(buffer, result.ptr);
}

// Normalizes each value once, up front, rather than in every comparison of the sort. The canonical
// text is only the sort key: the values come back in their original spelling, duplicates included,
// and those with equal keys stay in input order.
std::vector<std::string> sortedCanonically(const std::vector<std::string>& values) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(values.size());
    for (const std::string& value : values) keyed.emplace_back(canonicalText(value), value);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

ComparisonCell boolCell(const std::optional<bool>& value) {
    if (!value) return unknownCell();
    std::string text = *value ? "Yes" : "No";
    return {text, text};
}

ComparisonCell textCell(const std::optional<std::string>& value) {
    if (!value) return unknownCell();
    // An empty text is a known value. Its identity stays empty, so it differs from a title that is
    // literally "None" although both show the same word.
    if (value->empty()) return {"None", std::string()};
    return {*value, *value};
}

// rowsOver calls this only for fields the metadata claims to know. The optionals are still tested,
// so a claimed field without a value ends as unknown, as does a row id that has no branch here.
ComparisonCell metadataCell(std::string_view row, const PhotoSafetyMetadata& metadata) {
    if (row == "favorite") return boolCell(metadata.favorite);
    if (row == "edited") return boolCell(metadata.edited);
    if (row == "raw") return boolCell(metadata.raw);
    if (row == "livePhoto") return boolCell(metadata.livePhoto);
    if (row == "albums") {
        if (!metadata.albums) return unknownCell();
        // The text shows only the count, so two members can both read "2 album(s)" and still
        // differ, because the identity holds the album entries themselves.
        return {std::to_string(metadata.albums->size()) + " album(s)", listIdentity(*metadata.albums)};
    }
    if (row == "title") return textCell(metadata.title);
    if (row == "captureDate") return textCell(metadata.captureDate);
    if (row == "keywords") {
        if (!metadata.keywords) return unknownCell();
        std::string text;
        for (const std::string& keyword : sortedCanonically(*metadata.keywords)) {
            if (!text.empty()) text += ", ";
            text += keyword;
        }
        // The joined text can be ambiguous but the identity is not: one keyword "a, b" and the two
        // keywords "a" and "b" look alike, yet give "4:a, b" and "1:a1:b".
        return {metadata.keywords->empty() ? std::string("None") : text, listIdentity(*metadata.keywords)};
    }
    if (row == "location") {
        // Having no location counts as a known value here, so two members without one compare as
        // same, and a member with a location differs from one without.
        if (!metadata.location) return {"None", std::string("no-location")};
        std::optional<std::string> identity = locationIdentity(*metadata.location);
        if (!identity) return unknownCell();
        // Six decimals are shown but the full value is compared: latitudes 48.1234561 and
        // 48.1234562 both read 48.123456 and still make the row different.
        return {fixedText(metadata.location->latitude, 6) + ", " + fixedText(metadata.location->longitude, 6), identity};
    }
    if (row == "dimensions") {
        if (!metadata.width || !metadata.height || *metadata.width <= 0 || *metadata.height <= 0) return unknownCell();
        std::string text = std::to_string(*metadata.width) + " \u00D7 " + std::to_string(*metadata.height);
        return {text, text};
    }
    return unknownCell();
}

struct FieldRow {
    std::string_view id;
    std::string_view title;
};
// The ids are matched as text in metadataCell and rowsOver, so a row added here without a branch
// there shows "Unknown" for every member. The first ten follow the same order as
// ProtectionReview::kComparedFields.
constexpr FieldRow kRows[] = {
    {"favorite", "Favorite"},
    {"edited", "Edited"},
    {"raw", "RAW"},
    {"livePhoto", "Live Photo"},
    {"albums", "Albums"},
    {"title", "Title"},
    {"keywords", "Keywords"},
    {"captureDate", "Capture date"},
    {"location", "Location"},
    {"dimensions", "Dimensions"},
    {"byteCount", "File size"},
    {"quality", "Quality score"},
};

template <class Map>
std::vector<ComparisonRow> rowsOver(const std::vector<PreviewMember>& members, const Map& metadata) {
    std::vector<ComparisonRow> rows;
    rows.reserve(std::size(kRows));
    for (const FieldRow& field : kRows) {
        ComparisonRow row{std::string(field.id), std::string(field.title), {}};
        row.cells.reserve(members.size());
        for (const PreviewMember& member : members) {
            if (field.id == "byteCount") {
                std::string text = std::to_string(member.byteCount);
                row.cells.push_back({text, text});
            } else if (field.id == "quality") {
                if (member.qualityScore && std::isfinite(*member.qualityScore)) {
                    // One decimal is shown while the identity keeps full precision: 87.04 and 87.0
                    // both read "87.0" but compare as different.
                    row.cells.push_back({fixedText(*member.qualityScore, 1), roundTripDoubleText(*member.qualityScore)});
                } else {
                    row.cells.push_back(unknownCell());
                }
            } else {
                const PhotoSafetyMetadata* data = memberMetadata(metadata, member.id());
                // A field the member lists as missing overrides the metadata: its cell is unknown
                // even when the map holds a value for it.
                bool missing = std::find(member.missingMetadata.begin(), member.missingMetadata.end(), field.id) !=
                               member.missingMetadata.end();
                if (data == nullptr || !data->knows(field.id) || missing) {
                    row.cells.push_back(unknownCell());
                } else {
                    row.cells.push_back(metadataCell(field.id, *data));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::string_view comparisonStatusName(ComparisonStatus status) {
    switch (status) {
        case ComparisonStatus::same: return "same";
        case ComparisonStatus::different: return "different";
        case ComparisonStatus::unknown: return "unknown";
    }
    return "unknown";
}

std::optional<ComparisonStatus> comparisonStatusFromName(std::string_view name) {
    for (ComparisonStatus status : {ComparisonStatus::same, ComparisonStatus::different, ComparisonStatus::unknown}) {
        if (comparisonStatusName(status) == name) return status;
    }
    return std::nullopt;
}

ComparisonStatus ComparisonRow::status() const {
    if (cells.size() < 2) return ComparisonStatus::unknown;
    std::set<std::string> identities;
    for (const ComparisonCell& cell : cells) {
        // Unknown wins over different: identities "a", "b" and none give unknown, whichever order
        // they come in.
        if (!cell.identity) return ComparisonStatus::unknown;
        identities.insert(canonicalText(*cell.identity));
    }
    return identities.size() == 1 ? ComparisonStatus::same : ComparisonStatus::different;
}

// The pointer refers into the caller's map and is valid only as long as that entry exists.
const PhotoSafetyMetadata* memberMetadata(const MemberMetadataMap& metadata, const std::string& memberKey) {
    auto found = metadata.find(memberKey);
    return found == metadata.end() ? nullptr : &found->second;
}

const PhotoSafetyMetadata* memberMetadata(const MemberPresentationMap& presentations, const std::string& memberKey) {
    auto found = presentations.find(memberKey);
    return found == presentations.end() ? nullptr : &found->second.metadata;
}

std::vector<ComparisonRow> ReviewComparison::rows(const std::vector<PreviewMember>& members,
                                                  const MemberMetadataMap& metadata) {
    return rowsOver(members, metadata);
}

std::vector<ComparisonRow> ReviewComparison::rows(const std::vector<PreviewMember>& members,
                                                  const MemberPresentationMap& presentations) {
    return rowsOver(members, presentations);
}

std::string roundTripDoubleText(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Zero, infinity and NaN are answered before the digit work below, which relies on a mantissa
    // and an exponent being present.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char buffer[64];
    // Without a precision argument, to_chars writes the fewest digits that read back as the same
    // value. The code then splits them: 1234.5 comes as "1.2345e+03", giving digits "12345" and
    // exponent 3.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    std::size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponentText = text.substr(e + 1);
    // from_chars does not accept a leading plus sign, so it would leave the exponent at 0 if the
    // sign stayed.
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);

    // Plain decimals from 1e-4 up to 2^54, exponent form outside, as the platform's description does.
    if (exponent < -4 || std::fabs(value) > 18014398509481984.0) {
        // For 0.00000015 the digits are "15" and the exponent is -7, which gives "1.5e-07"; the
        // exponent is padded to at least two digits.
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
        if (magnitude.size() < 2) magnitude = "0" + magnitude;
        return out + "e" + (exponent < 0 ? "-" : "+") + magnitude;
    }
    const int n = static_cast<int>(digits.size());
    if (exponent >= 0) {
        // A whole number is filled with zeros up to its exponent: 1500 has digits "15" and
        // exponent 3, so two zeros and ".0" make "1500.0". Otherwise the point goes after exponent
        // + 1 digits, as in "1234.5".
        if (n <= exponent + 1) return sign + digits + std::string(static_cast<std::size_t>(exponent + 1 - n), '0') + ".0";
        return sign + digits.substr(0, static_cast<std::size_t>(exponent + 1)) + "." +
               digits.substr(static_cast<std::size_t>(exponent + 1));
    }
    // For 0.00025, digits "25" and exponent -4 need three zeros after the point.
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

std::string canonicalText(std::string_view text) {
    // Pure ASCII is already in composed form, so it skips ICU and its buffers.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status) || text.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::string(text);
    // UTF-8 never needs more UTF-16 units than it has bytes, so the byte count is enough room. ICU
    // rejects malformed input with a failure status, which returns the text as it came.
    std::u16string wide(text.size(), u'\0');
    int32_t wideLength = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    std::u16string normalized(static_cast<std::size_t>(wideLength) * 3 + 8, u'\0');
    int32_t normalizedLength = unorm2_normalize(nfc, wide.data(), wideLength, normalized.data(),
                                                static_cast<int32_t>(normalized.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out(static_cast<std::size_t>(normalizedLength) * 3 + 4, '\0');
    int32_t outLength = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, normalized.data(), normalizedLength, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

// The length prefix keeps item borders apart: "ab" gives "2:ab", while "a" and "b" give "1:a1:b".
// An empty list gives an empty but present identity, and duplicates count.
std::string listIdentity(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : sortedCanonically(values)) out += std::to_string(value.size()) + ":" + value;
    return out;
}

std::optional<std::string> locationIdentity(const PhotoLocation& location) {
    // The finite test is needed because NaN compares false with any limit and would pass the range
    // checks. The limits themselves are accepted: latitude 90 passes, 90.5 does not.
    if (!std::isfinite(location.latitude) || !std::isfinite(location.longitude) || std::fabs(location.latitude) > 90 ||
        std::fabs(location.longitude) > 180) {
        return std::nullopt;
    }
    return roundTripDoubleText(location.latitude) + "," + roundTripDoubleText(location.longitude);
}

}  // namespace lumasift
