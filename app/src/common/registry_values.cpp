/*
 * Builds the strings and bytes that are stored in the registry for the URL scheme and for start at
 * login, and judges from values already read whether start at login is on. Nothing here touches
 * the registry itself.
 */
#include "common/registry_values.h"

namespace nuvora::registry {

std::wstring urlSchemeKey(std::wstring_view scheme) {
    return L"Software\\Classes\\" + std::wstring(scheme);
}

std::wstring urlSchemeCommand(std::wstring_view executable) {
    return L"\"" + std::wstring(executable) + L"\" \"%1\"";
}

std::wstring autoLaunchCommand(std::wstring_view executable) {
    return L"\"" + std::wstring(executable) + L"\"";
}

std::array<std::uint8_t, 12> startupApprovedOn() {
    return {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

bool autoLaunchEnabled(const std::optional<std::wstring>& runValue,
                       const std::optional<std::vector<std::uint8_t>>& approvalValue,
                       std::wstring_view executable) {
    if (!runValue || *runValue != autoLaunchCommand(executable))
        return false;
    if (!approvalValue || approvalValue->size() < 2)
        return true;
    // A first byte of 2 gives 0 here and counts as on; 3 gives 1 and counts as off.
    return ((*approvalValue)[0] & 1) == 0;
}

} // namespace nuvora::registry
