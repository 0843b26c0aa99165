#pragma once

// Small records the state providers compute and the managers and screens
// compare: every listener acts only when the previous and the next value
// differ, so each one needs a cheap, exact value equality. None is stored.
// Collections are implicitly shared (QList, QMap): copies share the items.

#include "enum/enums.h"
#include "models/engine_view.h"
#include "models/identified.h"
#include "models/node.h"
#include "models/record.h"
#include "models/settings_parts.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <concepts>
#include <functional>
#include <optional>
#include <ostream>
#include <type_traits>

namespace nuvora {

namespace detail {

template <typename>
inline constexpr bool kUnnamedType = false;

// The name a tuple shows for one of its type arguments.
template <typename T>
QString typeNameOf() {
    if constexpr (std::same_as<T, bool>)
        return QStringLiteral("bool");
    else if constexpr (std::same_as<T, int>)
        return QStringLiteral("int");
    else if constexpr (std::same_as<T, qint64>)
        return QStringLiteral("qint64");
    else if constexpr (std::same_as<T, double>)
        return QStringLiteral("double");
    else if constexpr (std::same_as<T, QString>)
        return QStringLiteral("QString");
    else if constexpr (Enumeration<T>)
        return QString::fromLatin1(EnumTraits<T>::typeName.data(), qsizetype(EnumTraits<T>::typeName.size()));
    else if constexpr (Record<T>)
        return QString::fromLatin1(T::typeName.data(), qsizetype(T::typeName.size()));
    else if constexpr (IsOptional<T>::value)
        return QStringLiteral("std::optional<") + typeNameOf<typename T::value_type>() + u'>';
    else if constexpr (IsList<T>::value)
        return QStringLiteral("QList<") + typeNameOf<typename T::value_type>() + u'>';
    else
        static_assert(kUnnamedType<T>, "add a name for this type argument");
}

} // namespace detail

// Generic pairs and triples; members compare deeply. Values of different type
// arguments are different C++ types and so never compare at all.
template <typename A, typename B>
struct VM2 {
    A a{};
    B b{};
    bool operator==(const VM2& other) const { return valueEquals(a, other.a) && valueEquals(b, other.b); }
};

template <typename A, typename B, typename C>
struct VM3 {
    A a{};
    B b{};
    C c{};
    bool operator==(const VM3& other) const {
        return valueEquals(a, other.a) && valueEquals(b, other.b) && valueEquals(c, other.c);
    }
};

// "VM2<double, double>(a: 800.0, b: 1.0)"
template <typename A, typename B>
struct ValueTraits<VM2<A, B>> {
    static void appendText(QString& out, const VM2<A, B>& v) {
        out += u"VM2<";
        out += detail::typeNameOf<A>();
        out += u", ";
        out += detail::typeNameOf<B>();
        out += u">(a: ";
        appendValueText(out, v.a);
        out += u", b: ";
        appendValueText(out, v.b);
        out += u')';
    }
    static std::size_t hash(const VM2<A, B>& v) {
        return hashCombine(hashCombine(std::hash<std::string_view>{}("VM2"), hashOf(v.a)), hashOf(v.b));
    }
};

template <typename A, typename B, typename C>
struct ValueTraits<VM3<A, B, C>> {
    static void appendText(QString& out, const VM3<A, B, C>& v) {
        out += u"VM3<";
        out += detail::typeNameOf<A>();
        out += u", ";
        out += detail::typeNameOf<B>();
        out += u", ";
        out += detail::typeNameOf<C>();
        out += u">(a: ";
        appendValueText(out, v.a);
        out += u", b: ";
        appendValueText(out, v.b);
        out += u", c: ";
        appendValueText(out, v.c);
        out += u')';
    }
    static std::size_t hash(const VM3<A, B, C>& v) {
        std::size_t seed = hashCombine(std::hash<std::string_view>{}("VM3"), hashOf(v.a));
        return hashCombine(hashCombine(seed, hashOf(v.b)), hashOf(v.c));
    }
};

template <typename A, typename B>
void PrintTo(const VM2<A, B>& v, std::ostream* os) {
    *os << toText(v).toStdString();
}
template <typename A, typename B, typename C>
void PrintTo(const VM3<A, B, C>& v, std::ostream* os) {
    *os << toText(v).toStdString();
}

// The public-IP detection's state. A lookup result has no value equality, so
// each detection's result carries its own token: a new detection is a change
// even when it finds the same address.
struct NetworkDetectionState {
    bool isLoading = false; // a detection is running, or the last one failed
    std::optional<Identified<IpInfo>> ipInfo;
    NUVORA_RECORD(NetworkDetectionState, NUVORA_F(isLoading), NUVORA_F(ipInfo))
};

// What the tray menu is built from.
struct TrayState {
    Mode mode = Mode::rule;
    int port = 0; // the mixed port
    bool autoLaunch = false;
    bool systemProxy = false;
    bool tunEnable = false;
    bool isStart = false;
    std::optional<QString> locale;
    std::optional<Brightness> brightness;
    QList<Group> groups;
    QMap<QString, QString> selectedMap; // group name to proxy name
    NUVORA_RECORD(TrayState,
                  NUVORA_F(mode),
                  NUVORA_F(port),
                  NUVORA_F(autoLaunch),
                  NUVORA_F(systemProxy),
                  NUVORA_F(tunEnable),
                  NUVORA_F(isStart),
                  NUVORA_F(locale),
                  NUVORA_F(brightness),
                  NUVORA_F(groups),
                  NUVORA_F(selectedMap))
};

struct GroupsState {
    QList<Group> value;
    NUVORA_RECORD(GroupsState, NUVORA_F(value))
};

// What the system-proxy manager applies.
struct ProxyState {
    bool isStart = false;
    bool systemProxy = false;
    QList<QString> bassDomain; // the bypass domains; the name is kept as the callers know it
    int port = 0;
    NUVORA_RECORD(ProxyState, NUVORA_F(isStart), NUVORA_F(systemProxy), NUVORA_F(bassDomain), NUVORA_F(port))
};

struct DashboardState {
    QList<DashboardWidget> dashboardWidgets;
    double viewWidth = 0;
    NUVORA_RECORD(DashboardState, NUVORA_F(dashboardWidgets), NUVORA_F(viewWidth))
};

struct VpnState {
    TunStack stack = TunStack::mixed;
    VpnProps vpnProps;
    NUVORA_RECORD(VpnState, NUVORA_F(stack), NUVORA_F(vpnProps))
};

// One queued notice of the message host.
struct CommonMessage {
    QString id;
    QString text;
    std::chrono::milliseconds duration{0};
    NUVORA_RECORD(CommonMessage, NUVORA_F(id), NUVORA_F(text), NUVORA_F(duration))

