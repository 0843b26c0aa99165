// The signature check and the answer cipher, against values computed independently in the test.
#include "support.h"

#include "core/crypto.h"
#include "core/signature.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

namespace nuvora::sandbox::test {
namespace {

// Calls OpenSSL directly, so that the expected digests do not come from the code under test.
// SHA-1's 20 bytes become 40 lower-case digits.
std::string opensslSha1Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned i = 0; i < size; ++i) {
        // Two digits with a leading zero, so 0x0a gives "0a"; the third character of the buffer is
        // for the terminating null.
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// Uses a fixed time instead of the clock, so the edges of the window can be tested to the second.
// Each case changes one thing about a valid request and tells a bad timestamp from a bad digest.
TEST(Signature, VerifiesExactlyWhatTheClientSigns) {
    const int64_t now = 1'700'000'000;
    const std::string body = R"({"nickname":"小明","avatar":"a.png"})";
    const std::string stamp = std::to_string(now);
    // The digest the client computes: timestamp, salt, device id, then the body bytes as sent.
    const std::string good = opensslSha1Hex(stamp + testSalt + "DEV" + body);
    // Signs no body. It serves both the request without one and the multipart request, whose body
    // must be left out of the digest.
    const std::string bare = opensslSha1Hex(stamp + testSalt + "DEV");
    // timestampRejected is expected only when the time itself is refused. A wrong digest leaves it
    // false although the request is invalid.
    struct Case {
        const char* name;
        SignedRequest request;
        int64_t now;
        bool valid;
        bool timestampRejected;
    };
    // The window of 300 seconds includes its edges: 300 passes and 301 fails on either side. The
    // milliseconds case carries a correct digest, so only its time can fail it. "17e8" would equal
    // the test's time if exponents were read, so it shows that only plain digits count.
    const Case cases[] = {
        {"json body", {stamp, "DEV", good, body, false}, now, true, false},
        {"no body", {stamp, "DEV", bare, "", false}, now, true, false},
        {"multipart body is not signed", {stamp, "DEV", bare, "--b\r\nbinary", true}, now, true, false},
        {"tampered body",
         {stamp, "DEV", good, R"({"nickname":"小红","avatar":"a.png"})", false},
         now,
         false,
         false},
        {"body re-encoded with escapes",
         {stamp, "DEV", good, R"({"nickname":"\u5c0f\u660e","avatar":"a.png"})", false},
         now,
         false,
         false},
        {"other device id", {stamp, "DEV2", good, body, false}, now, false, false},
        {"upper-case digest",
         {stamp, "DEV",
          [&] {
              // toupper is undefined for negative values, hence the cast to unsigned char.
              std::string upper = good;
              for (char& c : upper) {
                  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
              }
              return upper;
          }(),
          body, false},
         now,
         false,
         false},
        {"edge of the window, past", {stamp, "DEV", good, body, false}, now + 300, true, false},
        {"edge of the window, future", {stamp, "DEV", good, body, false}, now - 300, true, false},
        {"outside the window, past", {stamp, "DEV", good, body, false}, now + 301, false, true},
        {"outside the window, future", {stamp, "DEV", good, body, false}, now - 301, false, true},
        {"milliseconds instead of seconds",
         {std::to_string(now * 1000), "DEV",
          opensslSha1Hex(std::to_string(now * 1000) + testSalt + "DEV" + body), body, false},
         now,
         false,
         true},
        {"timestamp not decimal", {"17e8", "DEV", good, body, false}, now, false, true},
        {"no timestamp", {"", "DEV", good, body, false}, now, false, true},
        {"no sign", {stamp, "DEV", "", body, false}, now, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureCheck check = verifySignature(c.request, testSalt, c.now, 300);
        EXPECT_EQ(check.valid, c.valid) << check.error;
        EXPECT_EQ(check.timestampRejected, c.timestampRejected) << check.error;
        // An error text must be present exactly when the request is refused.
        EXPECT_EQ(check.error.empty(), c.valid);
    }
    // A salt differing in one character rejects the good digest.
    EXPECT_FALSE(verifySignature({stamp, "DEV", good, body, false}, "tEstSalt-02", now, 300).valid);
}

// The sealed form is a 16-byte IV followed by the ciphertext. "{}" is padded from 2 to 16 bytes
// and gives 32 in all; the 16-byte text gets a whole extra block and gives 48; the 1000-byte text
// is padded to 1008 and gives 1024.
TEST(AnswerCipher, RoundTripsThroughAReferenceDecryption) {
    const std::string texts[] = {"{}", R"({"token":"abc"})",
                                 "0123456789abcdef" /* exactly one block: a whole padding block follows */,
                                 R"({"title":"欢迎使用","list":[1,2,3]})", std::string(1000, 'x')};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const std::string sealed = aes128CbcEncrypt(testKey, text);
        // Without the IV, the rest must be whole AES blocks.
        ASSERT_EQ((sealed.size() - 16) % 16, 0u);
        EXPECT_GT(sealed.size(), 16 + text.size()); // PKCS7 always pads
        auto plain = referenceDecrypt(testKey, base64Encode(sealed));
        // Has to stop the test here, because the next line reads the result.
        ASSERT_TRUE(plain);
        EXPECT_EQ(*plain, text);
        // The wrong key does not give the text back.
        auto wrong = referenceDecrypt("fedcba9876543210", base64Encode(sealed));
        // Decrypting with a wrong key usually fails on the padding, but the garbage can end in
        // valid padding by chance, so other text is accepted as well.
        EXPECT_TRUE(!wrong || *wrong != text);
    }
    // A fresh IV each time, carried in front.
    const std::string iv = "IV-IV-IV-IV-IV-!";
    // Passing an IV makes the result repeatable; it must appear unchanged as the first 16 bytes.
    EXPECT_EQ(aes128CbcEncrypt(testKey, "{}", iv).substr(0, 16), iv);
    // Without a given IV, equal inputs must not give equal output.
    EXPECT_NE(aes128CbcEncrypt(testKey, "{}"), aes128CbcEncrypt(testKey, "{}"));
    EXPECT_THROW(aes128CbcEncrypt("short", "{}"), std::invalid_argument);
}

// The refused texts have a length that is not a multiple of four, data after padding, too much
// padding, a character outside the alphabet, padding at the front, or padding before the last
// group.
TEST(Base64, DecodesOnlyWellFormedText) {
    struct Case {
        const char* text;
        bool ok;
        const char* bytes;
    };
    const Case cases[] = {
        {"", true, ""},      {"Zg==", true, "f"},     {"Zm8=", true, "fo"}, {"Zm9v", true, "foo"},
        {"Zm9", false, ""},  {"Zg=a", false, ""},     {"Z===", false, ""},  {"Zm9v!A==", false, ""},
        {"=Zm9", false, ""}, {"Zg==Zg==", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(base64Decode(c.text, out), c.ok);
        // The output is compared only on success; what a failed decode leaves in it is not tested.
        if (c.ok) {
            EXPECT_EQ(out, c.bytes);
            // Encoding the bytes again must give the same text, padding included: "f" becomes
            // "Zg==".
            EXPECT_EQ(base64Encode(out), c.text);
        }
    }
}

} // namespace
} // namespace nuvora::sandbox::test
