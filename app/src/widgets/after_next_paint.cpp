#include "widgets/after_next_paint.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>

namespace nuvora {

namespace {

// Lives as a child of the watched widget, so it goes with it.
class PaintWatcher final : public QObject {
public:
    PaintWatcher(QWidget* widget, std::function<void()> fn)
        : QObject(widget)
        , _fn(std::move(fn)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || _fired)
            return false;
        _fired = true;
        watched->removeEventFilter(this);
        // The paint is still to be delivered: run after it, from the loop.
        QTimer::singleShot(0, watched, [fn = std::move(_fn)] { fn(); });
        deleteLater();
        return false;
    }

private:
    std::function<void()> _fn;
    bool _fired = false;
};

} // namespace

void afterNextPaint(QWidget* widget, std::function<void()> fn) {
    if (!widget || !fn)
        return;
    new PaintWatcher(widget, std::move(fn));
    widget->update();
}

void afterNextPaint(const QList<QWidget*>& widgets, std::function<void()> fn) {
    if (!fn)
        return;
    auto once = std::make_shared<std::function<void()>>(std::move(fn));
    for (QWidget* widget : widgets)
        afterNextPaint(widget, [once] {
            if (auto run = std::exchange(*once, {}))
                run();
        });
}

} // namespace nuvora
