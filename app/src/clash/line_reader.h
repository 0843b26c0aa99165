#pragma once

#include <QByteArray>

#include <vector>

namespace nuvora {

// Splits a byte stream into lines ended by "\n", "\r\n" or "\r". A line split
// over several chunks comes out once, when its end arrives.
class LineReader final {
public:
    std::vector<QByteArray> feed(const QByteArray& chunk);

private:
    QByteArray _partial;
    bool _afterCr = false; // the last chunk ended in "\r": a leading "\n" belongs to it
};

} // namespace nuvora
