/*
 * Assembles a page from an app bar, a chip row and a body, and rebuilds the first two when the
 * scaffold's state changes. Buttons and back attempts change the state, its signals trigger the
 * rebuild, and the search field reports its text to the page's callback. The search field and the
 * page's actions survive rebuilds by being moved out of the old bar before it is deleted. Nothing
 * is built from the state until the first show, and a bar supplied by the caller is never rebuilt.
 */
#include "widgets/common_scaffold.h"

#include "async/future.h"
#include "l10n/app_localizations.h"
#include "providers/app_state_providers.h"
#include "widgets/after_next_paint.h"
#include "widgets/common_chip.h"
#include "widgets/common_pop_scope.h"
#include "widgets/flow_layout.h"
#include "widgets/images.h"
#include "widgets/router.h"
#include "widgets/system_back_block.h"
#include "widgets/theme.h"
#include "widgets/ui_context.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace nuvora {

namespace {

constexpr int iconSize = 24;
constexpr int buttonSize = 40;
constexpr int titleSpacing = 16; // between the leading element and the title
constexpr int loadingBarHeight = 4;
constexpr int chipSpacing = 8;
constexpr int chipMargin = 16;
constexpr QRgb searchDarkBackground = 0xFF212121;
constexpr QRgb searchIconColor = 0xFF9E9E9E;

// SourceIn keeps the icon's own alpha and replaces its colour, so the antialiased edges survive
// the tint.
QPixmap tinted(QPixmap pixmap, const QColor& color) {
    QPainter painter(&pixmap);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pixmap.rect(), color);
    return pixmap;
}

void applyTextStyle(QWidget* widget, const TextStyle& style) {
    widget->setFont(style.font());
    if (style.color) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, *style.color);
        palette.setColor(QPalette::Text, *style.color);
        widget->setPalette(palette);
    }
}

// Judged by the widget's own window colour, so a scaffold given a background colour is judged by
// that one.
bool isDark(const QWidget* widget) {
    return widget->palette().color(QPalette::Window).lightness() < 128;
}

// The app bar state a scaffold starts from: only the search state is used.
AppBarState appBarStateFor(const std::optional<AppBarSearchState>& searchState) {
    AppBarState state;
    state.searchState = searchState;
    return state;
}

// A back attempt while searching has been handled: the page stays.
QCoro::Task<bool> stayOnPage() {
    co_return false;
}

// Deletes `widget` from the event loop (one of its buttons may be the one being
// clicked), at the next pass rather than when control returns to the outermost
// loop, so what it holds (a back block) goes with the frame that removed it.
void deleteSoon(QObject* context, QWidget* widget) {
    widget->hide();
    // The guarded pointer makes the delete harmless if the widget has gone with its parent in the
    // meantime. If `context` is destroyed first, the queued call is dropped.
    QMetaObject::invokeMethod(
        context, [widget = QPointer<QWidget>(widget)] { delete widget.data(); }, Qt::QueuedConnection);
}

// The persistent widgets that a rebuilt app bar reuses leave the old one first.
void keep(QWidget* widget, QWidget* owner) {
    // An action the page has deleted itself arrives here as null.
    if (!widget)
        return;
    widget->hide();
    // Changing the parent also changes who deletes the widget; left in the old bar, it would be
    // destroyed along with it.
    widget->setParent(owner);
}

} // namespace

// ---- ScaffoldAppBar ----

ScaffoldAppBar::ScaffoldAppBar(QWidget* leading, QWidget* title, const QList<QWidget*>& actions,
                               QColor background, QWidget* parent)
    : QWidget(parent)
    , _row(new QHBoxLayout(this))
    , _automaticLeading(leading == nullptr) {
    setFixedHeight(height);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, background);
    setPalette(palette);
    _row->setContentsMargins(0, 0, endGap, 0);
    _row->setSpacing(0);
    if (leading) {
        _row->addSpacing(8);
        _row->addWidget(leading);
    }
    _row->addSpacing(titleSpacing);
    if (title) {
        title->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        _row->addWidget(title, 1);
        // The title may be the search field, which keep() has hidden explicitly. Such a widget
        // does not reappear with its parent, so it has to be shown by name; the same holds for the
        // actions below.
        title->show();
    } else {
        // Takes up the free width in place of a title, so that the actions still sit at the right
        // end.
        _row->addStretch(1);
    }
    for (qsizetype i = 0; i < actions.size(); ++i) {
        if (i > 0)
            _row->addSpacing(actionSpacing);
        _row->addWidget(actions[i]);
        actions[i]->show();
    }
}

