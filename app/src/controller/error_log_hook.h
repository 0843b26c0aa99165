#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

namespace nuvora {

// From the controller's start-up on, failures nobody waits for reach the file
// log at error level instead of only the console: a task started without
// waiting that failed (`detached`) and every critical message of Qt. Every
// message still goes to the handler that was installed before. One hook is
// installed at a time (a new one replaces it); destroying the one installed
// puts the previous handler back.
class ErrorLogHook final {
    Q_DISABLE_COPY_MOVE(ErrorLogHook)

public:
    // `toErrorLog(message, detail)` runs on the UI thread: messages of other
    // threads are handed to it through the event loop.
    explicit ErrorLogHook(std::function<void(const QString& message, const QString& detail)> toErrorLog);
    ~ErrorLogHook();

    // Whether a message of this type and category goes to the error log.
    static bool isLogged(QtMsgType type, const char* category);
};

} // namespace nuvora
