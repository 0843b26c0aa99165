#pragma once

// The page stack of the canvas. Pages are made from a route name by the route
// factory or given as widgets; every push answers the value the page is popped
// with, or an empty value when it is left by a back attempt or goes any other
// way (popped beneath another, replaced, deleted, the router destroyed). The
// answer arrives from the event loop: a screen awaiting it checks a QPointer to
// itself before touching anything.

#include "async/future.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QAbstractAnimation;

namespace nuvora {

// A route's name and argument, readable by its page.
struct RouteSettings {
    QString name;
    QVariant argument;
};

// How a page enters and leaves: sliding in as a full page, or fading in as a
// layer over the pages beneath (which stay visible; a click beside the page
// does not close it).
struct RouteStyle {
    enum class Transition { page, fade };
    Transition transition = Transition::page;
    std::chrono::milliseconds forward{300};
    std::chrono::milliseconds reverse{300};
};

class Router final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(Router)

public:
    // Builds the page of a route; never null (an unknown name gets a fallback page).
    using RouteFactory = std::function<QWidget*(const RouteSettings&)>;
    // A page's answer to a back attempt: true lets the page go.
    using PopCheck = std::function<QCoro::Task<bool>()>;

    explicit Router(RouteFactory factory = {}, QWidget* parent = nullptr);
    ~Router() override;

    // The router a widget is shown in, or null.
    static Router* of(const QWidget* widget);
    // The settings of the page that holds `widget` (empty outside a router).
    static RouteSettings settingsOf(const QWidget* widget);
    // While `owner` (a page or a widget inside one) lives, a back attempt on its
    // page does not pop it directly: the check is awaited and the page popped
    // without a result only when it answers true and the page is still on top.
    // An empty check removes the owner's.
    static void setPopCheck(QWidget* owner, PopCheck check);

    // Pushes the page the factory makes for `name`.
    QCoro::Task<QVariant> push(QString name, QVariant argument = {}, RouteStyle style = {});
    // Pushes `page` (the router takes it).
    QCoro::Task<QVariant> pushPage(QWidget* page, RouteSettings settings = {}, RouteStyle style = {});
    // Puts the factory's page for `name` in place of the top page, whose push
    // answers empty.
    QCoro::Task<QVariant> replace(QString name, QVariant argument = {}, RouteStyle style = {});
    // Pops the top page with `result`; nothing on the first page.
    void pop(QVariant result = {});
    // Pops pages until the top one is named `name`, or only the first is left.
    void popUntil(const QString& name);
    void popUntilFirst();
    // A back attempt (Esc, Alt+Left, the mouse back button, an app bar's back):
    // asks the top page's pop checks, then pops it without a result. On the
    // first page it does nothing. Answers whether a page was popped.
    QCoro::Task<bool> maybePop();

    bool canPop() const { return _stack.size() > 1; }
    int depth() const { return int(_stack.size()); }
    QWidget* currentPage() const;
    QString currentName() const;
    QVariant currentArgument() const;
    // Whether a transition is running (tests and paint-sensitive callers).
    bool isAnimating() const;

signals:
    // The stack changed (push, pop, replace, a page gone).
    void changed();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Entry;

    QCoro::Task<QVariant> insertTop(QWidget* page, RouteSettings settings, RouteStyle style);
    // Takes `entry` off the stack and answers its waiter; `animate` plays its
    // reverse transition before the frame goes.
    void remove(Entry* entry, QVariant result, bool animate);
    void pageDestroyed(QWidget* page);
    // Shows the pages a viewer can see (down to the first full page), hides the rest.
    void restack();
    void track(QAbstractAnimation* animation);

    RouteFactory _factory;
    std::vector<std::unique_ptr<Entry>> _stack;
    QList<QPointer<QAbstractAnimation>> _running;
    // The page whose pop checks are being asked: one question at a time per page.
    QPointer<QWidget> _asking;
};

} // namespace nuvora
