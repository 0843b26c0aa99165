/*
 * Checks which page Routes builds for a name and its argument, judging the returned widget by its
 * dynamic properties, object name and label text. RoutesTest gives Routes an opener that records
 * and a log callback that collects, so the tests see what a page opened or refused without
 * starting another program. The first three tests build pages directly and own them. The last one
 * puts the factory into a visible Router and runs the event loop, because the page it looks at
 * leaves by itself after painting.
 */
#include "route/routes.h"

#include "common/url_opener.h"
#include "widgets/router.h"

#include "support/task.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QVariantMap>

#include <memory>
#include <optional>

using namespace nuvora;
using namespace std::chrono_literals;

namespace {

// Accepts whatever it is given, so a link that is not opened was refused by Routes and not by the
// opener. Address and mode are appended together.
class RecordingOpener final : public UrlOpener {
public:
    bool canOpen(const QUrl&) const override { return true; }
    bool open(const QUrl& url, UrlOpenMode mode) override {
        opened << url;
        modes << mode;
        return true;
    }
    QList<QUrl> opened;
    QList<UrlOpenMode> modes;
};

class RoutesTest : public testing::Test {
public:
    // A page without the label gives an empty string, so a comparison with an expected text fails
    // instead of crashing on null.
    QString textOf(QWidget* page) {
        auto* label = page->findChild<QLabel*>(QStringLiteral("text"));
        return label ? label->text() : QString();
    }

