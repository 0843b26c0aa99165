#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

#include <functional>

class QWidget;

namespace nuvora {

class AppController;

// What the runner lends the app: its hidden top-level window, in which the
// root view is built, and the call that has it shown once the view is ready.
// Without one (the small test client) no window is built and the controller
// starts on its own.
struct RunnerWindow {
    QWidget* window = nullptr;
    std::function<void()> viewReady;
};
void setRunnerWindow(RunnerWindow window);

// The app library's entry, called by the runner (once its application object
// exists) with its arguments after the program name (they are ignored). Names
// the application first, then starts `_startApp` without waiting for it.
void main(const QStringList& arguments);

// Names the application (setUpAppIdentity); when start-up cannot go on, says
// why on the error output and ends the process with code 1.
void setUpAppIdentityOrExit();

// Waits for `_prepareApp`, then runs the application (`_startController`). A
// start-up step that fails is logged with its name and ends the process with
// code 1.
QCoro::Task<> _startApp();

// Once start-up is done: makes the process-wide account client, provider
// container and application controller (registered with the global state, the
// account client's hooks answered by it), then starts the controller's `init`
// and, once that has ended, `initLink`; neither is waited for. Made once: a
// later call answers the same controller.
AppController& _startController();

// The start-up sequence before the first frame, in a fixed order. Ends the
// process with code 0 when another instance holds the single-instance lock
// (once that instance has the link URIs of this start's command line), and
// with code 1 when the application was not named first or the lock file
// cannot be made.
QCoro::Task<> _prepareApp();

// "<version name>+<build number>" of this build.
QString appVersionText();

} // namespace nuvora
