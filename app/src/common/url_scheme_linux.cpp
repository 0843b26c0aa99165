/*
 * Makes the executable the user's handler of a scheme in two steps: it rewrites a desktop entry
 * that lists the handled schemes, then names that entry as the scheme's default in mimeapps.list.
 * Each call handles one scheme and reads back what earlier calls wrote, so registering several in
 * turn adds up. The first failing step ends the call with its message.
 */
#include "common/desktop_entry.h"
#include "common/url_scheme.h"

#include <QFile>
#include <QStringList>

namespace nuvora {

namespace {

constexpr auto entryGroup = "Desktop Entry";
constexpr auto handlerPrefix = "x-scheme-handler/";

QString fromUtf8(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

} // namespace

std::string Protocol::registerScheme(std::string_view scheme) const {
    if (_options.dataHome.empty() || _options.configHome.empty())
        return "the XDG data or config folder is unknown";
    const QString fileName = fromUtf8(desktopFileName);
    const QString entryPath = fromUtf8(_options.dataHome) + QStringLiteral("/applications/") + fileName;
    const QString type = QLatin1String(handlerPrefix) + fromUtf8(scheme);

    // One entry for every scheme: those it already lists stay.
    QStringList types;
    QFile existing(entryPath);
    if (existing.open(QIODevice::ReadOnly)) {
        // With "x-scheme-handler/clash;" already listed and "clashmeta" asked for, the new entry
        // lists both. An entry without a MimeType value counts as an empty list, and items that
        // are not scheme handlers are dropped.
        const auto listed = desktop_entry::value(QString::fromUtf8(existing.readAll()),
                                                 QLatin1String(entryGroup), QStringLiteral("MimeType"));
        for (const QString& item : listed.value_or(QString()).split(u';', Qt::SkipEmptyParts))
            if (item.startsWith(QLatin1String(handlerPrefix)) && !types.contains(item))
                types.append(item);
    }
    if (!types.contains(type))
        types.append(type);
    // The whole entry is built anew, so Exec follows the executable's present path. The launcher
    // replaces %u with the one link being opened.
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Nuvora\n"
                                         "Exec=") +
                          desktop_entry::execArgument(fromUtf8(_options.executable)) +
                          QStringLiteral(" %u\n"
                                         "Terminal=false\n"
                                         "NoDisplay=true\n"
                                         "MimeType=") +
                          types.join(u';') + QStringLiteral(";\n");
    // The entry comes before the default, so a failure here leaves mimeapps.list without a
    // reference to an entry that was not written.
    if (const QString failure = desktop_entry::writeIfChanged(entryPath, entry); !failure.isEmpty())
        return failure.toStdString();

    const QString listPath = fromUtf8(_options.configHome) + QStringLiteral("/mimeapps.list");
    QFile list(listPath);
    QString text;
    if (list.exists()) {
        // Going on with empty text would lose the defaults the user has set for other types. Only
        // a list that does not exist may start empty.
        if (!list.open(QIODevice::ReadOnly))
            return ("cannot read " + listPath + ": " + list.errorString()).toStdString();
        text = QString::fromUtf8(list.readAll());
        list.close();
    }
    const QString updated =
        desktop_entry::withValue(text, QStringLiteral("Default Applications"), type, fileName);
    return desktop_entry::writeIfChanged(listPath, updated).toStdString();
}

} // namespace nuvora
