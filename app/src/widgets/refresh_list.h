#pragma once

#include <QElapsedTimer>
#include <QListView>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QAbstractItemModel;

namespace nuvora {

// The state of a pull-to-refresh list, shared by the list and its screen. The
// list asks for a refresh or a load-more; the screen answers when its fetch
// ends. One fetch runs at a time: no load-more while refreshing and no refresh
// while loading. Setters are idempotent (no change, no signal).
class RefreshController final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RefreshController)

public:
    enum class HeaderState {
        idle,
        pulling,    // pulled, not far enough to refresh on release
        armed,      // pulled far enough: releasing refreshes
        refreshing, // refreshRequested was emitted; waits for refreshCompleted
    };
    Q_ENUM(HeaderState)
    enum class FooterState {
        idle,
        loading,    // loadRequested was emitted; waits for loadComplete or loadNoData
        noMoreData, // no load-more until resetNoData
    };
    Q_ENUM(FooterState)

    explicit RefreshController(QObject* parent = nullptr);

    HeaderState headerState() const { return _header; }
    FooterState footerState() const { return _footer; }
    bool isBusy() const { return _header == HeaderState::refreshing || _footer == FooterState::loading; }

    // Starts a refresh unless a refresh or a load-more runs; answers whether
    // refreshRequested was emitted.
    bool requestRefresh();
    // Starts a load-more when the footer is idle and no refresh runs; answers
    // whether loadRequested was emitted.
    bool requestLoad();

    // The screen's answers.
    void refreshCompleted(); // the header goes back to idle
    void loadComplete();     // a running load-more ends; more may follow
    void loadNoData();       // no more data: further load-mores are refused
    void resetNoData();      // load-mores are offered again

    // The gesture's progress, set by the list (ignored while refreshing).
    void setPullState(HeaderState state);

signals:
    void refreshRequested();
    void loadRequested();
    void headerStateChanged(nuvora::RefreshController::HeaderState state);
    void footerStateChanged(nuvora::RefreshController::FooterState state);

private:
    void setHeader(HeaderState state);
    void setFooter(FooterState state);

    HeaderState _header = HeaderState::idle;
    FooterState _footer = FooterState::idle;
};

// The texts the indicators show in each state, given by the screen; an empty
// text shows nothing (the spinner still turns while refreshing or loading).
struct RefreshTexts {
    QString pulling;
    QString armed;
    QString refreshing;
    QString footerIdle;
    QString loading;
    QString noMoreData;
};

// The bounce of the indicators back to rest: a damped spring.
struct RefreshSpring {
    double mass = 1.0;
    double stiffness = 364.718677686;
    double damping = 35.2;
};

class RefreshIndicator;
class RefreshListView;

// A list of model rows (drawn by a delegate, no widget per row) with
// pull-down refresh and pull-up load-more. A refresh starts by dragging the
// rows down past the header's height at the top, by turning the wheel up at
// the top, or by F5; a load-more by dragging up or turning the wheel down at
// the bottom. A click that does not move reaches the rows. The header sits
// above the rows; the footer follows the last row inside the scrolled area.
class RefreshList final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RefreshList)

public:
    // Uses `controller` when given (not owned; gestures stop if it goes
    // first), else one of its own.
    explicit RefreshList(RefreshController* controller = nullptr, QWidget* parent = nullptr);
    ~RefreshList() override;

    RefreshController* controller() const { return _controller; }
    // The view holding the rows: for the delegate, selection and scrolling.
    QListView* view() const;
    void setModel(QAbstractItemModel* model);

    // Pull-down refresh (on by default) and pull-up load-more (on by default).
    void setRefreshEnabled(bool enabled);
    bool refreshEnabled() const { return _refreshEnabled; }
    void setLoadEnabled(bool enabled);
    bool loadEnabled() const { return _loadEnabled; }

    void setTexts(const RefreshTexts& texts);
    const RefreshTexts& texts() const { return _texts; }
    // The centred text shown when the model has no rows (the list can still be pulled).
    void setEmptyText(const QString& text);

    // Heights in design units: the header's is also the pull that refreshes,
    // the footer's the pull that loads more. Defaults 60 and 60.
    void setHeaderHeight(double units);
    void setFooterHeight(double units);
    // Whether the footer takes its place below the rows in the idle state too
    // (default true); otherwise only while loading or out of data.
    void setFooterAlwaysShown(bool shown);
    void setSpring(const RefreshSpring& spring) { _spring = spring; }

    // How far the rows are pulled, in pixels: above 0 down, below 0 up.
    double pullOffset() const { return _offset; }
    // The footer's box in this widget's coordinates (empty when hidden).
    QRect footerGeometry() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    friend class RefreshListView;

    int headerPx() const;
    int footerPx() const;
    bool footerShown() const;
    bool atTop() const;
    bool atBottom() const;
    void setOffset(double offset);
    void placeChildren();
    void updateIndicators();
    void settle(); // release: refresh, load or spring back
    void springTo(double target);
    void stepSpring();
    void onHeaderState(RefreshController::HeaderState state);
    void onFooterState(RefreshController::FooterState state);
    void startRefresh();

    QPointer<RefreshController> _controller;
    RefreshListView* _view = nullptr;
    RefreshIndicator* _header = nullptr;
    RefreshIndicator* _footer = nullptr;
    RefreshTexts _texts;
    RefreshSpring _spring;
    bool _refreshEnabled = true;
    bool _loadEnabled = true;
    bool _footerAlwaysShown = true;
    double _headerUnits = 60;
    double _footerUnits = 60;

    double _offset = 0;
    // The mouse drag.
    bool _pressed = false;
    bool _dragging = false;
    QPoint _lastPos;
    QPoint _pressPos;
    // The wheel's pull at an edge ends when the wheel rests.
    QTimer _wheelRest;
    // The spring back.
    QTimer _springTimer;
    QElapsedTimer _springClock;
    double _springTarget = 0;
    double _velocity = 0;
};

} // namespace nuvora
