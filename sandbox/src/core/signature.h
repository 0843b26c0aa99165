#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nuvora::sandbox {

// The "Sign" a client must send: SHA-1 hex over the "Timestamp" text, the salt, the "Deviceid" text and,
// for a body that is not a multipart form, the body bytes exactly as sent.
std::string expectedSign(std::string_view timestamp, std::string_view salt, std::string_view deviceId,
                         std::string_view signedBody);

// What a request carries for the check.
struct SignedRequest {
    std::string timestamp; // "Timestamp" header, whole seconds since the epoch
    std::string deviceId;  // "Deviceid" header
    std::string sign;      // "Sign" header
    std::string body;      // the raw body
    bool multipart = false;
};

struct SignatureCheck {
    bool valid = false;
    // Empty when valid; otherwise what failed ("missing Timestamp", "timestamp out of window", ...).
    std::string error;
    // Whether the failure is the clock, not the digest.
    bool timestampRejected = false;
};

// Verifies the digest and that the timestamp lies within `windowSeconds` of `nowSeconds`.
SignatureCheck verifySignature(const SignedRequest& request, std::string_view salt, int64_t nowSeconds,
                               int64_t windowSeconds);

} // namespace nuvora::sandbox
