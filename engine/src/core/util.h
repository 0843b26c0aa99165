#pragma once

#include <string>

namespace nuvora::engine {

// Wall-clock time as "2024-05-01T12:00:00.000Z".
std::string isoTimeNow();
// A random version-4 UUID text.
std::string randomId();
// Monotonic milliseconds, for schedules.
long long nowMs();

std::string lower(std::string text);
// Whether `host` is `suffix` or a name under it ("a.b.example.com" under "example.com").
bool domainSuffix(const std::string& host, const std::string& suffix);

} // namespace nuvora::engine
