// Registration, handle issue and validation, the live-context check and closing, against both places
// that keep entries (memory and the sealed store).
#include <numeric>
#include <thread>

#include "CatalogFixture.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"

namespace lumasift::catalogtest {
namespace {

// The bool parameter picks where entries are kept: false gives a catalog in memory, true one in a
// sealed store under the scratch folder. A TEST_P body therefore runs twice and has to hold for
// both, so expectations that differ between the two stores ask GetParam().
class CatalogTest : public ::testing::TestWithParam<bool> {
protected:
    // Builds a new catalog on the fixture's shared library. The revisions flag chooses which
    // provider wraps that library, and the fourth argument of make, the store folder, is passed in
    // the sealed run alone. The new UUID in the folder name lets one test open several catalogs
    // without meeting a folder that already exists, which make refuses.
    std::shared_ptr<NativeReviewCatalog> makeCatalog(std::optional<AlbumLibraryBinding> binding = std::nullopt,
                                                     bool revisions = true,
                                                     std::string context = "local-photos-library-v1") {
        std::shared_ptr<LocalReviewPresentationProvider> provider;
        if (revisions) {
            provider = std::make_shared<LiveProvider>(library);
        } else {
            provider = std::make_shared<PlainProvider>(library);
        }
        if (!GetParam()) return NativeReviewCatalog::make(provider, context, binding);
        return NativeReviewCatalog::make(provider, context, binding, scratch.path() / ("Catalog-" + newUuid()));
    }

    // Puts the item in the library before registering it, because validate later compares the
    // handle's entry with what the library holds. Tests that expect a refusal call registerSource
    // themselves, so that the throw lands inside failureOf.
    NativeAssetHandle add(NativeReviewCatalog& catalog, const NativeAssetSource& item,
                          std::optional<PhotoSafetyMetadata> metadata = std::nullopt,
                          std::optional<CompleteAssetEvidence> evidence = std::nullopt) {
        library->add(item);
        return catalog.registerSource(item, key, metadata, evidence);
    }

    // Shared by the providers of all catalogs a test makes, so a later library->add is seen by
    // catalogs that are already open.
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    // Catalogs are held by locals of the test bodies, and those are released before the fixture's
    // members are destroyed.
    TempFolder scratch;
    // One key for the whole test: equal sources then give equal tokens even in different catalogs,
    // which the test on another catalog's handle depends on.
    Bytes key = scanKey();
};

// The lambda names the runs, giving for example
// Stores/CatalogTest.ValidationFollowsTheLibrary/Memory and the same with /Sealed.
INSTANTIATE_TEST_SUITE_P(Stores, CatalogTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Sealed" : "Memory"; });

// Gives each case one fault and a catalog of its own, so an entry from an earlier case can't
// influence the result. Refusal is checked twice: registration must throw, and a look-up
// afterwards must find nothing.
TEST_P(CatalogTest, MalformedRegistrationIsRefusedAndStoresNothing) {
    struct Case {
        const char* name;
        NativeAssetSource source;
        std::size_t keyBytes;
    };
    NativeAssetSource upper = source("asset/1");
    // Changes the case of one character and leaves the length alone, so the digest is refused for
    // its upper-case letter and not for its size.
    upper.digest[10] = 'A';
    const Case cases[] = {
        {"upper-case digest", upper, 32},
        {"zero bytes", source("asset/1", 'a', 0), 32},
        {"31-byte key", source("asset/1"), 31},
        {"empty identifier", source(""), 32},
        {"empty role", source("asset/1", 'a', 100, ""), 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto catalog = makeCatalog();
        Bytes caseKey = scanKey(7, c.keyBytes);
        library->add(c.source);
        EXPECT_EQ(
            failureOf<NativeReviewError>([&] { catalog->registerSource(c.source, caseKey, std::nullopt, std::nullopt); }),
            NativeReviewError::invalid);
        // The refused registration returned no handle, so the one it would have issued is put
        // together from the same token functions and the catalog's own owner and session.
        NativeAssetHandle would{nativeAssetToken(c.source.nativeID, caseKey),
                                nativeResourceToken(c.source.nativeID, c.source.resourceRole, caseKey), catalog->owner(),
                                catalog->session()};
        // The same member is used twice to fill a group of two from a single source, as the other
        // tests do too.
        PreviewMember member = memberOf(would, c.source);
        EXPECT_EQ(failureOf<NativeReviewError>([&] {
                      catalog->handle(member, groupOf({member, member}));
                  }),
                  NativeReviewError::invalid);
        catalog->close();
    }
}

// Identifier and role stay the same throughout, so all registrations here aim at one entry. An
// identical source is accepted again, while a different digest or metadata revision is refused and
// must leave that entry alone.
TEST_P(CatalogTest, SameSourceTwiceGivesTheSameHandleAndAChangedSourceIsRefused) {
    auto catalog = makeCatalog();
    NativeAssetSource item = source("asset/1");
    NativeAssetHandle first = add(*catalog, item, knownMetadata(false));
    // The flag differs from the first call on purpose: reading favorite back as true at the end
    // shows that the second metadata won.
    NativeAssetHandle second = add(*catalog, item, knownMetadata(true));
    EXPECT_EQ(first, second);
    EXPECT_TRUE(isWellFormedHandle(first));

    // Two separate copies, one with a new digest and the old revision, one the other way round, so
    // each field is shown to be compared by itself.
    NativeAssetSource otherDigest = item;
    otherDigest.digest = hex64('b');
    NativeAssetSource otherRevision = item;
    otherRevision.metadataRevision = "rev-2";
    for (const NativeAssetSource& changed : {otherDigest, otherRevision}) {
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerSource(changed, key, std::nullopt, std::nullopt); }),
                  NativeReviewError::invalid);
    }

