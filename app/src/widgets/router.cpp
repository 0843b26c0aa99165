/*
 * Stacks pages as entries, each tying a page to its own RouteFrame, a child widget covering the
 * router, and to the completer that answers whoever pushed it. Entries come in through insertTop()
 * and leave through remove(), except that replace() and the destructor take them out themselves.
 * An entry is off the stack and its waiter answered before its frame has played its way out, so a
 * leaving frame can be on screen without being in _stack. An animated push leaves restack(), which
 * hides covered frames, until the transition ends, so the page beneath stays drawn meanwhile.
 * maybePop() can suspend, so it checks the stack again after resuming.
 */
#include "widgets/router.h"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QResizeEvent>

#include <algorithm>
#include <exception>
#include <utility>

Q_LOGGING_CATEGORY(lcRouter, "nuvora.widgets.router")

namespace nuvora {

namespace {

// Holds a page and lays it out: a full page fills the frame; a fading page is
// centred at its preferred size, and the frame around it takes the clicks
// beside it, so they neither close it nor reach the pages beneath.
class RouteFrame final : public QWidget {
public:
    RouteFrame(RouteSettings settings, RouteStyle style, QWidget* parent)
        : QWidget(parent)
        , settings(std::move(settings))
        , style(style) {
        // Only a full page gets a filled background, so it covers what it slides over; a fading
        // frame stays see-through around its page.
        if (style.transition == RouteStyle::Transition::page) {
            setAutoFillBackground(true);
        }
    }

    void setPage(QWidget* page) {
        _page = page;
        // setParent() hides a widget, so show() has to come after it; the geometry is set in
        // between, so the page appears at its final size.
        page->setParent(this);
        layoutPage();
        page->show();
    }
    void layoutPage() {
        if (!_page)
            return;
        if (style.transition == RouteStyle::Transition::page) {
            _page->setGeometry(rect());
            return;
        }
        // A plain QWidget without a layout has an invalid hint and fills the frame. Otherwise the
        // hint is cut to the frame and centred: in an 800x600 frame a hint of 1000x200 becomes
        // 800x200 at (0, 200).
        QSize size = _page->sizeHint();
        if (!size.isValid())
            size = this->size();
        size = size.boundedTo(this->size());
        QRect box(QPoint(), size);
        box.moveCenter(rect().center());
        _page->setGeometry(box);
    }

    const RouteSettings settings;
    const RouteStyle style;

protected:
    void resizeEvent(QResizeEvent*) override { layoutPage(); }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }

private:
    QPointer<QWidget> _page;
};

// The check of one owner, kept as the owner's child so it goes with it.
class PopCheckHolder final : public QObject {
public:
    PopCheckHolder(QObject* owner, Router::PopCheck check)
        : QObject(owner)
        , check(std::move(check)) {
        setObjectName(name());
    }
    static QString name() { return QStringLiteral("nuvora-pop-check"); }
    // Found by name: the class has no meta-object of its own for findChildren.
    static QList<PopCheckHolder*> within(const QObject* root, Qt::FindChildOptions options) {
        QList<PopCheckHolder*> found;
        for (QObject* child : root->findChildren<QObject*>(name(), options)) {
            // The name alone proves nothing about the type, so the cast decides.
            if (auto* holder = dynamic_cast<PopCheckHolder*>(child))
                found.append(holder);
        }
        return found;
    }
    Router::PopCheck check;
};

const RouteFrame* frameOf(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* frame = dynamic_cast<const RouteFrame*>(w))
            return frame;
    }
    return nullptr;
}

// Direct children only, so animations inside the page go on. One stopped before its end does not
// emit finished, so callers must do themselves what its finished handlers would have done.
void stopAnimations(QWidget* frame) {
    for (auto* animation : frame->findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly))
        animation->stop();
}

} // namespace

struct Router::Entry {
    QWidget* page = nullptr; // matched on destruction, when a guard is already clear
    RouteFrame* frame = nullptr;
    RouteSettings settings;
    RouteStyle style;
    Completer<QVariant> done;
    QMetaObject::Connection pageGone;
};

Router::Router(RouteFactory factory, QWidget* parent)
    : QWidget(parent)
    , _factory(std::move(factory)) {}

