/*
 * Lays out and paints short texts. CompactText takes its line breaks from lines(), which
 * heightForWidth and drawText share, so the height asked for matches what is drawn at that width,
 * while sizeHint measures the text unwrapped. Style and breaks are worked out anew on each call,
 * so a units change needs only a new layout and a repaint. NullStatus is a QLabel that holds its
 * own font and palette, and so has to set them again.
 */
#include "widgets/texts.h"

#include "widgets/units.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvora {

CompactText::CompactText(QString text, std::optional<TextStyle> style, QWidget* parent)
    : QWidget(parent)
    , _text(std::move(text))
    , _style(std::move(style)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(_text);
    connect(&units(), &Units::changed, this, [this] {
        updateGeometry();
        update();
    });
}

// The mode changes what the last line shows, not how many lines there are, so the geometry stays
// valid.
void CompactText::setOverflow(Qt::TextElideMode overflow) {
    if (overflow == _overflow)
        return;
    _overflow = overflow;
    update();
}

void CompactText::setMaxLines(std::optional<int> lines) {
    // The count in lines() starts at 1, so a limit of 0 would never be met and the text would go
    // uncut.
    if (lines && *lines < 1)
        lines = 1;
    if (lines == _maxLines)
        return;
    _maxLines = lines;
    updateGeometry();
    update();
}

void CompactText::setAlignment(Qt::Alignment alignment) {
    if (alignment == _alignment)
        return;
    _alignment = alignment;
    update();
}

TextStyle CompactText::style() const {
    TextStyle style = Theme::textTheme().bodyMedium.merged(TextStyle{.size = std::nullopt,
                                                                     .weight = std::nullopt,
                                                                     .color = std::nullopt,
                                                                     .height = 1.0,
                                                                     .letterSpacing = std::nullopt});
    return _style ? style.merged(*_style) : style;
}

QList<CompactText::Line> CompactText::lines(double width) const {
    const QFont font = style().font();
    const QFontMetricsF metrics(font);
    QList<Line> out;
    if (_text.isEmpty())
        return out;
    // Explicit line breaks are kept; each paragraph wraps at the width.
    QTextLayout layout(_text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    const int limit = _maxLines.value_or(std::numeric_limits<int>::max());
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // At least 1, so that a zero or negative width still leaves room to wrap in.
        line.setLineWidth(std::max(1.0, width));
        // With a limit of 2 this holds once one line is stored: everything from the start of the
        // second line is taken, its line breaks turned into spaces, and the loop ends.
        if (int(out.size()) + 1 == limit) {
            // The last allowed line holds the rest, cut with the overflow mode.
            QString rest = _text.mid(line.textStart()).replace(QChar('\n'), QChar(' '));
            const QString shown =
                _overflow == Qt::ElideNone ? rest : metrics.elidedText(rest, _overflow, std::max(1.0, width));
            // Capped at the available width so drawText never computes a negative gap: a clipped
            // text that is too wide starts at the left edge, whatever its alignment.
            out.push_back({shown, std::min(metrics.horizontalAdvance(shown), width)});
            break;
        }
        const QString part = _text.mid(line.textStart(), line.textLength()).remove(QChar('\n'));
        out.push_back({part, line.naturalTextWidth()});
    }
    layout.endLayout();
    return out;
}

// Assumes no wrapping: two paragraphs ask for the width of the wider one and two line heights, or
// one line height if the limit is 1. An empty text still asks for one line.
QSize CompactText::sizeHint() const {
    const TextStyle s = style();
    const QFontMetricsF metrics(s.font());
    double width = 0;
    const QStringList paragraphs = _text.split(QChar('\n'));
    for (const QString& paragraph : paragraphs)
        width = std::max(width, metrics.horizontalAdvance(paragraph));
    const int count = std::min<int>(int(paragraphs.size()), _maxLines.value_or(int(paragraphs.size())));
    return QSize(int(std::ceil(width)), int(std::ceil(s.lineHeightPx() * (_text.isEmpty() ? 1 : count))));
}

// The zero width lets a layout squeeze the text, which then wraps or is cut.
QSize CompactText::minimumSizeHint() const {
    return QSize(0, int(std::ceil(style().lineHeightPx())));
}

// An empty text has no lines but keeps the height of one, as in the size hints.
int CompactText::heightForWidth(int width) const {
    const auto count = std::max<qsizetype>(1, lines(width).size());
    return int(std::ceil(style().lineHeightPx() * double(count)));
}

void CompactText::drawText(QPainter& painter, const QRectF& box, const QColor& color) const {
    const TextStyle s = style();
    const QFont font = s.font();
    const QFontMetricsF metrics(font);
    const double lineHeight = s.lineHeightPx();
    const QList<Line> shown = lines(box.width());
    const double total = lineHeight * double(shown.size());
    double top = box.top();
    // A text taller than the box gets a negative offset: 28 in a box of 20 starts 4 above it, and
    // the clip cuts both ends equally.
    if (_alignment & Qt::AlignVCenter)
        top += (box.height() - total) / 2;
    else if (_alignment & Qt::AlignBottom)
        top += box.height() - total;
    painter.save();
    painter.setFont(font);
    painter.setPen(color);
    // Intersecting keeps a clip the caller has already set; the save and restore around the
    // drawing hand the painter back unchanged.
    painter.setClipRect(box, Qt::IntersectClip);
    // The glyphs sit centred in their line box, as a tight line height wants.
    const double glyphs = metrics.ascent() + metrics.descent();
    for (const Line& line : shown) {
        double left = box.left();
        if (_alignment & Qt::AlignHCenter)
            left += (box.width() - line.width) / 2;
        else if (_alignment & Qt::AlignRight)
            left += box.width() - line.width;
        // With a line height of 14, ascent 13 and descent 4, the offset is (14 - 17) / 2 = -1.5
        // and the baseline lies 11.5 below the line's top, so the glyph box overhangs the line
        // equally above and below.
        const double baseline = top + (lineHeight - glyphs) / 2 + metrics.ascent();
        painter.drawText(QPointF(left, baseline), line.text);
        top += lineHeight;
    }
    painter.restore();
}

void CompactText::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    drawText(painter, rect(), style().color.value_or(QColor::fromRgba(theme::role::onSurface)));
}

NullStatus::NullStatus(const QString& label, QWidget* parent)
    : QLabel(label, parent) {
    setAlignment(Qt::AlignCenter);
    setWordWrap(true);
    applyStyle();
    // The label keeps the font it was given, so a units change has to set a freshly computed one.
    connect(&units(), &Units::changed, this, &NullStatus::applyStyle);
}

TextStyle NullStatus::style() {
    return toBold(Theme::textTheme().titleMedium);
}

void NullStatus::applyStyle() {
    const TextStyle s = style();
    setFont(s.font());
    // Works on a copy of the current palette, so only the text colour changes and the other roles
    // stay.
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, s.color.value_or(QColor::fromRgba(theme::role::onSurface)));
    setPalette(palette);
}

} // namespace nuvora
