#pragma once
// Errors are one enum per component. An operation that may fail throws Failure<E>, which carries the
// component's enum unchanged through every layer; cancellation throws CancellationError instead.
#include <exception>
#include <string>
#include <utility>

namespace lumasift {

// Name of an enum case for messages and logs; components specialise it where they want text.
template <typename E>
const char* failureName(E) {
    return "failure";
}

template <typename E>
class Failure : public std::exception {
public:
    explicit Failure(E code, std::string detail = {}) : code_(code), detail_(std::move(detail)) {
        what_ = failureName(code_);
        if (!detail_.empty()) what_ += ": " + detail_;
    }
    E code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    const char* what() const noexcept override { return what_.c_str(); }
    bool operator==(E other) const noexcept { return code_ == other; }

private:
    E code_;
    std::string detail_;
    std::string what_;
};

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

template <typename E>
[[noreturn]] void fail(E code, std::string detail = {}) {
    throw Failure<E>(code, std::move(detail));
}

}  // namespace lumasift
