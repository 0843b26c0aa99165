// Run by hand: bench_widgets [runs]
// Lays out and paints a RefreshList of 2,000 node-like rows (flag placeholder,
// name, delay text, drawn by a delegate) and a plain QListView of the same
// texts with the default delegate, in pairs within one run: each side builds
// its view, lays the rows out and paints the visible page at ten scroll
// positions. Prints each pair and the ratio's min/median/max against its goal
// (at most 2x). Uses the offscreen platform unless QT_QPA_PLATFORM is set.

#include "widgets/refresh_list.h"
#include "widgets/units.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int kRows = 2000;
constexpr int kPositions = 10;
constexpr double kGoal = 2.0;
constexpr int kDelayRole = Qt::UserRole + 1;

// A node row as the node list draws it: background, flag slot, name, delay.
class NodeDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(option.rect.width(), nuvora::units().px(46));
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const nuvora::Units& u = nuvora::units();
        const QRectF row = option.rect;
        painter->save();
        painter->fillRect(row, QColor(0xF3, 0xF6, 0xFB));
        painter->setRenderHint(QPainter::Antialiasing);
        double x = row.left() + u.w(16);
        const double flag = u.w(24);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(0xD7, 0xEC, 0xFF));
        painter->drawEllipse(QRectF(x, row.center().y() - flag / 2, flag, flag));
        x += flag + u.w(8);
        const QString delay = index.data(kDelayRole).toString();
        const QFont delayFont = u.font(12, 500);
        const int delayWidth = QFontMetrics(delayFont).horizontalAdvance(delay);
        const double right = row.right() - u.w(16);
        painter->setFont(delayFont);
        painter->setPen(QColor(0x19, 0x8C, 0xF8));
        painter->drawText(QRectF(right - delayWidth, row.top(), delayWidth, row.height()), Qt::AlignVCenter,
                          delay);
        const QFont nameFont = u.font(16, 300);
        const QRectF nameBox(x, row.top(), right - delayWidth - u.w(12) - x, row.height());
        painter->setFont(nameFont);
        painter->setPen(QColor(0x19, 0x1D, 0x30));
        const QString name = QFontMetrics(nameFont).elidedText(
            index.data(Qt::DisplayRole).toString(), Qt::ElideRight, static_cast<int>(nameBox.width()));
        painter->drawText(nameBox, Qt::AlignVCenter | Qt::AlignLeft, name);
        painter->restore();
    }
};

QString nodeName(int i) {
    return QString("Node %1 - Region %2 Premium Line").arg(i).arg(i % 37);
}
QString delayText(int i) {
    return QString("%1ms").arg(20 + (i * 37) % 900);
}

// Builds the view, lays the rows out and paints ten pages; answers milliseconds.
template <typename Build>
double timed(Build build) {
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QWidget> widget;
    QListView* view = build(widget);
    widget->resize(375, 766);
    widget->show();
    view->doItemsLayout();
    QScrollBar* bar = view->verticalScrollBar();
    for (int i = 0; i < kPositions; ++i) {
        bar->setValue(bar->maximum() * i / (kPositions - 1));
        const QPixmap page = widget->grab();
        if (page.isNull())
            std::abort();
    }
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    QStandardItemModel nodes;
    QStandardItemModel plain;
    for (int i = 0; i < kRows; ++i) {
        auto* node = new QStandardItem(nodeName(i));
        node->setData(delayText(i), kDelayRole);
        nodes.appendRow(node);
        plain.appendRow(new QStandardItem(nodeName(i) + "  " + delayText(i)));
    }

    const auto refreshList = [&] {
        return timed([&](std::unique_ptr<QWidget>& widget) {
            auto* list = new nuvora::RefreshList();
            widget.reset(list);
            list->view()->setItemDelegate(new NodeDelegate(list->view()));
            list->setModel(&nodes);
            list->setTexts({.pulling = "pull",
                            .armed = "release",
                            .refreshing = "refreshing",
                            .footerIdle = "more",
                            .loading = "loading",
                            .noMoreData = "no more"});
            return list->view();
        });
    };
    const auto plainList = [&](bool uniform = false) {
        return timed([&](std::unique_ptr<QWidget>& widget) {
            auto* view = new QListView();
            widget.reset(view);
            view->setUniformItemSizes(uniform);
            view->setModel(&plain);
            return view;
        });
    };

    // Warm-up: fonts, glyph caches and the style are loaded once.
    refreshList();
    plainList();

    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        // Alternate the order so neither side always runs on a warmer cache.
        double list = 0;
        double bare = 0;
        if (i % 2 == 0) {
            list = refreshList();
            bare = plainList();
        } else {
            bare = plainList();
            list = refreshList();
        }
        ratios.push_back(list / bare);
        std::printf("run %d: RefreshList %.1f ms, plain QListView %.1f ms, ratio %.2fx\n", i + 1, list, bare,
                    list / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d rows, %d painted pages per side\n", kRows, kPositions);
    std::printf(
        "ratio RefreshList / plain QListView: min %.2fx, median %.2fx, max %.2fx (goal: at most %.0fx)\n",
        ratios.front(), ratios[ratios.size() / 2], ratios.back(), kGoal);

    // For information: against the cheapest plain list, one that measures a
    // single row for all (the default measures each of the 2,000 texts).
    std::vector<double> uniform;
    for (int i = 0; i < runs; ++i)
        uniform.push_back(refreshList() / plainList(true));
    std::sort(uniform.begin(), uniform.end());
    std::printf(
        "against a plain QListView with uniform item sizes: min %.2fx, median %.2fx, max %.2fx (no goal)\n",
        uniform.front(), uniform[uniform.size() / 2], uniform.back());
    return ratios[ratios.size() / 2] <= kGoal ? 0 : 1;
}
