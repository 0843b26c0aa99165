#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace nuvora {

// One way to fail at a module boundary: return `Result<T>` (models/result.h)
// when failing is an ordinary outcome the caller branches on, or throw a type
// derived from Error when it is exceptional. Other shapes (an empty text for
// success, optional plus a text, out-parameters) only where a contract names
// them, marked so at the declaration.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The message of a caught failure, for a log line or a notice.
inline std::string errorMessage(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace nuvora