    // A notice with a fresh random (version 4) UUID, shown for 3 seconds.
    static CommonMessage create(QString text);
};

// A UI component of the screens (an app-bar action), held and compared by the
// object's identity; null once the object is gone.
using UiComponent = QPointer<QObject>;

template <>
struct ValueTraits<UiComponent> {
    static void appendText(QString& out, const UiComponent& component); // its class name, or "null"
    static std::size_t hash(const UiComponent& component) { return std::hash<QObject*>{}(component.data()); }
};

// The callbacks compare by identity: a screen makes its callback once and
// hands out copies, so a rebuilt state with the same callback stays equal.
using SearchCallback = Identified<std::function<void(const QString&)>>;
using ExitCallback = Identified<std::function<void()>>;

struct AppBarSearchState {
    SearchCallback onSearch;
    // Absent while the search field is closed; empty when it has just opened.
    std::optional<QString> query;
    NUVORA_RECORD(AppBarSearchState, NUVORA_F(onSearch), NUVORA_F(query))
};

// The app bar's selection mode: how many items are chosen and how to leave it.
struct AppBarEditState {
    int editCount = 0;
    ExitCallback onExit;
    NUVORA_RECORD(AppBarEditState, NUVORA_F(editCount), NUVORA_F(onExit))
};

// The shared screen scaffold's app bar; an absent search state means the
// screen offers no search.
struct AppBarState {
    QList<UiComponent> actions;
    std::optional<AppBarSearchState> searchState;
    std::optional<AppBarEditState> editState;
    NUVORA_RECORD(AppBarState, NUVORA_F(actions), NUVORA_F(searchState), NUVORA_F(editState))
};

// The sign-in and sign-up form. Passwords and codes never show in the text form.
struct SignInputState {
    QString email;
    QString phone;
    QString emailPassword;
    QString phonePassword;
    QString emailCode;
    QString phoneCode;
    NUVORA_RECORD(SignInputState,
                  NUVORA_F(email),
                  NUVORA_F(phone),
                  NUVORA_F(emailPassword).redacted(),
                  NUVORA_F(phonePassword).redacted(),
                  NUVORA_F(emailCode).redacted(),
                  NUVORA_F(phoneCode).redacted())
};

// The password-reset and account-deletion form.
struct ResetCancelState {
    QString email;
    QString phone;
    QString password;
    QString code;
    NUVORA_RECORD(ResetCancelState,
                  NUVORA_F(email),
                  NUVORA_F(phone),
                  NUVORA_F(password).redacted(),
                  NUVORA_F(code).redacted())
};

// The node search: the query as typed and its matches among all nodes and
// among the collected ones.
struct SearchState {
    QString query;
    QList<Node> searchAllNodes;
    QList<Node> searchCollectedNodes;
    NUVORA_RECORD(SearchState, NUVORA_F(query), NUVORA_F(searchAllNodes), NUVORA_F(searchCollectedNodes))
};

} // namespace nuvora

template <typename A, typename B>
struct std::hash<nuvora::VM2<A, B>> {
    std::size_t operator()(const nuvora::VM2<A, B>& v) const { return nuvora::hashOf(v); }
};
template <typename A, typename B, typename C>
struct std::hash<nuvora::VM3<A, B, C>> {
    std::size_t operator()(const nuvora::VM3<A, B, C>& v) const { return nuvora::hashOf(v); }
};
