#pragma once

#include <string>
#include <vector>

namespace nuvora::runner {

// Runs the program: the application object, the hidden main window, the app
// library from <program folder>/data/app.so with its plug-ins and its entry,
// then the message loop. `argc` and `argv` are Qt's; `appArguments` (UTF-8)
// reach the app's entry unchanged. Answers the exit code: the loop's (0 once
// the main window is destroyed), or 1 at once when the window cannot be opened
// (no display, no library, a missing entry point, an entry that fails).
int run(int& argc, char** argv, std::vector<std::string> appArguments);

} // namespace nuvora::runner
