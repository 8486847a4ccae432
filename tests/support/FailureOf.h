#pragma once
// Runs a body that must fail with Failure<E> and returns the code; anything else fails the test.
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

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

}  // namespace lumasift::testing