    // The earlier entry is untouched, and the second registration replaced its metadata.
    PreviewGroup group = groupOf({memberOf(first, item), memberOf(first, item)});
    EXPECT_EQ(catalog->handle(group.members[0], group), first);
    MemberMetadataMap metadata = catalog->safetyMetadata(group);
    // Both group members carry the same handle, so their metadata falls together into one map
    // entry.
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata.begin()->second.favorite, true);
}

// Splits registration in two: prepareSource runs on four threads at once against one catalog, then
// registerPrepared runs on the test's thread. The result must match registerSource in handle,
// look-up and metadata.
TEST_P(CatalogTest, RegistrationsPreparedOnOtherThreadsAreWrittenAsRegisterSourceWouldWriteThem) {
    // A catalog that keeps no decoded entry, so every look-up opens the sealed row written from the
    // prepared registration.
    auto provider = std::make_shared<LiveProvider>(library);
    auto catalog = GetParam() ? NativeReviewCatalog::make(provider, "local-photos-library-v1", std::nullopt,
                                                          scratch.path() / ("Catalog-" + newUuid()), 0)
                              : NativeReviewCatalog::make(provider, "local-photos-library-v1", std::nullopt);
    std::vector<NativeAssetSource> items;
    for (int i = 0; i < 8; ++i) {
        // Item i gets its own identifier and its own digest digit, so item 3 is asset/3 with a
        // digest made from '3'. A mix-up between threads would show in the look-ups below.
        items.push_back(source("asset/" + std::to_string(i), "0123456789abcdef"[i]));
        library->add(items.back());
    }
    // Sized before the threads start, so the vector isn't reallocated while they write and each
    // thread assigns to slots of its own.
    std::vector<std::optional<NativeReviewCatalog::PreparedSource>> prepared(items.size());
    {
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // Thread t takes t and t + 4: thread 1 prepares items 1 and 5. No index belongs to
                // two threads, so the slots need no lock.
                for (std::size_t i = t; i < items.size(); i += 4) {
                    prepared[i] = catalog->prepareSource(items[i], key, knownMetadata(i % 2 == 0), std::nullopt);
                }
            });
        }
        // Joining has to come before the slots are read, as it makes the threads' writes visible
        // here. Destroying a std::thread that is still joinable would also end the process.
        for (auto& thread : threads) thread.join();
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const NativeAssetHandle handle = catalog->registerPrepared(std::move(*prepared[i]));
        EXPECT_EQ(handle, (NativeAssetHandle{nativeAssetToken(items[i].nativeID, key),
                                             nativeResourceToken(items[i].nativeID, items[i].resourceRole, key),
                                             catalog->owner(), catalog->session()}));
        const PreviewGroup group = groupOf({memberOf(handle, items[i]), memberOf(handle, items[i])});
        EXPECT_EQ(catalog->handle(group.members[0], group), handle);
        // Even items were prepared with favorite true and odd ones with false, so the flag shows
        // that metadata stayed with its own item.
        EXPECT_EQ(catalog->safetyMetadata(group).begin()->second.favorite, i % 2 == 0);
    }

    // Refused where registerSource refuses: a source changed since it was registered, evidence that does
    // not fit, a registration another catalog prepared, and a catalog closed before or after the
    // preparation.
    NativeAssetSource changed = items[0];
    // Item 0 was registered with a digest of '0'. Preparing the changed copy succeeds, and the
    // conflict with the stored entry comes out in registerPrepared.
    changed.digest = hex64('f');
    auto late = catalog->prepareSource(changed, key, std::nullopt, std::nullopt);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerPrepared(late); }), NativeReviewError::invalid);
    CompleteAssetEvidence otherDigest = evidenceFor(items[1]);
    otherDigest.originalDigest = hex64('e');
    // Evidence is checked against the source during preparation, so this refusal comes before
    // there is anything to register.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->prepareSource(items[1], key, std::nullopt, otherDigest); }),
              NativeReviewError::invalid);
    // Prepared by another catalog, even for a source this one holds: its row is sealed for another store.
    auto other = NativeReviewCatalog::make(provider, "local-photos-library-v1", std::nullopt,
                                           scratch.path() / ("Catalog-" + newUuid()));
    auto foreign = other->prepareSource(items[3], key, std::nullopt, std::nullopt);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerPrepared(foreign); }), NativeReviewError::invalid);
    // Prepared while the catalog is open and under an identifier it has not seen, so closing is
    // what makes the registration fail.
    auto beforeClose = catalog->prepareSource(source("asset/new"), key, std::nullopt, std::nullopt);
    catalog->close();
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerPrepared(beforeClose); }), NativeReviewError::invalid);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->prepareSource(items[2], key, std::nullopt, std::nullopt); }),
              NativeReviewError::invalid);
}

