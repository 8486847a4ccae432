#pragma once
// The scenario of the next fixture scan, chosen on the fixture mode's scan screen. Only the fixture
// client reads it; every library client ignores it. Case order is the picker's order.
namespace lumasift {

enum class FixtureScenario {
    matches,
    noMatches,
    emptyLibrary,
    deniedPermission,
    cloudOnly,
    missingOriginal,
    changedCache,
    slowScan,
    livePhoto,
    rawPhoto,
    editedPhoto,
    unavailableResources,
    largeResumable,
    decisionGroups16,
    nearDuplicates,
};

}  // namespace lumasift
