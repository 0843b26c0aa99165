#include "service/http/start_params.h"

#include <gtest/gtest.h>

using namespace nuvora;

TEST(StartParams, AcceptsTheObjectAndThePairForms) {
    const std::vector<std::pair<std::string, std::optional<StartParams>>> cases = {
        {R"({"path":"/opt/e","arg":"47890"})", StartParams{"/opt/e", "47890"}},
        {" \n{\"arg\":\"\",\"path\":\"p\"}\t ", StartParams{"p", ""}},
        {R"({"path":"p","arg":"a b","extra":[1,{"path":2}],"extra":null})", StartParams{"p", "a b"}},
        {R"(["p","a"])", StartParams{"p", "a"}},
        {R"({"path":"p","arg":"a\u0000b"})", StartParams{"p", std::string("a\0b", 3)}},
        {"", std::nullopt},
        {"{", std::nullopt},
        {R"({"path":"p"})", std::nullopt},
        {R"({"path":"p","arg":1})", std::nullopt},
        {R"({"path":"p","arg":"a","arg":"b"})", std::nullopt},
        {R"({"path":"p","path":"p","arg":"a"})", std::nullopt},
        {R"({"path":null,"arg":"a"})", std::nullopt},
        {R"(["p"])", std::nullopt},
        {R"(["p","a","b"])", std::nullopt},
        {R"(["p",1])", std::nullopt},
        {R"(["p",["a"]])", std::nullopt},
        {R"({"path":"p","arg":"a"} x)", std::nullopt},
        {R"({"path":"p","arg":"a"}{})", std::nullopt},
        {R"("p")", std::nullopt},
        {"{\"path\":\"\xff\",\"arg\":\"a\"}", std::nullopt},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(parseStartParams(body), expected) << body;
}
