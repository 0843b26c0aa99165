#include "runner.h"
#include "wide_text.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <io.h>
#include <iostream>
#include <string>
#include <vector>

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows text is UTF-16");

std::string wideToUtf8(const wchar_t* text) {
    return nuvora::runner::wideToUtf8(reinterpret_cast<const char16_t*>(text));
}

// A console of our own, for a run under a debugger that has none: standard
// output and error are written to it. Failures are silent.
void openDebugConsole() {
    if (!AllocConsole())
        return;
    FILE* reopened = nullptr;
    const bool outputOpened = freopen_s(&reopened, "CONOUT$", "w", stdout) == 0;
    if (freopen_s(&reopened, "CONOUT$", "w", stderr) != 0 && outputOpened)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio(true);
}

// The arguments after the program name, split by the Windows rules, as UTF-8;
// one that cannot be converted is an empty string in its place.
std::vector<std::string> commandLineArgumentsUtf8() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!split)
        return arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(wideToUtf8(split[i]));
    LocalFree(split);
    return arguments;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        openDebugConsole();
    // The main thread is a single-threaded COM apartment; a failure is ignored.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    std::vector<std::string> arguments = commandLineArgumentsUtf8();
    // Qt takes the program and its own options from the same command line.
    std::vector<std::string> qtArguments;
    qtArguments.push_back("Nuvora");
    qtArguments.insert(qtArguments.end(), arguments.begin(), arguments.end());
    std::vector<char*> qtArgv;
    for (std::string& argument : qtArguments)
        qtArgv.push_back(argument.data());
    qtArgv.push_back(nullptr);
    int qtArgc = int(qtArguments.size());

    const int code = nuvora::runner::run(qtArgc, qtArgv.data(), std::move(arguments));
    CoUninitialize();
    return code;
}