QToolButton* ScaffoldAppBar::iconButton(const char* image, const QString& name, std::optional<QColor> tint) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    button->setFixedSize(buttonSize, buttonSize);
    button->setIconSize(QSize(iconSize, iconSize));
    button->setCursor(Qt::PointingHandCursor);
    QPixmap pixmap = localImages().pixmap(QString::fromLatin1(image), QSize(iconSize, iconSize), 2.0);
    if (tint)
        pixmap = tinted(pixmap, *tint);
    button->setIcon(QIcon(pixmap));
    return button;
}

// The back button is decided at the first show instead of in the constructor, where the bar may
// not be inside its page yet. The decision is made once: later shows neither add a second button
// nor look again for a router.
void ScaffoldAppBar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_decided)
        return;
    _decided = true;
    Router* router = Router::of(this);
    if (!_automaticLeading || !router || !router->canPop())
        return;
    _back = iconButton(image::tkArrowBack, QStringLiteral("back"));
    // Both insertions are at index 0, so the second lands in front of the first. The row then
    // reads gap 8, button, gap 16, title, the same as with a leading element passed to the
    // constructor.
    _row->insertWidget(0, _back);
    _row->insertSpacing(0, 8);
    connect(_back, &QToolButton::clicked, this, [this] {
        if (Router* r = Router::of(this))
            detached(r->maybePop());
    });
}

// ---- CommonScaffoldState ----

CommonScaffoldState::CommonScaffoldState(AppBarState appBarState, QObject* parent)
    : QObject(parent)
    , _appBarState(std::move(appBarState)) {}

// The comparison keeps an equal state from rebuilding the app bar, which would discard its buttons
// and set the focus again.
void CommonScaffoldState::setAppBarState(AppBarState state) {
    if (state == _appBarState)
        return;
    _appBarState = std::move(state);
    emit appBarStateChanged();
}

bool CommonScaffoldState::isSearching() const {
    return _appBarState.searchState && _appBarState.searchState->query.has_value();
}

void CommonScaffoldState::addKeyword(const QString& keyword) {
    if (_keywords.contains(keyword))
        return;
    QStringList next = _keywords;
    next.append(keyword);
    _keywords = std::move(next);
    emit keywordsChanged();
}

// `keyword` may be the string held by the very chip being clicked. It stays valid through the
// signal because rebuildChips defers deleting the chips.
void CommonScaffoldState::deleteKeyword(const QString& keyword) {
    const qsizetype index = _keywords.indexOf(keyword);
    if (index < 0)
        return;
    QStringList next = _keywords;
    next.removeAt(index);
    _keywords = std::move(next);
    emit keywordsChanged();
}

// ---- CommonScaffold ----

CommonScaffold::CommonScaffold(Params params, QWidget* parent)
    : QWidget(parent)
    , _state(new CommonScaffoldState(appBarStateFor(params.searchState), this))
    , _readyAppBar(params.appBar)
    , _title(std::move(params.title))
    , _searchParam(std::move(params.searchState))
    , _onKeywordsUpdate(std::move(params.onKeywordsUpdate))
    , _body(params.body ? params.body : new QWidget) {
    // Null entries are dropped here, and the rest are held through guarded pointers, so an action
    // deleted later is skipped when the bar is rebuilt.
    for (QWidget* action : params.actions)
        if (action)
            _actions.append(action);
    if (params.backgroundColor) {
        setAutoFillBackground(true);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, *params.backgroundColor);
        setPalette(palette);
    }

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The app bar and, along its bottom edge, the loading bar share one cell.
    _appBarArea = new QWidget(this);
    _appBarArea->setFixedHeight(ScaffoldAppBar::height);
    _appBarGrid = new QGridLayout(_appBarArea);
    _appBarGrid->setContentsMargins(0, 0, 0, 0);
    _appBarGrid->setSpacing(0);
    column->addWidget(_appBarArea);

    _chipArea = new QWidget(this);
    _chips = new FlowLayout(_chipArea, chipSpacing, chipSpacing);
    _chips->setContentsMargins(chipMargin, chipMargin, chipMargin, chipMargin);
    _chipArea->hide();
    column->addWidget(_chipArea);
    column->addWidget(_body, 1);

    // One field serves all searches. It waits hidden as a child of the scaffold and is placed in
    // the bar as its title while searching.
    _searchField = new QLineEdit(this);
    _searchField->setObjectName(QStringLiteral("search field"));
    _searchField->setFrame(false);
    _searchField->setPlaceholderText(appLocalizations().search());
    _searchField->setAttribute(Qt::WA_MacShowFocusRect, false);
    _searchField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    applyTextStyle(_searchField, Theme::textTheme().titleLarge);
    _searchField->hide();
    connect(_searchField, &QLineEdit::textChanged, this, &CommonScaffold::search);

    connect(_state, &CommonScaffoldState::appBarStateChanged, this, &CommonScaffold::rebuildAppBar);
    connect(_state, &CommonScaffoldState::keywordsChanged, this, &CommonScaffold::rebuildChips);

    // A ready bar goes into the grid at once and for good; rebuildAppBar returns early when there
    // is one.
    if (_readyAppBar) {
        _appBarRoot = _readyAppBar;
        _appBarGrid->addWidget(_readyAppBar, 0, 0);
    }
    // Subscribed after the app bar area and its grid exist, because setLoading puts the loading
    // bar into them. Without a container there is no loading bar.
    if (ProviderContainer* ref = uiContext().ref)
        _loading = ref->listen(
            loadingProvider, [this](const bool*, const bool& loading) { setLoading(loading); }, true);
}

