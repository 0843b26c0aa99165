#pragma once

#include <QWidget>

namespace nuvora::runner {

// The one main window: created hidden, titled "Nuvora", at (10, 10) and
// 1280 x 720 in device-independent pixels. The app places its root view in it.
// Closing it (unless the app refuses the close event) destroys it.
class HostWindow final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HostWindow)

public:
    HostWindow();
};

} // namespace nuvora::runner
