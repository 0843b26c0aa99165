#include "common/window_ext_native.h"

#include <QCoreApplication>
#include <QObject>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace nuvora {

namespace {

// SIGTERM reaches the UI thread through a pipe: the handler may only write.
int termWriteEnd = -1;

void onTerm(int) {
    const int saved = errno;
    const char byte = 't';
    [[maybe_unused]] const auto written = ::write(termWriteEnd, &byte, 1);
    errno = saved;
}

class LinuxWindowExt;

// The one handler and pipe of the process, shared by every watcher; the
// previous disposition comes back when the last watcher goes.
struct TermSignal {
    std::vector<LinuxWindowExt*> watchers;
    struct sigaction previous = {};
    int readEnd = -1;
    QSocketNotifier* notifier = nullptr;
};

TermSignal& termSignal() {
    static TermSignal state;
    return state;
}

class LinuxWindowExt final : public QObject, public WindowExtNative {
    Q_OBJECT

public:
    explicit LinuxWindowExt(std::function<void(const std::string&)> send)
        : _send(std::move(send)) {
        watchTerm();
        // The session's end: the session manager asks a GUI application to
        // commit its data. Connected by name, so this library needs no GUI module.
        if (auto* app = QCoreApplication::instance(); app && app->inherits("QGuiApplication"))
            QObject::connect(app, SIGNAL(commitDataRequest(QSessionManager&)), this, SLOT(onSessionEnd()));
    }

    ~LinuxWindowExt() override {
        TermSignal& state = termSignal();
        std::erase(state.watchers, this);
        if (!state.watchers.empty())
            return;
        ::sigaction(SIGTERM, &state.previous, nullptr);
        delete state.notifier;
        state.notifier = nullptr;
        ::close(state.readEnd);
        ::close(termWriteEnd);
        state.readEnd = termWriteEnd = -1;
    }

    void deliver() { _send("shouldTerminate"); }

private slots:
    void onSessionEnd() { deliver(); }

private:
    void watchTerm() {
        TermSignal& state = termSignal();
        state.watchers.push_back(this);
        if (state.watchers.size() > 1)
            return;
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            qWarning("window_ext: no pipe for SIGTERM, the signal ends the process as before");
            return;
        }
        state.readEnd = ends[0];
        termWriteEnd = ends[1];
        state.notifier = new QSocketNotifier(state.readEnd, QSocketNotifier::Read);
        QObject::connect(state.notifier, &QSocketNotifier::activated, [] {
            TermSignal& current = termSignal();
            char bytes[64];
            while (::read(current.readEnd, bytes, sizeof(bytes)) > 0) {
            }
            // A copy: a watcher may go while the others are told.
            const auto watchers = current.watchers;
            for (LinuxWindowExt* watcher : watchers)
                if (std::find(current.watchers.begin(), current.watchers.end(), watcher) !=
                    current.watchers.end())
                    watcher->deliver();
        });
        struct sigaction action = {};
        action.sa_handler = onTerm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &state.previous);
    }

    std::function<void(const std::string&)> _send;
};

} // namespace

std::unique_ptr<WindowExtNative> startWindowExtNative(std::function<void(const std::string& method)> send) {
    return std::make_unique<LinuxWindowExt>(std::move(send));
}

} // namespace nuvora

#include "window_ext_native_linux.moc"