CommonScaffold::~CommonScaffold() = default;

CommonScaffoldState* CommonScaffold::of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (const auto* scaffold = qobject_cast<const CommonScaffold*>(w))
            return scaffold->state();
    return nullptr;
}

void CommonScaffold::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (_shown)
        return;
    // Set before the two calls below, which do nothing while it is false. State changes made
    // before the first show are picked up here in one go.
    _shown = true;
    rebuildAppBar();
    rebuildChips();
}

void CommonScaffold::setSearchState(std::optional<AppBarSearchState> searchState) {
    // Compared with what the page passed last, not with the current state. After startSearch the
    // current state holds a query the page never passed, so comparing with that would close an
    // open search each time the page rebuilt with the same value.
    if (searchState == _searchParam)
        return;
    _searchParam = searchState;
    AppBarState next = _state->appBarState();
    next.searchState = std::move(searchState);
    _state->setAppBarState(std::move(next));
}

// Does nothing on a page without a search state or when a query is already there, so a second call
// cannot wipe text being typed.
void CommonScaffold::startSearch() {
    const std::optional<AppBarSearchState>& current = _state->appBarState().searchState;
    if (!current || current->query)
        return;
    {
        // Opens empty; what an earlier search left behind is not a new search.
        const QSignalBlocker blocker(_searchField);
        _searchField->clear();
    }
    AppBarState next = _state->appBarState();
    // An empty string is still a value, and that is what isSearching tests. The state change then
    // rebuilds the bar with the field in it.
    next.searchState->query = QString();
    _state->setAppBarState(std::move(next));
}

void CommonScaffold::closeSearch() {
    if (!_searchField->text().isEmpty()) {
        _searchField->clear(); // reports the empty text
        return;
    }
    leaveSearch();
}

void CommonScaffold::leaveSearch() {
    if (!isSearching())
        return;
    // Text still in the field is reported as empty through textChanged before the bar changes
    // back: after typing "abc" the page's callback gets "" first. A field that is already empty
    // reports nothing.
    _searchField->clear();
    AppBarState next = _state->appBarState();
    next.searchState->query.reset();
    _state->setAppBarState(std::move(next));
}

// Reads the callback from the current state at each change of text, so one replaced through
// setSearchState takes effect with the next change.
void CommonScaffold::search(const QString& text) const {
    const std::optional<AppBarSearchState>& current = _state->appBarState().searchState;
    if (current && current->onSearch.value())
        current->onSearch.value()(text);
}

