#include "log/common_print.h"

#include <QCoreApplication>
#include <QThread>
#include <QtDebug>

#include <utility>

namespace nuvora {

void CommonPrint::log(const QString& text) {
    const QString line = QStringLiteral("[APP] ") + text;
    // The default category, so the console shows the line as it is.
    qDebug().noquote() << line;
    if (!_sink)
        return;
    // The in-app list lives on the UI thread.
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread())
        QMetaObject::invokeMethod(
            app, [sink = _sink, line] { sink(line); }, Qt::QueuedConnection);
    else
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
