// What the catalog hands out about report groups: presentations, metadata, group evidence, protection
// advice, queue members, album plans, group and decision identities, comparison images.
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "CatalogFixture.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Review/DecisionBindingError.h"

namespace lumasift::catalogtest {
namespace {

// Registers photos of a fake library in a catalog, builds report groups from the resulting members
// and checks what the catalog returns or refuses for them. The library object is shared with the
// provider behind the catalog, so a test can change a photo after registration and see a later
// call fail as stale. Identity tests build a separate catalog per input and compare the strings,
// decision tests count the library's bulk revision checks, and the image tests hook into the
// decode to edit a photo or close the catalog midway.
class CatalogGroupTest : public ::testing::Test {
protected:
    std::shared_ptr<NativeReviewCatalog> makeCatalog(bool revisions = true,
                                                     std::optional<AlbumLibraryBinding> binding = std::nullopt) {
        std::shared_ptr<LocalReviewPresentationProvider> provider;
        if (revisions) {
            provider = std::make_shared<LiveProvider>(library);
        } else {
            provider = std::make_shared<PlainProvider>(library);
        }
        return NativeReviewCatalog::make(provider, "local-photos-library-v1", binding);
    }

    PreviewMember add(const NativeAssetSource& item, std::optional<PhotoSafetyMetadata> metadata = std::nullopt,
                      std::optional<CompleteAssetEvidence> evidence = std::nullopt, NativeReviewCatalog* into = nullptr) {
        library->add(item);
        NativeReviewCatalog& target = into ? *into : *catalog;
        return memberOf(target.registerSource(item, key, metadata, evidence), item);
    }

    // Must stay declared before catalog: members are initialized in declaration order, and
    // makeCatalog() hands this pointer to the provider. In the other order the provider would be
    // built from a pointer that is not initialized yet.
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    Bytes key = scanKey();
    std::shared_ptr<NativeReviewCatalog> catalog = makeCatalog();
};

TEST_F(CatalogGroupTest, ThumbnailMustBeAPngOfAtMostTwoMebibytes) {
    struct Case {
        const char* name;
        Bytes png;
        bool accepted;
    };
    Bytes notPng = pngOfSize(64);
    notPng[1] = 'Q';
    // The limit is inclusive: 2 x 1,024 x 1,024 = 2,097,152. pngOfSize() writes the eight
    // signature bytes and pads with zeros, so the accepted case shows that signature and size are
    // checked, not whether the image decodes.
    const Case cases[] = {
        {"exactly 2 MiB", pngOfSize(2'097'152), true},
        {"one byte more", pngOfSize(2'097'153), false},
        {"no PNG signature", notPng, false},
        {"empty", Bytes{}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool stored : {false, true}) {
            // A new nativeID per round, eight in all, keeps a round from picking up the
            // presentation or metadata of an earlier one.
            NativeAssetSource item = source("thumb/" + std::to_string(index++));
            library->presentations[item.nativeID] = {c.png, knownMetadata(false)};
            PreviewMember member = stored ? add(item, knownMetadata(true)) : add(item);
            // handle() takes a group that lists one member twice, so a single photo is enough
            // here; queueMembers() and selectedAlbumPlan() refuse an asset that appears twice.
            NativeAssetHandle handle = catalog->handle(member, groupOf({member, member}));
            if (!c.accepted) {
                EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->presentation(handle); }),
                          NativeReviewError::unavailable);
                continue;
            }
            NativePresentation presentation = catalog->presentation(handle);
            EXPECT_EQ(presentation.png.size(), c.png.size());
            // Stored metadata wins over the provider's presentation.
            EXPECT_EQ(presentation.metadata.favorite, stored);
        }
    }
}

