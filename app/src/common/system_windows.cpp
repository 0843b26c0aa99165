// The pure parts of the Windows service control: texts in, texts out.
#include "common/system_windows.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace nuvora::windows_system {

namespace {

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    // Cannot be npos: the search above has already found a character to keep.
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Changes only "/" and the letters A to Z, one character for one, so samePath() can compare the
// lengths first.
wchar_t folded(wchar_t c) {
    if (c == L'/')
        return L'\\';
    if (c >= L'A' && c <= L'Z')
        return static_cast<wchar_t>(c - L'A' + L'a');
    return c;
}

} // namespace

std::optional<std::wstring> registerServiceArguments(bool installed, const std::wstring& helperPath) {
    if (helperPath.empty() || helperPath.find_first_of(L"%\"") != std::wstring::npos)
        return std::nullopt;
    const std::wstring name = serviceName;
    std::wstring text = L"/c";
    if (installed)
        text += L" sc delete " + name + L" /force &&";
    // sc needs the space after "binPath=" and "start=", because it reads the option name and its
    // value as separate arguments.
    text += L" sc create " + name + L" binPath= \"" + helperPath + L"\" start= auto && sc start " + name;
    return text;
}

std::vector<unsigned long> helperPortListeners(const std::string& netstatOutput) {
    std::vector<unsigned long> pids;
    std::istringstream lines(trim(netstatOutput));
    for (std::string line; std::getline(lines, line);) {
        // No longer port number can match by accident: ports end at 65535, so a sixth digit cannot
        // follow.
        if (line.find(portNeedle) == std::string::npos || line.find("LISTENING") == std::string::npos)
            continue;
        line = trim(line);
        const auto space = line.find_last_of(" \t");
        const std::string last = space == std::string::npos ? line : line.substr(space + 1);
        unsigned long pid = 0;
        const auto [end, error] = std::from_chars(last.data(), last.data() + last.size(), pid);
        // The whole field must be a number: "12ab" parses as 12 but stops early and is skipped.
        if (error == std::errc() && end == last.data() + last.size() && !last.empty())
            pids.push_back(pid);
    }
    return pids;
}

bool queryOutputRunning(const std::string& scOutput) {
    return scOutput.find("RUNNING") != std::string::npos;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    // The length test comes first because std::equal reads as many characters from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](wchar_t x, wchar_t y) { return folded(x) == folded(y); });
}

std::wstring runasLogLine(const std::wstring& arguments, long code) {
    return L"windows runas: cmd.exe " + arguments + L" resultCode:" + std::to_wstring(code);
}

} // namespace nuvora::windows_system