// Pins the token format to fixed values. The identifier contains slashes because they tell the two
// inputs apart: they are escaped in the pair behind the resource token and left plain for the
// asset token. A change to the escaping, the order of the pair or the key bytes would alter these
// values.
TEST(CatalogTokens, ResourceTokenIsKeyedOverTheEscapedPairAndAssetTokenOverThePlainIdentifier) {
    Bytes key(32);
    std::iota(key.begin(), key.end(), std::uint8_t{0});
    auto library = std::make_shared<FakeLibrary>();
    auto catalog = NativeReviewCatalog::make(std::make_shared<PlainProvider>(library), "ctx", std::nullopt);
    NativeAssetSource item = source("8F1C/L0/001");
    library->add(item);
    NativeAssetHandle handle = catalog->registerSource(item, key, std::nullopt, std::nullopt);
    // HMAC-SHA256 over ["8F1C\/L0\/001","original-photo-0"] and over 8F1C/L0/001 under the key 00 01 ... 1f.
    EXPECT_EQ(handle.resourceToken, "e8235333c7a660f73177cf3ae0992f7c414a4781f6b8d58d51e53eb876205a99");
    EXPECT_EQ(handle.assetToken, "4b5b03e15aec321c92e4f79da7e63a769a7205597b9a16b7436ac9e9909f823a");
    EXPECT_EQ(handle.owner, catalog->owner());
    EXPECT_EQ(handle.session, catalog->session());
    EXPECT_TRUE(isUpperUuid(handle.owner));
}

// Evidence names a role and a digest, and both must agree with the source. The one exception is
// the role photo-original-v1, which is accepted although the evidence says original-photo-0.
TEST_P(CatalogTest, EvidenceMustFitTheSourceWithTheGenericOriginalRoleAccepted) {
    auto catalog = makeCatalog();
    CompleteAssetEvidence evidence = evidenceFor(source("asset/1"));  // original role "original-photo-0"

    NativeAssetSource generic = source("asset/1", 'a', 100, "photo-original-v1");
    EXPECT_NO_THROW(add(*catalog, generic, std::nullopt, evidence));

    // The role is part of the resource token, so this source doesn't collide with the generic one
    // registered above and the refusal comes from the evidence.
    NativeAssetSource otherRole = source("asset/1", 'a', 100, "original-photo-1");
    library->add(otherRole);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerSource(otherRole, key, std::nullopt, evidence); }),
              NativeReviewError::invalid);

    CompleteAssetEvidence otherDigest = evidence;
    otherDigest.originalDigest = hex64('b');
    NativeAssetSource plain = source("asset/1");
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerSource(plain, key, std::nullopt, otherDigest); }),
              NativeReviewError::invalid);
}