TEST_F(CatalogGroupTest, SafetyMetadataFallsBackToThePresentationAndThenToUnknown) {
    PreviewMember stored = add(source("meta/1"), knownMetadata(true));
    NativeAssetSource presented = source("meta/2");
    library->presentations[presented.nativeID] = {pngOfSize(16), knownMetadata(false)};
    PreviewMember fromProvider = add(presented);
    PreviewMember unknown = add(source("meta/3"));  // the provider has no presentation for it

    MemberMetadataMap metadata = catalog->safetyMetadata(groupOf({stored, fromProvider, unknown}));
    // The size is checked before the lookups, because operator[] on a map adds a default entry for
    // a missing key, and that would look just like the member whose metadata is unknown.
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[stored.id()].favorite, true);
    EXPECT_EQ(metadata[fromProvider.id()].favorite, false);
    EXPECT_TRUE(metadata[unknown.id()].knownFields.empty());
    EXPECT_FALSE(metadata[unknown.id()].favorite.has_value());
    EXPECT_TRUE(catalog->safetyMetadata(groupOf({})).empty());
}

TEST_F(CatalogGroupTest, GroupEvidenceNeedsAnExactGroupOfCompleteIdenticalAssets) {
    NativeAssetSource a = source("ev/a"), b = source("ev/b"), c = source("ev/c");
    // The same asset under a second role. evidenceFor() maps photo-original-v1 to
    // original-photo-0, so ma and ma2 carry identical evidence and only the repeated asset can get
    // the pair refused.
    NativeAssetSource sameAssetOtherRole = source("ev/a", 'a', 100, "photo-original-v1");
    PreviewMember ma = add(a, std::nullopt, evidenceFor(a, 'c'));
    PreviewMember mb = add(b, std::nullopt, evidenceFor(b, 'c'));
    // Same digest and size as the others but another signature: equal original bytes alone do not
    // make complete assets identical.
    PreviewMember mc = add(c, std::nullopt, evidenceFor(c, 'd'));
    PreviewMember bare = add(source("ev/bare"));
    PreviewMember ma2 = add(sameAssetOtherRole, std::nullopt, evidenceFor(sameAssetOtherRole, 'c'));

    CompleteAssetGroupEvidence evidence = catalog->completeAssetGroupEvidence(groupOf({ma, mb}));
    EXPECT_EQ(evidence.groupID, hex64('a'));
    EXPECT_EQ(evidence.memberIDs, (std::set<std::string>{ma.id(), mb.id()}));

    PreviewGroup blocked = groupOf({ma, mb});
    blocked.blockedByExact = true;
    struct Case {
        const char* name;
        PreviewGroup group;
        NativeReviewError expected;
    };
    // Each case breaks one condition, and the errors fall into three kinds: invalid for a group of
    // the wrong shape, unavailable when evidence for distinct assets is lacking, selectionRequired
    // when the evidence is there but does not agree.
    const Case cases[] = {
        {"signatures differ", groupOf({ma, mc}), NativeReviewError::selectionRequired},
        {"similar group", groupOf({ma, mb}, hex64('a'), kSimilarMatchScope), NativeReviewError::invalid},
        {"one member", groupOf({ma}), NativeReviewError::invalid},
        {"blocked by exact", blocked, NativeReviewError::invalid},
        {"member without evidence", groupOf({ma, bare}), NativeReviewError::unavailable},
        {"same asset twice", groupOf({ma, ma2}), NativeReviewError::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->completeAssetGroupEvidence(c.group); }), c.expected);
    }
}

TEST_F(CatalogGroupTest, ProtectionAdviceUsesGroupEvidenceOnlyWhenItCanBeHad) {
    NativeAssetSource a = source("adv/a"), b = source("adv/b"), c = source("adv/c");
    PreviewMember ma = add(a, knownMetadata(true), evidenceFor(a, 'c'));
    PreviewMember mb = add(b, knownMetadata(false), evidenceFor(b, 'c'));
    PreviewMember mc = add(c, knownMetadata(false), evidenceFor(c, 'd'));

    ProtectionReviewAdvice complete = catalog->protectionAdvice(groupOf({ma, mb}), ReviewPreferences{});
    EXPECT_FALSE(complete.requiresCompleteAssetVerification);
    EXPECT_EQ(complete.protectedDifferences, std::vector<std::string>{"favorite"});
    EXPECT_EQ(complete.mode, ReviewAutoMode::safeExact);

    // completeAssetGroupEvidence() refuses such a pair for its differing signatures; the advice is
    // given all the same and says that verification is still required.
    ProtectionReviewAdvice without = catalog->protectionAdvice(groupOf({ma, mc}), ReviewPreferences{});
    EXPECT_TRUE(without.requiresCompleteAssetVerification);
}

