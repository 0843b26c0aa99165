#pragma once

// Temporary stand-in for the shared helper-service client, used only while that
// client is not in this tree. Same interface and behaviour for the three helper
// routes; nothing else.

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace nuvora {

class Request {
public:
    // POST /start {"path": the engine's path, "arg": arg}; true iff 200 and an empty body.
    QCoro::Task<bool> startCoreByHelper(QString arg);
    // POST /stop; true iff 200 and an empty body.
    QCoro::Task<bool> stopCoreByHelper();
    // GET /ping; true iff 200 and the body equals the expected reply.
    QCoro::Task<bool> pingHelper();
};

Request& request();
QString expectedHelperReply();
void setHelperBaseUrlForTesting(const QUrl& url);

} // namespace nuvora
