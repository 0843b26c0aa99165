#pragma once

// The run-time state of the client that is not a setting. Never stored; the
// global state holds one value and replaces it whole on every change.

#include "common/ext/fixed_list.h"
#include "enum/enums.h"
#include "models/engine_view.h"
#include "models/protocol.h"
#include "models/record.h"

#include <QList>
#include <QMap>
#include <QSizeF>
#include <QString>

#include <optional>

namespace nuvora {

// "Size(800.0, 600.0)"; equal only when both sides are exactly equal (QSizeF's
// own == is fuzzy, which a hash cannot follow).
template <>
struct ValueTraits<QSizeF> {
    static void appendText(QString& out, const QSizeF& size);
    static std::size_t hash(const QSizeF& size);
    static bool equals(const QSizeF& a, const QSizeF& b) {
        return a.width() == b.width() && a.height() == b.height();
    }
};

template <>
struct ValueTraits<Package> {
    static void appendText(QString& out, const Package&) { out += u"Package()"; }
    static std::size_t hash(const Package&) { return 0; }
};

// The UI toolkit's system overlay style; the client never sets any of it.
struct SystemUiOverlayStyle {
    std::optional<quint32> statusBarColor; // 0xAARRGGBB
    std::optional<Brightness> statusBarIconBrightness;
    std::optional<quint32> systemNavigationBarColor;
    std::optional<Brightness> systemNavigationBarIconBrightness;
    NUVORA_RECORD(SystemUiOverlayStyle,
                  NUVORA_F(statusBarColor),
                  NUVORA_F(statusBarIconBrightness),
                  NUVORA_F(systemNavigationBarColor),
                  NUVORA_F(systemNavigationBarIconBrightness))
};

// Delay in milliseconds per test URL and proxy name; absent when a test failed.
using DelayMap = QMap<QString, QMap<QString, std::optional<int>>>;

// The layout class of a view width: at most 600 mobile, at most 840 laptop.
ViewMode viewModeOf(double width);

// Collections are implicitly shared (QList, QMap, FixedList), so copying the
// record to change one field copies no items.
struct AppState {
    static constexpr int kRequestsMaxLength = 1000;
    static constexpr int kLogsMaxLength = 1000;
    static constexpr int kTrafficsMaxLength = 30;

    bool isInit = false;
    bool backBlock = false;
    PageLabel pageLabel = PageLabel::dashboard;
    QList<Package> packages;
    int sortNum = 0;
    QSizeF viewSize{0.0, 0.0}; // QSizeF() would be (-1, -1)
    DelayMap delayMap;
    QList<Group> groups;
    int checkIpNum = 0;
    Brightness brightness = Brightness::light;
    std::optional<qint64> runTime; // milliseconds connected; absent while not connected
    QList<ExternalProvider> providers;
    std::optional<QString> localIp;
    // The bounded lists compare by identity: appending to the held list keeps
    // the record equal; a holder stores `copyWith()` to make a change.
    FixedList<TrackerInfo> requests = FixedList<TrackerInfo>(kRequestsMaxLength);
    int version = 0;
    FixedList<Log> logs = FixedList<Log>(kLogsMaxLength);
    FixedList<Traffic> traffics = FixedList<Traffic>(kTrafficsMaxLength);
    Traffic totalTraffic = Traffic();
    bool realTunEnable = false;
    bool loading = false;
    SystemUiOverlayStyle systemUiOverlayStyle;
    NUVORA_RECORD(AppState,
                  NUVORA_F(isInit),
                  NUVORA_F(backBlock),
                  NUVORA_F(pageLabel),
                  NUVORA_F(packages),
                  NUVORA_F(sortNum),
                  NUVORA_F(viewSize),
                  NUVORA_F(delayMap),
                  NUVORA_F(groups),
                  NUVORA_F(checkIpNum),
                  NUVORA_F(brightness),
                  NUVORA_F(runTime),
                  NUVORA_F(providers),
                  NUVORA_F(localIp),
                  NUVORA_F(requests),
                  NUVORA_F(version),
                  NUVORA_F(logs),
                  NUVORA_F(traffics),
                  NUVORA_F(totalTraffic),
                  NUVORA_F(realTunEnable),
                  NUVORA_F(loading),
                  NUVORA_F(systemUiOverlayStyle))

    // The record at start: the system version (sent to the engine at its
    // initialisation) and the platform's brightness, everything else empty.
    static AppState initial(int version, Brightness brightness);

    ViewMode viewMode() const { return viewModeOf(viewSize.width()); }
};

} // namespace nuvora