TEST_F(CatalogGroupTest, SelectionsAreCheckedForQueueMembersAndAlbumPlans) {
    PreviewMember a = add(source("sel/a")), b = add(source("sel/b")), c = add(source("sel/c"));
    PreviewGroup group = groupOf({a, b, c});
    PreviewGroup blocked = group;
    blocked.blockedByExact = true;
    PreviewGroup verified = group;
    verified.assetDuplicatesVerified = true;
    PreviewGroup autoQueue = group;
    autoQueue.decision.can_auto_queue = true;

    struct Case {
        const char* name;
        PreviewGroup group;
        std::set<std::string> selection;
        NativeReviewError queueError;
        NativeReviewError planError;
    };
    // At least one member must be selected and at least one left out. The two calls can refuse the
    // same input with different codes: queueMembers() answers selectionRequired throughout, while
    // selectedAlbumPlan() singles out a blocked group and an unknown key.
    const Case cases[] = {
        {"empty selection", group, {}, NativeReviewError::selectionRequired, NativeReviewError::selectionRequired},
        {"every member",
         group,
         {a.id(), b.id(), c.id()},
         NativeReviewError::selectionRequired,
         NativeReviewError::selectionRequired},
        {"blocked by exact",
         blocked,
         {a.id()},
         NativeReviewError::selectionRequired,
         NativeReviewError::exactReviewRequired},
        {"key of no member", group, {"nobody|none"}, NativeReviewError::selectionRequired, NativeReviewError::invalid},
        {"verified duplicates",
         verified,
         {a.id()},
         NativeReviewError::selectionRequired,
         NativeReviewError::selectionRequired},
        {"automatic queueing",
         autoQueue,
         {a.id()},
         NativeReviewError::selectionRequired,
         NativeReviewError::selectionRequired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->queueMembers(c.group, c.selection); }), c.queueError);
        EXPECT_EQ(failureOf<NativeReviewError>(
                      [&] { catalog->selectedAlbumPlan(c.group, c.selection, ReviewAlbumTarget::newReviewAlbum); }),
                  c.planError);
    }

    // All three members come back in group order, selected or not, and sendToAlbum marks the
    // selected one; the plan below holds handles for the selected members only.
    std::vector<AlbumQueueMember> members = catalog->queueMembers(group, {b.id()});
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[1].source, source("sel/b"));
    EXPECT_EQ(members[1].assetToken, b.assetID);
    EXPECT_EQ(members[1].resourceToken, b.resourceID);
    EXPECT_EQ((std::vector<bool>{members[0].sendToAlbum, members[1].sendToAlbum, members[2].sendToAlbum}),
              (std::vector<bool>{false, true, false}));

    SelectedAlbumPlan plan = catalog->selectedAlbumPlan(group, {c.id(), a.id()}, ReviewAlbumTarget::existingReviewAlbum);
    EXPECT_EQ(plan.target, ReviewAlbumTarget::existingReviewAlbum);
    EXPECT_EQ(plan.assetCount, 2);
    EXPECT_FALSE(plan.photosWriteAllowed);
    EXPECT_FALSE(plan.photosAPIsInvoked);
    ASSERT_EQ(plan.handles.size(), 2u);
    EXPECT_EQ(plan.handles[0].resourceToken, a.resourceID);  // member order, not selection order
    EXPECT_EQ(plan.handles[1].resourceToken, c.resourceID);
}

TEST_F(CatalogGroupTest, OneAssetTwiceInAGroupIsRefusedForQueueAndPlan) {
    PreviewMember first = add(source("twice/a"));
    PreviewMember second = add(source("twice/a", 'a', 100, "photo-original-v1"));
    PreviewMember other = add(source("twice/b"));
    PreviewGroup group = groupOf({first, second, other});
    // Only other is selected, and still the queue refuses: the check covers the whole group.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->queueMembers(group, {other.id()}); }),
              NativeReviewError::invalid);
    // Two of three members are selected, so the rule against selecting every member is not what
    // refuses this plan.
    EXPECT_EQ(failureOf<NativeReviewError>([&] {
                  catalog->selectedAlbumPlan(group, {first.id(), second.id()}, ReviewAlbumTarget::newReviewAlbum);
              }),
              NativeReviewError::invalid);
}

