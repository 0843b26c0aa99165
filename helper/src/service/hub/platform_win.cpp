// Windows: the file is opened with the caller's token and held open without write or delete
// sharing from hashing until the child is created, so it cannot be swapped in between.
#include "service/hub/platform.h"
#include "service/hub/sha256.h"

#include <windows.h>

#include <vector>

namespace nuvora {

namespace {

// Converts in two passes, the first only measuring. Invalid UTF-8 makes the measuring call return
// 0, so the result is empty, just as for empty input; load relies on this to turn down such a
// path.
std::wstring widen(const std::string& text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                            out.data(), size);
    return out;
}

// One argument quoted the way the C runtime splits a command line.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so a run is held back until the next
        // character is known. Before a quote it is doubled plus one to escape the quote: a\"b has
        // a run of 1 and is written as a\\\"b, with 3. Before any other character the run is
        // copied unchanged.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

class Handle final {
public:
    explicit Handle(HANDLE h = nullptr)
        : _h(h) {}
    ~Handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, while other calls use null, so both
        // count as nothing to close.
        if (_h && _h != INVALID_HANDLE_VALUE)
            CloseHandle(_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _h; }
    HANDLE release() {
        HANDLE h = _h;
        _h = nullptr;
        return h;
    }

private:
    HANDLE _h;
};

HANDLE openAsCaller(const std::wstring& path, const Caller& caller) {
    const auto open = [&] {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    };
    if (caller.processId == 0)
        return open();
    // Goes from process to token to an impersonation copy, since a thread can't impersonate with a
    // primary token. A failure at any step returns the invalid handle rather than opening the file
    // with the helper's own identity.
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, caller.processId));
    HANDLE rawToken = nullptr;
    if (!process.get() || !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken))
        return INVALID_HANDLE_VALUE;
    Handle token(rawToken);
    HANDLE rawImpersonation = nullptr;
    if (!DuplicateToken(token.get(), SecurityImpersonation, &rawImpersonation))
        return INVALID_HANDLE_VALUE;
    Handle impersonation(rawImpersonation);
    // A null thread means the calling thread, so other threads keep their identity while this one
    // opens the file.
    if (!SetThreadToken(nullptr, impersonation.get()))
        return INVALID_HANDLE_VALUE;
    HANDLE file = open();
    if (!RevertToSelf())
        std::abort(); // never serve on with the caller's identity
    return file;
}

class WinImage final : public EngineImage {
public:
    WinImage(std::string digest, HANDLE file)
        : _digest(std::move(digest))
        , _file(file) {}
    const std::string& sha256() const override { return _digest; }

private:
    std::string _digest;
    Handle _file; // held: no write or delete sharing until the image is gone
};

class WinChild final : public ChildProcess {
public:
    explicit WinChild(HANDLE process)
        : _process(process) {}
    void killAndWait() override {
        // The result is ignored because the child may already have ended; the wait then returns at
        // once. The open process handle keeps referring to this child even after it exits.
        TerminateProcess(_process.get(), 1);
        WaitForSingleObject(_process.get(), INFINITE);
    }
    // Callers are identified by their process here, never by a socket the engine could hold.
    bool holdsSocket(std::uint64_t) const override { return false; }

private:
    Handle _process;
};

class WinPipe final : public PipeReader {
public:
    explicit WinPipe(HANDLE read)
        : _read(read) {}
    long read(char* buffer, std::size_t size) override {
        DWORD n = 0;
        if (ReadFile(_read.get(), buffer, static_cast<DWORD>(size), &n, nullptr))
            return static_cast<long>(n);
        // A broken pipe means every write end is closed, which is the normal end of the child's
        // output and not a failed read.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }

private:
    Handle _read;
};

} // namespace

