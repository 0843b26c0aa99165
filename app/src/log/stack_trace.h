#pragma once

#include <QStringList>

namespace nuvora {

// Frames of a call stack, innermost first, as readable texts.
using StackTrace = QStringList;

// The stack of the caller, innermost first, without this function's own frame.
// Call it in the catch block, so the trace shows where the error was caught.
// Answers an empty list where the platform offers no stack walk.
StackTrace captureStackTrace();

// Whether a frame lies inside the logging component (such frames are left out
// of the file log, they say nothing about the caller).
bool isLoggingFrame(const QString& frame);

} // namespace nuvora
