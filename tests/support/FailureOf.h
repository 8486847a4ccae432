#pragma once
// Runs a body that must fail and returns what the failure carries: the code of a Failure<E>, or the error
// code of a platform error (std::system_error, std::filesystem::filesystem_error). Anything else fails
// the test.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <system_error>

#include "platform/core/Failure.h"

namespace lumasift::testing {

template <typename E, typename Body>
E failureOf(Body&& body) {
    try {
        body();
    } catch (const Failure<E>& failure) {
        return failure.code();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no failure thrown";
    throw std::runtime_error("no failure thrown");
}

template <typename Body>
std::error_code systemErrorOf(Body&& body) {
    try {
        body();
    } catch (const std::system_error& error) {
        return error.code();
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no system error thrown";
    throw std::runtime_error("no system error thrown");
}

}  // namespace lumasift::testing
