// Metadata comparison rows: cells, list identities, number texts and row status.
#include <gtest/gtest.h>

#include "StoreCore/Review/ReviewComparison.h"

namespace lumasift {
namespace {

// Checks how ReviewComparison::rows turns group members and their metadata into twelve rows with
// one cell per member. A cell pairs a display text with an optional comparison value, and the
// row's status follows from those values: same, different, or unknown as soon as one is absent.
// The small builders here make members and metadata, and row() picks a result by its id. The last
// tests call the text functions directly, to pin the exact forms of list identities, canonical
// texts and numbers.
PreviewMember member(const std::string& id, std::int64_t bytes = 100) {
    PreviewMember out;
    out.assetID = id;
    out.resourceID = "r" + id;
    out.byteCount = bytes;
    return out;
}

// Marks fields as known without giving them values. A test must still set each value, because a
// known field left unset is a case of its own.
PhotoSafetyMetadata knowing(std::vector<std::string> fields) {
    PhotoSafetyMetadata out;
    out.knownFields = std::move(fields);
    return out;
}

// Returns a reference into the vector passed in, so it is valid only while that vector lives.
// Calls on a temporary result must therefore read the status or cell within the same expression,
// as the NaN checks do. A missing id throws, which fails the test at once.
const ComparisonRow& row(const std::vector<ComparisonRow>& rows, std::string_view id) {
    for (const ComparisonRow& each : rows) {
        if (each.id == id) return each;
    }
    throw std::runtime_error("no row");
}

TEST(ComparisonRows, TwelveRowsInOrderAndASingleMemberIsNeverCompared) {
    std::vector<ComparisonRow> empty = ReviewComparison::rows({}, MemberMetadataMap{});
    ASSERT_EQ(empty.size(), 12u);
    EXPECT_EQ(empty.front().id, "favorite");
    EXPECT_EQ(empty[9].title, "Dimensions");
    EXPECT_EQ(empty.back().id, "quality");
    // The member has a byte count of 100, yet even that row is unknown: a status needs at least
    // two members.
    for (const ComparisonRow& each : ReviewComparison::rows({member("a")}, MemberMetadataMap{})) {
        EXPECT_EQ(each.status(), ComparisonStatus::unknown) << each.id;
    }
}

TEST(ComparisonRows, WithoutMetadataOnlySizeAndQualityAreCompared) {
    PreviewMember a = member("a", 10), b = member("b", 20);
    a.qualityScore = 87.26;
    b.qualityScore = 87;
    std::vector<ComparisonRow> rows = ReviewComparison::rows({a, b}, MemberMetadataMap{});
    // The first ten rows come from metadata, which is empty here. The remaining two, byteCount and
    // quality, are read from the member itself.
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(rows[i].cells[0], (ComparisonCell{"Unknown", std::nullopt}));
        EXPECT_EQ(rows[i].status(), ComparisonStatus::unknown);
    }
    EXPECT_EQ(row(rows, "byteCount").cells[1], (ComparisonCell{"20", "20"}));
    EXPECT_EQ(row(rows, "byteCount").status(), ComparisonStatus::different);
    // The text is rounded to one decimal while the comparison value keeps the full number. Scores
    // that look alike on screen, such as 87.26 and 87.3, can thus still differ.
    EXPECT_EQ(row(rows, "quality").cells[0], (ComparisonCell{"87.3", "87.26"}));
    EXPECT_EQ(row(rows, "quality").cells[1], (ComparisonCell{"87.0", "87.0"}));

