#pragma once

// Shell parts that record what the controller asks of them, for the tests.

#include "async/future.h"
#include "common/system.h"
#include "controller/shell.h"
#include "proxy/system_proxy_plugin.h"
#include "state/global_state.h"

#include <gtest/gtest.h>

#include <QList>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvora::test {

// Every recorder of one test writes into one list, so the order shows.
using Events = std::shared_ptr<QStringList>;

class RecordingWindow final : public ShellWindow, public MainWindowControl {
public:
    explicit RecordingWindow(Events events)
        : _events(std::move(events)) {}
    void show() override { *_events << QStringLiteral("window show"); }
    void hide() override { *_events << QStringLiteral("window hide"); }
    void close() override { *_events << QStringLiteral("window close"); }

private:
    Events _events;
};

class RecordingTray final : public ShellTray {
public:
    std::vector<TrayState> updates;
    QCoro::Task<> update(TrayState state) override {
        updates.push_back(std::move(state));
        co_return;
    }
};

class RecordingToaster final : public Toaster {
public:
    QStringList toasts;
    void toast(const QString& text) override { toasts << text; }
};

class RecordingNavigator final : public Navigator {
public:
    QStringList pushed;
    bool canPop() const override { return false; }
    void popUntilFirst() override {}
    void push(const QString& route) override { pushed << route; }
};

class RecordingOpener final : public UrlOpener {
public:
    QList<QUrl> opened;
    bool canOpen(const QUrl&) const override { return true; }
    bool open(const QUrl& url, UrlOpenMode) override {
        opened << url;
        return true;
    }
};

// An account user side holding no user, an anonymous one or a signed-in one.
class RecordingAccountUser final : public AccountUserSide {
public:
    enum class Held { none, anonymous, signedIn };
    Held held = Held::none;
    QStringList calls;

    bool isLogin() const override { return held == Held::signedIn; }
    bool hasUser() const override { return held != Held::none; }
    QCoro::Task<> logout() override {
        calls << QStringLiteral("logout");
        co_return;
    }
    QCoro::Task<> getProfileFromNet() override {
        calls << QStringLiteral("getProfileFromNet");
        co_return;
    }
    QCoro::Task<> forceClear() override {
        calls << QStringLiteral("forceClear");
        co_return;
    }
};

// Keeps every dialog it was asked to show; each stays open until the test
// closes it, or until the host goes (it then counts as dismissed).
class TestDialogHost final : public DialogHost {
public:
    struct Shown {
        DialogContent content;
        Completer<std::optional<QVariant>> result;
    };
    std::vector<Shown> shown;
    // When set, answers each dialog at once with this result.
    std::optional<std::optional<QVariant>> answer;

    QCoro::Task<std::optional<QVariant>> show(DialogContent content) override {
        shown.push_back(Shown{std::move(content), {}});
        if (answer)
            shown.back().result.complete(*answer);
        // The wait holds no copy of the completer, so a host that goes ends it.
        QCoro::Task<std::optional<QVariant>> closed = shown.back().result.future();
        co_return co_await std::move(closed);
    }
    // The action labelled `label` of dialog `index`: a staying one is pressed,
    // a closing one closes the dialog with its result.
    void press(std::size_t index, const QString& label) {
        for (const DialogAction& action : shown.at(index).content.actions) {
            if (action.label != label)
                continue;
            if (action.closes())
                shown.at(index).result.complete(action.result);
            else
                action.onPressed();
            return;
        }
        ADD_FAILURE() << "no action " << label.toStdString();
    }
};

// The system proxy's platform side, recording its calls; `failure` makes
// them fail as a broken channel would.
class RecordingProxyPlatform final : public ProxyPlatform {
public:
    explicit RecordingProxyPlatform(Events events)
        : ProxyPlatform(verificationToken())
        , _events(std::move(events)) {}
    std::optional<QString> failure;

    QCoro::Task<std::optional<bool>> startProxy(int, QStringList) override {
        *_events << QStringLiteral("start proxy");
        co_return true;
    }
    QCoro::Task<std::optional<bool>> stopProxy() override {
        *_events << QStringLiteral("stop proxy");
        if (failure)
            throw Error(failure->toStdString());
        co_return true;
    }

private:
    Events _events;
};

} // namespace nuvora::test
