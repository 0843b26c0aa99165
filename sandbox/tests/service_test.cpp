// The account API over real TLS listeners: signature, faults, control, accounts, seed data, bad input.
#include "support.h"

#include "core/signature.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace nuvora::sandbox::test {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so each starts with its own sandbox, and
// accounts, codes or faults changed in one test do not reach the next.
class ServiceTest : public ::testing::Test {
protected:
    // Declared before the sandbox, so it is built first and destroyed last and covers the
    // sandbox's start and stop as well.
    Watchdog watchdog{60s};
    RunningSandbox run;

    // The recorded API requests, oldest first. When the control call fails the result is a null
    // value of size 0, so a size check fails instead of the parse.
    Json requests() {
        auto control = run.control();
        auto result = control.Get("/control/requests");
        return result ? Json::parse(result->body) : Json();
    }
    // A failed ASSERT leaves only this helper, not the test that called it. Such assertions also
    // need a function that returns void, which is why the helper reports nothing back.
    void controlPut(const std::string& path, const Json& body) {
        auto control = run.control();
        auto result = control.Put(path.c_str(), body.dump(), "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }
    // Queues an answer that later API calls use up. Without a count it serves one call, after
    // which the normal answer returns.
    void script(const Json& answer) {
        auto control = run.control();
        auto result = control.Post("/control/answers", answer.dump(), "application/json");
        ASSERT_TRUE(result);
        ASSERT_EQ(result->status, 200) << result->body;
    }
    std::string codeFor(const std::string& scene, const std::string& target) {
        auto control = run.control();
        auto result = control.Get("/control/codes");
        std::string code;
        for (const Json& entry : Json::parse(result->body)) {
            if (entry["scene"] == scene && entry["target"] == target) {
                // The loop goes on after a match, so the last matching entry wins. Without a match
                // the code stays empty, which the callers' checks then show.
                code = entry["code"];
            }
        }
        return code;
    }
};

TEST_F(ServiceTest, SignedRequestsPassAndEveryRequestIsRecordedWithItsVerdict) {
    const std::string body = R"({"os":"linux","osVersion":"6","screenWidth":1280,"screenHeight":800})";
    auto http = run.client();
    auto good = http->Post("/api/v1/auth/devlogin", signedHeaders(body, "DEV-A"), body, "application/json");
    ASSERT_TRUE(good);
    const Json envelope = Json::parse(good->body);
    EXPECT_EQ(envelope["code"], 0);
    const Json data = run.data(envelope);
    ASSERT_TRUE(data.is_object()) << good->body;
    EXPECT_EQ(data["token"].get<std::string>().size(), 40u);

    // Signed for one body, sent with another; then a stale clock.
    auto tampered = http->Post("/api/v1/auth/devlogin", signedHeaders(body, "DEV-A"),
                               R"({"os":"linux","osVersion":"7","screenWidth":1280,"screenHeight":800})",
                               "application/json");
    ASSERT_TRUE(tampered);
    EXPECT_EQ(Json::parse(tampered->body)["code"], 1001);
    // One hour behind the wall clock. It has to be system_clock, since steady_clock does not count
    // from the Unix epoch.
    const long long stale =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        3600;
    auto old = http->Get("/api/v1/ts?x=1", signedHeaders("", "DEV-A", "", stale));
    ASSERT_TRUE(old);
    EXPECT_EQ(Json::parse(old->body)["code"], 1002);

    const Json seen = requests();
    // Refused requests are recorded too, and each entry must be in place by the time its answer
    // has arrived.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/api/v1/auth/devlogin");
    // The body is compared as text, so the log must keep the bytes as received and not a
    // reformatted JSON.
    EXPECT_EQ(seen[0]["body"], body);
    EXPECT_EQ(seen[0]["headers"]["Deviceid"], "DEV-A");
    EXPECT_EQ(seen[0]["headers"]["Accept-Language"], "zh-CN");
    EXPECT_EQ(seen[0]["signature"]["valid"], true);
    EXPECT_EQ(seen[1]["signature"]["valid"], false);
    EXPECT_EQ(seen[1]["signature"]["error"], "Sign does not match");
    EXPECT_EQ(seen[2]["signature"]["error"], "timestamp out of window");
    EXPECT_EQ(seen[2]["query"]["x"], "1");

    // With the check off the same stale request is served, and still reported as failing.
    controlPut("/control/settings", {{"enforceSignature", false}});
    auto served = http->Get("/api/v1/ts", signedHeaders("", "DEV-A", "", stale));
    ASSERT_TRUE(served);
    EXPECT_EQ(Json::parse(served->body)["code"], 0);
    // Turning enforcement off changes the answer but not the verdict in the log.
    EXPECT_EQ(requests().back()["signature"]["valid"], false);
}

TEST_F(ServiceTest, OnlyTheRunCaIsTrusted) {
    httplib::SSLClient stranger("127.0.0.1", run.sandbox->apiPort(0));
    stranger.enable_server_certificate_verification(true);
    // Trusts the system's authorities and not the sandbox's own. The bundle must exist at this
    // path, or the client would fail for a different reason than the one expected below.
    stranger.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
    stranger.set_connection_timeout(2, 0);
    auto refused = stranger.Get("/api/v1/ts", signedHeaders(""));
    EXPECT_FALSE(refused);
    // This particular error shows that the connection was made and the certificate was rejected,
    // which a mere failure to connect would not show.
    EXPECT_EQ(refused.error(), httplib::Error::SSLServerVerification);
    // The same request with the run's own CA succeeds, so the refusal above came from trust alone.
    auto trusted = run.client()->Get("/api/v1/ts", signedHeaders(""));
    ASSERT_TRUE(trusted);
    EXPECT_EQ(trusted->status, 200);
}

TEST_F(ServiceTest, EachFaultModeIsWhatAPlainTlsClientSees) {
    // Host 2 gets each fault in turn; host 3 stays healthy throughout.
    struct Case {
        // The code is compared only when the status is 200, so the zeros in the other rows are
        // placeholders.
        const char* fault;
        bool answered;
        int status;
        int code;
    };
    // The row "none" comes last, so the loop also shows the host recovering from the faults before
    // it.
    const Case cases[] = {
        {"down", false, 0, 0},           {"hanging", false, 0, 0}, {"http500", true, 500, 0},
        {"envelope500", true, 200, 500}, {"none", true, 200, 0},
    };
    // Noted before the first fault, to be compared after the host has been down and back.
    const uint16_t port = run.sandbox->apiPort(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        controlPut("/control/hosts/1", {{"fault", c.fault}});
        // Index 1 is the second host, and the read limit is one second. A new client for each
        // fault means that no connection from the previous row is reused.
        auto http = run.client(1, 1);
        const auto started = std::chrono::steady_clock::now();
        auto result = http->Get("/api/v1/ts", signedHeaders(""));
        // Compared as a bool first, because the status and body below exist only when an answer
        // came.
        ASSERT_EQ(static_cast<bool>(result), c.answered);
        if (!c.answered) {
            if (std::string(c.fault) == "down") {
                // A host that is down does not accept the connection at all, unlike a hanging one,
                // which accepts and stays silent.
                EXPECT_EQ(result.error(), httplib::Error::Connection);
            } else {
                // Connected and sent, then nothing until the read time limit.
                EXPECT_EQ(result.error(), httplib::Error::Read);
                // Slightly less than the one second limit, to allow for timer rounding while still
                // showing that the client really waited.
                EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
            }
        } else {
            EXPECT_EQ(result->status, c.status);
            if (c.status == 200) {
                EXPECT_EQ(Json::parse(result->body)["code"], c.code);
            }
        }
        // Asked in every round, so a fault that spreads to another host is noticed under the row
        // that caused it.
        auto other = run.client(2)->Get("/api/v1/ts", signedHeaders(""));
        ASSERT_TRUE(other);
        EXPECT_EQ(Json::parse(other->body)["code"], 0);
    }
    // A host that was down comes back on its own port.
    EXPECT_EQ(run.sandbox->apiPort(1), port);
}

TEST_F(ServiceTest, ControlRefusesAMissingOrWrongToken) {
    const std::string token = run.sandbox->controlToken();
    // No header, a scheme without a token, a token one character short or long, a token without a
    // scheme, and a scheme in the wrong case or of the wrong kind. Together they require an exact
    // match of the entire header.
    const std::string cases[] = {
        "",    "Bearer",          "Bearer ",       "Bearer " + token.substr(1), "Bearer " + token + "x",
        token, "bearer " + token, "Basic " + token};
    for (const std::string& header : cases) {
        SCOPED_TRACE(header);
        httplib::Client control("127.0.0.1", run.sandbox->controlPort());
        control.set_read_timeout(5, 0);
        httplib::Headers headers;
        // The empty text stands for a request without the header, not for a header with an empty
        // value.
        if (!header.empty()) {
            headers.emplace("Authorization", header);
        }
        auto read = control.Get("/control/requests", headers);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, 401);
        // The refused write would take host 0 down, so its effect could be seen afterwards.
        auto write = control.Put("/control/hosts/0", headers, R"({"fault":"down"})", "application/json");
        ASSERT_TRUE(write);
        EXPECT_EQ(write->status, 401);
    }
    // Nothing refused took effect.
    EXPECT_EQ(run.sandbox->service().fault(0), HostFault::None);
    auto control = run.control();
    auto accepted = control.Get("/control/state");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(Json::parse(accepted->body)["hosts"][0]["fault"], "none");
}

TEST_F(ServiceTest, SignUpLoginAndLogoutWithCodesReadFromControl) {
    const std::string email = "new@nuvora.test";
    // A braced list of pairs that each begin with a text becomes a JSON object, so this sends
    // {"scene":"register","email":...}.
    auto send =
        run.data(run.call("POST", "v1/auth/code/send", Json{{"scene", "register"}, {"email", email}}.dump()));
    EXPECT_EQ(send["ok"], true);
    const std::string code = codeFor("register", email);
    ASSERT_EQ(code.size(), 6u);

    // The issued code could by chance be 000000, in which case 111111 is sent, so the wrong code
    // is always wrong.
    const std::string wrong = code == "000000" ? "111111" : "000000";
    EXPECT_EQ(run.call("POST", "v1/auth/register",
                       Json{{"email", email}, {"password", "pw-1"}, {"code", wrong}}.dump())["code"],
              2002);
    // The right code still works after the wrong attempt above, so a failed try must not use it
    // up.
    const Json registered = run.data(run.call(
        "POST", "v1/auth/register", Json{{"email", email}, {"password", "pw-1"}, {"code", code}}.dump()));
    ASSERT_TRUE(registered.contains("token"));
    // A code works once.
    EXPECT_EQ(run.call("POST", "v1/auth/register",
                       Json{{"email", email}, {"password", "pw-1"}, {"code", code}}.dump())["code"],
              2003);

    // The account now exists, so 2001 here answers the wrong password.
    EXPECT_EQ(run.call("POST", "v1/auth/login", Json{{"email", email}, {"password", "nope"}}.dump())["code"],
              2001);
    const std::string token = run.loginToken(email, "pw-1");
    ASSERT_FALSE(token.empty());
    const Json profile = run.data(run.call("GET", "v1/profile", {}, token));
    EXPECT_EQ(profile["user"]["email"], email);
    EXPECT_EQ(profile["user"]["isAnonymous"], false);
    EXPECT_TRUE(profile["user"]["levelRestDate"].is_null());

    // Phone code login for a seeded account.
    run.call("POST", "v1/auth/code/send",
             Json{{"scene", "login"}, {"countryCode", "+86"}, {"phone", "13800000000"}}.dump());
    // For a phone the control list names the target as country code, space and number, while the
    // login sends the two as separate members.
    const Json byCode = run.data(run.call(
        "POST", "v1/auth/login/code",
        Json{{"countryCode", "+86"}, {"phone", "13800000000"}, {"code", codeFor("login", "+86 13800000000")}}
            .dump()));
    EXPECT_TRUE(byCode.contains("token"));

    EXPECT_EQ(run.data(run.call("POST", "v1/auth/logout", {}, token))["ok"], true);
    // A token ended by logout and a missing token get the same answer, 61.
    EXPECT_EQ(run.call("GET", "v1/profile", {}, token)["code"], 61);
    EXPECT_EQ(run.call("GET", "v1/profile", {}, "")["code"], 61);
}

TEST_F(ServiceTest, AnonymousDevicesAreNotAccountsAndScriptedCodesComeOnDemand) {
    const std::string device = run.deviceToken("DEV-B");
    ASSERT_FALSE(device.empty());
    // The same device logs in as the same anonymous user.
    const Json first = run.data(run.call("GET", "v1/profile", {}, device));
    EXPECT_EQ(first["user"]["isAnonymous"], true);
    // The second login gives a new token for the same user. The first token must keep working,
    // since the calls below still use it.
    EXPECT_EQ(run.data(run.call("GET", "v1/profile", {}, run.deviceToken("DEV-B")))["user"]["id"],
              first["user"]["id"]);
    // A valid anonymous token may read the profile but not change it. The refusal has its own
    // code, different from the 61 of a missing login.
    EXPECT_EQ(run.call("PUT", "v1/user/profile", R"({"nickname":"x"})", device)["code"], -1001);

    // 61 once for the profile, then the normal answer; 62 for any path, twice.
    script({{"path", "v1/profile"}, {"code", 61}, {"message", "登录过期"}});
    // This script names a path too, so only v1/conf is affected. Its count of 2 covers the next
    // two calls, and the third is normal again.
    script({{"path", "v1/conf"}, {"code", 62}, {"count", 2}});
    EXPECT_EQ(run.call("GET", "v1/profile", {}, device)["code"], 61);
    EXPECT_EQ(run.call("GET", "v1/profile", {}, device)["code"], 0);
    EXPECT_EQ(run.call("GET", "v1/conf", {}, device)["code"], 62);
    EXPECT_EQ(run.call("GET", "v1/conf", {}, device)["code"], 62);
    EXPECT_EQ(run.call("GET", "v1/conf", {}, device)["code"], 0);
    // Expired tokens answer 61 until a new login.
    auto control = run.control();
    // The token itself is untouched in the test. The server side alone makes the same value that
    // worked above answer 61.
    ASSERT_TRUE(control.Post("/control/tokens/expire"));
    EXPECT_EQ(run.call("GET", "v1/profile", {}, device)["code"], 61);
}

TEST_F(ServiceTest, ScriptedAnswersCoverEveryMalformedShapeTheClientMustSurvive) {
    struct Case {
        // The script to queue, and the check for the raw body that the client then receives.
        Json answer;
        std::function<void(const std::string& body)> check;
    };
    // The rows go from a body that is not JSON, through damaged data members, to envelopes with
    // parts left out. A null code removes the member altogether, and a script with only a code
    // gives an envelope without message or data.
    const Case cases[] = {
        {{{"rawBody", "not json"}}, [](const std::string& body) { EXPECT_EQ(body, "not json"); }},
        {{{"data", {{"a", 1}}}, {"encrypt", false}},
         [](const std::string& body) { EXPECT_EQ(Json::parse(body)["data"]["a"], 1); }},
        {{{"data", {{"a", 1}}}, {"corrupt", "base64"}},
         [](const std::string& body) { EXPECT_EQ(Json::parse(body)["data"], "not*base64!"); }},
        {{{"data", {{"a", 1}}}, {"corrupt", "short"}},
         [](const std::string& body) {
             // Base64 writes 4 characters for every 3 bytes begun, so 16 bytes need 6 groups, or
             // 24 characters.
             const std::string text = Json::parse(body)["data"];
             EXPECT_EQ(text.size(), 24u); // 16 bytes
         }},
        {{{"data", {{"a", 1}}}, {"corrupt", "padding"}},
         [](const std::string& body) {
             const std::string text = Json::parse(body)["data"];
             // Longer than the short case, so this text fails for its padding and not for its
             // length.
             EXPECT_GT(text.size(), 24u);
             // The key is the right one, so the failure comes from the damaged data.
             EXPECT_FALSE(referenceDecrypt(testKey, text));
         }},
        {{{"data", {{"a", 1}}}, {"corrupt", "json"}},
         [](const std::string& body) {
             // Decryption succeeds here and only the text inside is broken, so a client has to
             // handle a parse error after a good decryption.
             EXPECT_EQ(*referenceDecrypt(testKey, Json::parse(body)["data"]), "{not json");
         }},
        {{{"code", nullptr}, {"message", "m"}},
         [](const std::string& body) { EXPECT_EQ(body, R"({"message":"m"})"); }},
        {{{"code", 7}}, [](const std::string& body) { EXPECT_EQ(body, R"({"code":7})"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        // The table is const, so the path is added to a copy. Each script is queued and used up by
        // the next request before the following row begins.
        Json answer = c.answer;
        answer["path"] = "v1/announcements";
        script(answer);
        auto result = run.client()->Get("/api/v1/announcements", signedHeaders(""));
        ASSERT_TRUE(result);
        c.check(result->body);
    }
    // Status and delay.
    script({{"path", "v1/ts"}, {"status", 204}});
    // Only the status is checked, as a 204 answer has no body to parse.
    auto empty = run.client()->Get("/api/v1/ts", signedHeaders(""));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 204);
    // Bad scripts are refused with the reason.
    auto control = run.control();
    auto bad = control.Post("/control/answers", R"({"corrupt":"sideways"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    // The refusal has to name the offending member, so that whoever wrote the script can find the
    // mistake.
    EXPECT_NE(bad->body.find("corrupt"), std::string::npos);
}

TEST_F(ServiceTest, MalformedRequestsAreAnsweredWithoutACrash) {
    const std::string token = run.deviceToken();
    struct Case {
        const char* name;
        // Each row is sent as it stands, and status and code are what must come back. Most errors
        // arrive as a code in an envelope under status 200.
        std::string path;
        std::string body;
        std::string contentType;
        int status;
        int code; // -1: no envelope expected
    };
    const std::string boundary = "XyZ";
    // Two rows expect no envelope, as they are refused by HTTP status alone: the multipart body
    // that can't be parsed, and the body of 17 MiB, which is over the accepted size.
    const Case cases[] = {
        {"not JSON", "/api/v1/auth/login", "{email:", "application/json", 200, 400},
        {"JSON that is not an object", "/api/v1/auth/login", "[1,2]", "application/json", 200, 400},
        {"wrong member types", "/api/v1/nodes/favs", R"({"nodeIds":"1,2"})", "application/json", 200, 400},
        {"unknown path", "/api/v9/nothing", "{}", "application/json", 200, 404},
        {"bad multipart", "/api/v1/logs/upload", "--" + boundary + "\r\nno headers or end",
         "multipart/form-data; boundary=" + boundary, 400, -1},
        {"multipart without the file", "/api/v1/logs/upload",
         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"logType\"\r\n\r\ndebug\r\n--" +
             boundary + "--\r\n",
         "multipart/form-data; boundary=" + boundary, 200, 400},
        {"huge body", "/api/v1/auth/login", std::string(17 * 1024 * 1024, 'x'), "application/json", 413, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client with a ten second read limit leaves time for the huge body and keeps one
        // row's connection from affecting the next.
        auto http = run.client(0, 10);
        const bool multipart = c.contentType.rfind("multipart/", 0) == 0;
        // True for the favourites path, which is written with PUT. The other rows are sent with
        // POST.
        const bool method = c.path.find("favs") != std::string::npos;
        // Multipart requests are signed as if the body were empty, and other requests over their
        // exact text. The signature therefore passes, and the row tests the handling of the body.
        auto headers = signedHeaders(multipart ? "" : c.body, "TEST-DEVICE", token);
        auto result = method ? http->Put(c.path.c_str(), headers, c.body, c.contentType.c_str())
                             : http->Post(c.path.c_str(), headers, c.body, c.contentType.c_str());
        // Even the oversized body must get a real answer and not just a dropped connection.
        ASSERT_TRUE(result) << httplib::to_string(result.error());
        EXPECT_EQ(result->status, c.status);
        if (c.code != -1) {
            EXPECT_EQ(Json::parse(result->body)["code"], c.code) << result->body;
        }
    }
    // Still serving, and a good multipart upload is stored with its fields.
    httplib::MultipartFormDataItems items{{"file", "PK\x03\x04zipdata", "logs.zip", "application/zip"},
                                          {"logType", "debug", "", ""}};
    // The client library picks the boundary itself while sending, so the body can't be known when
    // the headers are signed. That is why the signature covers an empty text.
    auto upload = run.client()->Post("/api/v1/logs/upload", signedHeaders("", "TEST-DEVICE", token), items);
    ASSERT_TRUE(upload);
    EXPECT_EQ(run.data(Json::parse(upload->body))["ok"], true);
    EXPECT_EQ(requests().back()["signature"]["valid"], true);
    auto control = run.control();
    const Json uploads = Json::parse(control.Get("/control/uploads")->body);
    // Exactly one entry, so the two faulty multipart requests above must have stored nothing.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["filename"], "logs.zip");
    EXPECT_EQ(uploads[0]["logType"], "debug");
}

// The seed data of every record, in the shapes the client's strict readers require.
TEST_F(ServiceTest, SeedDataServesEveryRecord) {
    const std::string member = run.loginToken("member@nuvora.test", "member-pass");
    ASSERT_FALSE(member.empty());
    // Fetches a path as the seeded member and returns the content of the envelope, so the checks
    // below deal with data only.
    auto get = [&](const std::string& path) { return run.data(run.call("GET", path, {}, member)); };

    const Json nodes = get("v1/nodes?favs=0&flat=0");
    ASSERT_EQ(nodes["treeList"].size(), 3u);
    for (const Json& category : nodes["treeList"]) {
        ASSERT_EQ(category["nodes"].size(), 2u);
        for (const Json& node : category["nodes"]) {
            // protocolConfig is a text holding the JSON object.
            ASSERT_TRUE(node["protocolConfig"].is_string());
            // Compared as text and not as JSON, so the order of the members and the spacing count
            // too.
            EXPECT_EQ(node["protocolConfig"], R"({"tls":false,"path":"","network":"tcp"})");
            EXPECT_EQ(node["server"], "127.0.0.1");
            for (const char* key :
                 {"id", "name", "icon", "port", "level", "status", "category1", "category2"}) {
                // Checked with contains, because [] on a const value requires the key to exist.
                EXPECT_TRUE(node.contains(key)) << key;
            }
        }
    }
    const Json free = get("v1/nodes/0");
    EXPECT_EQ(free["node"]["name"], "智能线路");
    const Json clash = get("v1/nodes/3/clash");
    const std::string content = clash["content"];
    EXPECT_NE(content.find("name: \"0Proxy\""), std::string::npos);
    EXPECT_NE(content.find("type: socks5"), std::string::npos);
    // With two nodes in each category, ids 1 and 2 fill the first and node 3 opens the second, at
    // index [1][0]. Its profile must give the same port as the node list.
    EXPECT_NE(content.find("port: " + std::to_string(nodes["treeList"][1]["nodes"][0]["port"].get<int>())),
              std::string::npos);
    // Node 4 uses the other kind of proxy, so the seed covers both profile types.
    EXPECT_NE(get("v1/nodes/4/clash")["content"].get<std::string>().find("type: http"), std::string::npos);

    const Json conf = get("v1/conf");
    EXPECT_EQ(conf["conf"]["member"]["inviteSteps"]["target"], 23);
    for (const char* part : {"member", "vip", "promotion", "urls", "nodes", "debug"}) {
        EXPECT_TRUE(conf["conf"][part].is_object()) << part;
    }
    const Json packages = get("v2/packages");
    EXPECT_TRUE(packages["emergency"].is_object());
    EXPECT_FALSE(packages["plans"].empty());
    EXPECT_FALSE(packages["durations"].empty());
    EXPECT_FALSE(packages["goldPrices"].empty());
    EXPECT_EQ(get("v1/pay/methods")["list"].size(), 3u);
    EXPECT_FALSE(get("v1/announcements")["list"].empty());
    EXPECT_FALSE(get("v1/navigation")["list"][0]["navigations"].empty());
    EXPECT_EQ(get("v1/notifications")["list"].size(), 3u);
    // All three seeded notifications start unread. This number, the 1200 coins and the 2 orders
    // are also the starting points for the sums in the test of writes below.
    EXPECT_EQ(get("v1/notifications/unread-count")["count"], 3);
    EXPECT_EQ(get("v2/coins/logs")["coins"], 1200);
    EXPECT_EQ(get("v2/coins/logs")["list"].size(), 3u);
    EXPECT_EQ(get("v1/pay/orders?page=1&pageSize=20")["total"], 2);
    EXPECT_EQ(get("v1/check-update?platform=linux&version=1")["needUpdate"], false);
    const Json profile = get("v1/profile");
    EXPECT_EQ(profile["user"]["level"], 1);
    // Exact counts, so a member added to or dropped from the device or user record fails here and
    // has to be changed on purpose.
    EXPECT_EQ(profile["device"].size(), 9u);
    EXPECT_EQ(profile["user"].size(), 14u);
}

TEST_F(ServiceTest, WritesChangeWhatLaterReadsReturn) {
    const std::string member = run.loginToken("member@nuvora.test", "member-pass");
    // Sends a call as the member. A body left out arrives as JSON null and is sent as an empty
    // text, not as the word null.
    auto call = [&](const std::string& method, const std::string& path, const Json& body = nullptr) {
        const Json envelope = run.call(method, path, body.is_null() ? std::string{} : body.dump(), member);
        Json data = run.data(envelope);
        EXPECT_TRUE(data.is_object()) << method << " " << path << ": " << envelope.dump();
        // After a failed call an empty object takes the place of the data, so reading a member
        // does not stop the test with a type error.
        return data.is_object() ? data : Json::object();
    };
    EXPECT_EQ(call("PUT", "v1/user/profile", {{"nickname", "新名字"}})["ok"], true);
    EXPECT_EQ(call("GET", "v1/profile")["user"]["nickname"], "新名字");

    // The inner list begins with a number, so it becomes the array [5,1] and not an object.
    EXPECT_EQ(call("PUT", "v1/nodes/favs", {{"nodeIds", {5, 1}}})["success"], true);
    const Json favourites = call("GET", "v1/nodes?favs=1&flat=0");
    // Nodes 1 and 5 sit in different categories, and the third category is left out because it
    // holds no favourite. The result follows the order of the categories, not the 5, 1 that was
    // sent.
    ASSERT_EQ(favourites["treeList"].size(), 2u);
    EXPECT_EQ(favourites["treeList"][0]["nodes"][0]["id"], 1);
    EXPECT_EQ(favourites["treeList"][1]["nodes"][0]["id"], 5);

    EXPECT_EQ(call("POST", "v1/notifications/2/read")["ok"], true);
    EXPECT_EQ(call("GET", "v1/notifications/unread-count")["count"], 2);
    // The list keeps its order after the change: notification 2 is still the second entry. The
    // flag is the number 1, not true.
    EXPECT_EQ(call("GET", "v1/notifications")["list"][1]["isRead"], 1);

    // An order paid through its approval page turns paid.
    const Json order = call(
        "POST", "v2/orders",
        {{"vipType", "gold"}, {"plan", 100}, {"duration", 12}, {"method", "paypal"}, {"useCoins", false}});
    ASSERT_EQ(order["ok"], true);
    EXPECT_DOUBLE_EQ(order["amount"].get<double>(), 59.99);
    const std::string orderNo = order["orderNo"];
    // Creating the order does not pay it. Status 0 here makes the change to 1 further down
    // meaningful.
    EXPECT_EQ(call("GET", "v1/pay/order/" + orderNo)["data"]["status"], 0);
    const std::string approval = order["approvalUrl"];
    const std::string prefix = "https://127.0.0.1:" + std::to_string(run.sandbox->apiPort(0));
    // The approval page must be on the first API host. Cutting off this prefix leaves the path
    // that the client asks for.
    ASSERT_EQ(approval.rfind(prefix, 0), 0u) << approval;
    // Opened without signed headers, as a browser would do it. This request alone turns the order
    // paid.
    auto page = run.client()->Get(approval.substr(prefix.size()).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(call("GET", "v1/pay/order/" + orderNo)["data"]["status"], 1);
    // The two seeded orders and the new one.
    EXPECT_EQ(call("GET", "v1/pay/orders?page=1&pageSize=20")["total"], 3);

    // Coins pay the whole exchange: paid at once, balance and ledger follow.
    const Json exchange =
        call("POST", "v2/orders",
             {{"vipType", "gold"}, {"plan", 50}, {"duration", 1}, {"method", "coins"}, {"useCoins", true}});
    // Nothing is left to pay in money, so there is no page to approve and the amount is zero.
    EXPECT_EQ(exchange["approvalUrl"], "");
    EXPECT_EQ(exchange["amount"], 0.0);
    const Json coins = call("GET", "v2/coins/logs");
    // The exchange costs 499 coins, which leaves 701. The ledger lists the newest entry first, so
    // the same cost appears there as a negative amount at index 0.
    EXPECT_EQ(coins["coins"], 1200 - 499);
    EXPECT_EQ(coins["list"][0]["amount"], -499);
}

} // namespace
} // namespace nuvora::sandbox::test
