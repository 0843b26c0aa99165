/*
 * Turns a date into a short age text and classifies locales by language and country. The QLocale
 * overloads convert to LocaleValue first, so both forms follow one rule.
 */
#include "l10n/locale_helpers.h"

namespace nuvora {

QString lastUpdateTimeDesc(const QDateTime& date, const AppLocalizations& l10n, const QDateTime& now) {
    // Positive for a past date. A future date gives zero or negative counts, fails each test below
    // and ends at the "just" text.
    const qint64 ms = date.msecsTo(now);
    const qint64 days = ms / (24 * 3600 * 1000LL);
    const qint64 hours = ms / (3600 * 1000LL);
    const qint64 minutes = ms / (60 * 1000LL);
    const auto ago = [&](qint64 count, const QString& unit) {
        return QString::number(count) + u' ' + unit + l10n.ago();
    };
    // The counts are totals, not remainders, so the largest unit must be tested first: 400 days
    // gives 400 / 365 = 1 year, while 364 days gives 364 / 30 = 12 months.
    if (days >= 365)
        return ago(days / 365, l10n.years());
    if (days >= 30)
        return ago(days / 30, l10n.months());
    if (days >= 1)
        return ago(days, l10n.days());
    if (hours >= 1)
        return ago(hours, l10n.hours());
    if (minutes >= 1)
        return ago(minutes, l10n.minutes());
    return l10n.just();
}

bool isEnLocale(const LocaleValue& locale) {
    return currentLanguageCode(locale.language) == u"en";
}

bool isEnLocale(const QLocale& locale) {
    return isEnLocale(LocaleValue::fromQLocale(locale));
}

bool isZhHantLocale(const LocaleValue& locale) {
    if (currentLanguageCode(locale.language) != u"zh")
        return false;
    return currentCountryCode(locale.country.value_or(QString())) != u"CN";
}

bool isZhHantLocale(const QLocale& locale) {
    return isZhHantLocale(LocaleValue::fromQLocale(locale));
}

} // namespace nuvora
