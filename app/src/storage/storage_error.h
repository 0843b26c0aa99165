#pragma once

#include "async/error.h"

namespace nuvora {

// A store that cannot be opened, read or written.
class StorageError : public Error {
public:
    using Error::Error;
};

} // namespace nuvora
