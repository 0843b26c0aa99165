/*
 * Makes notices under a fresh id, and shows a component in the text form by its class name while
 * its object lives.
 */
#include "models/view_state.h"

#include <QUuid>

namespace nuvora {

CommonMessage CommonMessage::create(QString text) {
    return {QUuid::createUuid().toString(QUuid::WithoutBraces), std::move(text), std::chrono::seconds(3)};
}

void ValueTraits<UiComponent>::appendText(QString& out, const UiComponent& component) {
    if (component)
        out += QLatin1StringView(component->metaObject()->className());
    else
        out += u"null";
}

} // namespace nuvora