// Tokens depend on identifier, role and key, so the two handles agree in them and differ by what
// ties them to their catalog, owner and session. The second catalog accepts its own handle first,
// which rules out the library as the cause of the stale result.
TEST_P(CatalogTest, HandleOfAnotherCatalogIsStaleEvenForTheSameAssetAndKey) {
    auto first = makeCatalog();
    auto second = makeCatalog();
    NativeAssetSource item = source("asset/1");
    NativeAssetHandle fromFirst = add(*first, item);
    NativeAssetHandle fromSecond = add(*second, item);
    EXPECT_EQ(fromFirst.resourceToken, fromSecond.resourceToken);
    EXPECT_NO_THROW(second->validate(fromSecond));
    EXPECT_EQ(failureOf<NativeReviewError>([&] { second->validate(fromFirst); }), NativeReviewError::stale);
}

// Closing may be repeated, and it removes the store folder along with its database. Callers see
// two kinds of refusal afterwards: validate and requireLiveContext report stale, registerSource
// and handle report invalid.
TEST_P(CatalogTest, AfterCloseNothingIsUsableAndTheStoreFolderIsGone) {
    auto catalog = makeCatalog();
    NativeAssetSource item = source("asset/1");
    NativeAssetHandle handle = add(*catalog, item);
    // Copied before closing, so the path is still at hand to check that the folder has gone. A
    // catalog in memory has no root.
    std::optional<fs::path> root = catalog->storeRoot();
    EXPECT_EQ(root.has_value(), GetParam());
    if (root) {
        // Shows that the database was really there, without which the check after closing would
        // prove little.
        EXPECT_TRUE(fs::exists(*root / SealedCatalogStore::kDatabaseName));
    }

    catalog->close();
    catalog->close();
    EXPECT_FALSE(catalog->active());
    if (root) {
        EXPECT_FALSE(fs::exists(*root));
    }
    PreviewGroup group = groupOf({memberOf(handle, item), memberOf(handle, item)});
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->validate(handle); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->registerSource(item, key, std::nullopt, std::nullopt); }),
              NativeReviewError::invalid);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->handle(group.members[0], group); }), NativeReviewError::invalid);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->requireLiveContext("local-photos-library-v1"); }),
              NativeReviewError::stale);
}

// A member without a digest is compared using the group's: the entry holds 'd', so a group of 'd'
// matches and a group of 'e' is refused.
TEST_P(CatalogTest, MemberIsCheckedAgainstItsEntryWithTheGroupDigestStandingInForAMissingOne) {
    auto catalog = makeCatalog();
    NativeAssetSource item = source("asset/1", 'd');
    NativeAssetHandle handle = add(*catalog, item);
    PreviewMember bare = memberOf(handle, item, /*withDigest=*/false);

    EXPECT_EQ(catalog->handle(bare, groupOf({bare, bare}, hex64('d'))), handle);
    EXPECT_EQ(failureOf<NativeReviewError>([&] {
                  catalog->handle(bare, groupOf({bare, bare}, hex64('e')));
              }),
              NativeReviewError::invalid);

    PreviewMember otherSize = memberOf(handle, item);
    otherSize.byteCount = 101;
    PreviewMember otherAsset = memberOf(handle, item);
    otherAsset.assetID = hex64('f');
    PreviewMember otherDigest = memberOf(handle, item);
    otherDigest.resourceSHA256 = hex64('e');
    // The group digest is the correct 'd' for all three, so each fails on its one wrong field. For
    // otherDigest this also shows that a member's own digest is not overridden by the group's.
    for (const PreviewMember& wrong : {otherSize, otherAsset, otherDigest}) {
        EXPECT_EQ(failureOf<NativeReviewError>([&] {
                      catalog->handle(wrong, groupOf({wrong, wrong}, hex64('d')));
                  }),
                  NativeReviewError::invalid);
    }
}

