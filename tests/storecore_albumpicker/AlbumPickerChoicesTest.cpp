/*
 * Checks how buildAlbumPickerChoices turns a library's album list and the previous id table into
 * picker choices: their order, display titles, filtering, id reuse and the refusal of bad lists.
 * The albums are literals and no provider or thread takes part, so a failure here lies in the list
 * rules alone. Results are mostly read through two projections, the titles shown and the album
 * identifiers behind the choice ids.
 */
#include <gtest/gtest.h>

#include "StoreCore/AlbumPicker/AlbumPickerChoices.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;

AlbumPickerCollection album(std::string id, std::string title, bool isUserAlbum = true, bool canAdd = true) {
    return {{std::move(id), isUserAlbum, canAdd}, std::move(title)};
}

std::vector<std::string> titles(const AlbumPickerChoices& built) {
    std::vector<std::string> out;
    for (const auto& choice : built.choices) out.push_back(choice.title);
    return out;
}

// Choice ids are not album identifiers, so the order is read through nativeIDs; at() throws if a
// choice has no entry there.
std::vector<std::string> natives(const AlbumPickerChoices& built) {
    std::vector<std::string> out;
    for (const auto& choice : built.choices) out.push_back(built.nativeIDs.at(choice.id));
    return out;
}

TEST(AlbumPickerChoices, SortsByTitleThenIdentifierAndNumbersTrimmedRepeats) {
    // Sorting sees the untrimmed title: the leading space puts c3 first, then the equal titles
    // fall back to a1 before b2. Numbering sees the trimmed one, so all three count as "Trip".
    auto built = buildAlbumPickerChoices({album("b2", "Trip"), album("a1", "Trip"), album("c3", " Trip ")}, {});
    EXPECT_EQ(natives(built), (std::vector<std::string>{"c3", "a1", "b2"}));
    EXPECT_EQ(titles(built), (std::vector<std::string>{"Trip", "Trip (2)", "Trip (3)"}));

    // A title of whitespace alone, a multi-byte space included, counts as untitled, and the
    // replacement title is numbered like any other.
    built = buildAlbumPickerChoices({album("x", ""), album("y", " \t\xE3\x80\x80")}, {});
    EXPECT_EQ(titles(built), (std::vector<std::string>{"Untitled album", "Untitled album (2)"}));

    // Canonically equivalent titles (precomposed and combining e-acute) sort as one, by identifier.
    built = buildAlbumPickerChoices({album("2", "Caf\xC3\xA9"), album("1", "Cafe\xCC\x81"), album("0", "Cafe")}, {});
    EXPECT_EQ(natives(built), (std::vector<std::string>{"0", "1", "2"}));
}

// Display titles must be unique: a numbered repeat that an album already shows counts on.
TEST(AlbumPickerChoices, DisplayTitlesAreUniqueWhenAnAlbumIsTitledLikeANumberedRepeat) {
    auto built = buildAlbumPickerChoices({album("a", "Trip"), album("b", "Trip"), album("c", "Trip (2)")}, {});
    // b has taken "Trip (2)" by the time c comes up, so c gets a suffix of its own.
    EXPECT_EQ(titles(built), (std::vector<std::string>{"Trip", "Trip (2)", "Trip (2) (2)"}));

    // The album titled like a repeat is shown first (its leading space sorts first).
    built = buildAlbumPickerChoices({album("a", "Trip"), album("b", "Trip"), album("c", " Trip (2)")}, {});
    // b would become "Trip (2)", which c already shows, so its count moves on to 3.
    EXPECT_EQ(titles(built), (std::vector<std::string>{"Trip (2)", "Trip", "Trip (3)"}));
}

TEST(AlbumPickerChoices, KeepsOnlyWritableUserAlbumsAndReusesIdentities) {
    auto first = buildAlbumPickerChoices(
        {album("smart", "A", false, true), album("shared", "B", true, false), album("keep", "C"), album("gone", "D")}, {});
    ASSERT_EQ(natives(first), (std::vector<std::string>{"keep", "gone"}));
    // The new table holds just the albums listed now: "gone" drops out and "new" gets a fresh id,
    // which leaves two entries.
    auto second = buildAlbumPickerChoices({album("new", "E"), album("keep", "C")}, first.nativeIDs);
    EXPECT_EQ(second.choices[0].id, first.choices[0].id) << "same album, same choice id";
    EXPECT_NE(second.choices[1].id, first.choices[1].id);
    EXPECT_EQ(second.nativeIDs.size(), 2u);
    EXPECT_EQ(buildAlbumPickerChoices({album("smart", "A", false, true)}, {}).choices.size(), 0u);
}

TEST(AlbumPickerChoices, RefusesTheWholeListOnAnyBadEntry) {
    std::vector<AlbumPickerCollection> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(album("id-" + std::to_string(i), "T"));
    EXPECT_EQ(buildAlbumPickerChoices(thousand, {}).choices.size(), 1000u);
    auto tooMany = thousand;
    tooMany.push_back(album("one-more", "T"));
    struct Case {
        const char* name;
        std::vector<AlbumPickerCollection> list;
    };
    // Checks come before filtering: the second "a" and the album with the overlong title are not
    // writable user albums, yet each still sinks the whole list.
    const Case cases[] = {
        {"1001 albums", tooMany},
        {"repeated identifier", {album("a", "x"), album("a", "y", false)}},
        {"empty identifier", {album("", "x")}},
        {"control character in an identifier", {album("a\tb", "x")}},
        {"identifier of 1025 bytes", {album(std::string(1025, 'i'), "x")}},
        {"filtered album with a title of 1025 bytes", {album("a", std::string(1025, 't'), false, false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { buildAlbumPickerChoices(c.list, {}); }),
                  AlbumWorkflowError::invalid);
    }
    // The title limit is inclusive: 1024 bytes pass, 1025 do not.
    EXPECT_EQ(buildAlbumPickerChoices({album("a", std::string(1024, 't'))}, {}).choices.size(), 1u);
}

}  // namespace
}  // namespace lumasift
