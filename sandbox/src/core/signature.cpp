/*
 * Recomputes a request's SHA-1 signature and decides whether the request is accepted. The checks
 * stop at the first failure: timestamp format, presence of device id and signature, digest, and
 * last the clock window. A stale request with a wrong signature is therefore reported as a
 * mismatch, not as a clock problem.
 */
#include "core/signature.h"

#include "core/crypto.h"

#include <charconv>

namespace nuvora::sandbox {

std::string expectedSign(std::string_view timestamp, std::string_view salt, std::string_view deviceId,
                         std::string_view signedBody) {
    std::string text;
    text.reserve(timestamp.size() + salt.size() + deviceId.size() + signedBody.size());
    text.append(timestamp).append(salt).append(deviceId).append(signedBody);
    return sha1Hex(text);
}

SignatureCheck verifySignature(const SignedRequest& request, std::string_view salt, int64_t nowSeconds,
                               int64_t windowSeconds) {
    SignatureCheck check;
    if (request.timestamp.empty()) {
        check.error = "missing Timestamp";
        check.timestampRejected = true;
        return check;
    }
    int64_t stamp = 0;
    const char* end = request.timestamp.data() + request.timestamp.size();
    auto [ptr, ec] = std::from_chars(request.timestamp.data(), end, stamp);
    // from_chars reports overflow through ec and stops at the first non-digit, so "12a" leaves ptr
    // short of end. It does accept a minus sign, hence the separate test.
    if (ec != std::errc() || ptr != end || request.timestamp.front() == '-') {
        check.error = "Timestamp is not decimal seconds";
        check.timestampRejected = true;
        return check;
    }
    if (request.deviceId.empty()) {
        check.error = "missing Deviceid";
        return check;
    }
    if (request.sign.empty()) {
        check.error = "missing Sign";
        return check;
    }
    const std::string_view body = request.multipart ? std::string_view{} : std::string_view{request.body};
    if (!constantTimeEquals(expectedSign(request.timestamp, salt, request.deviceId, body), request.sign)) {
        check.error = "Sign does not match";
        return check;
    }
    // Subtracting the smaller from the larger treats past and future alike: with now 1000 and
    // window 60, 940 and 1060 pass, 1061 does not.
    const int64_t distance = stamp > nowSeconds ? stamp - nowSeconds : nowSeconds - stamp;
    if (distance > windowSeconds) {
        check.error = "timestamp out of window";
        check.timestampRejected = true;
        return check;
    }
    check.valid = true;
    return check;
}

} // namespace nuvora::sandbox
