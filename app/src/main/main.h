#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

namespace nuvora {

// The app library's entry, called by the runner with its arguments after the
// program name (they are ignored). Starts `_startApp` without waiting for it.
void main(const QStringList& arguments);

// Waits for `_prepareApp`, then runs the application.
QCoro::Task<> _startApp();

// The start-up sequence before the first frame, in a fixed order. Ends the
// process with code 0 when another instance holds the single-instance lock.
QCoro::Task<> _prepareApp();

// "<version name>+<build number>" of this build.
QString appVersionText();

} // namespace nuvora