    // NaN counts as no score, so the row turns unknown instead of different.
    b.qualityScore = std::nan("");
    EXPECT_EQ(row(ReviewComparison::rows({a, b}, MemberMetadataMap{}), "quality").status(), ComparisonStatus::unknown);
}

TEST(ComparisonRows, CellsFollowKnownFieldsMissingMetadataAndFieldRules) {
    PreviewMember a = member("a"), b = member("b");
    PhotoSafetyMetadata ma = knowing({"title", "keywords", "albums", "location", "dimensions", "favorite", "captureDate"});
    // Copied before any value is set, so both members know the same fields and differ only by what
    // follows.
    PhotoSafetyMetadata mb = ma;
    ma.title = "";
    mb.title = "";
    ma.keywords = std::vector<std::string>{"x", "y"};
    mb.keywords = std::vector<std::string>{"y", "x"};
    ma.albums = std::vector<std::string>{"A"};
    mb.albums = std::vector<std::string>{"B"};
    // Only b gets a location. For this field, known but unset means "no location", a value that
    // can differ from b's coordinates.
    mb.location = PhotoLocation{13.7563, 100.5018};
    ma.width = 4032;
    ma.height = 3024;
    // A zero side makes the whole dimensions cell unknown, although the height is valid.
    mb.width = 0;
    mb.height = 3024;
    ma.favorite = true;
    mb.favorite = true;
    ma.captureDate = "2024-05-01T10:00:00Z";
    mb.captureDate = "2024-05-01T10:00:00Z";
    // Listing a field as missing on the member overrides the metadata, which both knows the field
    // and holds true for it.
    b.missingMetadata = {"favorite"};
    std::vector<ComparisonRow> rows = ReviewComparison::rows({a, b}, {{a.id(), ma}, {b.id(), mb}});

    EXPECT_EQ(row(rows, "title").cells[0], (ComparisonCell{"None", ""}));
    EXPECT_EQ(row(rows, "title").status(), ComparisonStatus::same);
    EXPECT_EQ(row(rows, "keywords").cells[1], (ComparisonCell{"x, y", "1:x1:y"}));
    EXPECT_EQ(row(rows, "keywords").status(), ComparisonStatus::same);
    EXPECT_EQ(row(rows, "albums").cells[0].text, "1 album(s)");
    EXPECT_EQ(row(rows, "albums").status(), ComparisonStatus::different);
    EXPECT_EQ(row(rows, "location").cells[0], (ComparisonCell{"None", "no-location"}));
    EXPECT_EQ(row(rows, "location").cells[1], (ComparisonCell{"13.756300, 100.501800", "13.7563,100.5018"}));
    EXPECT_EQ(row(rows, "location").status(), ComparisonStatus::different);
    EXPECT_EQ(row(rows, "dimensions").cells[0].text, "4032 \u00D7 3024");
    EXPECT_EQ(row(rows, "dimensions").cells[1].text, "Unknown");
    EXPECT_EQ(row(rows, "favorite").cells[0].text, "Yes");
    EXPECT_EQ(row(rows, "favorite").cells[1].text, "Unknown");  // listed as missing
    EXPECT_EQ(row(rows, "captureDate").status(), ComparisonStatus::same);
    EXPECT_EQ(row(rows, "edited").cells[0].text, "Unknown");  // not among the known fields

    // An unset title is unknown, whereas the empty title above was a real value shown as "None".
    mb.title.reset();
    // Latitude 91 lies outside the range of -90 to 90, so the location is unknown rather than a
    // coordinate to compare.
    mb.location = PhotoLocation{91, 0};
    rows = ReviewComparison::rows({a, b}, {{a.id(), ma}, {b.id(), mb}});
    EXPECT_EQ(row(rows, "title").status(), ComparisonStatus::unknown);
    EXPECT_EQ(row(rows, "location").cells[1].text, "Unknown");
    mb.location = PhotoLocation{std::nan(""), 0};
    EXPECT_EQ(row(ReviewComparison::rows({a, b}, {{a.id(), ma}, {b.id(), mb}}), "location").status(),
              ComparisonStatus::unknown);
}

TEST(ComparisonRows, NoneIsAValueAndAbsentIsUnknown) {
    PreviewMember a = member("a"), b = member("b"), c = member("c");
    PhotoSafetyMetadata known = knowing({"albums", "keywords", "captureDate"});
    PhotoSafetyMetadata ma = known, mb = known, mc = known;
    ma.keywords = mb.keywords = std::vector<std::string>{};
    ma.albums = std::vector<std::string>{"b", "a"};
    mb.albums = std::vector<std::string>{"a", "b"};
    ma.captureDate = mb.captureDate = "";
    MemberPresentationMap presentations = {{a.id(), {Bytes{1}, ma}}, {b.id(), {Bytes{2}, mb}}};
    std::vector<ComparisonRow> rows = ReviewComparison::rows({a, b}, presentations);
    // Both overloads must give equal rows; the image bytes in a presentation play no part.
    EXPECT_EQ(rows, ReviewComparison::rows({a, b}, MemberMetadataMap{{a.id(), ma}, {b.id(), mb}}));
    EXPECT_EQ(row(rows, "keywords").cells[0], (ComparisonCell{"None", ""}));
    EXPECT_EQ(row(rows, "keywords").status(), ComparisonStatus::same);
    EXPECT_EQ(row(rows, "albums").cells[1], (ComparisonCell{"2 album(s)", "1:a1:b"}));
    EXPECT_EQ(row(rows, "albums").status(), ComparisonStatus::same);
    EXPECT_EQ(row(rows, "captureDate").cells[0], (ComparisonCell{"None", ""}));
    EXPECT_EQ(row(rows, "captureDate").status(), ComparisonStatus::same);

    // The third member knows the fields but holds no value: unknown, never "None".
    presentations.emplace(c.id(), NativePresentation{Bytes{}, mc});
    rows = ReviewComparison::rows({a, b, c}, presentations);
    for (const char* id : {"keywords", "albums", "captureDate"}) {
        EXPECT_EQ(row(rows, id).cells[2], (ComparisonCell{"Unknown", std::nullopt})) << id;
        EXPECT_EQ(row(rows, id).status(), ComparisonStatus::unknown) << id;
    }
}

TEST(ComparisonRows, ListIdentityIgnoresOrderAndCountsUtf8Bytes) {
    EXPECT_EQ(listIdentity({}), "");
    // Items are sorted, then each is written as its length, a colon and its text. The length keeps
    // list borders apart: {"a", "b"} gives "1:a1:b", while the single item "a1:b" would give
    // "4:a1:b".
    EXPECT_EQ(listIdentity({"b", "a"}), "1:a1:b");
    // The letter é takes two bytes in UTF-8, hence the 2, and its first byte sorts after "a".
    EXPECT_EQ(listIdentity({"\u00E9", "ab"}), "2:ab2:\u00E9");
}

TEST(ComparisonRows, CanonicallyEquivalentTextsCompareEqual) {
    PreviewMember a = member("a"), b = member("b");
    PhotoSafetyMetadata ma = knowing({"title", "keywords"}), mb = ma;
    ma.title = "Caf\u00E9";
    mb.title = "Cafe\u0301";
    ma.keywords = std::vector<std::string>{"\u00E9t\u00E9", "b"};
    mb.keywords = std::vector<std::string>{"b", "e\u0301t\u00E9"};
    std::vector<ComparisonRow> rows = ReviewComparison::rows({a, b}, {{a.id(), ma}, {b.id(), mb}});
    EXPECT_EQ(row(rows, "title").status(), ComparisonStatus::same);
    // Only the comparison value is normalized. The displayed text keeps the member's own spelling,
    // with the combining accent.
    EXPECT_EQ(row(rows, "keywords").cells[1].text, "b, e\u0301t\u00E9");
    EXPECT_EQ(canonicalText("e\u0301"), "\u00E9");
    // Bytes that are not valid UTF-8 come back unchanged instead of failing.
    EXPECT_EQ(canonicalText("\xff\xfe"), "\xff\xfe");
}

TEST(ComparisonRows, RoundTripTextsKeepAFractionOrAnExponent) {
    // Whole numbers gain ".0" unless they are written with an exponent: 100000 becomes "100000.0",
    // but 1e20 stays "1e+20".
    const std::pair<double, const char*> cases[] = {
        {87, "87.0"},       {87.26, "87.26"},    {-12.5, "-12.5"}, {100000, "100000.0"}, {0.0001, "0.0001"},
        {0.00001, "1e-05"}, {1.5e-7, "1.5e-07"}, {1e20, "1e+20"},  {0, "0.0"},           {0.1, "0.1"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(roundTripDoubleText(value), text) << value;
}

TEST(ComparisonRows, StatusNamesAreTheCaseNames) {
    EXPECT_EQ(comparisonStatusFromName("different"), ComparisonStatus::different);
    EXPECT_FALSE(comparisonStatusFromName("Same").has_value());
}

}  // namespace
}  // namespace lumasift
