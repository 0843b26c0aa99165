#pragma once

#include <QString>

namespace nuvora {

// The system clipboard's text.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // The clipboard's text now (empty when it holds none).
    virtual QString text() const = 0;
    // Replaces the clipboard's content by the text.
    virtual void setText(const QString& text) = 0;
};

} // namespace nuvora
