/*
 * Cuts arriving chunks into lines, carrying the unfinished tail, a trailing "\r" and the too-long
 * state from one call to the next, so a line comes out the same wherever the chunks were split.
 */
#include "clash/line_reader.h"

#include <utility>

namespace nuvora {

void LineReader::append(const char* data, qsizetype length) {
    if (_discarding)
        return;
    // A line of exactly the limit is still kept.
    if (_partial.size() + length > _limit) {
        _partial = QByteArray();
        _discarding = true;
        ++_dropped;
        return;
    }
    _partial.append(data, length);
}

std::vector<QByteArray> LineReader::feed(const QByteArray& chunk) {
    std::vector<QByteArray> lines;
    qsizetype start = 0;
    if (_afterCr && !chunk.isEmpty()) {
        _afterCr = false;
        if (chunk.front() == '\n')
            start = 1;
    }
    for (qsizetype i = start; i < chunk.size(); ++i) {
        const char c = chunk[i];
        if (c != '\n' && c != '\r')
            continue;
        append(chunk.constData() + start, i - start);
        // Discarding stops at the line's end, so the next line starts fresh; an empty line is
        // still returned.
        if (!std::exchange(_discarding, false))
            lines.push_back(std::exchange(_partial, {}));
        if (c == '\r') {
            if (i + 1 < chunk.size()) {
                if (chunk[i + 1] == '\n')
                    ++i;
            } else {
                _afterCr = true;
            }
        }
        start = i + 1;
    }
    append(chunk.constData() + start, chunk.size() - start);
    return lines;
}

} // namespace nuvora
