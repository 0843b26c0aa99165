#pragma once

// The patch laid over every engine configuration the client generates. Its
// keys are the engine's own configuration keys, so single values can be copied
// across by key.

#include "enum/enums.h"
#include "models/record.h"
#include "models/settings_parts.h"

#include <QString>

#include <QList>
#include <optional>
#include <utility>

namespace nuvora {

// A map of text to text that keeps its entries in their order: the engine reads
// policies and hosts top to bottom, so a sorted map would change their meaning.
struct OrderedTextMap {
    using Entry = std::pair<QString, QString>;
    QList<Entry> entries;

    auto begin() const { return entries.begin(); }
    auto end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool operator==(const OrderedTextMap&) const = default;
};

template <>
struct ValueTraits<OrderedTextMap> {
    static Json write(const OrderedTextMap& v);
    static OrderedTextMap read(const Json& j);
    static void appendText(QString& out, const OrderedTextMap& v) { detail::appendMapText(out, v); }
    static std::size_t hash(const OrderedTextMap& v) { return detail::mapHash(v); }
};

struct FallbackFilter {
    bool geoip = true;
    QString geoipCode = QStringLiteral("CN");
    QList<QString> geosite{QStringLiteral("gfw")};
    QList<QString> ipcidr{QStringLiteral("240.0.0.0/4")};
    QList<QString> domain{
        QStringLiteral("+.google.com"), QStringLiteral("+.facebook.com"), QStringLiteral("+.youtube.com")};
    NUVORA_RECORD(FallbackFilter,
                  NUVORA_F(geoip),
                  NUVORA_F(geoipCode).json("geoip-code"),
                  NUVORA_F(geosite),
                  NUVORA_F(ipcidr),
                  NUVORA_F(domain))
};

struct Dns {
    bool enable = true;
    QString listen = QStringLiteral("0.0.0.0:1053");
    bool preferH3 = false;
    bool useHosts = true;
    bool useSystemHosts = true;
    bool respectRules = false;
    bool ipv6 = false;
    QList<QString> defaultNameserver{QStringLiteral("223.5.5.5")};
    DnsMode enhancedMode = DnsMode::fakeIp;
    QString fakeIpRange = QStringLiteral("198.18.0.1/16");
    QList<QString> fakeIpFilter{QStringLiteral("*.lan"), QStringLiteral("localhost.ptlogin2.qq.com")};
    OrderedTextMap nameserverPolicy{
        {{QStringLiteral("www.baidu.com"), QStringLiteral("114.114.114.114")},
         {QStringLiteral("+.internal.corp.com"), QStringLiteral("10.0.0.1")},
         {QStringLiteral("geosite:cn"), QStringLiteral("https://doh.pub/dns-query")}}};
    QList<QString> nameserver{QStringLiteral("https://doh.pub/dns-query"),
                              QStringLiteral("https://dns.alidns.com/dns-query")};
    QList<QString> fallback{QStringLiteral("tls://8.8.4.4"), QStringLiteral("tls://1.1.1.1")};
    QList<QString> proxyServerNameserver{QStringLiteral("https://doh.pub/dns-query")};
    FallbackFilter fallbackFilter;
    NUVORA_RECORD(Dns,
                  NUVORA_F(enable),
                  NUVORA_F(listen),
                  NUVORA_F(preferH3).json("prefer-h3"),
                  NUVORA_F(useHosts).json("use-hosts"),
                  NUVORA_F(useSystemHosts).json("use-system-hosts"),
                  NUVORA_F(respectRules).json("respect-rules"),
                  NUVORA_F(ipv6),
                  NUVORA_F(defaultNameserver).json("default-nameserver"),
                  NUVORA_F(enhancedMode).json("enhanced-mode"),
                  NUVORA_F(fakeIpRange).json("fake-ip-range"),
                  NUVORA_F(fakeIpFilter).json("fake-ip-filter"),
                  NUVORA_F(nameserverPolicy).json("nameserver-policy"),
                  NUVORA_F(nameserver),
                  NUVORA_F(fallback),
                  NUVORA_F(proxyServerNameserver).json("proxy-server-nameserver"),
                  NUVORA_F(fallbackFilter).json("fallback-filter"))

    // Null, or an object that does not read (its fallback filter included),
    // gives the default record as a whole; a value that is not an object is a
    // DecodeError.
    static Dns safeDnsFromJson(const Json& json);
};

// Where the engine downloads its four geodata files from.
struct GeoXUrl {
    QString mmdb =
        QStringLiteral("https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.metadb");
    QString asn =
        QStringLiteral("https://github.com/Loyalsoldier/geoip/releases/latest/download/GeoLite2-ASN.mmdb");
    QString geoip =
        QStringLiteral("https://github.com/Loyalsoldier/geoip/releases/latest/download/geoip.dat");
    QString geosite = QStringLiteral(
        "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download/geosite.dat");
    NUVORA_RECORD(GeoXUrl, NUVORA_F(mmdb), NUVORA_F(asn), NUVORA_F(geoip), NUVORA_F(geosite))