// The identity of a two-member group built from scratch in a catalog of its own.
struct IdentityInput {
    std::string firstRole = "original-photo-0";
    char secondDigest = 'b';
    std::int64_t secondBytes = 200;
    ReviewScope scope = ReviewScope::photosLibrary;
    std::string context = "local-photos-library-v1";
    std::string_view matchScope = kExactMatchScope;
    std::optional<NearSettings> near;
    std::uint8_t keyFill = 7;
    bool reversed = false;
    bool sealed = false;
};

// Each call starts from an empty library and catalog, so two identities can agree only through
// what goes into them, not through shared state. scratch is declared before catalog and so
// destroyed after it, which matters when the catalog is sealed in that folder.
std::string identityOf(const IdentityInput& input) {
    auto library = std::make_shared<FakeLibrary>();
    TempFolder scratch;
    auto provider = std::make_shared<LiveProvider>(library);
    auto catalog = input.sealed
                       ? NativeReviewCatalog::make(provider, input.context, std::nullopt, scratch.path() / "Catalog-1")
                       : NativeReviewCatalog::make(provider, input.context, std::nullopt);
    Bytes key = scanKey(input.keyFill);
    std::vector<PreviewMember> members;
    for (const NativeAssetSource& item :
         {source("A/L0/001", 'a', 100, input.firstRole), source("B/L0/001", input.secondDigest, input.secondBytes)}) {
        library->add(item);
        members.push_back(memberOf(catalog->registerSource(item, key, std::nullopt, std::nullopt), item));
    }
    if (input.reversed) std::swap(members[0], members[1]);
    PreviewGroup group = groupOf(members, hex64('a'), input.matchScope);
    group.nearSettings = input.near;
    return catalog->makeGroupIdentity(group, input.scope, input.context);
}

TEST(CatalogGroupIdentity, IdentityIsTheDigestOfTheSortedKeyMemberDescription) {
    // The exact text that is hashed: keys in alphabetical order, slashes escaped, no spaces, and
    // native asset IDs rather than the catalog's tokens. Near settings do not appear when the
    // group has none. Changing this text changes the identity of groups whose members are still
    // the same.
    const std::string expectedJson =
        R"({"context":"local-photos-library-v1","matchScope":"original_resource_bytes","members":[)"
        R"({"asset":"A\/L0\/001","bytes":100,"digest":")" +
        hex64('a') +
        R"(","role":"original-photo-0"},)"
        R"({"asset":"B\/L0\/001","bytes":200,"digest":")" +
        hex64('b') +
        R"(","role":"original-photo-0"}],)"
        R"("scope":"photosLibrary","version":1})";
    std::string identity = identityOf({});
    EXPECT_EQ(identity, "native-review-group-v1:" + sha256DigestHex(expectedJson));
    // The prefix has 23 characters and the SHA-256 in hex has 64: 23 + 64 = 87.
    EXPECT_EQ(identity.size(), 87u);

    // Members are put in a fixed order before hashing, and neither the scan key nor the kind of
    // store is part of the text, so these three variants must give the same identity.
    IdentityInput reversed;
    reversed.reversed = true;
    IdentityInput otherKey;
    otherKey.keyFill = 9;
    EXPECT_EQ(identityOf(reversed), identity);
    EXPECT_EQ(identityOf(otherKey), identity);
    IdentityInput sealed;
    sealed.sealed = true;
    EXPECT_EQ(identityOf(sealed), identity);
}

