#pragma once

#include <QAbstractScrollArea>
#include <QCoro/QCoroTask>
#include <QEasingCurve>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>

class QPropertyAnimation;

namespace nuvora {

// Holds a list (a scroll area, driven by its vertical scroll bar) and keeps it
// at its top while the page asks for it: switching auto-scroll on jumps to the
// top, and while it stays on every new data list (compared element by element)
// scrolls there again. Scrolling by the user (wheel, keys, dragging, the scroll
// bar) is reported, except during the jump that switching on started.
class ScrollToTopBox final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScrollToTopBox)

public:
    static constexpr std::chrono::milliseconds duration{200};

    // Takes `child`.
    ScrollToTopBox(QAbstractScrollArea* child, std::function<void()> onUserScroll, QWidget* parent = nullptr);
    ~ScrollToTopBox() override;

    // The page's new parameters: the items the list shows and the auto-scroll flag.
    template <typename List>
    void update(List data, bool autoScroll) {
        apply(std::any(std::move(data)), &sameElements<List>, autoScroll);
    }
    template <typename List>
    void setData(List data) {
        update(std::move(data), _autoScroll);
    }
    void setAutoScroll(bool autoScroll);

    QAbstractScrollArea* child() const { return _child; }
    bool autoScroll() const { return _autoScroll; }
    // The jump that switching auto-scroll on started is running.
    bool isBusy() const { return _busyJumps > 0; }

    // Once the next frame is drawn: when the box is still shown and the list
    // is not at its top, animates it there (200 ms, ease-out); answers when done.
    QCoro::Task<> scrollToTop();

    // Cubic (0, 0, 0.58, 1).
    static QEasingCurve easeOut();

signals:
    // The user scrolled the list (reported whether or not the box is busy).
    void userScrolled();
    // A scroll-to-top step ended (animated or not).
    void stepDone();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using Same = bool (*)(const std::any&, const std::any&);

    template <typename List>
    static bool sameElements(const std::any& a, const std::any& b) {
        const auto* x = std::any_cast<List>(&a);
        const auto* y = std::any_cast<List>(&b);
        return x && y && std::equal(x->begin(), x->end(), y->begin(), y->end());
    }

    void apply(std::any data, Same same, bool autoScroll);
    QCoro::Task<> jumpToTop();
    void markGesture();
    void valueChanged();

    QAbstractScrollArea* _child;
    std::function<void()> _onUserScroll;
    std::any _data;
    Same _same = nullptr;
    bool _autoScroll = false;
    int _busyJumps = 0;
    // Set while a user's input event is being handled; value changes then are the user's.
    bool _gesture = false;
    QPointer<QPropertyAnimation> _animation;
};

} // namespace nuvora
