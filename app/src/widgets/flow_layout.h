#pragma once

#include <QLayout>
#include <QList>

namespace nuvora {

// Lays its items out left to right and starts a new line when the next one no
// longer fits, with fixed gaps between neighbours and between lines. Its height
// follows from the width it is given.
class FlowLayout final : public QLayout {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FlowLayout)

public:
    explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 0, int verticalSpacing = 0);
    ~FlowLayout() override;

    int horizontalSpacing() const { return _hSpacing; }
    int verticalSpacing() const { return _vSpacing; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;

    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    // Places the items inside `rect` (only measures when `apply` is false);
    // answers the height used, margins included.
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _hSpacing;
    int _vSpacing;
};

} // namespace nuvora
