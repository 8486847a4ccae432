#pragma once
// A fault of this program (a broken precondition, a misused library type, a lock taken where the lock
// rules forbid it) must reach the top and end the run; a failure of what the program reads, writes or
// calls may be handled where it arises. A handler that must go on after any ordinary failure catches
// everything and calls rethrowProgrammingError() first.
#include <exception>

namespace lumasift {

// True for std::logic_error (and so every check's violation), std::bad_optional_access,
// std::bad_variant_access and std::bad_function_call.
bool isProgrammingError(const std::exception_ptr& error) noexcept;

// Inside a catch handler: rethrows the exception being handled when it is a programming error, and
// returns otherwise.
void rethrowProgrammingError();

}  // namespace lumasift
