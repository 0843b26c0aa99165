#pragma once

#include <QWidget>

namespace nuvora {

// Holds one child and keeps the client's back block on while it is shown: the
// block is set once its first frame has been drawn and cleared when it goes.
// The block is one flag, not a count: removing any block clears it.
class SystemBackBlock final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(SystemBackBlock)

public:
    // Takes `child` (may be null).
    explicit SystemBackBlock(QWidget* child, QWidget* parent = nullptr);
    ~SystemBackBlock() override;

    QWidget* child() const { return _child; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* _child;
    bool _armed = false;
};

} // namespace nuvora
