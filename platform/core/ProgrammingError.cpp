/*
 * Sorts exceptions by rethrowing the stored one and seeing which handler takes it.
 */
#include "platform/core/ProgrammingError.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <variant>

namespace lumasift {

bool isProgrammingError(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::logic_error&) {
        return true;
    } catch (const std::bad_optional_access&) {
        return true;
    } catch (const std::bad_variant_access&) {
        return true;
    } catch (const std::bad_function_call&) {
        return true;
    } catch (...) {
        return false;
    }
}

void rethrowProgrammingError() {
    // A bare throw passes on the original exception object with its type. Outside a handler
    // current_exception() is null, so nothing is thrown.
    if (isProgrammingError(std::current_exception())) throw;
}

}  // namespace lumasift
