#pragma once

#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/app_path.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "support/env_var.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

namespace nuvora::test {

// Whether process `pid` is gone or only waiting to be reaped.
inline bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

// A debug print of its own that collects the lines written to it.
class PrintCapture final {
public:
    PrintCapture() {
        _print.setSink([this](const QString& line) { _lines << line; });
    }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    CommonPrint& target() { return _print; }

    bool contains(const QString& part) const {
        for (const QString& line : _lines)
            if (line.contains(part))
                return true;
        return false;
    }
    QString all() const { return _lines.join(u'\n'); }

private:
    CommonPrint _print;
    QStringList _lines;
};

// Runs the real engine program as the transport's child over real loopback,
// with the transport's own helper client, print, message stream and log.
class EngineTest : public testing::Test {
protected:
    // The settings of a transport for the engine at `path`, at the test's time scale.
    ClashService::Settings settingsFor(const QString& path = QStringLiteral(NUVORA_TEST_ENGINE_PATH)) const {
        ClashService::Settings settings;
        settings.corePath = path;
        settings.timeScale = timeScale;
        return settings;
    }
    std::unique_ptr<ClashService>
    startService(const QString& path = QStringLiteral(NUVORA_TEST_ENGINE_PATH)) {
        return startService(settingsFor(path));
    }
    // A transport whose helper client asks `helperUrl`.
    std::unique_ptr<ClashService> startService(ClashService::Settings settings) {
        Request::Settings helper;
        helper.helperBaseUrl = helperUrl;
        helper.expectedHelperReply = expectedHelperReply();
        helper.corePath = appPath().corePath();
        _requests.push_back(std::make_unique<Request>(std::move(helper)));
        // The service manager always reports the helper's unit as running: its ping decides.
        System::Settings manager;
        manager.systemctl = writeScript(QStringLiteral("systemctl"), "#!/bin/sh\n"
                                                                     "echo LoadState=loaded\n"
                                                                     "echo ActiveState=active\n");
        _systems.push_back(std::make_unique<System>(
            std::move(manager), System::Dependencies{*_requests.back(), log, print.target()}));
        return std::make_unique<ClashService>(
            std::move(settings),
            ClashService::Dependencies{*_requests.back(), *_systems.back(), log, print.target(), messages});
    }
    // Writes an executable script standing in for the engine; answers its path.
    static QString writeScript(const QString& name, const QByteArray& text) {
        const QString path = TempEnv::current()->root() + u'/' + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    static bool waitConnected(const ClashService& service) {
        return spinUntil([&] { return service.isConnected(); }, 10s);
    }

    // Nothing listens on port 1: no helper, the engine is started directly.
    QUrl helperUrl{QStringLiteral("http://127.0.0.1:1")};
    // Multiplies the call limits of the transports started from now on.
    double timeScale = 1.0;
    PrintCapture print;
    ClashMessage messages;
    Logger log{logOptions()};

private:
    static FileLogOutput::Options logOptions() {
        FileLogOutput::Options options;
        options.logsDirectory = TempEnv::current()->root() + QStringLiteral("/logs");
        return options;
    }

    std::vector<std::unique_ptr<Request>> _requests; // outlive the transports of the test
    std::vector<std::unique_ptr<System>> _systems;
};

} // namespace nuvora::test
