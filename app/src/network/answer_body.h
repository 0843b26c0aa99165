#pragma once

#include "models/json.h"

#include <QByteArrayView>

namespace nuvora {

// The JSON of an answer body, exactly as Json::parse gives it (a discarded
// value when it is not JSON). An encrypted answer is an envelope around one
// long Base64 text, which the JSON lexer would copy byte by byte; a top-level
// "data" text that needs no decoding is lifted out whole instead, and only the
// rest of the envelope goes through the parser.
Json parseAnswerBody(QByteArrayView body);

} // namespace nuvora