    // Members are initialised in this order. The opener and the log list must exist before routes,
    // which is built with the opener and a callback that writes to the list.
    RecordingOpener opener;
    QStringList logged;
    Routes routes{opener, [this](const QString& line) { logged << line; }};
};

TEST_F(RoutesTest, EveryNameOfTheTableHasItsPageAndAnyOtherGetsTheLaunchers) {
    // route::webview is not in this list; it has a test of its own below, since its page depends
    // on the argument.
    for (const char* name :
         {route::launcher, route::home, route::nodeList, route::devTest, route::login, route::registration,
          route::resetPassword, route::cancelAccount, route::member, route::order, route::noticeList,
          route::moneyLog, route::buyPackage, route::promotion, route::setting, route::vpnSetting,
          route::personalInfo, route::privacyPolicy, route::termsOfService}) {
        // The page comes back without an owner, so the test deletes it.
        std::unique_ptr<QWidget> page(routes.generateRoute({QString::fromLatin1(name), {}}));
        EXPECT_EQ(page->property("route").toString(), QString::fromLatin1(name));
    }
    // An unknown name, an empty one, one without its slash and one in the wrong case: names match
    // exactly, with no repair of near misses.
    for (const char* name : {"/nothing", "", "home", "/HOME"}) {
        std::unique_ptr<QWidget> page(routes.generateRoute({QString::fromLatin1(name), {}}));
        EXPECT_EQ(page->property("route").toString(), QStringLiteral("/launcher")) << name;
    }
    const QList<QWidget*> initial = routes.generateInitialRoutes(QString::fromLatin1(Routes::initialRoute));
    ASSERT_EQ(initial.size(), 1);
    EXPECT_EQ(initial[0]->property("route").toString(), QStringLiteral("/launcher"));
    // The list holds plain pointers, so its widgets have to be deleted by the caller.
    qDeleteAll(initial);
}

TEST_F(RoutesTest, ThePurchasePageGetsTheEntryOfItsArgumentsElseUnknown) {
    struct Case {
        QVariant argument;
        const char* entry;
    };
    // The typed struct alone selects an entry. A text that spells the entry's name and a map with
    // an entryRef key both count as unknown, as does a missing argument.
    const Case cases[] = {
        {QVariant::fromValue(BuyPackageRouteArgs{BuyPackageEntryRef::memberHeader}),
         "BuyPackageEntryRef.memberHeader"},
        {QVariant::fromValue(BuyPackageRouteArgs{BuyPackageEntryRef::mainHomeBottomBar}),
         "BuyPackageEntryRef.mainHomeBottomBar"},
        {QVariant(), "BuyPackageEntryRef.unknown"},
        {QVariant(QStringLiteral("memberHeader")), "BuyPackageEntryRef.unknown"},
        {QVariant(QVariantMap{{QStringLiteral("entryRef"), 1}}), "BuyPackageEntryRef.unknown"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<QWidget> page(
            routes.generateRoute({QString::fromLatin1(route::buyPackage), c.argument}));
        EXPECT_EQ(page->property("entryRef").toString(), QString::fromLatin1(c.entry));
    }
}

TEST_F(RoutesTest, WebviewOpensOnlyWebAddressesAndExplainsABadArgument) {
    struct Case {
        QVariant argument;
        const char* text;  // the page's text; null: the empty page
        const char* opens; // null: nothing opened
    };
    // A map whose url is missing, empty or not a text gives one message, and an argument that is
    // no map gives the other, even when it is a valid address. The number 5 is not converted to a
    // text. The file and clash links get the empty page like the web links, but open nothing.
    const Case cases[] = {
        {QVariantMap{{QStringLiteral("url"), QStringLiteral("https://example.com/a?b=1")}}, nullptr,
         "https://example.com/a?b=1"},
        {QVariantMap{{QStringLiteral("url"), QStringLiteral("http://example.com")},
                     {QStringLiteral("title"), QStringLiteral("t")}},
         nullptr, "http://example.com"},
        {QVariantMap{{QStringLiteral("url"), QStringLiteral("")}}, "请传入url", nullptr},
        {QVariantMap{{QStringLiteral("title"), QStringLiteral("t")}}, "请传入url", nullptr},
        {QVariantMap{{QStringLiteral("url"), 5}}, "请传入url", nullptr},
        {QVariant(QStringLiteral("https://example.com")), "非法参数", nullptr},
        {QVariant(), "非法参数", nullptr},
        {QVariantMap{{QStringLiteral("url"), QStringLiteral("file:///etc/passwd")}}, nullptr, nullptr},
        {QVariantMap{{QStringLiteral("url"), QStringLiteral("clash://install-config?url=x")}}, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        // The modes are not cleared and pile up over the rows, which is why the check below takes
        // the last one.
        opener.opened.clear();
        std::unique_ptr<QWidget> page(
            routes.generateRoute({QString::fromLatin1(route::webview), c.argument}));
        if (c.text) {
            EXPECT_EQ(textOf(page.get()), QString::fromUtf8(c.text));
        } else {
            EXPECT_EQ(page->objectName(), QStringLiteral("emptyPage"));
        }
        if (c.opens) {
            ASSERT_EQ(opener.opened.size(), 1);
            EXPECT_EQ(opener.opened[0], QUrl(QString::fromLatin1(c.opens)));
            EXPECT_EQ(opener.modes.last(), UrlOpenMode::externalApplication);
        } else {
            EXPECT_TRUE(opener.opened.isEmpty());
        }
    }
    // Refusals name the scheme alone, never the link.
    EXPECT_EQ(logged, QStringList({QStringLiteral("[Routes] webview link refused, scheme: file"),
                                   QStringLiteral("[Routes] webview link refused, scheme: clash")}));
}

TEST_F(RoutesTest, TheEmptyPageLeavesTheRouterAfterItsFirstPaintAndTheScreenBeneathStays) {
    QWidget canvas;
    canvas.resize(375, 766);
    auto* layout = new QVBoxLayout(&canvas);
    // The layout gives the router to the canvas as its parent, and the canvas deletes it.
    auto* router = new Router(routes.factory());
    layout->addWidget(router);
    canvas.show();
    // The page leaves after a paint, and a window that is not exposed may get none.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));
    // This push is not awaited: its task would finish when the home page leaves, and that page has
    // to stay beneath.
    detached(router->push(QString::fromLatin1(route::home)));
    std::optional<QVariant> answer;
    // Captures nothing and takes pointers as parameters, which the coroutine's frame copies, so it
    // can resume after the lambda object is gone.
    auto open = [](Router* r, std::optional<QVariant>* out) -> QCoro::Task<> {
        QVariantMap argument{{QStringLiteral("url"), QStringLiteral("https://example.com")}};
        *out = co_await r->push(QString::fromLatin1(route::webview), argument);
    };
    detached(open(router, &answer));
    // The answer is filled once push() returns, that is, when the page has left. qWaitFor() keeps
    // events running meanwhile, without which nothing would be painted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
    // The optional tells whether an answer came at all; the invalid QVariant inside says that the
    // page left without a result.
    EXPECT_FALSE(answer->isValid());
    EXPECT_EQ(router->currentName(), QStringLiteral("/home"));
    EXPECT_EQ(router->depth(), 1);
    EXPECT_EQ(opener.opened.size(), 1);
}

} // namespace
