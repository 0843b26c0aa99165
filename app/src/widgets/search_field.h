#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class QLineEdit;
class QToolButton;

namespace nuvora {

// A one-line search box: the magnifier, the text, and a clear button while
// there is text. Enter submits; Esc clears the text, and Esc on an empty field
// cancels. It keeps Esc from reaching the page's back handling.
class SearchField final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SearchField)

public:
    // Lengths in design units.
    struct Style {
        double height = 40;
        double radius = 8;
        double paddingX = 12;
        double iconSize = 20;
        double gap = 8; // between an icon and the text
        double fontSize = 14;
        QColor fill = QColor::fromRgb(0xDC, 0xE1, 0xE8);
        QColor text = QColor::fromRgb(0x19, 0x1D, 0x30);
        QColor placeholder = QColor::fromRgb(0x79, 0x7C, 0x8F);
        QString searchImage; // built-in image names; empty: the toolkit's search and close icons
        QString clearImage;
    };

    explicit SearchField(QWidget* parent = nullptr);

    QString text() const;
    void setText(const QString& text);
    void clear();
    void setPlaceholderText(const QString& text);
    QString placeholderText() const;

    void setStyle(const Style& style);
    const Style& style() const { return _style; }

    QLineEdit* lineEdit() const { return _edit; }
    QToolButton* clearButton() const { return _clear; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void textChanged(const QString& text);
    // Enter, with the text as it is (empty included).
    void submitted(const QString& text);
    // Esc on an empty field.
    void cancelled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void relayout();
    void placeChildren();
    QString searchImage() const;

    Style _style;
    QLineEdit* _edit;
    QToolButton* _clear;
};

} // namespace nuvora