TEST(CatalogGroupIdentity, IdentityChangesWithEveryInput) {
    // Entry 0 keeps the defaults, and each later entry departs from them in one field. Entries 7
    // and 8 differ from each other only in the second near value, 10 against 11, so that value
    // must count too.
    std::vector<IdentityInput> variants(9);
    variants[1].secondDigest = 'c';
    variants[2].secondBytes = 201;
    variants[3].firstRole = "photo-original-v1";
    variants[4].scope = ReviewScope::boundedPhotos;
    variants[5].context = "synthetic-native-v1";
    variants[6].matchScope = kSimilarMatchScope;
    variants[7].near = NearSettings{180, 10};
    variants[8].near = NearSettings{180, 11};
    std::set<std::string> identities;
    // A set drops equal strings, so nine remaining entries show that no two variants share an
    // identity.
    for (const IdentityInput& variant : variants) identities.insert(identityOf(variant));
    EXPECT_EQ(identities.size(), variants.size());
}

TEST_F(CatalogGroupTest, CheckedGroupIdentityRunsTheContextAndGroupTokenChecksFirst) {
    PreviewMember a = add(source("gid/a")), b = add(source("gid/b"));
    PreviewGroup group = groupOf({a, b});
    EXPECT_EQ(catalog->groupIdentity(group, ReviewScope::photosLibrary, "local-photos-library-v1"),
              catalog->makeGroupIdentity(group, ReviewScope::photosLibrary, "local-photos-library-v1"));
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->groupIdentity(group, ReviewScope::photosLibrary, "other"); }),
              NativeReviewError::stale);

    PreviewGroup single = groupOf({a});
    PreviewGroup autoQueue = group;
    autoQueue.decision.can_auto_queue = true;
    // These groups fail with DecisionBindingError, a different error type from the
    // NativeReviewError of a wrong context, so a caller has to expect both.
    for (const PreviewGroup& ineligible : {single, autoQueue}) {
        EXPECT_EQ(failureOf<DecisionBindingError>(
                      [&] { catalog->groupIdentity(ineligible, ReviewScope::photosLibrary, "local-photos-library-v1"); }),
                  DecisionBindingError::invalid);
    }
}

// Adds fresh two-member groups to the fixture. groups() registers into whatever catalog holds at
// that moment, so a test that replaces catalog must do it before calling groups().
class DecisionIdentityTest : public CatalogGroupTest {
protected:
    // Groups of two fresh members each, with distinct digests.
    std::vector<PreviewGroup> groups(int count) {
        std::vector<PreviewGroup> out;
        for (int i = 0; i < count; ++i) {
            // Index 0 gives a and index 4 gives e, so the groups of one call have distinct
            // digests. The character is repeated to form the digest, so a count above 6 would
            // leave the hex digits.
            char digest = static_cast<char>('a' + i);
            PreviewMember first = add(source("dec/" + std::to_string(i) + "/1", digest));
            PreviewMember second = add(source("dec/" + std::to_string(i) + "/2", digest));
            out.push_back(groupOf({first, second}, hex64(digest)));
        }
        return out;
    }
    static constexpr std::string_view kContext = "local-photos-library-v1";
};

TEST_F(DecisionIdentityTest, DecisionIdentitiesMatchGroupIdentitiesWithOneBulkRevisionCheck) {
    std::vector<PreviewGroup> all = groups(3);
    std::vector<std::string> identities = catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext);
    ASSERT_EQ(identities.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(identities[i], catalog->groupIdentity(all[i], ReviewScope::photosLibrary, kContext));
    }
    // The first bulk check covers the members of all three groups at once, 3 x 2 = 6. Looking only
    // at the first entry leaves out any checks made by the groupIdentity() calls in the loop.
    EXPECT_EQ(library->bulkSizes.front(), 6u);

    // Same asset, role, digest and size as registered, only the revision is new. This one member
    // out of six makes the whole call fail, with no partial list.
    NativeAssetSource changed = source("dec/1/2", 'b');
    changed.metadataRevision = "rev-2";
    library->add(changed);
    EXPECT_EQ(
        failureOf<NativeReviewError>([&] { catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext); }),
        NativeReviewError::stale);
}

