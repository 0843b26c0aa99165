/*
 * Reads and edits single keys of a key-file text, quotes command arguments for it, and saves the
 * result. value and withValue keep no state: both split the text into lines, walk to the wanted
 * group and rely on the same two line tests, so reading and writing agree on what counts as a
 * header or a key. withValue builds a whole new text, which writeIfChanged puts on disk only if
 * the bytes differ.
 */
#include "common/desktop_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace nuvora::desktop_entry {

namespace {

bool isGroupHeader(const QString& line) {
    const QString trimmed = line.trimmed();
    return trimmed.startsWith(u'[') && trimmed.endsWith(u']');
}

// The key of an entry line, or nothing for comments, blanks and headers.
std::optional<QString> keyOf(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(u'#') || isGroupHeader(trimmed))
        return std::nullopt;
    const qsizetype equals = trimmed.indexOf(u'=');
    // A line such as "=x" has an empty key and a line without '=' has none, so neither can match a
    // search.
    if (equals <= 0)
        return std::nullopt;
    return trimmed.left(equals).trimmed();
}

} // namespace

// The order of the two passes matters, because the second must also double the backslashes that
// the first one added. The argument $5 becomes "\$5" after the first pass and "\\$5" after the
// second.
QString execArgument(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted += u'"';
    QString written;
    for (const QChar c : quoted) {
        if (c == u'\\')
            written += QStringLiteral("\\\\");
        else if (c == u'\n')
            written += QStringLiteral("\\n");
        else if (c == u'\t')
            written += QStringLiteral("\\t");
        else if (c == u'\r')
            written += QStringLiteral("\\r");
        else if (c == u'%')
            written += QStringLiteral("%%");
        else
            written += c;
    }
    return written;
}

std::optional<QString> value(const QString& text, const QString& group, const QString& key) {
    const QString header = u'[' + group + u']';
    bool inGroup = false;
    for (const QString& line : text.split(u'\n')) {
        if (isGroupHeader(line)) {
            inGroup = line.trimmed() == header;
            continue;
        }
        // Comments and blanks give no key, which never equals the one sought. The first match
        // wins.
        if (inGroup && keyOf(line) == key) {
            const QString trimmed = line.trimmed();
            return trimmed.mid(trimmed.indexOf(u'=') + 1).trimmed();
        }
    }
    return std::nullopt;
}

QString withValue(const QString& text, const QString& group, const QString& key, const QString& value) {
    const QString header = u'[' + group + u']';
    const QString entry = key + u'=' + value;
    QStringList lines = text.split(u'\n');
    // A final newline leaves an empty last piece: keep it last.
    const bool endsWithNewline = !text.isEmpty() && text.endsWith(u'\n');
    if (endsWithNewline)
        lines.removeLast();
    qsizetype groupLine = -1;
    // The group's last line that is not blank, so that a new entry goes before the blank lines
    // ahead of the next group. For the lines [A], x=1, blank, [B] it ends at 1 and the entry is
    // inserted at index 2.
    qsizetype lastEntry = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (isGroupHeader(lines[i])) {
            if (groupLine >= 0)
                break;
            if (lines[i].trimmed() == header)
                groupLine = lastEntry = i;
            continue;
        }
        if (groupLine < 0)
            continue;
        if (keyOf(lines[i]) == key) {
            lines[i] = entry;
            return lines.join(u'\n') + (endsWithNewline ? QStringLiteral("\n") : QString());
        }
        if (!lines[i].trimmed().isEmpty())
            lastEntry = i;
    }
    if (groupLine >= 0) {
        lines.insert(lastEntry + 1, entry);
    } else {
        if (!lines.isEmpty() && !lines.last().trimmed().isEmpty())
            lines.append(QString());
        // An empty text splits into one empty piece; without this the header would start on the
        // second line.
        if (lines.size() == 1 && lines.first().isEmpty())
            lines.clear();
        lines.append(header);
        lines.append(entry);
    }
    return lines.join(u'\n') + u'\n';
}

QString writeIfChanged(const QString& path, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    QFile current(path);
    // A file that is missing or unreadable counts as different and goes on to the write.
    if (current.open(QIODevice::ReadOnly) && current.readAll() == bytes)
        return {};
    current.close();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("cannot make the folder of ") + path;
    QSaveFile file(path);
    // The old file stays in place until commit succeeds, and a short write counts as a failure.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QStringLiteral("cannot write ") + path + QStringLiteral(": ") + file.errorString();
    return {};
}

} // namespace nuvora::desktop_entry
