/*
 * Gathers the platform's preferred locales, matches them against the supported ones and starts the
 * load. The lists are ordered by preference, and duplicates are dropped at their later position. A
 * stored setting is loaded as it stands, whereas the preferred list goes through resolve first, so
 * only that path is limited to supported locales.
 */
#include "l10n/locale_resolver.h"

#include <QLocale>
#include <QStringList>

using namespace Qt::StringLiterals;

namespace nuvora {

namespace {

// An absent code and an empty one count as the same.
bool sameCode(const std::optional<QString>& a, const std::optional<QString>& b) {
    return a.value_or(QString()) == b.value_or(QString());
}

bool hasCode(const std::optional<QString>& code) {
    return code && !code->isEmpty();
}

} // namespace

const QList<LocaleValue>& LocaleResolver::supportedLocales() {
    // The order matters: the first entry is the fallback when nothing matches, and zh_CN, as the
    // first Chinese entry, is what a match on language alone gives.
    static const QList<LocaleValue> locales = {
        {u"en"_s, std::nullopt, std::nullopt}, {u"ja"_s, std::nullopt, std::nullopt},
        {u"ru"_s, std::nullopt, std::nullopt}, {u"zh"_s, std::nullopt, u"CN"_s},
        {u"zh"_s, std::nullopt, u"HK"_s},      {u"zh"_s, u"Hant"_s, std::nullopt},
        {u"zh"_s, std::nullopt, u"TW"_s},
    };
    return locales;
}

QList<LocaleValue> LocaleResolver::preferredLocalesFromEnvironment(const QProcessEnvironment& environment) {
    QStringList tags = environment.value(QStringLiteral("LANGUAGE")).split(u':');
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        tags.append(environment.value(QString::fromLatin1(name)));
    QList<LocaleValue> locales;
    for (const QString& tag : tags) {
        const LocaleValue value = LocaleValue::fromTag(tag);
        // Unset variables arrive as empty strings and are dropped here too.
        if (value.language.isEmpty() || value.language == u"c" || value.language == u"posix")
            continue;
        if (!locales.contains(value))
            locales.append(value);
    }
    return locales;
}

QList<LocaleValue> LocaleResolver::platformPreferredLocales() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN)
    return preferredLocalesFromEnvironment(QProcessEnvironment::systemEnvironment());
#else
    QList<LocaleValue> locales;
    for (const QString& tag : QLocale::system().uiLanguages()) {
        const LocaleValue value = LocaleValue::fromTag(tag);
        if (!value.language.isEmpty() && !locales.contains(value))
            locales.append(value);
    }
    return locales;
#endif
}

LocaleValue LocaleResolver::platformLocale() {
    const QList<LocaleValue> preferred = platformPreferredLocales();
    return preferred.isEmpty() ? supportedLocales().first() : preferred.first();
}

LocaleValue LocaleResolver::resolve(const QList<LocaleValue>& preferred,
                                    const QList<LocaleValue>& supported) {
    // The fallback at the end calls first(), which needs a non-empty list.
    if (supported.isEmpty())
        return LocaleValue{u"en"_s, std::nullopt, std::nullopt};
    // Holds a match by language alone for one further round, while the next preferred locale is
    // tried for a closer one.
    std::optional<LocaleValue> languageMatch;
    for (qsizetype i = 0; i < preferred.size(); ++i) {
        const LocaleValue& user = preferred[i];
        for (const LocaleValue& s : supported) {
            if (s.language == user.language && sameCode(s.script, user.script) &&
                sameCode(s.country, user.country))
                return s;
        }
        // Without this guard a locale with no script would match the first entry of its language
        // that has none, before its country was looked at. With it, zh_Hant_TW gives zh_Hant, and
        // zh_Hans_CN finds no script match and gets zh_CN by country.
        if (hasCode(user.script)) {
            for (const LocaleValue& s : supported) {
                if (s.language == user.language && sameCode(s.script, user.script))
                    return s;
            }
        }
        // The guard keeps plain "zh" from matching zh_Hant merely because neither has a country.
        if (hasCode(user.country)) {
            for (const LocaleValue& s : supported) {
                if (s.language == user.language && sameCode(s.country, user.country))
                    return s;
            }
        }
        // The previous locale matched by language alone and had this one's
        // language; this one matched no closer.
        if (languageMatch)
            return *languageMatch;
        for (const LocaleValue& s : supported) {
            if (s.language != user.language)
                continue;
            // When the next locale has the same language it may match closer ("zh", then "zh_TW").
            if (i + 1 < preferred.size() && preferred[i + 1].language == user.language) {
                // For "zh" then "zh_TW", zh_CN is held here and the next round returns zh_TW
                // exactly. For "zh" then "zh_SG", nothing closer turns up and the held zh_CN is
                // returned.
                languageMatch = s;
                break;
            }
            return s;
        }
    }
    // Reached when no preferred language is supported: "fr", "de" ends with the first supported
    // locale.
    return languageMatch.value_or(supported.first());
}

AppLocalizations loadStoredLocale(const std::optional<QString>& storedLocale, const LocaleValue& platform) {
    return AppLocalizations::load(getLocaleForString(storedLocale).value_or(platform));
}

AppLocalizations loadPreferredLocale(const QList<LocaleValue>& preferred) {
    return AppLocalizationDelegate::instance().load(LocaleResolver::resolve(preferred));
}

} // namespace nuvora