TEST_F(DecisionIdentityTest, WithoutRevisionChecksEachSourceIsComparedWithTheLibrary) {
    // Replaced before groups() so that the members are registered in this catalog. PlainProvider
    // offers no revision check, so a change shows only by comparing sources, as with the 101 bytes
    // below against the registered 100.
    catalog = makeCatalog(/*revisions=*/false);
    std::vector<PreviewGroup> all = groups(2);
    EXPECT_EQ(catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext).size(), 2u);
    library->add(source("dec/0/1", 'a', 101));
    EXPECT_EQ(
        failureOf<NativeReviewError>([&] { catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext); }),
        NativeReviewError::stale);
}

TEST_F(DecisionIdentityTest, DecisionIdentitiesRefuseUnregisteredMembersAndMovedSessions) {
    auto authority = LiveSessionAuthority::create();
    catalog = makeCatalog(true, AlbumLibraryBinding::make(std::string(kContext), authority->activate(0)));
    std::vector<PreviewGroup> all = groups(1);
    PreviewGroup foreign = all[0];
    foreign.members[1].resourceID = hex64('9');
    EXPECT_EQ(failureOf<NativeReviewError>(
                  [&] { catalog->decisionIdentities({foreign}, ReviewScope::photosLibrary, kContext); }),
              NativeReviewError::invalid);
    // The members in all are registered and only the session has moved, so the stale error comes
    // from the binding to the authority, not from a member.
    authority->markNeedsRevalidation();
    EXPECT_EQ(
        failureOf<NativeReviewError>([&] { catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext); }),
        NativeReviewError::stale);
}

TEST_F(DecisionIdentityTest, PreparingAnEmptyListStillChecksTheCatalog) {
    PreparedDecisionIdentities prepared = catalog->prepareDecisionIdentities({}, ReviewScope::photosLibrary, kContext, 48);
    EXPECT_EQ(prepared.catalog, catalog);
    EXPECT_EQ(prepared.context, kContext);
    EXPECT_TRUE(prepared.groupIDs.empty());
    EXPECT_TRUE(prepared.values.empty());

    // With no groups there is no photo to check, so the stale error can come only from the closed
    // catalog.
    catalog->close();
    EXPECT_EQ(failureOf<NativeReviewError>(
                  [&] { catalog->prepareDecisionIdentities({}, ReviewScope::photosLibrary, kContext, 48); }),
              NativeReviewError::stale);
}

TEST_F(DecisionIdentityTest, PreparationWalksTheGroupsInChunks) {
    std::vector<PreviewGroup> all = groups(5);
    std::vector<std::string> expected = catalog->decisionIdentities(all, ReviewScope::photosLibrary, kContext);
    // Pairs of chunk size and expected bulk checks for five groups: 2 gives chunks of 2, 2 and 1,
    // so 3 checks, and 48 takes all five in one. Sizes 0 and -4 behave as 1, giving 5 checks, so
    // the walk still advances.
    for (auto [chunkSize, checks] : {std::pair<std::int64_t, int>{2, 3}, {1, 5}, {0, 5}, {-4, 5}, {48, 1}}) {
        SCOPED_TRACE(chunkSize);
        // Reset because decisionIdentities() above and the previous round have raised the counter.
        library->bulkChecks = 0;
        PreparedDecisionIdentities prepared =
            catalog->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, chunkSize);
        EXPECT_EQ(prepared.values, expected);
        EXPECT_EQ(prepared.groupIDs,
                  (std::vector<std::string>{hex64('a'), hex64('b'), hex64('c'), hex64('d'), hex64('e')}));
        EXPECT_EQ(library->bulkChecks, checks);
    }
}

TEST_F(DecisionIdentityTest, CancellationBeforeAChunkOrDuringThePauseEndsThePreparation) {
    std::vector<PreviewGroup> all = groups(3);
    std::stop_source cancelled;
    cancelled.request_stop();
    EXPECT_THROW(catalog->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, 1, cancelled.get_token()),
                 CancellationError);
    EXPECT_EQ(library->bulkChecks, 0);

    // Stop requested while the first chunk runs: the pause that follows it ends the preparation.
    std::stop_source during;
    // The hook runs inside the first bulk check. With a chunk size of 1, three groups would need
    // three checks, so a count of 1 shows that the later chunks were not started.
    library->onBulkCheck = [&] { during.request_stop(); };
    EXPECT_THROW(catalog->prepareDecisionIdentities(all, ReviewScope::photosLibrary, kContext, 1, during.get_token()),
                 CancellationError);
    EXPECT_EQ(library->bulkChecks, 1);
}

