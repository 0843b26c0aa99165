#pragma once

// The message host's view: each message on show as the plain toast's box, in a
// column at the top of the canvas, newest last. It lies above the pages and
// below every dialog, sheet and toast, and lets clicks through.

#include "models/view_state.h"

#include <QList>
#include <QRectF>
#include <QWidget>

namespace nuvora {

class MessageOverlay final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(MessageOverlay)

public:
    static constexpr double topInset = 16; // units from the top of the canvas
    static constexpr double gap = 8;

    // Lives as a child of `canvas`, filling it.
    explicit MessageOverlay(QWidget* canvas);

    // The messages on show, oldest first (what MessageHost::messagesChanged gives).
    void setMessages(const QList<CommonMessage>& messages);
    const QList<CommonMessage>& messages() const { return _messages; }
    // Where each message's box is drawn, in the order given.
    QList<QRectF> boxes() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // Above the pages and every other widget of the canvas, below its overlay layers.
    void restack();

    QList<CommonMessage> _messages;
};

} // namespace nuvora
