#pragma once
// The scenario of the next fixture scan, chosen on the fixture mode's scan screen. Only the fixture
// client reads it; every library client ignores it. Case order is the picker's order.
#include <optional>
#include <string_view>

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

// The raw value (and JSON form) of a scenario is its case name.
std::string_view fixtureScenarioName(FixtureScenario scenario);
// The scenario whose name equals text exactly; nothing for any other text.
std::optional<FixtureScenario> fixtureScenarioFromName(std::string_view text);

}  // namespace lumasift
