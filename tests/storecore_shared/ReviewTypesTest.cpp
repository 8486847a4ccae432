/*
 * Checks that review scopes are written and read by their exact case names; a different capital
 * gives no scope.
 */
#include <gtest/gtest.h>

#include "StoreCore/Shared/ReviewTypes.h"

using namespace lumasift;

TEST(ReviewScope, WritesAndReadsItsCaseNames) {
    EXPECT_EQ(reviewScopeName(ReviewScope::isolatedPhotos), "isolatedPhotos");
    EXPECT_EQ(reviewScopeFromName("photosLibrary"), ReviewScope::photosLibrary);
    EXPECT_EQ(reviewScopeFromName("PhotosLibrary"), std::nullopt);
}