EngineImage::Loaded EngineImage::load(const std::string& path, const Caller& caller,
                                      std::chrono::steady_clock::time_point deadline) {
    if (path.find('\0') != std::string::npos)
        return {};
    const std::wstring wide = widen(path);
    if (wide.empty())
        return {};
    Handle file(openAsCaller(wide, caller));
    LARGE_INTEGER size{};
    // The disk check turns away pipes and consoles, and the size check avoids hashing a file that
    // is already over the limit.
    if (file.get() == INVALID_HANDLE_VALUE || GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileSizeEx(file.get(), &size) || static_cast<std::uint64_t>(size.QuadPart) > maxSize)
        return {};
    Sha256 digest;
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        // Checked before each chunk of up to 64 KiB, including the read that would find the end of
        // the file, so passing the deadline during the last chunk still counts as timed out.
        if (std::chrono::steady_clock::now() > deadline) {
            Loaded late;
            late.timedOut = true;
            return late;
        }
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
            return {};
        if (n == 0)
            break;
        total += n;
        if (total > maxSize)
            return {};
        digest.update(buffer.data(), n);
    }
    Loaded loaded;
    // Ownership of the open handle moves into the image, so the sharing lock taken at open lasts
    // until the image is destroyed.
    loaded.image = std::make_unique<WinImage>(digest.hexDigest(), file.release());
    return loaded;
}

// The service starts the engine with its own account; the caller was checked when it connected.
std::unique_ptr<EngineIdentity> EngineIdentity::resolve(const Caller&) {
    // Never null here, and its shortfall text stays empty.
    return std::make_unique<EngineIdentity>();
}

SpawnResult spawnEngine(const EngineImage&, const EngineIdentity&, const std::string& path,
                        const std::string& arg) {
    SpawnResult result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE rawRead = nullptr, rawWrite = nullptr;
    if (!CreatePipe(&rawRead, &rawWrite, &inherit, 0)) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // The local write handle closes on return. If the helper kept it open, the reader would never
    // see the end of the stream after the child exits.
    Handle read(rawRead), write(rawWrite);
    // Both ends were created inheritable; only the write end is meant for the child.
    SetHandleInformation(read.get(), HANDLE_FLAG_INHERIT, 0);

    // Only the three standard handles reach the child.
    HANDLE inherited[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), write.get()};
    std::vector<HANDLE> list;
    for (HANDLE h : inherited) {
        // A process without a console may have null standard handles, which can't go in the list.
        if (h && h != INVALID_HANDLE_VALUE)
            list.push_back(h);
    }
    SIZE_T attributeSize = 0;
    // This first call is expected to fail; it only reports how many bytes one attribute needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<char> attributeBuffer(attributeSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
    // The attribute keeps a pointer to the handle array and not a copy, so list and
    // attributeBuffer must stay alive and unchanged until the attribute list is deleted.
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                   list.size() * sizeof(HANDLE), nullptr, nullptr)) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = write.get();
    startup.lpAttributeList = attributes;

    const std::wstring application = widen(path);
    // CreateProcessW may write into the command line, so it needs a modifiable buffer. The path is
    // also passed separately as the application name, so the program isn't worked out by parsing
    // this text.
    std::wstring commandLine;
    appendQuoted(commandLine, application);
    commandLine.push_back(L' ');
    appendQuoted(commandLine, widen(arg));
    PROCESS_INFORMATION info{};
    const BOOL created =
        CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(attributes);
    if (!created) {
        result.error = static_cast<int>(GetLastError());
        return result;
    }
    // The thread handle isn't needed, while the process handle passes to WinChild, which closes
    // it.
    CloseHandle(info.hThread);
    result.child = std::make_unique<WinChild>(info.hProcess);
    result.errorOutput = std::make_unique<WinPipe>(read.release());
    return result;
}

std::string osErrorText(int code) {
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string description = length ? std::string(text, length) : "Unknown error";
    LocalFree(text);
    // System messages usually end in a line break: "Access is denied.\r\n" for code 5 becomes
    // "Access is denied. (os error 5)".
    while (!description.empty() && (description.back() == '\n' || description.back() == '\r'))
        description.pop_back();
    return description + " (os error " + std::to_string(code) + ")";
}

} // namespace nuvora
