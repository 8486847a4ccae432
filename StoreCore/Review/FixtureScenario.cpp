#include "StoreCore/Review/FixtureScenario.h"

namespace lumasift {

namespace {

constexpr std::string_view kNames[] = {
    "matches",     "noMatches",   "emptyLibrary", "deniedPermission",     "cloudOnly",
    "missingOriginal", "changedCache", "slowScan", "livePhoto",           "rawPhoto",
    "editedPhoto", "unavailableResources", "largeResumable", "decisionGroups16", "nearDuplicates"};

}  // namespace

std::string_view fixtureScenarioName(FixtureScenario scenario) {
    const auto index = static_cast<std::size_t>(scenario);
    return index < std::size(kNames) ? kNames[index] : kNames[0];
}

std::optional<FixtureScenario> fixtureScenarioFromName(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        if (kNames[i] == text) return static_cast<FixtureScenario>(i);
    return std::nullopt;
}

}  // namespace lumasift