    // As Dns::safeDnsFromJson, with the default GeoXUrl.
    static GeoXUrl safeFormJson(const Json& json);
};

// The group kind as an engine configuration names it ("select", "url-test", ...).
GroupType proxyGroupTypeFromJson(const Json& json);
QString proxyGroupTypeName(GroupType type);

// One proxy group of an engine configuration.
struct ProxyGroup {
    QString name;
    GroupType type = GroupType::Selector;
    std::optional<QList<QString>> proxies;
    std::optional<QList<QString>> use;
    std::optional<int> interval;
    std::optional<bool> lazy;
    std::optional<QString> url;
    std::optional<int> timeout;
    std::optional<int> maxFailedTimes;
    std::optional<QString> filter;
    std::optional<QString> excludeFilter;
    std::optional<QString> excludeType;
    Json expectedStatus; // any JSON value, null when absent
    std::optional<bool> hidden;
    std::optional<QString> icon;
    NUVORA_RECORD(ProxyGroup,
                  NUVORA_F(name).required(),
                  NUVORA_F(type).required().readWith(&proxyGroupTypeFromJson),
                  NUVORA_F(proxies),
                  NUVORA_F(use),
                  NUVORA_F(interval),
                  NUVORA_F(lazy),
                  NUVORA_F(url),
                  NUVORA_F(timeout),
                  NUVORA_F(maxFailedTimes).json("max-failed-times"),
                  NUVORA_F(filter),
                  NUVORA_F(excludeFilter).json("expected-filter"),
                  NUVORA_F(excludeType).json("exclude-type"),
                  NUVORA_F(expectedStatus).json("expected-status"),
                  NUVORA_F(hidden),
                  NUVORA_F(icon))
};

// A proxy group writes its kind under the engine configuration's name, not the
// enumeration's member name; everything else is the record's own.
template <>
struct ValueTraits<ProxyGroup> {
    static Json write(const ProxyGroup& v) {
        Json out = detail::recordToJson(v);
        out["type"] = detail::ss(proxyGroupTypeName(v.type));
        return out;
    }
    static ProxyGroup read(const Json& j) { return detail::recordFromJson<ProxyGroup>(j); }
    static void appendText(QString& out, const ProxyGroup& v) { detail::appendRecordText(out, v); }
    static std::size_t hash(const ProxyGroup& v) { return detail::recordHash(v); }
    static bool equals(const ProxyGroup& a, const ProxyGroup& b) { return detail::recordEquals(a, b); }
};

// A rule line with an id, as the profile's rule override keeps it.
struct Rule {
    QString id;
    QString value;
    NUVORA_RECORD(Rule, NUVORA_F(id).required(), NUVORA_F(value).required())
};

struct ClashConfig {
    int mixedPort = 7890;
    int socksPort = 0;
    int port = 0;
    int redirPort = 0;
    int tproxyPort = 0;
    Mode mode = Mode::rule;
    bool allowLan = false;
    LogLevel logLevel = LogLevel::error;
    bool ipv6 = false;
    FindProcessMode findProcessMode = FindProcessMode::off;
    int keepAliveInterval = 30;
    bool unifiedDelay = true;
    bool tcpConcurrent = true;
    Tun tun;
    Dns dns;
    GeoXUrl geoXUrl;
    GeodataLoader geodataLoader = GeodataLoader::memconservative;
    QList<ProxyGroup> proxyGroups;
    QList<QString> rule;
    std::optional<QString> globalUa;
    ExternalControllerStatus externalController = ExternalControllerStatus::close;
    OrderedTextMap hosts;
    NUVORA_RECORD(ClashConfig,
                  NUVORA_F(mixedPort).json("mixed-port"),
                  NUVORA_F(socksPort).json("socks-port"),
                  NUVORA_F(port),
                  NUVORA_F(redirPort).json("redir-port"),
                  NUVORA_F(tproxyPort).json("tproxy-port"),
                  NUVORA_F(mode),
                  NUVORA_F(allowLan).json("allow-lan"),
                  NUVORA_F(logLevel).json("log-level"),
                  NUVORA_F(ipv6),
                  NUVORA_F(findProcessMode).json("find-process-mode").orElse(FindProcessMode::always),
                  NUVORA_F(keepAliveInterval).json("keep-alive-interval"),
                  NUVORA_F(unifiedDelay).json("unified-delay"),
                  NUVORA_F(tcpConcurrent).json("tcp-concurrent"),
                  NUVORA_F(tun).readWith(&Tun::safeFormJson),
                  NUVORA_F(dns).readWith(&Dns::safeDnsFromJson),
                  NUVORA_F(geoXUrl).json("geox-url").readWith(&GeoXUrl::safeFormJson),
                  NUVORA_F(geodataLoader).json("geodata-loader"),
                  NUVORA_F(proxyGroups).json("proxy-groups"),
                  NUVORA_F(rule),
                  NUVORA_F(globalUa).json("global-ua"),
                  NUVORA_F(externalController).json("external-controller"),
                  NUVORA_F(hosts))

    // The patch with only its TUN record replaced by `change` applied to a copy.
    template <typename Fn>
    ClashConfig copyWithTun(Fn&& change) const {
        ClashConfig next = *this;
        Tun changed = tun;
        change(changed);
        next.tun = std::move(changed);
        return next;
    }
};

} // namespace nuvora
