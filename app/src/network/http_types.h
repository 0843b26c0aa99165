#pragma once

#include "async/error.h"
#include "models/json.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

namespace nuvora {

// A multipart body: one file part and text fields. It is rebuilt from the file
// whenever the request is sent, so a re-sent upload carries the file again.
struct MultipartBody {
    QString fileField;
    QString filePath; // sent under its base name only
    QList<QPair<QString, QString>> fields;
};

// Everything a request is sent from, kept so that it can be sent again.
struct RequestOptions {
    QByteArray method = "GET";
    QString path;                        // relative to the base URL
    std::optional<Json> query;           // an object of parameters
    std::optional<Json> body;            // a JSON object, encoded compactly in member order
    std::optional<MultipartBody> upload; // instead of `body`
    QList<QPair<QByteArray, QByteArray>> headers;
    int reLogins = 0; // re-logins this request has caused (bounded)

    void setHeader(const QByteArray& name, const QByteArray& value);
    std::optional<QByteArray> header(const QByteArray& name) const;
    // The exact bytes sent (and signed) for a JSON body; empty without one.
    QByteArray bodyText() const;
};

// An answer as the hooks pass it on: `data` is what the caller reads.
struct Response {
    int status = 0;
    QByteArray body;
    Json data; // the decoded body at first, then what the hooks leave
    RequestOptions options;
    bool final = false; // a re-sent request's answer, already through every hook
};

// A failure reported by the HTTP client: a transport failure, a status outside
// 200-299, or an answer a hook rejected. The message is what the user may see
// (none for some rejections).
class NetworkError : public Error {
public:
    explicit NetworkError(std::optional<QString> message)
        : Error(message ? message->toStdString() : std::string("request rejected"))
        , _message(std::move(message)) {}
    const std::optional<QString>& message() const { return _message; }

private:
    std::optional<QString> _message;
};

} // namespace nuvora
