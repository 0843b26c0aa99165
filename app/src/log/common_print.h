#pragma once

#include <QString>

#include <functional>

namespace nuvora {

// Debug print: "[APP] " + text goes to the debug console and, once a sink is
// set (the controller's in-app log list), to that sink. Never to the log file.
// Like the file log, it must never be given a token, a password or a one-time code.
class CommonPrint final {
    Q_DISABLE_COPY_MOVE(CommonPrint)

public:
    using Sink = std::function<void(const QString& line)>;

    CommonPrint() = default;

    void log(const QString& text);
    // Receives each "[APP] " line from now on, on the UI thread; an empty sink
    // stops that. Set it from the UI thread.
    void setSink(Sink sink);

private:
    Sink _sink;
};

// The process-wide debug print.
CommonPrint& commonPrint();

} // namespace nuvora
