/*
 * Holds the enum lookups that need more than the generic traits: group kinds as configuration
 * files spell them, the list of group type names, the physical keys of a modifier, and the size
 * and platforms of each dashboard widget. Each function reads a constant table or switch and keeps
 * no changing state. The spans handed out point into static arrays.
 */
#include "enum/enums.h"

namespace nuvora {

GroupType parseProfileType(const QString& engineName) {
    // These spellings differ from the member names that enumFromJson accepts ("url-test" here,
    // "URLTest" there), so a new GroupType member needs its own row or its name throws.
    static constexpr std::pair<std::string_view, GroupType> table[] = {
        {"select", GroupType::Selector},
        {"url-test", GroupType::URLTest},
        {"fallback", GroupType::Fallback},
        {"load-balance", GroupType::LoadBalance},
        {"relay", GroupType::Relay}};
    // Kept in a local because the string_view built in the loop points into its bytes.
    const QByteArray name = engineName.toUtf8();
    for (const auto& [text, type] : table)
        if (std::string_view(name.constData(), std::size_t(name.size())) == text)
            return type;
    throw DecodeError("not implemented: group type \"" + name.toStdString() + '"');
}

QStringList groupTypeValueList() {
    QStringList out;
    for (auto type : enumValues<GroupType>()) {
        // "GroupType.Selector" has its dot at index 9, so the text from index 10, "Selector", is
        // kept.
        const QString text = enumText(type);
        out << text.mid(text.lastIndexOf(u'.') + 1);
    }
    return out;
}

std::span<const std::string_view> keyboardModifierKeys(KeyboardModifier modifier) {
    // Static storage keeps the returned span valid after the call.
    static constexpr std::string_view alt[] = {"Alt Left", "Alt Right"};
    static constexpr std::string_view capsLock[] = {"Caps Lock"};
    static constexpr std::string_view control[] = {"Control Left", "Control Right"};
    static constexpr std::string_view fn[] = {"Fn"};
    static constexpr std::string_view meta[] = {"Meta Left", "Meta Right"};
    static constexpr std::string_view shift[] = {"Shift Left", "Shift Right"};
    switch (modifier) {
    case KeyboardModifier::alt:
        return alt;
    case KeyboardModifier::capsLock:
        return capsLock;
    case KeyboardModifier::control:
        return control;
    case KeyboardModifier::fn:
        return fn;
    case KeyboardModifier::meta:
        return meta;
    case KeyboardModifier::shift:
        return shift;
    }
    // Reached only by a value outside the enumeration; the span is empty.
    return {};
}

DashboardWidgetInfo dashboardWidgetInfo(DashboardWidget widget) {
    using P = SupportPlatform;
    static constexpr P all[] = {P::Windows, P::MacOS, P::Linux, P::Android};
    static constexpr P desktop[] = {P::Linux, P::MacOS, P::Windows};
    static constexpr P android[] = {P::Android};
    switch (widget) {
    case DashboardWidget::networkSpeed:
    case DashboardWidget::outboundModeV2:
        return {8, all};
    case DashboardWidget::tunButton:
    case DashboardWidget::systemProxyButton:
        return {4, desktop};
    case DashboardWidget::vpnButton:
        return {4, android};
    // Takes outboundMode, trafficUsage, networkDetection, intranetIp and memoryInfo, and also any
    // widget added later without its own case.
    default:
        return {4, all};
    }
}

} // namespace nuvora