Router::~Router() {
    // The animations are children of the frames and outlive this body; cut off here, they can no
    // longer call restack() on a router being destroyed.
    for (const auto& animation : std::as_const(_running)) {
        if (animation)
            disconnect(animation, nullptr, this, nullptr);
    }
    // The member is emptied first, so a call that comes back in finds no pages. The pageGone
    // handlers read entries that are freed at the end of this body, before the frames delete their
    // pages, so they are disconnected too.
    auto stack = std::exchange(_stack, {});
    for (auto& entry : stack)
        disconnect(entry->pageGone);
    // Every waiter hears an empty answer; the frames go with this widget.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        (*it)->done.complete(QVariant());
}

Router* Router::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        if (auto* router = qobject_cast<Router*>(const_cast<QWidget*>(w)))
            return router;
    }
    return nullptr;
}

RouteSettings Router::settingsOf(const QWidget* widget) {
    const RouteFrame* frame = frameOf(widget);
    return frame ? frame->settings : RouteSettings{};
}

void Router::setPopCheck(QWidget* owner, PopCheck check) {
    if (!owner)
        return;
    // Direct children only: checks set on widgets inside the owner stay. Deleting at once also
    // clears the guard a waiting maybePop() holds on the old check, which makes that attempt fail.
    for (auto* holder : PopCheckHolder::within(owner, Qt::FindDirectChildrenOnly))
        delete holder;
    if (check)
        new PopCheckHolder(owner, std::move(check));
}

QCoro::Task<QVariant> Router::push(QString name, QVariant argument, RouteStyle style) {
    RouteSettings settings{std::move(name), std::move(argument)};
    QWidget* page = _factory ? _factory(settings) : nullptr;
    if (!page) {
        // A blank page keeps the push valid, so its caller still gets an answer when that page
        // goes.
        qCWarning(lcRouter) << "no page for route" << settings.name;
        page = new QWidget;
    }
    return insertTop(page, std::move(settings), style);
}

QCoro::Task<QVariant> Router::pushPage(QWidget* page, RouteSettings settings, RouteStyle style) {
    if (!page)
        page = new QWidget;
    return insertTop(page, std::move(settings), style);
}

// Not a coroutine: the page is on the stack by the time this returns, which replace() relies on
// when it looks at the new top.
QCoro::Task<QVariant> Router::insertTop(QWidget* page, RouteSettings settings, RouteStyle style) {
    const bool first = _stack.empty();
    auto owned = std::make_unique<Entry>();
    Entry& entry = *owned;
    entry.page = page;
    entry.settings = settings;
    entry.style = style;
    entry.frame = new RouteFrame(std::move(settings), style, this);
    entry.frame->setGeometry(rect());
    entry.frame->setPage(page);
    // The raw pointer stays good while the vector grows, because entries live on the heap and only
    // their owners move. Whoever takes an entry off the stack must disconnect this before freeing
    // it.
    entry.pageGone =
        connect(page, &QObject::destroyed, this, [this, raw = &entry] { pageDestroyed(raw->page); });
    _stack.push_back(std::move(owned));
    entry.frame->show();
    entry.frame->raise();
    // Taken before changed() goes out, since a listener may pop this page at once and so free the
    // entry.
    QCoro::Task<QVariant> answer = entry.done.future();

    // Nothing to animate over, no time to do it in, or nobody to see it: the final state is set
    // directly.
    if (first || style.forward.count() <= 0 || !isVisible()) {
        restack();
    } else if (style.transition == RouteStyle::Transition::page) {
        auto* slide = new QPropertyAnimation(entry.frame, "pos", entry.frame);
        slide->setDuration(int(style.forward.count()));
        slide->setStartValue(QPoint(width(), 0));
        slide->setEndValue(QPoint(0, 0));
        slide->setEasingCurve(QEasingCurve::OutCubic);
        entry.frame->move(width(), 0);
        connect(slide, &QAbstractAnimation::finished, this, &Router::restack);
        track(slide);
    } else {
        auto* effect = new QGraphicsOpacityEffect(entry.frame);
        effect->setOpacity(0);
        entry.frame->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", entry.frame);
        fade->setDuration(int(style.forward.count()));
        fade->setStartValue(0.0);
        fade->setEndValue(1.0);
        // The handler holds the frame rather than the entry, which a pop may free before the fade
        // ends. Dropping the effect lets the page paint directly again.
        QWidget* frame = entry.frame;
        connect(fade, &QAbstractAnimation::finished, frame, [frame] { frame->setGraphicsEffect(nullptr); });
        connect(fade, &QAbstractAnimation::finished, this, &Router::restack);
        track(fade);
    }
    emit changed();
    return answer;
}

