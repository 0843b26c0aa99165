/*
 * Turns connections, traffic counts and IP lookup answers into checked values and display text.
 * JSON readers build a value only from input of the right kind and throw otherwise, so callers get
 * no half-read result. For traffic text, one unit choice feeds both the number and the unit name,
 * and the appendText functions build on that. Filtering and formatting are const and keep no state
 * between calls; only the current time is read from outside.
 */
#include "models/engine_view.h"

#include "common/ext/extensions.h"

#include <QStringList>

#include <set>

namespace nuvora {

QString currentTimeText() {
    return showFull(QDateTime::currentDateTime());
}

QString TrackerInfo::progressText() const {
    if (metadata.uid == 0)
        return metadata.process;
    return metadata.process + u'(' + QString::number(metadata.uid) + u')';
}

QString TrackerInfo::desc() const {
    QStringList address;
    for (const QString& part : {metadata.host, metadata.destinationIP})
        if (!part.isEmpty())
            address << part;
    return metadata.network + QStringLiteral("://") + address.join(u'/') + u':' + metadata.destinationPort;
}

std::vector<TrackerInfo> TrackerInfosState::list() const {
    const QString trimmed = query.toLower().trimmed();
    // The destination IP is matched against the untrimmed query.
    const QString untrimmed = query.toLower();
    std::vector<TrackerInfo> out;
    for (const auto& info : trackerInfos) {
        // A keyword must equal a whole chain name or the process name, case included, whereas the
        // query below matches any part in any case. Every keyword has to be present; with none,
        // all connections go on to the query test.
        std::set<QString> tags(info.chains.begin(), info.chains.end());
        tags.insert(info.metadata.process);
        bool hasKeywords = true;
        for (const auto& keyword : keywords)
            hasKeywords = hasKeywords && tags.count(keyword);
        if (!hasKeywords)
            continue;
        QString chains;
        for (const auto& chain : info.chains)
            chains += chain;
        const auto& m = info.metadata;
        // An empty query is contained in every string, so it filters nothing out.
        if (m.network.toLower().contains(trimmed) || m.host.toLower().contains(trimmed) ||
            m.destinationIP.toLower().contains(untrimmed) || m.process.toLower().contains(trimmed) ||
            chains.toLower().contains(trimmed))
            out.push_back(info);
    }
    return out;
}

// Equality includes the timestamp, so two samples with the same counts but built in different
// milliseconds are unequal.
Traffic::Traffic(qint64 upBytes, qint64 downBytes)
    : timestamp(QDateTime::currentMSecsSinceEpoch())
    , up{upBytes}
    , down{downBytes} {}

Traffic Traffic::fromMap(const Json& map) {
    const auto count = [&](const char* key) -> qint64 {
        const auto it = map.find(key);
        if (it == map.end() || it->is_null())
            return 0;
        // Stricter than the general integer reader, which truncates reals: 5.0 is refused here.
        if (!it->is_number_integer())
            throw DecodeError(std::string("Traffic.") + key + ": expected an integer, got " +
                              it->type_name());
        try {
            // Refuses a count above the signed 64-bit range instead of wrapping it.
            return fromJson<qint64>(*it);
        } catch (const DecodeError& e) {
            throw DecodeError(std::string("Traffic.") + key + ": " + e.what());
        }
    };
    // Without this check a non-object would find neither key and pass as a sample of zero traffic.
    if (!map.is_object())
        throw DecodeError(std::string("Traffic: expected an object, got ") + map.type_name());
    return Traffic(count("up"), count("down"));
}

TrafficValueShow TrafficValue::trafficValueShow() const {
    constexpr struct {
        qint64 size;
        TrafficUnit unit;
    } units[] = {{1LL << 40, TrafficUnit::TB},
                 {1LL << 30, TrafficUnit::GB},
                 {1LL << 20, TrafficUnit::MB},
                 {1LL << 10, TrafficUnit::KB}};
    // Largest unit first, so the first match wins. The comparison is strict: 1536 gives 1.5 KB,
    // but exactly 1024 stays 1024 B. Zero and negative counts also fall through to B.
    for (const auto& u : units)
        if (value > u.size)
            return {double(value) / double(u.size), u.unit};
    return {double(value), TrafficUnit::B};
}

QString TrafficValue::showValue() const {
    return fixed(trafficValueShow().value);
}

QString TrafficValue::showUnit() const {
    const auto name = enumName(trafficValueShow().unit);
    return QString::fromLatin1(name.data(), qsizetype(name.size()));
}

QString TrafficValue::show() const {
    return showValue() + u' ' + showUnit();
}

void ValueTraits<TrafficValue>::appendText(QString& out, const TrafficValue& value) {
    out += value.showValue() + value.showUnit();
}

namespace {

IpInfo readIpInfo(const Json& json, const char* countryKey) {
    const auto text = [&](const char* key) {
        // find runs only on an object; the test below repeats the kind check before the iterator
        // is dereferenced.
        const auto it = json.is_object() ? json.find(key) : json.end();
        if (!json.is_object() || it == json.end() || !it->is_string())
            throw FormatError("invalid json");
        return QString::fromStdString(it->get<std::string>());
    };
    return {text("ip"), text(countryKey)};
}

} // namespace

IpInfo IpInfo::fromFirstSourceJson(const Json& json) {
    return readIpInfo(json, "country_code");
}
IpInfo IpInfo::fromSecondSourceJson(const Json& json) {
    return readIpInfo(json, "country_code");
}
IpInfo IpInfo::fromThirdSourceJson(const Json& json) {
    return readIpInfo(json, "country_code");
}
IpInfo IpInfo::fromFourthSourceJson(const Json& json) {
    return readIpInfo(json, "country");
}

void ValueTraits<Traffic>::appendText(QString& out, const Traffic& traffic) {
    appendValueText(out, traffic.up);
    out += u"↑ ";
    appendValueText(out, traffic.down);
    out += u"↓";
}

void ValueTraits<IpInfo>::appendText(QString& out, const IpInfo& info) {
    out +=
        QStringLiteral("IpInfo{ip: ") + info.ip + QStringLiteral(", countryCode: ") + info.countryCode + u'}';
}

std::size_t ValueTraits<TrafficValue>::hash(const TrafficValue& value) {
    return std::hash<qint64>{}(value.value);
}

std::size_t ValueTraits<Traffic>::hash(const Traffic& traffic) {
    // Mixes the same three fields that equality compares, so equal samples hash alike.
    return std::hash<qint64>{}(traffic.timestamp ^ traffic.up.value ^ traffic.down.value);
}

} // namespace nuvora
