#include "log/stack_trace.h"

#if defined(__GLIBC__)
#include <cxxabi.h>
#include <execinfo.h>
#endif

#include <array>
#include <cstdlib>
#include <memory>

namespace nuvora {

namespace {

#if defined(__GLIBC__)
// backtrace_symbols gives "module(mangled+0x1f) [0x55d0...]"; the mangled name
// is replaced by its readable form when it demangles.
QString readableFrame(const char* symbol) {
    const QString text = QString::fromLocal8Bit(symbol);
    const qsizetype open = text.indexOf(u'(');
    const qsizetype plus = open < 0 ? -1 : text.indexOf(u'+', open);
    if (open < 0 || plus <= open + 1)
        return text;
    const QByteArray mangled = text.mid(open + 1, plus - open - 1).toLocal8Bit();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.constData(), nullptr, nullptr, &status), &std::free);
    if (status != 0 || !demangled)
        return text;
    return text.left(open + 1) + QString::fromLocal8Bit(demangled.get()) + text.mid(plus);
}
#endif

} // namespace

// Not inlined: its own frame is the first one and is dropped.
__attribute__((noinline)) StackTrace captureStackTrace() {
    StackTrace frames;
#if defined(__GLIBC__)
    // One more than shown, for this function's own frame.
    std::array<void*, 64> addresses{};
    const int count = backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(addresses.data(), count),
                                                         &std::free);
    if (!symbols)
        return frames;
    for (int i = 1; i < count; ++i)
        frames << readableFrame(symbols.get()[i]);
#endif
    return frames;
}

bool isLoggingFrame(const QString& frame) {
    // Member functions of the logging classes and its free helpers, as they
    // appear in a demangled frame.
    static const std::array<QString, 6> markers = {
        QStringLiteral("nuvora::Logger::"),          QStringLiteral("nuvora::FileLogOutput::"),
        QStringLiteral("nuvora::captureStackTrace"), QStringLiteral("nuvora::formatLogRecord"),
        QStringLiteral("nuvora::CommonPrint::"),     QStringLiteral("nuvora::fileLogInit"),
    };
    for (const QString& marker : markers) {
        if (frame.contains(marker))
            return true;
    }
    return false;
}

} // namespace nuvora
