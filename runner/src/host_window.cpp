/*
 * Builds the main window, whose destruction on close ends the run.
 */
#include "host_window.h"

namespace nuvora::runner {

HostWindow::HostWindow() {
    setWindowTitle(QStringLiteral("Nuvora"));
    setAttribute(Qt::WA_DeleteOnClose);
    setGeometry(10, 10, 1280, 720);
}

} // namespace nuvora::runner
