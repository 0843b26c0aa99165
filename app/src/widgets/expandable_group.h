#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace nuvora {

class GroupHeader;

// A titled header row over a content widget: a click on the header (or Space
// or Enter while it has focus) shows or hides the content. The header's arrow
// points down while expanded and right while collapsed.
class ExpandableGroup final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ExpandableGroup)
    Q_PROPERTY(bool expanded READ isExpanded WRITE setExpanded NOTIFY expandedChanged)

public:
    // Lengths in design units.
    struct Style {
        double headerHeight = 54;
        double paddingX = 18.5;
        double paddingY = 11;
        double arrowSize = 16;
        double gap = 12; // between the arrow and the title
        double fontSize = 16;
        int fontWeight = 300;
        QColor background = QColor::fromRgb(0xF3, 0xF6, 0xFB);
        QColor text = QColor::fromRgb(0x19, 0x1D, 0x30);
    };

    // The group takes `content`.
    ExpandableGroup(const QString& title, QWidget* content, bool expanded = true, QWidget* parent = nullptr);

    bool isExpanded() const { return _expanded; }
    // No signal when it already is.
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!_expanded); }

    void setTitle(const QString& title);
    QString title() const;
    void setStyle(const Style& style);
    const Style& style() const { return _style; }

    QWidget* header() const;
    QWidget* content() const { return _content; }

signals:
    // A real change only, by the user or by setExpanded.
    void expandedChanged(bool expanded);

private:
    Style _style;
    GroupHeader* _header;
    QWidget* _content;
    bool _expanded;
};

} // namespace nuvora
