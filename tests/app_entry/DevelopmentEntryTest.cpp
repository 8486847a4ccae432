// Which development application a build may be: one table over the information dictionary's flags and
// the bundle identifier.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/DevelopmentEntry.h"

namespace lumasift {
namespace {

using nlohmann::json;

// The identifiers are matched exactly. A row below changes only the case of two letters in the
// fixture identifier and gets closed.
constexpr char kCustomer[] = "local.only.lumasift.customerpreview";
constexpr char kBounded[] = "com.tessaline.lumasift.localphototest";
constexpr char kFixture[] = "com.tessaline.lumasift.reviewfixtures";
constexpr char kIsolated[] = "local.only.lumasift.isolatedreadonlyqa";
constexpr char kProbe[] = "com.tessaline.lumasift.storeprobe";

// Customer, bounded, fixture and isolated need their identifier together with their own flag. The
// probe is the reverse: it needs its identifier and no flag set. Any other combination in the
// table is closed, so a build with mixed or incomplete settings opens nothing.
TEST(DevelopmentEntryPolicyTest, FlagsAndIdentifierChooseTheEntry) {
    // information has two kinds of empty: nullopt is a missing dictionary and json::object() one
    // without flags. The probe accepts both, the identifiers that need a flag accept neither.
    struct Case {
        const char* name;
        std::optional<json> information;
        std::optional<std::string> identifier;
        DevelopmentEntry entry;
    };
    // One dictionary per flag, reused below with matching and foreign identifiers.
    const json customer = {{"LMCustomerReviewUI", true}};
    const json bounded = {{"LMBoundedPhotoTest", true}};
    const json fixture = {{"LMFixtureReviewUI", true}};
    const json isolated = {{"LMIsolatedReadOnlyQA", true}};
    // A flag counts only as the JSON boolean true: the string "true" and the number 1 leave the
    // entry closed, and false is the same as absent. So customer true with fixture false is still
    // customer, while two flags set true are closed even when the identifier matches one of them.
    // Rows with an empty name continue the subject of the row above.
    const std::vector<Case> cases = {
        {"each identifier with its own flag", customer, kCustomer, DevelopmentEntry::customer},
        {"", bounded, kBounded, DevelopmentEntry::bounded},
        {"", fixture, kFixture, DevelopmentEntry::fixture},
        {"", isolated, kIsolated, DevelopmentEntry::isolatedReadOnlyQA},
        {"the probe with no flag", json::object(), kProbe, DevelopmentEntry::probe},
        {"the probe without a dictionary", std::nullopt, kProbe, DevelopmentEntry::probe},
        {"the probe with a dictionary that is not an object", json::array({true}), kProbe, DevelopmentEntry::probe},
        {"the probe with any flag", customer, kProbe, DevelopmentEntry::closed},
        {"", isolated, kProbe, DevelopmentEntry::closed},
        {"the probe with a flag set false", json{{"LMFixtureReviewUI", false}}, kProbe, DevelopmentEntry::probe},
        {"no identifier, even with a flag", customer, std::nullopt, DevelopmentEntry::closed},
        {"no identifier, no flag", std::nullopt, std::nullopt, DevelopmentEntry::closed},
        {"an identifier without its flag", json::object(), kCustomer, DevelopmentEntry::closed},
        {"", fixture, kBounded, DevelopmentEntry::closed},
        {"", json::object(), kIsolated, DevelopmentEntry::closed},
        {"a flag as a string", json{{"LMCustomerReviewUI", "true"}}, kCustomer, DevelopmentEntry::closed},
        {"a flag as a number", json{{"LMBoundedPhotoTest", 1}}, kBounded, DevelopmentEntry::closed},
        {"isolated with customer, whatever the identifier",
         json{{"LMIsolatedReadOnlyQA", true}, {"LMCustomerReviewUI", true}}, kIsolated, DevelopmentEntry::closed},
        {"", json{{"LMIsolatedReadOnlyQA", true}, {"LMCustomerReviewUI", true}}, kCustomer, DevelopmentEntry::closed},
        {"isolated with another identifier", isolated, kFixture, DevelopmentEntry::closed},
        {"two of customer, bounded and fixture", json{{"LMCustomerReviewUI", true}, {"LMFixtureReviewUI", true}},
         kCustomer, DevelopmentEntry::closed},
        {"", json{{"LMBoundedPhotoTest", true}, {"LMFixtureReviewUI", true}}, kFixture, DevelopmentEntry::closed},
        {"one flag set and another false", json{{"LMCustomerReviewUI", true}, {"LMFixtureReviewUI", false}}, kCustomer,
         DevelopmentEntry::customer},
        {"the shipped identifier", customer, "com.tessaline.lumasift", DevelopmentEntry::closed},
        {"an identifier differing in case", fixture, "com.tessaline.lumasift.ReviewFixtures", DevelopmentEntry::closed},
        {"an empty identifier", json::object(), "", DevelopmentEntry::closed},
    };
    // The index goes into the trace because several rows have no name of their own to tell them
    // apart.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + " " + c.name);
        EXPECT_EQ(DevelopmentEntryPolicy::resolve(c.information, c.identifier), c.entry);
    }
}

}  // namespace
}  // namespace lumasift