QCoro::Task<QVariant> Router::replace(QString name, QVariant argument, RouteStyle style) {
    if (_stack.empty())
        return push(std::move(name), std::move(argument), style);
    // The old page stays drawn beneath the new one until it has come in.
    std::unique_ptr<Entry> old = std::move(_stack.back());
    // The old entry leaves before the push. If it was the only one, insertTop() sees an empty
    // stack, so the new page appears without a transition and the old frame is dropped straight
    // away.
    _stack.pop_back();
    disconnect(old->pageGone);
    old->done.complete(QVariant());
    QPointer<QWidget> oldFrame(old->frame);
    QCoro::Task<QVariant> answer = push(std::move(name), std::move(argument), style);
    const auto& entering = _running;
    // The newest tracked animation may belong to some other frame when this push played none, so
    // its parent is compared with the new top's frame before the old frame's removal is tied to
    // it.
    QAbstractAnimation* enter = entering.isEmpty() ? nullptr : entering.back().data();
    // The entering animation goes when it ends or is stopped.
    if (enter && enter->state() == QAbstractAnimation::Running && enter->parent() == _stack.back()->frame)
        connect(enter, &QObject::destroyed, oldFrame, [oldFrame] { oldFrame->deleteLater(); });
    else
        oldFrame->deleteLater();
    return answer;
}

void Router::pop(QVariant result) {
    if (!canPop())
        return;
    remove(_stack.back().get(), std::move(result), true);
}

// Only the first removal is animated. With A, B, C, D and the name B, D plays its exit while C
// goes at once, so B is what D uncovers; changed() is emitted for both.
void Router::popUntil(const QString& name) {
    bool animate = true;
    while (canPop() && currentName() != name) {
        remove(_stack.back().get(), QVariant(), animate);
        animate = false;
    }
}

void Router::popUntilFirst() {
    bool animate = true;
    while (canPop()) {
        remove(_stack.back().get(), QVariant(), animate);
        animate = false;
    }
}

QCoro::Task<bool> Router::maybePop() {
    // A repeated back attempt while this page's checks are still being asked is refused rather
    // than asking them twice.
    if (!canPop() || (_asking && _asking == currentPage()))
        co_return false;
    QPointer<Router> self(this);
    QPointer<QWidget> page(_stack.back()->page);
    // The checks are copied because the page may replace or delete its holders during a wait; the
    // copy keeps the running function alive, and the guard tells that its holder has gone, which
    // counts as a refusal. They are asked one after another and the first refusal ends the round.
    // A check that throws a std::exception leaves the answer false.
    std::vector<std::pair<QPointer<QObject>, PopCheck>> checks;
    for (auto* holder : PopCheckHolder::within(page, Qt::FindChildrenRecursively))
        checks.emplace_back(holder, holder->check);
    bool allowed = true;
    if (!checks.empty()) {
        _asking = page;
        for (auto& [holder, check] : checks) {
            if (!holder) {
                allowed = false;
                break;
            }
            bool answer = false;
            try {
                QCoro::Task<bool> asked = check();
                answer = co_await std::move(asked);
            } catch (const std::exception& e) {
                qCWarning(lcRouter) << "pop check failed:" << e.what();
            }
            if (!answer || !holder) {
                allowed = false;
                break;
            }
        }
        if (!self)
            co_return false;
        // A page pushed during the wait may have started its own question, and that mark must
        // stay.
        if (_asking == page)
            _asking = nullptr;
    }
    // Closed by other means meanwhile, or another page came on top: nothing to pop.
    if (!allowed || !page || currentPage() != page.data() || !canPop())
        co_return false;
    pop();
    co_return true;
}

QWidget* Router::currentPage() const {
    return _stack.empty() ? nullptr : _stack.back()->page;
}

QString Router::currentName() const {
    return _stack.empty() ? QString() : _stack.back()->settings.name;
}