TEST_F(CatalogGroupTest, ComparisonImageIsValidatedBeforeAndAfterDecoding) {
    NativeAssetSource item = source("img/1", 'a', 42);
    PreviewMember member = add(item);
    NativeAssetHandle handle = catalog->handle(member, groupOf({member, member}));
    EXPECT_TRUE(catalog->comparisonImagesAvailable());
    // An empty list passes while images can be had; further down the same call fails once the
    // provider has none, so availability is checked apart from the handles.
    EXPECT_NO_THROW(catalog->requireComparisonHandles({}));
    ComparisonImage image = catalog->comparisonImage(handle);
    EXPECT_EQ(image.sourceWidth, 4);
    EXPECT_EQ(image.image.pixels.front(), 42);

    std::stop_source stop;
    stop.request_stop();
    // The fake provider ignores its token, so the cancellation must come from the catalog's side.
    EXPECT_THROW(catalog->comparisonImage(handle, stop.get_token()), CancellationError);

    NativeAssetSource edited = item;
    edited.metadataRevision = "rev-2";
    // The edit lands while the image is being made, after the first validation has passed, so only
    // the check after decoding can refuse the result. The edit stays in the library, which is why
    // requireComparisonHandles() then fails too.
    library->duringImage = [&] { library->add(edited); };
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->comparisonImage(handle); }), NativeReviewError::stale);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->requireComparisonHandles({handle}); }),
              NativeReviewError::stale);

    library->imagesAvailable = false;
    // Putting the original source back makes the handle current again, so the errors below come
    // from the missing images and not from the edit.
    library->add(item);
    EXPECT_FALSE(catalog->comparisonImagesAvailable());
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->requireComparisonHandles({}); }),
              NativeReviewError::unavailable);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { catalog->comparisonImage(handle); }), NativeReviewError::unavailable);
}

TEST_F(CatalogGroupTest, ADecodeOnAWorkerDoesNotHoldTheCatalogAndSeesItClosedAfterwards) {
    NativeAssetSource item = source("img/1", 'a', 42);
    PreviewMember member = add(item);
    const PreviewGroup group = groupOf({member, member});
    NativeAssetHandle handle = catalog->handle(member, group);

    // decoding tells the test that the worker is inside the decode, and release holds it there
    // until the catalog is closed. A promise can be set only once, so the hook serves a single
    // image.
    std::promise<void> decoding, release;
    std::shared_future<void> released = release.get_future().share();
    library->duringImage = [&] {
        decoding.set_value();
        released.wait();
    };
    // Written by the worker and read after join(), so it needs no lock. An exception of another
    // type than the one caught below would leave the thread function and end the test program.
    std::optional<NativeReviewError> workerError;
    std::thread worker([&] {
        try {
            catalog->comparisonImage(handle);
        } catch (const Failure<NativeReviewError>& failure) {
            workerError = failure.code();
        }
    });
    decoding.get_future().wait();
    // While the worker decodes, this thread checks handles and closes the catalog without waiting for it.
    EXPECT_NO_THROW(catalog->handle(member, group));
    // release is set only after this, so if handle() or close() waited for the decode, the test
    // would hang instead of failing. Once released, the worker finds the catalog closed and
    // reports stale.
    catalog->close();
    release.set_value();
    worker.join();
    EXPECT_EQ(workerError, NativeReviewError::stale);
}

TEST_F(CatalogGroupTest, ComparisonImagesNeedAnOpenCatalogWhoseProviderOffersThem) {
    // PlainProvider does not implement LocalComparisonImageProvider, so the catalog answers false
    // instead of failing.
    auto plain = makeCatalog(/*revisions=*/false);
    EXPECT_FALSE(plain->comparisonImagesAvailable());
    EXPECT_TRUE(catalog->comparisonImagesAvailable());
    catalog->close();
    EXPECT_FALSE(catalog->comparisonImagesAvailable());
}

}  // namespace
}  // namespace lumasift::catalogtest
