#pragma once

// What the running engine reports and the client shows of it: proxy groups,
// log lines, connections, traffic samples and the public IP lookup result.

#include "enum/enums.h"
#include "models/record.h"

#include <QDateTime>

namespace nuvora {

struct Proxy {
    QString name;
    QString type;               // the engine's name of the proxy kind
    std::optional<QString> now; // for a member that is itself a group, its choice
    NUVORA_RECORD(Proxy, NUVORA_F(name).required(), NUVORA_F(type).required(), NUVORA_F(now))
};

struct Group {
    GroupType type = GroupType::Selector;
    std::vector<Proxy> all;
    std::optional<QString> now;
    std::optional<bool> hidden;
    std::optional<QString> testUrl;
    QString icon;
    QString name;
    NUVORA_RECORD(Group,
                  NUVORA_F(type).required(),
                  NUVORA_F(all),
                  NUVORA_F(now),
                  NUVORA_F(hidden),
                  NUVORA_F(testUrl),
                  NUVORA_F(icon),
                  NUVORA_F(name).required())
};

// "yyyy-MM-dd HH:mm:ss" of the current local time.
QString currentTimeText();

struct Log {
    LogLevel logLevel = LogLevel::info;
    QString payload;
    // Stamped when the line is built: a time sent by the engine is never read.
    QString dateTime = currentTimeText();
    NUVORA_RECORD(Log,
                  NUVORA_F(logLevel).json("LogLevel"),
                  NUVORA_F(payload).json("Payload"),
                  NUVORA_F(dateTime).notRead())

    // A line of the client's own, level info, stamped now.
    static Log app(QString payload) { return {LogLevel::info, std::move(payload)}; }
};

struct Metadata {
    qint64 uid = 0;
    QString network;
    QString sourceIP;
    QString sourcePort;
    QString destinationIP;
    QString destinationPort;
    QString host;
    std::optional<DnsMode> dnsMode;
    QString process;
    QString processPath;
    QString remoteDestination;
    std::vector<QString> sourceGeoIP;
    std::vector<QString> destinationGeoIP;
    QString destinationIPASN;
    QString sourceIPASN;
    QString specialRules;
    QString specialProxy;
    NUVORA_RECORD(Metadata,
                  NUVORA_F(uid),
                  NUVORA_F(network),
                  NUVORA_F(sourceIP),
                  NUVORA_F(sourcePort),
                  NUVORA_F(destinationIP),
                  NUVORA_F(destinationPort),
                  NUVORA_F(host),
                  NUVORA_F(dnsMode),
                  NUVORA_F(process),
                  NUVORA_F(processPath),
                  NUVORA_F(remoteDestination),
                  NUVORA_F(sourceGeoIP),
                  NUVORA_F(destinationGeoIP),
                  NUVORA_F(destinationIPASN),
                  NUVORA_F(sourceIPASN),
                  NUVORA_F(specialRules),
                  NUVORA_F(specialProxy))
};

// One connection of the request and connection views.
struct TrackerInfo {
    QString id;
    qint64 upload = 0;
    qint64 download = 0;
    QDateTime start;
    Metadata metadata;
    std::vector<QString> chains;
    QString rule;
    QString rulePayload;
    std::optional<qint64> downloadSpeed;
    std::optional<qint64> uploadSpeed;
    NUVORA_RECORD(TrackerInfo,
                  NUVORA_F(id).required(),
                  NUVORA_F(upload),
                  NUVORA_F(download),
                  NUVORA_F(start).required(),
                  NUVORA_F(metadata).required(),
                  NUVORA_F(chains).required(),
                  NUVORA_F(rule).required(),
                  NUVORA_F(rulePayload).required(),
                  NUVORA_F(downloadSpeed),
                  NUVORA_F(uploadSpeed))

    // The process, with "(uid)" when the uid is not 0.
    QString progressText() const;
    // "network://host/destinationIP:port", leaving out empty parts of the address.
    QString desc() const;
};

// Filter state of one request or connection view.
struct TrackerInfosState {
    std::vector<TrackerInfo> trackerInfos;
    std::vector<QString> keywords;
    QString query;
    bool autoScrollToEnd = true;
    NUVORA_RECORD(TrackerInfosState,
                  NUVORA_F(trackerInfos),
                  NUVORA_F(keywords),
                  NUVORA_F(query),
                  NUVORA_F(autoScrollToEnd))

    // The connections that pass the keywords and the query, in their order.
    std::vector<TrackerInfo> list() const;
};

struct TrafficValueShow {
    double value = 0;
    TrafficUnit unit = TrafficUnit::B;
    bool operator==(const TrafficValueShow&) const = default;
};

// One byte count with its display form.
struct TrafficValue {
    qint64 value = 0;

    TrafficValueShow trafficValueShow() const;
    QString showValue() const;
    QString showUnit() const;
    QString show() const; // "1.5 KB"
    bool operator==(const TrafficValue&) const = default;
};

struct Traffic {
    qint64 timestamp = 0; // milliseconds since the epoch
    TrafficValue up;
    TrafficValue down;

    // A sample of the given byte counts, stamped now.
    explicit Traffic(qint64 upBytes = 0, qint64 downBytes = 0);
    // From {"up", "down"} integers, each optional; a value of another kind is a DecodeError.
    static Traffic fromMap(const Json& map);
    bool operator==(const Traffic&) const = default;
};

// A public IP lookup result. Two results are never compared by value.
struct IpInfo {
    QString ip;
    QString countryCode;

    // Readers of the lookup services' answers; a missing or non-text entry is a
    // FormatError "invalid json".
    static IpInfo fromFirstSourceJson(const Json& json);
    static IpInfo fromSecondSourceJson(const Json& json);
    static IpInfo fromThirdSourceJson(const Json& json);
    static IpInfo fromFourthSourceJson(const Json& json);
};

class FormatError : public Error {
public:
    using Error::Error;
};

// An installed application of the platform's package list; nothing reads one here.
struct Package {
    bool operator==(const Package&) const = default;
};

template <>
struct ValueTraits<TrafficValue> {
    static void appendText(QString& out, const TrafficValue& value); // "1.5KB"
    static std::size_t hash(const TrafficValue& value);
};
template <>
struct ValueTraits<Traffic> {
    static void appendText(QString& out, const Traffic& traffic); // "1.5KB↑ 20B↓"
    static std::size_t hash(const Traffic& traffic);
};
template <>
struct ValueTraits<IpInfo> {
    static void appendText(QString& out, const IpInfo& info);
};

} // namespace nuvora
