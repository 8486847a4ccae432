// What a catalog keeps of its entries: a sealed row is opened and decoded once and then served from
// memory within the byte budget, and registered metadata is bounded, so an asset with enormous metadata
// is paid for once, at registration.
#include "CatalogFixture.h"
#include "platform/core/Identifiers.h"

namespace lumasift::catalogtest {
namespace {

// Checks how often a sealed catalog must go back to its store, counted by storeReads(), and which
// registered metadata is dropped for its size. add() puts one photo in the fake library with its
// presentation and registers it in the catalog with the same metadata, so a test can compare what
// comes back with what went in. The byte budget is fixed when the catalog is made; a small one
// forces entries out of memory, while the default holds the entries these tests register.
struct EntryMemoryTest : ::testing::Test {
    std::shared_ptr<NativeReviewCatalog> sealed(std::size_t budget = NativeReviewCatalog::kDecodedEntryBudget) {
        // The fresh UUID gives every catalog its own folder, which the bound test needs because it
        // makes one sealed catalog per case in the same scratch folder.
        return NativeReviewCatalog::make(std::make_shared<LiveProvider>(library),
                                         std::string(NativeReviewCatalog::kLiveLibraryContext), std::nullopt,
                                         scratch.path() / ("Catalog-" + newUuid()), budget);
    }

