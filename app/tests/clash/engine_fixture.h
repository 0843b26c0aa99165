#pragma once

#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "clash/clash_service.h"
#include "common/request.h"
#include "log/common_print.h"
#include "support/task.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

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

// Collects the debug print lines written while it lives.
class PrintCapture final {
public:
    PrintCapture() {
        commonPrint().setSink([this](const QString& line) { _lines << line; });
    }
    ~PrintCapture() { commonPrint().setSink({}); }
    PrintCapture(const PrintCapture&) = delete;
    PrintCapture& operator=(const PrintCapture&) = delete;

    bool contains(const QString& part) const {
        for (const QString& line : _lines)
            if (line.contains(part))
                return true;
        return false;
    }
    QString all() const { return _lines.join(u'\n'); }

private:
    QStringList _lines;
};

// Sets an environment variable (an engine fault hook) for one test.
class EnvVar final {
public:
    EnvVar(const char* name, const QByteArray& value)
        : _name(name) {
        qputenv(name, value);
    }
    ~EnvVar() { qunsetenv(_name); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* _name;
};

// Runs the real engine program as the transport's child over real loopback.
class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        ClashService::setTimeScale(1.0);
        // Nothing listens on port 1: no helper, the engine is started directly.
        setHelperBaseUrlForTesting(QUrl(QStringLiteral("http://127.0.0.1:1")));
    }
    void TearDown() override { ClashService::setTimeScale(1.0); }

    static std::unique_ptr<ClashService>
    startService(const QString& path = QStringLiteral(NUVORA_TEST_ENGINE_PATH)) {
        return std::make_unique<ClashService>(path);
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

    PrintCapture print;
};

} // namespace nuvora::test
