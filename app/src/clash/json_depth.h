#pragma once

#include <QByteArray>

namespace nuvora {

// Deeper replies are refused before they are decoded: decoding and copying a
// deeply nested value recurses once per level.
inline constexpr int maxJsonDepth = 512;

// Whether the JSON text opens more than `limit` arrays or objects inside one
// another. A byte pass that builds nothing; brackets inside strings do not count.
bool jsonNestedDeeperThan(const QByteArray& text, int limit = maxJsonDepth);

} // namespace nuvora
