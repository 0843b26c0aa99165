#pragma once

// The page frame of the connection views and of every extend page: an app bar
// with an optional search mode, a loading bar that follows the client's
// loading flag, a row of removable keyword chips and the page's body.

#include "models/view_state.h"
#include "providers/reactive.h"

#include <QColor>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QGridLayout;
class QHBoxLayout;
class QLineEdit;
class QToolButton;

namespace nuvora {

class FlowLayout;

// The app bar the kit draws: a leading element, a title that is not centred,
// then the actions 4 apart with an 8-wide gap after the last, 56 high.
class ScaffoldAppBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ScaffoldAppBar)

public:
    static constexpr int height = 56;
    static constexpr int actionSpacing = 4;
    static constexpr int endGap = 8;

    // `leading` null: the automatic back button, shown when the page can be
    // left through the router it is in. Takes the widgets it is given.
    ScaffoldAppBar(QWidget* leading, QWidget* title, const QList<QWidget*>& actions, QColor background,
                   QWidget* parent = nullptr);

    // A 40 x 40 button with a 24-px built-in icon, tinted when a colour is given.
    static QToolButton* iconButton(const char* image, const QString& name,
                                   std::optional<QColor> tint = std::nullopt);

    // The automatic back button once decided; null when there is none.
    QToolButton* backButton() const { return _back; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QHBoxLayout* _row;
    bool _automaticLeading;
    bool _decided = false;
    QToolButton* _back = nullptr;
};

// The scaffold's state, reachable from any widget inside the page through
// CommonScaffold::of. Setters are idempotent: no change, no signal.
class CommonScaffoldState final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonScaffoldState)

public:
    explicit CommonScaffoldState(AppBarState appBarState, QObject* parent = nullptr);

    const AppBarState& appBarState() const { return _appBarState; }
    void setAppBarState(AppBarState state);
    // Searching: a search state with a query (an empty one counts).
    bool isSearching() const;

    // The keyword list, always replaced whole.
    const QStringList& keywords() const { return _keywords; }
    // Appends a keyword the list does not hold yet.
    void addKeyword(const QString& keyword);
    // Removes the first occurrence of a keyword the list holds.
    void deleteKeyword(const QString& keyword);

signals:
    void appBarStateChanged();
    void keywordsChanged();

private:
    AppBarState _appBarState;
    QStringList _keywords;
};

class CommonScaffold final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CommonScaffold)

public:
    using KeywordsCallback = std::function<void(const QStringList&)>;

    struct Params {
        // Built by the caller: replaces the scaffold's own app bar, and no
        // search is offered. The scaffold takes it.
        QWidget* appBar = nullptr;
        QWidget* body = nullptr; // taken
        std::optional<QColor> backgroundColor;
        QString title;           // required without a ready app bar
        QList<QWidget*> actions; // taken
        // Present: the page is searchable; its onSearch gets the whole text.
        std::optional<AppBarSearchState> searchState;
        // Told the whole keyword list once each build of the chip area is drawn.
        KeywordsCallback onKeywordsUpdate;
    };

    explicit CommonScaffold(Params params, QWidget* parent = nullptr);
    ~CommonScaffold() override;

    // The state of the nearest scaffold holding `widget` (itself included), or null.
    static CommonScaffoldState* of(const QWidget* widget);

    CommonScaffoldState* state() const { return _state; }
    bool isSearching() const { return _state->isSearching(); }

    // The page's search state, as the page rebuilds with it: an equal one
    // changes nothing (an open search stays open); an unequal one replaces the
    // current one, and one without a query so ends search mode.
    void setSearchState(std::optional<AppBarSearchState> searchState);

    // What the app bar's buttons do.
    void startSearch(); // the magnifier: search mode, empty field, focused
    void closeSearch(); // the close button: clears the text, or leaves on an empty field
    void leaveSearch(); // the back arrow and a back attempt while searching

    QWidget* body() const { return _body; }
    // The app bar shown now (the ready one, or the built one; in search mode
    // its wrapping included).
    QWidget* appBar() const { return _appBarRoot; }
    QLineEdit* searchField() const { return _searchField; }
    // The loading bar while the loading flag is on, else null.
    QWidget* loadingBar() const { return _loadingBar; }
    QWidget* chipArea() const { return _chipArea; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildAppBar();
    void rebuildChips();
    void setLoading(bool loading);
    void search(const QString& text) const;

    CommonScaffoldState* _state;
    QWidget* _readyAppBar;
    QString _title;
    QList<QPointer<QWidget>> _actions;
    std::optional<AppBarSearchState> _searchParam;
    KeywordsCallback _onKeywordsUpdate;

    QWidget* _appBarArea = nullptr;
    QGridLayout* _appBarGrid = nullptr;
    QWidget* _appBarRoot = nullptr;
    QWidget* _loadingBar = nullptr;
    QLineEdit* _searchField = nullptr;
    QWidget* _chipArea = nullptr;
    FlowLayout* _chips = nullptr;
    QWidget* _body = nullptr;
    bool _shown = false;
    Subscription _loading;
};

} // namespace nuvora