QVariant Router::currentArgument() const {
    return _stack.empty() ? QVariant() : _stack.back()->settings.argument;
}

void Router::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Stopping skips the finished handlers, so their work is done here: the fade effect is
    // dropped, the frame put in its final place and restack() run. A frame kept by replace() goes
    // as well, since its removal hangs on the animation's destruction.
    for (const auto& entry : _stack) {
        stopAnimations(entry->frame);
        entry->frame->setGraphicsEffect(nullptr);
        entry->frame->setGeometry(rect());
    }
    restack();
}

void Router::remove(Entry* entry, QVariant result, bool animate) {
    auto it = std::find_if(_stack.begin(), _stack.end(), [entry](const auto& e) { return e.get() == entry; });
    if (it == _stack.end())
        return;
    const bool wasTop = std::next(it) == _stack.end();
    std::unique_ptr<Entry> owned = std::move(*it);
    _stack.erase(it);
    // Must come before the entry is freed and the frame deleted, because deleting the frame
    // deletes the page and would call the handler with a dead entry.
    disconnect(owned->pageGone);
    owned->done.complete(std::move(result));
    // Shows the pages beneath again before the frame starts to leave, so it uncovers them.
    restack();

    RouteFrame* frame = owned->frame;
    stopAnimations(frame);
    const bool play =
        animate && wasTop && isVisible() && frame->isVisible() && owned->style.reverse.count() > 0;
    if (!play) {
        frame->hide();
        frame->deleteLater();
    } else if (owned->style.transition == RouteStyle::Transition::page) {
        auto* slide = new QPropertyAnimation(frame, "pos", frame);
        slide->setDuration(int(owned->style.reverse.count()));
        // Starts where the frame is now, so a page popped while still sliding in turns back from
        // there.
        slide->setStartValue(frame->pos());
        slide->setEndValue(QPoint(width(), 0));
        slide->setEasingCurve(QEasingCurve::InOutCubic);
        connect(slide, &QAbstractAnimation::finished, frame, &QObject::deleteLater);
        track(slide);
    } else {
        auto* effect = new QGraphicsOpacityEffect(frame);
        frame->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", frame);
        fade->setDuration(int(owned->style.reverse.count()));
        fade->setStartValue(1.0);
        fade->setEndValue(0.0);
        connect(fade, &QAbstractAnimation::finished, frame, &QObject::deleteLater);
        track(fade);
    }
    // A leaving frame no longer takes clicks meant for the page coming back.
    frame->setAttribute(Qt::WA_TransparentForMouseEvents);
    emit changed();
}

// Unlike pop(), this may take the first page too and leave the stack empty. There is nothing left
// to show, so the frame goes without a transition.
void Router::pageDestroyed(QWidget* page) {
    auto it = std::find_if(_stack.begin(), _stack.end(), [page](const auto& e) { return e->page == page; });
    if (it != _stack.end())
        remove(it->get(), QVariant(), false);
}

void Router::restack() {
    if (_stack.empty())
        return;
    // Walks down through fading layers to the first full page, or to the bottom. For page, page,
    // fade, fade it goes from 3 to 1: frame 0 is hidden and frames 1 to 3 are shown.
    std::size_t lowest = _stack.size() - 1;
    while (lowest > 0 && _stack[lowest]->style.transition == RouteStyle::Transition::fade)
        --lowest;
    for (std::size_t i = 0; i < _stack.size(); ++i) {
        RouteFrame* frame = _stack[i]->frame;
        if (i < lowest) {
            frame->hide();
            continue;
        }
        // A frame that still has an animation keeps its position, or a running slide would jump to
        // its end.
        if (frame->findChildren<QAbstractAnimation*>(Qt::FindDirectChildrenOnly).isEmpty())
            frame->move(0, 0);
        frame->show();
    }
}

// Connect finished handlers before calling this, as it starts the animation. The newest one is
// kept at the back, where replace() looks for it; those already deleted are swept out first.
void Router::track(QAbstractAnimation* animation) {
    _running.removeAll(nullptr);
    _running.append(animation);
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Counts leaving frames as well, although their entries are already off the stack.
bool Router::isAnimating() const {
    return std::any_of(_running.begin(), _running.end(), [](const auto& animation) {
        return animation && animation->state() == QAbstractAnimation::Running;
    });
}

} // namespace nuvora
