/*
 * Checks how exceptions are split into programming errors and ordinary failures. A table pairs
 * captured exceptions with the expected answer, and each one is tried twice. First
 * isProgrammingError classifies the pointer directly; then rethrowProgrammingError is called
 * inside a catch block, where it must either throw the exception on or return so that the handler
 * continues.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/core/Failure.h"
#include "platform/core/ProgrammingError.h"

namespace lumasift {
namespace {

enum class TestError { refused };

// Gives null when the body ends normally, so a caller can tell that from a throw.
template <typename Body>
std::exception_ptr thrownBy(Body body) {
    try {
        body();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A broken precondition passes every handler that goes on after ordinary failures; the failures of what a
// program reads, writes or calls, cancellation among them, stay with the handler.
TEST(ProgrammingError, OnlyTheProgramsOwnFaultsAreLetThrough) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool programming;
    };
    // bad_optional_access, bad_variant_access and bad_function_call derive from std::exception
    // directly, so a test for std::logic_error alone would miss them. The out_of_range of
    // nlohmann::json is no logic_error either, unlike the one string::at throws.
    const Case cases[] = {
        {"logic_error", std::make_exception_ptr(std::logic_error("x")), true},
        {"a logic_error of its own kind", std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)),
         true},
        {"stoi of a word", thrownBy([] { (void)std::stoi("word"); }), true},
        {"at past the end", thrownBy([] { (void)std::string("ab").at(5); }), true},
        {"value of an empty optional", thrownBy([] { (void)std::optional<int>().value(); }), true},
        {"get of another alternative", thrownBy([] { (void)std::get<int>(std::variant<int, char>('c')); }), true},
        {"empty function", thrownBy([] { std::function<void()>()(); }), true},
        {"runtime_error", std::make_exception_ptr(std::runtime_error("x")), false},
        {"system_error", std::make_exception_ptr(std::system_error(EIO, std::generic_category())), false},
        {"filesystem_error", thrownBy([] { (void)std::filesystem::file_size("/nonexistent/lumasift"); }), false},
        {"a component's failure", std::make_exception_ptr(Failure<TestError>(TestError::refused)), false},
        {"cancellation", std::make_exception_ptr(CancellationError()), false},
        {"JSON that does not parse", thrownBy([] {
             const auto value = nlohmann::json::parse("{");
             (void)value;
         }),
         false},
        {"JSON member missing", thrownBy([] { (void)nlohmann::json::object().at("x"); }), false},
        {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), false},
        {"not an exception class", std::make_exception_ptr(7), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Null means the expression of this case threw nothing; std::rethrow_exception below
        // requires a non-null pointer.
        ASSERT_TRUE(c.error);
        EXPECT_EQ(isProgrammingError(c.error), c.programming);
        bool handled = false;
        const std::exception_ptr passed = thrownBy([&] {
            try {
                std::rethrow_exception(c.error);
            } catch (...) {
                rethrowProgrammingError();
                handled = true;
            }
        });
        EXPECT_EQ(handled, !c.programming);
        // When the handler keeps the failure, passed is null and differs from the non-null error,
        // so one comparison covers both outcomes.
        EXPECT_EQ(passed == c.error, c.programming) << "the same exception goes on";
    }
    EXPECT_FALSE(isProgrammingError(nullptr));
}

}  // namespace
}  // namespace lumasift
