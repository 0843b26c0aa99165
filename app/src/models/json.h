#pragma once

#include "async/error.h"

#include <nlohmann/json.hpp>

namespace nuvora {

// JSON values keep the order of their object keys, so written records list
// their fields in declaration order.
using Json = nlohmann::ordered_json;

// Raised by every JSON reader when a value cannot be decoded into its field.
class DecodeError : public Error {
public:
    using Error::Error;
};

} // namespace nuvora
