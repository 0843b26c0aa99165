#include "network/answer_body.h"
#include "network/interceptors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace nuvora;

namespace {

// Long enough to be lifted out of the envelope.
const std::string kLong(6000, 'Q');

Json parsed(const std::string& body) {
    return Json::parse(body, nullptr, false);
}

} // namespace

// Whatever the body, the answer's JSON is what the plain parse gives, member
// order included; a body that is not JSON stays not JSON.
TEST(AnswerBodyTest, EveryBodyReadsAsThePlainParseReadsIt) {
    const std::string quoted = '"' + kLong + '"';
    const std::string cases[] = {
        R"({"code":0,"data":)" + quoted + "}",
        R"( { "message" : "a,}\"b[" , "data" :)" + quoted + R"( , "code" : 0 } )",
        R"({"code":0,"data":")" + kLong + R"(\n"})", // an escape in the text
        R"({"code":0,"data":")" + kLong + "名\"}",   // UTF-8 in the text
        R"({"code":0,"data":")" + kLong + "\xff\"}", // not UTF-8
        R"({"code":0,"data":")" + kLong + "\t\"}",   // a raw control character
        // The same inside the text, at an odd place.
        R"({"code":0,"data":")" + kLong.substr(0, 3001) + "\x1f" + kLong + "\"}",
        R"({"code":0,"data":")" + kLong.substr(0, 3003) + "\\u0041" + kLong + "\"}",
        R"({"code":0,"data":")" + kLong.substr(0, 3005) + "\xff" + kLong + "\"}",
        R"({"code":0,"data":")" + kLong.substr(0, 3007) + "\x7f ~" + kLong + "\"}",
        R"({"data":)" + quoted + R"(,"data":"short"})", // the later member wins
        R"({"data":"short","data":)" + quoted + "}",
        R"({"data":)" + quoted + R"(,"data":"\n"})",
        R"({"d\u0061ta":"short","data":)" + quoted + "}", // an escaped key spelling "data"
        R"({"x":{"data":)" + quoted + R"(},"data":[1,{"a":"]"}]})",
        R"({"code":0,"data":{"node":{"id":1}}})",
        R"({"code":0,"data":"short"})",
        R"({"code":0})",
        R"({})",
        "[" + quoted + "]",
        quoted,
        R"({"data":)" + quoted + ",}", // not JSON from here on
        R"({"data":)" + quoted + "} x",
        R"({"a":[1,"data":)" + quoted + "}",
        R"({"data":)" + quoted,
        R"({"data":")" + kLong,
        "",
    };
    for (const std::string& body : cases) {
        const Json expected = parsed(body);
        const Json actual = parseAnswerBody(QByteArrayView(body.data(), qsizetype(body.size())));
        const std::string shown = body.substr(0, 60) + " (" + std::to_string(body.size()) + " bytes)";
        ASSERT_EQ(actual.is_discarded(), expected.is_discarded()) << shown;
        if (!expected.is_discarded()) {
            EXPECT_EQ(actual, expected) << shown;
        }
    }
}

// Hostile bytes anywhere in a long text, or cutting the body short, never make
// the fast path read it differently from the plain parse.
TEST(AnswerBodyTest, MutatedLongTextsReadAsThePlainParseReadsThem) {
    const char hostile[] = {'\0', '\x01', '\x1f', '\\', '"', '\x7f', '\x80', '\xc3', '\xff', '}', ','};
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int round = 0; round < 2000; ++round) {
        std::string text = kLong;
        for (int k = 0; k < 1 + int(next() % 3); ++k)
            text[next() % text.size()] = hostile[next() % sizeof hostile];
        std::string body = R"({"code":0,"data":")" + text + R"(","message":"ok"})";
        if (round % 10 == 0)
            body.resize(next() % body.size());
        const Json expected = parsed(body);
        const Json actual = parseAnswerBody(QByteArrayView(body.data(), qsizetype(body.size())));
        ASSERT_EQ(actual.is_discarded(), expected.is_discarded()) << "round " << round;
        if (!expected.is_discarded()) {
            ASSERT_EQ(actual, expected) << "round " << round;
        }
    }
}

// The fast decoder agrees with Qt's strict one on every text: the same bytes,
// or a rejection for both.
TEST(AnswerBodyTest, Base64DecodesAsQtsStrictDecoder) {
    QByteArray random;
    for (int i = 0; i < 3000; ++i)
        random.append(char((i * 7919) % 251));
    QByteArrayList cases = {
        "",     "QQ==", "QUI=",         "QUJD",     "QR==",     "QUJ=",     "QQ",   "QQ=",
        "Q===", "====", "=QUJ",         "QUJD====", "QU JD",    "QUJD\n",   "-_8=", QByteArray("QUJD\0", 5),
        "QU=D", "Q",    "QUJDRA==QUJD", "QUJ-",     "QUJDQU J", "QUJDRA=A",
    };
    for (int size : {1, 2, 3, 16, 17, 3000})
        cases.append(random.left(size).toBase64());
    for (const QByteArray& text : cases) {
        const auto expected = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
        const std::optional<QByteArray> actual = decodeBase64(text);
        const bool accepted = expected.decodingStatus == QByteArray::Base64DecodingStatus::Ok;
        ASSERT_EQ(actual.has_value(), accepted) << text.left(40).toStdString();
        if (accepted) {
            EXPECT_EQ(*actual, expected.decoded) << text.left(40).toStdString();
        }
    }
}
