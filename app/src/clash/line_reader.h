#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace nuvora {

// Splits a byte stream into lines ended by "\n", "\r\n" or "\r". A line split
// over several chunks comes out once, when its end arrives. A line longer than
// the limit is dropped whole (its bytes are not kept) and counted.
class LineReader final {
public:
    // As much as the engine accepts in one line.
    static constexpr qsizetype maxLineBytes = qsizetype(256) << 20;

    explicit LineReader(qsizetype limit = maxLineBytes)
        : _limit(limit) {}

    std::vector<QByteArray> feed(const QByteArray& chunk);
    // Lines dropped for their length since the last call.
    int takeDroppedLines() { return std::exchange(_dropped, 0); }

private:
    // Adds `length` bytes of `data` to the line being read, unless that makes it too long.
    void append(const char* data, qsizetype length);

    QByteArray _partial;
    bool _afterCr = false;    // the last chunk ended in "\r": a leading "\n" belongs to it
    bool _discarding = false; // the current line went past the limit: skip to its end
    qsizetype _limit;
    int _dropped = 0;
};

} // namespace nuvora
