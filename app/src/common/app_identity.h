#pragma once

#include <QString>

#include <optional>

namespace nuvora {

// Names the application and its organisation ("Nuvora"), which every per-user
// folder depends on. The one place that does so; `main` calls it before anything
// else, so it must run before any path is resolved or the logger is created.
// Answers why start-up cannot go on: a path or the logger was resolved first
// (under the wrong name), there is no application object, or the platform
// reports no usable home folder. Nothing when the client may start.
std::optional<QString> setUpAppIdentity();

// Whether setUpAppIdentity has named the application.
bool isAppIdentitySet();

} // namespace nuvora