// Replaces the whole bar in a fixed order: rescue the widgets that are reused, retire the old bar,
// build the new one, then place it. It may run from a click on a button in the old bar, so that
// bar must outlive this call.
void CommonScaffold::rebuildAppBar() {
    if (!_shown || _readyAppBar)
        return;
    // The field and the page's actions outlive the bar that shows them.
    keep(_searchField, this);
    for (const QPointer<QWidget>& action : _actions)
        keep(action, this);
    if (_appBarRoot) {
        // Moving the old bar out of the area frees the grid cell for the new one, although the
        // deletion comes later.
        _appBarRoot->setParent(this);
        deleteSoon(this, _appBarRoot);
        _appBarRoot = nullptr;
    }

    const bool searching = isSearching();
    QWidget* leading = nullptr;
    QWidget* title = nullptr;
    QList<QWidget*> actions;
    QColor background = QColor::fromRgba(theme::role::surface);
    if (searching) {
        const QColor grey = QColor::fromRgba(searchIconColor);
        background = isDark(this) ? QColor::fromRgba(searchDarkBackground) : QColor(Qt::white);
        QToolButton* back =
            ScaffoldAppBar::iconButton(image::tkArrowBack, QStringLiteral("leave search"), grey);
        connect(back, &QToolButton::clicked, this, &CommonScaffold::leaveSearch);
        leading = back;
        title = _searchField;
        QToolButton* close = ScaffoldAppBar::iconButton(image::tkClose, QStringLiteral("close search"), grey);
        connect(close, &QToolButton::clicked, this, &CommonScaffold::closeSearch);
        // The page's own actions are left out while searching; they stay hidden under the scaffold
        // until the next normal bar takes them.
        actions.append(close);
    } else {
        auto* label = new QLabel(_title);
        applyTextStyle(label, Theme::textTheme().titleLarge);
        title = label;
        if (_state->appBarState().searchState) {
            QToolButton* search = ScaffoldAppBar::iconButton(image::tkSearch, QStringLiteral("search"));
            connect(search, &QToolButton::clicked, this, &CommonScaffold::startSearch);
            actions.append(search);
        }
        for (const QPointer<QWidget>& action : _actions)
            if (action)
                actions.append(action);
    }
    auto* bar = new ScaffoldAppBar(leading, title, actions, background);
    QWidget* root = bar;
    if (searching) {
        // Starts from the bar's existing palette, so the background set by its constructor stays.
        // The search field keeps the font it was given explicitly.
        applyTextStyle(bar, Theme::textTheme().bodyMedium);
        // While searching a back attempt only leaves search mode, and the
        // window's close button is held off.
        auto* scope = new CommonPopScope(bar, [self = QPointer<CommonScaffold>(this)] {
            // Leaving search replaces the bar and with it the scope that is asking. The scope is
            // hidden now and deleted on a later pass, so it still exists while this check runs.
            if (self)
                self->leaveSearch();
            return stayOnPage();
        });
        root = new SystemBackBlock(scope);
    }
    _appBarRoot = root;
    _appBarGrid->addWidget(root, 0, 0);
    // A new widget is stacked above its siblings; lowered, it leaves a loading bar in the same
    // cell visible.
    root->lower();
    root->show();
    // Comes after show(), when the field is on screen and can take the typing.
    if (searching)
        _searchField->setFocus(Qt::OtherFocusReason);
}

void CommonScaffold::rebuildChips() {
    if (!_shown)
        return;
    // takeAt hands over the layout item but not its widget, so the two are released separately:
    // the item at once, the chip later.
    while (QLayoutItem* item = _chips->takeAt(0)) {
        if (QWidget* chip = item->widget())
            deleteSoon(this, chip); // a chip may be deleting itself from its own click
        delete item;
    }
    const QStringList& keywords = _state->keywords();
    for (const QString& keyword : keywords) {
        auto* chip = new CommonChip(
            keyword,
            [state = QPointer<CommonScaffoldState>(_state), keyword] {
                if (state)
                    state->deleteKeyword(keyword);
            },
            ChipType::delete_, std::nullopt, _chipArea);
        _chips->addWidget(chip);
    }
    _chipArea->setVisible(!keywords.isEmpty());
    // Also runs for the first build, so the page is told its starting list even when that is
    // empty. The hidden chip area is passed as null, and the list is read when the callback runs,
    // not now.
    if (_onKeywordsUpdate)
        afterNextPaint({this, _chipArea->isVisible() ? _chipArea : nullptr, _body, _appBarRoot}, [this] {
            if (_onKeywordsUpdate)
                _onKeywordsUpdate(_state->keywords());
        });
}

// The pointer itself is the record of whether the bar is shown, so a repeated value changes
// nothing. Deleting the bar also takes it out of the grid.
void CommonScaffold::setLoading(bool loading) {
    if (loading == (_loadingBar != nullptr))
        return;
    if (!loading) {
        delete _loadingBar;
        _loadingBar = nullptr;
        return;
    }
    auto* bar = new QProgressBar(_appBarArea);
    bar->setObjectName(QStringLiteral("loading bar"));
    bar->setRange(0, 0); // indeterminate
    bar->setTextVisible(false);
    bar->setFixedHeight(loadingBarHeight);
    _loadingBar = bar;
    _appBarGrid->addWidget(bar, 0, 0, Qt::AlignBottom);
    bar->raise();
    bar->show();
}

} // namespace nuvora
