/*
 * Checks that a ProxyManager turns the run time, the port and the network settings into the right
 * calls on the system proxy. The tests change providers in the container, let the queued flush
 * run, and read what reached a recording handler at the far end of the method channel. The
 * recorded calls are taken after each step, so a step is judged by its own calls while the
 * settings carry over to the next. A second test runs the same manager over a channel with no
 * handler and watches Qt's message output.
 */
#include "manager/proxy_manager.h"

#include "controller/controller_fixture.h"

#include "common/platform_channel.h"
#include "proxy/system_proxy_plugin.h"

#include <QCoreApplication>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace nuvora::test {
namespace {

// Kept out of the handler lambda, which stays an ordinary function and has recorded the call
// before this coroutine starts.
QCoro::Task<Json> answerTrue() {
    co_return true;
}

// The native half of "proxy": keeps each call as text ("StopProxy",
// "StartProxy 7890 localhost,127.*") and answers true.
class RecordingProxyHalf final {
public:
    // The handler keeps this object's address, so the object must stay in place while the registry
    // can call it.
    explicit RecordingProxyHalf(ChannelRegistry& registry) {
        registry.setNativeHandler(QStringLiteral("proxy"), [this](MethodCall call) {
            QString text = call.method;
            // A call without an argument object, such as "StopProxy", is recorded as its bare
            // name.
            if (call.arguments.is_object()) {
                text += u' ' + QString::number(call.arguments.value("port", -1));
                // A missing port appears as -1 in the text, so the comparison fails visibly
                // instead of throwing here.
                QStringList bypass;
                for (const Json& pattern : call.arguments.value("bypassDomain", Json::array()))
                    bypass << QString::fromStdString(pattern.get<std::string>());
                text += u' ' + bypass.join(u',');
            }
            calls << text;
            return answerTrue();
        });
    }
    // The calls since the last take.
    QStringList take() { return std::exchange(calls, {}); }

    QStringList calls;
};

class ProxyManagerTest : public ControllerTest {
protected:
    ChannelRegistry registry;
    RecordingProxyHalf native{registry};
    MethodChannelProxy platform{registry};

    // The platform is captured by reference and must outlive the manager returned.
    std::unique_ptr<ProxyManager> makeManager(ProxyPlatform& through) {
        return std::make_unique<ProxyManager>(
            container, ProxyManager::Dependencies{[&through]() -> ProxyPlatform& { return through; }});
    }
    // The queued flush of the derived values runs; the channel delivers at once.
    static void settle() { QCoreApplication::processEvents(); }

    // Replaces the whole settings record with a changed copy; the other fields keep their values.
    void setSystemProxy(bool on) {
        container.hold(networkSettingProvider)->updateState([on](const NetworkProps& props) {
            NetworkProps next = props;
            next.systemProxy = on;
            return next;
        });
    }
    // An empty value means that nothing runs. Zero is a run that has just started.
    void setRunTime(std::optional<qint64> runTime) { container.hold(runTimeProvider)->set(runTime); }
    void setPort(int port) {
        container.hold(patchClashConfigProvider)->updateState([port](const ClashConfig& patch) {
            ClashConfig next = patch;
            next.mixedPort = port;
            return next;
        });
    }
};

TEST_F(ProxyManagerTest, TheSystemProxyFollowsTheRunAndTheSetting) {
    container.hold(networkSettingProvider)->updateState([](const NetworkProps& props) {
        NetworkProps next = props;
        next.systemProxy = true;
        next.bypassDomain = {QStringLiteral("localhost"), QStringLiteral("127.*")};
        return next;
    });
    auto manager = makeManager(platform);
    // Nothing runs at start: the system proxy is switched off at once.
    EXPECT_EQ(native.take(), QStringList{QStringLiteral("StopProxy")});

    struct Step {
        const char* what;
        std::function<void()> act;
        QStringList expected;
    };
    // The steps build on each other: port 7891, set in the third, is still used when the setting
    // comes back. A tick from 0 to 1000 calls nothing, because the run was already on. While
    // stopped, switching the setting either way sends StopProxy again, since the watched state
    // changed even though the outcome did not.
    const std::vector<Step> steps = {
        {"the run starts", [this] { setRunTime(0); }, {"StartProxy 7890 localhost,127.*"}},
        {"the run time ticks", [this] { setRunTime(1000); }, {}},
        {"the port changes while running", [this] { setPort(7891); }, {"StartProxy 7891 localhost,127.*"}},
        {"the setting goes off while running", [this] { setSystemProxy(false); }, {"StopProxy"}},
        {"the setting comes back while running",
         [this] { setSystemProxy(true); },
         {"StartProxy 7891 localhost,127.*"}},
        {"the run stops", [this] { setRunTime(std::nullopt); }, {"StopProxy"}},
        {"the setting goes off while stopped", [this] { setSystemProxy(false); }, {"StopProxy"}},
        {"the setting comes on while stopped", [this] { setSystemProxy(true); }, {"StopProxy"}},
        {"an equal bypass list while stopped",
         [this] {
             container.hold(networkSettingProvider)->updateState([](const NetworkProps& props) {
                 NetworkProps next = props;
                 // Builds a separate list with the same entries, so the step passes only if lists
                 // are compared by content.
                 next.bypassDomain = QList<QString>(props.bypassDomain.begin(), props.bypassDomain.end());
                 return next;
             });
         },
         {}},
    };
    for (const Step& step : steps) {
        step.act();
        settle();
        EXPECT_EQ(native.take(), step.expected) << step.what;
    }

    manager.reset();
    // The setting was left on, so a living manager would answer this start with StartProxy.
    setRunTime(5000);
    settle();
    EXPECT_TRUE(native.take().isEmpty()) << "a manager that is gone still switched the proxy";
}

// Qt takes a plain function pointer as its message handler, so the handler's state has to live
// outside the test.
QtMessageHandler previousHandler = nullptr;
QStringList* warnings = nullptr;

void keepWarnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type >= QtWarningMsg && warnings)
        *warnings << text;
    // Passes each message on, so the normal output is kept while the test listens.
    previousHandler(type, context, text);
}

TEST_F(ProxyManagerTest, AMissingNativeHalfIsNotReported) {
    // Nothing is registered for "proxy" here, so calls through this registry find no handler.
    ChannelRegistry bare;
    MethodChannelProxy unanswered(bare);
    QStringList seen;
    warnings = &seen;
    previousHandler = qInstallMessageHandler(&keepWarnings);

    auto manager = makeManager(unanswered);
    setRunTime(0);
    settle();
    setRunTime(std::nullopt);
    settle();

    // Restored before the check, and the pointer cleared, because the list it points to is local
    // to this test.
    qInstallMessageHandler(previousHandler);
    warnings = nullptr;
    EXPECT_TRUE(seen.isEmpty()) << seen.join(u'|').toStdString();
}

} // namespace
} // namespace nuvora::test
