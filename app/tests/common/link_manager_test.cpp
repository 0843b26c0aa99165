/*
 * Checks how links given to the program become profile URLs for a callback, and what is logged
 * about them. Links come from the start arguments or through receive(), and wait in order until a
 * listener subscribes. Only install-config links with a url parameter reach the listener. Each
 * test captures the callback's URLs, the log lines or both as lists and compares them joined into
 * one text.
 */
#include "common/link_manager.h"
#include "log/common_print.h"

#include <gtest/gtest.h>

#include <optional>

namespace nuvora::test {
namespace {

// Readable on failure.
std::string joined(const QStringList& list) {
    return list.join(u'|').toStdString();
}

// One link and its expected outcome. An empty url means the callback must not be called, though
// the link is still logged.
struct LinkCase {
    const char* name;
    const char* uri;
    std::optional<const char*> url; // what reaches the callback
};

// Lets GoogleTest show the case name on failure instead of the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class DeepLinkTest : public testing::TestWithParam<LinkCase> {};

TEST_P(DeepLinkTest, OnlyInstallConfigWithAUrlReachesTheCallback) {
    CommonPrint print;
    QStringList lines;
    print.setSink([&](const QString& line) { lines.append(line); });
    LinkManager links({}, print);
    QStringList urls;
    links.initAppLinksListen([&](const QString& url) { urls.append(url); });
    links.receive({QString::fromUtf8(GetParam().uri)});

    if (GetParam().url)
        EXPECT_EQ(joined(urls), *GetParam().url);
    else
        EXPECT_EQ(joined(urls), "");
    // Every link has its log line, whatever it carries.
    ASSERT_EQ(lines.size(), 2) << joined(lines);
    // The first line comes from subscribing, the second from the link itself.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[APP] onAppLink: "))) << lines[1].toStdString();
}

// In the first case %252B becomes %2B; a second decoding would turn it into a plus and change the
// token. In the last case the missing slashes make install-config a path, so the link has no host
// to match. The names become parts of test names and must stay unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    LinkManager, DeepLinkTest,
    testing::Values(
        // Decoded once: the profile URL's own escapes survive.
        LinkCase{"encoded_url_decoded_once",
                 "clash://install-config?url=https%3A%2F%2Fsub.example%2Fp%3Ftoken%3Da%252Bb%26x%3D1",
                 "https://sub.example/p?token=a%2Bb&x=1"},
        LinkCase{"plain_url", "clashmeta://install-config?url=https://sub.example/plain",
                 "https://sub.example/plain"},
        LinkCase{"plus_stays_plus", "bramblet://install-config?url=https://s.example/a+b",
                 "https://s.example/a+b"},
        LinkCase{"no_url_parameter", "clash://install-config?name=x", std::nullopt},
        LinkCase{"other_host", "clash://open?url=https%3A%2F%2Fsub.example", std::nullopt},
        LinkCase{"path_not_host", "clash:install-config?url=https%3A%2F%2Fsub.example", std::nullopt}),
    [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The program path, the flag and the https link are passed over, which leaves a and b from the
// arguments. The later c queues behind them, and subscribing delivers a, b, c at once.
TEST(LinkManager, KeepsLinksThatArriveBeforeTheSubscriptionInOrder) {
    CommonPrint print;
    LinkManager links({QStringLiteral("/opt/nuvora/Nuvora"), QStringLiteral("clash://install-config?url=a"),
                       QStringLiteral("--flag"), QStringLiteral("https://install-config?url=not-ours"),
                       QStringLiteral("bramblet://install-config?url=b")},
                      print);
    links.receive({QStringLiteral("notes.txt"), QStringLiteral("clashmeta://install-config?url=c")});
    QStringList first;
    links.initAppLinksListen([&](const QString& url) { first.append(url); });
    EXPECT_EQ(joined(first), "a|b|c");

    links.receive({QStringLiteral("clash://install-config?url=d")});
    EXPECT_EQ(joined(first), "a|b|c|d");

    // A new subscription replaces the old one; after destroy, links wait again.
    QStringList second;
    links.initAppLinksListen([&](const QString& url) { second.append(url); });
    // Ends the second subscription before it has seen a link, so e is held back for the third one.
    links.destroy();
    EXPECT_FALSE(links.isListening());
    links.receive({QStringLiteral("clash://install-config?url=e")});
    EXPECT_TRUE(second.isEmpty());
    QStringList third;
    links.initAppLinksListen([&](const QString& url) { third.append(url); });
    EXPECT_EQ(joined(third), "e");
    // Still a to d: the replaced listener did not get e.
    EXPECT_EQ(first.size(), 4);
}

TEST(LinkManager, LogsLinksWithoutTheirQuery) {
    CommonPrint print;
    QStringList lines;
    print.setSink([&](const QString& line) { lines.append(line); });
    LinkManager links({}, print);
    links.initAppLinksListen([](const QString&) {});
    links.receive(
        {QStringLiteral("clash://install-config?url=https%3A%2F%2Fs.example%2Fsub%3Ftoken%3Dsecret"),
         QStringLiteral("bramblet://user:pw@install-config/path#frag-secret"),
         QStringLiteral("clashmeta://other")});
    // A query or fragment is replaced by a marker and user info is dropped, while scheme, host and
    // path stay. The last link carries none of these and is logged as it came.
    EXPECT_EQ(joined(lines), "[APP] initAppLinksListen|[APP] onAppLink: clash://install-config?<redacted>|"
                             "[APP] onAppLink: bramblet://install-config/path#<redacted>|"
                             "[APP] onAppLink: clashmeta://other");
}

} // namespace
} // namespace nuvora::test
