/*
 * Supplies small helpers for time, random ids and host names. The two clocks serve different ends:
 * isoTimeNow gives a date for people, nowMs only differences between moments.
 */
#include "core/util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <random>

namespace nuvora::engine {

std::string isoTimeNow() {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same reading as the seconds, so both parts describe one moment.
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
    return text;
}

namespace {

// One generator for the process, seeded once: splitmix64 over an atomic counter.
uint64_t nextRandom() {
    static std::atomic<uint64_t> state{(uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
    // fetch_add returns the old value, so the step is added again to get this caller's own state.
    // Concurrent callers get different states, and relaxed order suffices because no other data
    // depends on the counter.
    uint64_t z = state.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

} // namespace

std::string randomId() {
    uint64_t a = nextRandom();
    uint64_t b = nextRandom();
    char text[64];
    // The fixed 4 marks the version, and 0x8000 over 14 random bits sets the variant, so the
    // fourth group runs from 8000 to bfff.
    std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffULL));
    return text;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    return text;
}

// Compares case-sensitively, so both names need the same case.
bool domainSuffix(const std::string& host, const std::string& suffix) {
    if (host == suffix) {
        return true;
    }
    // The dot check keeps "notexample.com" from counting as under "example.com"; the strict size
    // test ensures that there is a character before the suffix.
    return host.size() > suffix.size() &&
           host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           host[host.size() - suffix.size() - 1] == '.';
}

} // namespace nuvora::engine
