#pragma once

// The user's script: a `main` function that rewrites the generated engine
// configuration. It runs in a JavaScript engine of its own on a worker thread,
// with the language and `console` only: no network, no files, no modules.

#include "async/error.h"
#include "models/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>

namespace nuvora {

// The script failed: it threw (the exception's text), did not define `main`,
// returned something other than a plain object, or ran past its limit.
class ScriptError : public Error {
public:
    using Error::Error;
};

// How long a script may run before it is interrupted.
inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};

// "the script ran longer than 10 seconds" for the default limit.
QString scriptTimeoutText(std::chrono::milliseconds limit);

// Runs `script` on the calling thread in a fresh engine: its text followed by
// a line naming `main`, which is then called with `config` parsed in the
// engine. Answers main's value as JSON; throws ScriptError.
Json runScript(const QString& script, const Json& config, std::chrono::milliseconds limit = kScriptTimeLimit);

// `runScript` on a worker thread. The configuration is shared, not copied, on
// the way in and out, so a large one costs nothing on the UI thread.
QCoro::Task<std::shared_ptr<Json>> evaluateScript(QString script, std::shared_ptr<const Json> config,
                                                  std::chrono::milliseconds limit = kScriptTimeLimit);

} // namespace nuvora