// A handle is good as long as the library still holds the source as it was registered. This must
// hold for both kinds of provider.
TEST_P(CatalogTest, ValidationFollowsTheLibrary) {
    for (bool revisions : {false, true}) {
        SCOPED_TRACE(revisions ? "revision provider" : "plain provider");
        auto catalog = makeCatalog(std::nullopt, revisions);
        // The bool becomes 0 or 1, giving asset/0 and asset/1, so the second round doesn't meet
        // the item the first left in the shared library.
        NativeAssetSource item = source("asset/" + std::to_string(revisions));
        NativeAssetHandle handle = add(*catalog, item);
        EXPECT_NO_THROW(catalog->validate(handle));

        NativeAssetSource edited = item;
        edited.metadataRevision = "rev-2";
        library->add(edited);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->validate(handle); }), NativeReviewError::stale);

        NativeAssetHandle unknown = handle;
        unknown.resourceToken = hex64('0');
        // Puts the unedited item back, so the last check fails on the unknown resource token and
        // not on the edit. That token is well formed but has no entry.
        library->add(item);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->validate(unknown); }), NativeReviewError::stale);
    }
}

// The lease in the binding ties the catalog to a live session. Neither library nor entry changes
// here, so invalidating the session is enough to turn handles and context stale, and the catalog
// reports the reason given.
TEST_P(CatalogTest, MovingLiveSessionMakesEveryHandleStale) {
    auto authority = LiveSessionAuthority::create();
    LiveSessionLease lease = authority->activate(authority->generation());
    auto catalog = makeCatalog(AlbumLibraryBinding::make("local-photos-library-v1", lease));
    NativeAssetSource item = source("asset/1");
    NativeAssetHandle handle = add(*catalog, item);
    EXPECT_NO_THROW(catalog->validate(handle));
    EXPECT_NO_THROW(catalog->requireLiveContext("local-photos-library-v1"));
    EXPECT_EQ(catalog->liveSessionState(), LiveSessionState::active());

    authority->invalidate(LiveSessionInvalidation::libraryChanged);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->validate(handle); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->requireLiveContext("local-photos-library-v1"); }),
              NativeReviewError::stale);
    EXPECT_EQ(catalog->liveSessionState(), LiveSessionState::invalidated(LiveSessionInvalidation::libraryChanged));

    // A binding without a lease, or no binding at all, skips the session check.
    for (std::optional<AlbumLibraryBinding> binding :
         {std::optional<AlbumLibraryBinding>{}, std::optional<AlbumLibraryBinding>{AlbumLibraryBinding{
                                                    "local-photos-library-v1", "app-observation-1", std::nullopt}}}) {
        // Made after the session was invalidated, yet registration and validation work, because
        // there is no lease to consult. The missing session state says the same.
        auto unbound = makeCatalog(binding);
        NativeAssetHandle free = add(*unbound, item);
        EXPECT_NO_THROW(unbound->validate(free));
        EXPECT_FALSE(unbound->liveSessionState().has_value());
    }
}

// Asking with the catalog's own context string is necessary but not sufficient: the string must
// also be a valid token.
TEST_P(CatalogTest, LiveContextMustBeTheCatalogsOwnValidToken) {
    auto catalog = makeCatalog();
    EXPECT_NO_THROW(catalog->requireLiveContext("local-photos-library-v1"));
    for (std::string_view context : {std::string_view(""), std::string_view("synthetic-native-v1")}) {
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->requireLiveContext(context); }), NativeReviewError::stale);
    }
    // A catalog can be made with a control character in its context. The string asked for equals
    // its own, so the refusal is due to the character and not to a mismatch.
    auto controlled = makeCatalog(std::nullopt, true, "bad\x01context");
    EXPECT_EQ(failureOf<NativeReviewError>([&] { controlled->requireLiveContext("bad\x01context"); }),
              NativeReviewError::stale);
}

// The folder exists before make is called, and a sealed store doesn't take over a folder it finds.
// The failure must leave that folder in place and empty, with no half-made database in it.
TEST(CatalogStore, StoreThatCannotOpenMakesNoCatalog) {
    TempFolder scratch;
    fs::create_directory(scratch.path() / "Catalog-taken");
    auto provider = std::make_shared<PlainProvider>(std::make_shared<FakeLibrary>());
    EXPECT_EQ(failureOf<NativeReviewError>(
                  [&] { NativeReviewCatalog::make(provider, "ctx", std::nullopt, scratch.path() / "Catalog-taken"); }),
              NativeReviewError::invalid);
    EXPECT_TRUE(fs::is_empty(scratch.path() / "Catalog-taken"));
}

}  // namespace
}  // namespace lumasift::catalogtest