    PreviewMember add(NativeReviewCatalog& catalog, const std::string& nativeID, const PhotoSafetyMetadata& metadata) {
        const NativeAssetSource item = source(nativeID);
        library->add(item);
        library->presentations[nativeID] = {pngOfSize(64), metadata};
        return memberOf(catalog.registerSource(item, key, metadata, evidenceFor(item)), item);
    }

    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    TempFolder scratch;
    Bytes key = scanKey();
};

// Every field known; keywords as given.
PhotoSafetyMetadata withKeywords(std::vector<std::string> keywords) {
    PhotoSafetyMetadata metadata = completeMetadata(false);
    metadata.keywords = std::move(keywords);
    return metadata;
}

bool knows(const PhotoSafetyMetadata& metadata, std::string_view field) {
    return std::find(metadata.knownFields.begin(), metadata.knownFields.end(), field) != metadata.knownFields.end();
}

TEST_F(EntryMemoryTest, RepeatedReviewOfAGroupOpensNoSealedRowAndAnEvictedOneIsDecodedOnce) {
    {
        auto catalog = sealed();
        // Braced arguments are evaluated left to right, so A, the only favorite, becomes
        // members[0] and the expected keeper.
        const PreviewGroup group =
            groupOf({add(*catalog, "A", completeMetadata(true)), add(*catalog, "B", completeMetadata(false))});
        // A refresh of an open group asks for each member's handle, presentation, metadata and evidence.
        for (int refresh = 0; refresh < 5; ++refresh) {
            for (const PreviewMember& member : group.members) catalog->presentation(catalog->handle(member, group));
            const ProtectionReviewAdvice advice = catalog->protectionAdvice(group, ReviewPreferences{});
            EXPECT_EQ(advice.suggestedKeeper, group.members[0].id());
        }
        // Registration leaves the decoded entries in memory, so five rounds over two members open
        // no row.
        EXPECT_EQ(catalog->storeReads(), 0u);
    }
    {
        // Room for two entries of about 3 KiB (two keywords of 1,000 bytes each) but not for three.
        auto catalog = sealed(8'192);
        // The keywords alone of three entries, 6,000 bytes, would fit in 8,192; the third does not
        // fit because an entry is charged about 3 KiB, and 3 x 3,072 = 9,216.
        const PhotoSafetyMetadata heavy = withKeywords({std::string(1'000, 'k'), std::string(1'000, 'w')});
        const PreviewMember a = add(*catalog, "A", heavy);
        add(*catalog, "B", heavy);
        // Registering C puts the memory over its budget and drops the oldest entry, A.
        const PreviewMember c = add(*catalog, "C", heavy);
        const PreviewGroup onlyA = groupOf({a});
        // The first round opens and decodes A's row and the other four find it in memory, hence
        // one read. Taking A back in costs another entry its place.
        for (int refresh = 0; refresh < 5; ++refresh) catalog->safetyMetadata(onlyA);
        EXPECT_EQ(catalog->storeReads(), 1u);
        // C is still in memory after A's return, so the entry that made room was B, the older of
        // the two.
        catalog->safetyMetadata(groupOf({c}));
        EXPECT_EQ(catalog->storeReads(), 1u);
        EXPECT_EQ(catalog->safetyMetadata(onlyA).at(a.id()).keywords, heavy.keywords);
    }
}

TEST_F(EntryMemoryTest, RegisteredListsAndTitlesOverTheBoundBecomeUnknown) {
    const std::string sixteen(16, 'x');
    struct Case {
        const char* name;
        std::function<void(PhotoSafetyMetadata&)> change;
        const char* unknownField;  // none: kept as given
    };
    // A list may have 1,024 values and 16,384 bytes in total, a title 16,384 bytes, limits
    // included. 1,024 x 16 = 16,384 meets both list limits exactly, while 1,025 one-letter
    // keywords are only 1,025 bytes and fail on the count alone.
    const std::vector<Case> cases = {
        {"200,000 keywords (2 MB)",
         [](PhotoSafetyMetadata& m) { m.keywords = std::vector<std::string>(200'000, "keyword-01"); }, "keywords"},
        {"1,024 keywords of 16 bytes: 16,384 bytes",
         [&](PhotoSafetyMetadata& m) { m.keywords = std::vector<std::string>(1'024, sixteen); }, nullptr},
        {"1,025 one-letter keywords", [](PhotoSafetyMetadata& m) { m.keywords = std::vector<std::string>(1'025, "k"); },
         "keywords"},
        {"one keyword of 16,385 bytes", [](PhotoSafetyMetadata& m) { m.keywords = {std::string(16'385, 'k')}; },
         "keywords"},
        {"albums of 16,385 bytes",
         [](PhotoSafetyMetadata& m) {
             // 16,384 + 1 bytes: neither name is too long by itself, so it is the sum over the
             // list that is bounded.
             m.albums = {std::string(16'384, 'a'), "b"};
         },
         "albums"},
        {"title of 16,384 bytes", [](PhotoSafetyMetadata& m) { m.title = std::string(16'384, 't'); }, nullptr},
        {"title of 16,385 bytes", [](PhotoSafetyMetadata& m) { m.title = std::string(16'385, 't'); }, "title"},
    };
    for (const bool onDisk : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (onDisk ? ", sealed" : ", memory"));
            auto catalog = onDisk ? sealed()
                                  : NativeReviewCatalog::make(std::make_shared<LiveProvider>(library),
                                                              std::string(NativeReviewCatalog::kLiveLibraryContext),
                                                              std::nullopt);
            PhotoSafetyMetadata given = completeMetadata(true);
            c.change(given);
            const PreviewMember member = add(*catalog, "A", given);
            const PreviewGroup group = groupOf({member});
            const PhotoSafetyMetadata kept = catalog->safetyMetadata(group).at(member.id());
            PhotoSafetyMetadata expected = given;
            if (c.unknownField) {
                EXPECT_FALSE(knows(kept, c.unknownField));
                std::erase(expected.knownFields, c.unknownField);
                // A string_view is compared by its characters; == on two plain char pointers would
                // compare addresses.
                if (std::string_view(c.unknownField) == "keywords") expected.keywords.reset();
                if (std::string_view(c.unknownField) == "albums") expected.albums.reset();
                if (std::string_view(c.unknownField) == "title") expected.title.reset();
            }
            EXPECT_EQ(kept.knownFields, expected.knownFields);
            EXPECT_EQ(kept.keywords, expected.keywords);
            EXPECT_EQ(kept.albums, expected.albums);
            EXPECT_EQ(kept.title, expected.title);
            EXPECT_EQ(kept.favorite, expected.favorite);
            EXPECT_EQ(kept.width, expected.width);
            // The protection review reports the field as unknown (a title: as not checked).
            if (c.unknownField) {
                const ProtectionReviewAdvice advice = catalog->protectionAdvice(group, ReviewPreferences{});
                const auto reported = [&](const std::vector<std::string>& fields) {
                    return std::find(fields.begin(), fields.end(), c.unknownField) != fields.end();
                };
                EXPECT_TRUE(reported(advice.unknownFields) || reported(advice.uncheckedFields));
            }
            // No read is needed even in the sealed case: after registration the entry, with any
            // oversized field removed, is served from memory.
            EXPECT_EQ(catalog->storeReads(), 0u);
        }
    }
}

}  // namespace
}  // namespace lumasift::catalogtest
