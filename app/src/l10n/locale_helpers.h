#pragma once

#include "l10n/app_localizations.h"
#include "l10n/locale_value.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace nuvora {

// The age of `date` at `now` as a short text: "5 Minutes Ago", "2 Days Ago",
// "1 Years Ago", or the "just" text under one minute and for future dates. Whole
// days decide years (365 days) and months (30 days); the number is followed by a
// blank and the unit text, then the "ago" text, which brings its own leading
// blank where the language wants one.
QString lastUpdateTimeDesc(const QDateTime& date, const AppLocalizations& l10n,
                           const QDateTime& now = QDateTime::currentDateTime());

// The locale's language is English.
bool isEnLocale(const LocaleValue& locale);
bool isEnLocale(const QLocale& locale);

// The locale's language is Chinese and its country is not CN; a Chinese locale
// without a country counts as Traditional. The QLocale form always has a
// country (QLocale("zh") means China), so there plain "zh" is Simplified.
bool isZhHantLocale(const LocaleValue& locale);
bool isZhHantLocale(const QLocale& locale);

} // namespace nuvora
