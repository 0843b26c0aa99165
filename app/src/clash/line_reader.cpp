#include "clash/line_reader.h"

namespace nuvora {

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
        _partial.append(chunk.constData() + start, i - start);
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
    _partial.append(chunk.constData() + start, chunk.size() - start);
    return lines;
}

} // namespace nuvora
