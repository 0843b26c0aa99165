#pragma once

#include <string>

namespace nuvora::runner {

// `text` (NUL-terminated UTF-16, or null) as UTF-8. Null, empty and text that
// is not valid UTF-16 (an unpaired surrogate) all give an empty string, so an
// argument keeps its position whatever it holds.
std::string wideToUtf8(const char16_t* text);

} // namespace nuvora::runner
