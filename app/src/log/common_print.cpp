#include "log/common_print.h"

#include <QLoggingCategory>

#include <utility>

namespace nuvora {

namespace {
Q_LOGGING_CATEGORY(lcApp, "nuvora.app")
}

void CommonPrint::log(const QString& text) {
    const QString line = QStringLiteral("[APP] ") + text;
    qCDebug(lcApp).noquote() << line;
    if (_sink)
        _sink(line);
}

void CommonPrint::setSink(Sink sink) {
    _sink = std::move(sink);
}

CommonPrint& commonPrint() {
    static CommonPrint instance;
    return instance;
}

} // namespace nuvora
