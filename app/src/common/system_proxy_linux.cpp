/*
 * Points the GNOME and KDE proxy settings at a local port by running the desktops' own
 * command-line tools, and later puts the user's values back. Starting copies the current values
 * into a file, adds the port, and only then writes the new settings; stopping and crash recovery
 * work from that file alone. A prefix on each saved name tells which desktop it belongs to, so one
 * file can serve both. The desktop objects are made anew for each call, which leaves the file as
 * the only state that links a start to its undoing. Tools run one at a time and block the caller
 * until they end or time out.
 */
#include "common/system_proxy.h"

#include "common/proxy_bypass.h"
#include "common/saved_values.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace nuvora {

namespace {

constexpr auto loopbackHost = "127.0.0.1";
// Applies to each wait by itself: a tool may take up to 5 s to start and another 5 s to finish,
// and one change of settings runs several tools in a row.
constexpr int commandLimitMs = 5000;
// Carries no desktop prefix, so `savedFor` and both `restore` methods pass over it; only
// `recoverAfterCrash` reads it back.
constexpr auto portEntry = "port";

// The defaults describe a failure, so `run` can return an untouched Command when the tool does not
// start or exceeds its limit, and `ok()` is then false.
struct Command {
    bool finished = false; // ran to its end by itself
    int exitCode = -1;
    QString out;
    QString err;
    bool ok() const { return finished && exitCode == 0; }
};

// Runs `program` with a fixed argument list: no shell ever sees a value.
Command run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start();
    Command result;
    // An empty program name, which is what a tool lookup gives when nothing is found, also ends
    // here. `stop` and `recoverAfterCrash` do not ask `unavailable()` first and rely on this to
    // get a failure.
    if (!process.waitForStarted(commandLimitMs))
        return result;
    if (!process.waitForFinished(commandLimitMs)) {
        // The short wait after the kill lets the child be collected before the QProcess is
        // destroyed at the end of this scope.
        process.kill();
        process.waitForFinished(1000);
        return result;
    }
    // A tool that crashed has ended but does not count as finished, so its exit code is not
    // mistaken for a real status.
    result.finished = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    // The output stays untrimmed because the readers handle line ends themselves and a value's own
    // blanks must survive. The error text is trimmed since it only goes into messages.
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    return result;
}

// Gives, for example, "cannot read kioslaverc (did not finish)" for a timeout, or the same words
// followed by ": " and the tool's error text for a non-zero exit. With a non-zero exit and no
// error text, `what` stands alone.
std::string failure(const QString& what, const Command& command) {
    QString text = what;
    if (!command.finished)
        text += QStringLiteral(" (did not finish)");
    else if (!command.err.isEmpty())
        text += QStringLiteral(": ") + command.err;
    return text.toStdString();
}

// A text shorter than the prefix compares unequal instead of throwing, because the comparison
// starts at 0 and takes only the characters that exist.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// One desktop's proxy settings. Saved entries are named "<prefix><name>".
class Desktop {
public:
    virtual ~Desktop() = default;
    // Part of the saved file's format: a changed prefix would leave entries from an earlier run
    // unrecognised. No prefix may be the beginning of another, or one desktop would pick up the
    // other's entries.
    virtual std::string prefix() const = 0;
    // Why this desktop's settings cannot be written here; empty when they can.
    virtual std::string unavailable() const = 0;
    // Adds the user's current values of every setting `apply` changes.
    virtual NativeStatus save(SavedValues& into) = 0;
    virtual NativeStatus apply(std::uint16_t port, const std::vector<std::string>& bypass) = 0;
    // Puts back the entries of `saved` that carry this desktop's prefix.
    virtual NativeStatus restore(const SavedValues& saved) = 0;
    // Whether the settings point at 127.0.0.1:`port`; nothing when they cannot be read.
    virtual std::optional<bool> pointsAt(std::uint16_t port) = 0;
};

// GNOME (and the desktops built on its settings): gsettings, schema
// org.gnome.system.proxy and its http, https and socks children.
class Gnome final : public Desktop {
public:
    std::string prefix() const override { return "gnome:"; }

    std::string unavailable() const override {
        return tool().isEmpty() ? "gsettings is not installed" : std::string();
    }

    // `read` gives all the keys or nothing, so `into` is either complete for GNOME or left as it
    // was.
    NativeStatus save(SavedValues& into) override {
        const auto current = read();
        if (!current)
            return {_readError};
        for (const auto& [name, value] : *current)
            into[prefix() + name] = value;
        return {};
    }

    NativeStatus apply(std::uint16_t port, const std::vector<std::string>& bypass) override {
        const QString host = gvariantString(loopbackHost);
        const QString portText = QString::number(port);
        // The mode last: until it is "manual" the half-written values are unused.
        const std::vector<std::pair<QString, QString>> values = {
            {"http host", host},
            {"http port", portText},
            {"https host", host},
            {"https port", portText},
            {"socks host", host},
            {"socks port", portText},
            {" ignore-hosts", gvariantList(bypass)},
            {" mode", gvariantString("manual")},
        };
        // The text before the blank is the child schema, the text after it the key. "http host"
        // becomes org.gnome.system.proxy.http and host; " mode" splits into an empty part and
        // mode, and the empty part selects the root schema.
        for (const auto& [where, value] : values) {
            const QStringList parts = where.split(u' ');
            if (auto status = set(schema(parts[0]), parts[1], value); !status.ok())
                return status;
        }
        return {};
    }

    NativeStatus restore(const SavedValues& saved) override {
        // The loop follows the container's order, so the mode is held back here and written after
        // the other keys. If one of those writes fails, the method returns with the mode
        // untouched.
        std::optional<std::pair<std::string, std::string>> mode;
        for (const auto& [name, value] : saved) {
            if (!startsWith(name, prefix()))
                continue;
            const std::string entry = name.substr(prefix().size());
            if (entry == std::string(rootSchema) + ":mode") {
                mode.emplace(entry, value);
                continue;
            }
            if (auto status = setEntry(entry, value); !status.ok())
                return status;
        }
        if (mode)
            return setEntry(mode->first, mode->second);
        return {};
    }

    // Compares GVariant text as gsettings prints it, hence the quotes around the mode and host but
    // not the port. The mode and the http pair decide; the https, socks and ignore-hosts values
    // are not compared.
    std::optional<bool> pointsAt(std::uint16_t port) override {
        const auto current = read();
        if (!current)
            return std::nullopt;
        // A missing name yields an empty text, which matches none of the expected values.
        const auto value = [&](const std::string& name) {
            const auto found = current->find(name);
            return found == current->end() ? std::string() : found->second;
        };
        const std::string http = std::string(rootSchema) + ".http:";
        return value(std::string(rootSchema) + ":mode") == "'manual'" &&
               value(http + "host") == "'" + std::string(loopbackHost) + "'" &&
               value(http + "port") == std::to_string(port);
    }

private:
    // Saved names begin with this schema too: after the "gnome:" prefix, the http port is stored
    // as "org.gnome.system.proxy.http:port".
    static constexpr auto rootSchema = "org.gnome.system.proxy";

    static QString tool() { return QStandardPaths::findExecutable(QStringLiteral("gsettings")); }

    static QString schema(const QString& child) {
        return child.isEmpty() ? QString::fromLatin1(rootSchema)
                               : QString::fromLatin1(rootSchema) + u'.' + child;
    }

    // GVariant text of a string: single quotes, with "\" and "'" escaped.
    static QString gvariantString(const std::string& text) {
        QString out = QStringLiteral("'");
        for (const QChar c : QString::fromStdString(text)) {
            // Without the escape, a quote inside a bypass pattern would end the GVariant string
            // early and gsettings would reject the value.
            if (c == u'\\' || c == u'\'')
                out += u'\\';
            out += c;
        }
        return out + u'\'';
    }

    // An empty list has no element to show its type, so "@as" states that it is an array of
    // strings. Two items give, for example, ['localhost', '10.*'].
    static QString gvariantList(const std::vector<std::string>& items) {
        if (items.empty())
            return QStringLiteral("@as []");
        QStringList quoted;
        for (const std::string& item : items)
            quoted << gvariantString(item);
        return u'[' + quoted.join(QStringLiteral(", ")) + u']';
    }

    // The values (GVariant text, as gsettings prints them) of the keys we change,
    // named "<schema>:<key>".
    std::optional<SavedValues> read() {
        const Command listing =
            run(tool(), {QStringLiteral("list-recursively"), QString::fromLatin1(rootSchema)});
        if (!listing.ok()) {
            _readError = failure(QStringLiteral("cannot read GNOME's proxy settings"), listing);
            return std::nullopt;
        }
        // Each entry is a schema and a key with one blank between, exactly as a listed line
        // begins, so the text before the second blank can be looked up directly. Keys outside this
        // list are neither saved nor changed.
        static const QStringList wanted = {
            "org.gnome.system.proxy mode",       "org.gnome.system.proxy ignore-hosts",
            "org.gnome.system.proxy.http host",  "org.gnome.system.proxy.http port",
            "org.gnome.system.proxy.https host", "org.gnome.system.proxy.https port",
            "org.gnome.system.proxy.socks host", "org.gnome.system.proxy.socks port"};
        SavedValues values;
        for (const QString& line : listing.out.split(u'\n', Qt::SkipEmptyParts)) {
            // "<schema> <key> <value>", the value possibly holding blanks.
            const qsizetype first = line.indexOf(u' ');
            // For "org.gnome.system.proxy.http port 8080" the second blank is the one before 8080:
            // the name becomes "org.gnome.system.proxy.http:port" and the value "8080". Later
            // blanks, as in a list of hosts, stay in the value.
            const qsizetype second = first < 0 ? -1 : line.indexOf(u' ', first + 1);
            if (second < 0 || !wanted.contains(line.left(second)))
                continue;
            values[(line.left(first) + u':' + line.mid(first + 1, second - first - 1)).toStdString()] =
                line.mid(second + 1).toStdString();
        }
        // A partial copy could not undo everything `apply` writes, so one absent key fails the
        // whole read.
        if (values.size() != std::size_t(wanted.size())) {
            _readError = "GNOME's proxy settings lack some keys";
            return std::nullopt;
        }
        return values;
    }

    // Splits at the first colon, the one `read` put between schema and key. The value goes back
    // unquoted and unescaped by us, because it is already the GVariant text that gsettings
    // printed.
    NativeStatus setEntry(const std::string& entry, const std::string& value) {
        const auto colon = entry.find(':');
        if (colon == std::string::npos)
            return {"unreadable saved GNOME entry " + entry};
        return set(QString::fromStdString(entry.substr(0, colon)),
                   QString::fromStdString(entry.substr(colon + 1)), QString::fromStdString(value));
    }

    // One process per key, so a failure part of the way through `apply` or `restore` leaves the
    // earlier keys written.
    NativeStatus set(const QString& schemaName, const QString& key, const QString& value) {
        const Command command = run(tool(), {QStringLiteral("set"), schemaName, key, value});
        if (!command.ok())
            return {failure(QStringLiteral("gsettings cannot set ") + schemaName + u' ' + key, command)};
        return {};
    }

    // Set by `read` just before it returns nothing and not cleared afterwards, so it has a meaning
    // only right after a failed read.
    std::string _readError;
};

// KDE: the group "Proxy Settings" of kioslaverc in the user's config folder.
class Kde final : public Desktop {
public:
    std::string prefix() const override { return "kde:"; }

    // Both tools are required before a start: the reader to save the user's values, the writer to
    // change them.
    std::string unavailable() const override {
        if (writer().isEmpty() || reader().isEmpty())
            return "kwriteconfig5 and kreadconfig5 are not installed";
        return {};
    }

    // A failure part of the way leaves some KDE entries in `into`. `start` then returns before
    // writing the file, so an incomplete copy does not reach the disk.
    NativeStatus save(SavedValues& into) override {
        for (const char* key : keys) {
            const auto value = read(key);
            if (!value)
                return {_readError};
            into[prefix() + key] = *value;
        }
        return {};
    }

    NativeStatus apply(std::uint16_t port, const std::vector<std::string>& bypass) override {
        const QString address = QString::fromLatin1(loopbackHost) + u' ' + QString::number(port);
        QStringList noProxy;
        for (const std::string& entry : bypass)
            noProxy << QString::fromStdString(entry);
        // ProxyType last: until it says "manual" (1) the half-written values are unused.
        const std::vector<std::pair<const char*, QString>> values = {
            {"httpProxy", "http://" + address},   {"httpsProxy", "http://" + address},
            {"socksProxy", "socks://" + address}, {"NoProxyFor", noProxy.join(u',')},
            {"ReversedException", "false"},       {"ProxyType", "1"},
        };
        // A failed write returns before the signal is sent, so running programs are told only of a
        // complete change.
        for (const auto& [key, value] : values)
            if (auto status = write(key, value); !status.ok())
                return status;
        notifyKio();
        return {};
    }

    NativeStatus restore(const SavedValues& saved) override {
        for (const char* key : keys) {
            // Looking up by `keys` instead of walking the saved entries fixes the order of the
            // writes. An entry that was not saved leaves its key as it is.
            const auto found = saved.find(prefix() + key);
            if (found == saved.end())
                continue;
            if (auto status = write(key, QString::fromStdString(found->second)); !status.ok())
                return status;
        }
        notifyKio();
        return {};
    }

    std::optional<bool> pointsAt(std::uint16_t port) override {
        // Both values must be readable. An unset key reads as an empty text, which counts as "not
        // ours" rather than as an error.
        const auto type = read("ProxyType");
        const auto http = read("httpProxy");
        if (!type || !http)
            return std::nullopt;
        return *type == "1" && *http == "http://" + std::string(loopbackHost) + " " + std::to_string(port);
    }

private:
    // In restore order: ProxyType last.
    static constexpr const char* keys[] = {"httpProxy",  "httpsProxy",        "socksProxy",
                                           "NoProxyFor", "ReversedException", "ProxyType"};

    static QString writer() { return QStandardPaths::findExecutable(QStringLiteral("kwriteconfig5")); }
    static QString reader() { return QStandardPaths::findExecutable(QStringLiteral("kreadconfig5")); }

    static QStringList where(const char* key) {
        return {QStringLiteral("--file"),         QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                QStringLiteral("Proxy Settings"), QStringLiteral("--key"),      QString::fromLatin1(key)};
    }

    // The key's value; "" also for a key that is not set (kreadconfig5 does not tell them apart).
    std::optional<std::string> read(const char* key) {
        const Command command = run(reader(), where(key));
        if (!command.ok()) {
            _readError = failure(QStringLiteral("cannot read kioslaverc"), command);
            return std::nullopt;
        }
        QString value = command.out;
        // Removes just the line end the tool adds; trimming would also take blanks that belong to
        // the value.
        if (value.endsWith(u'\n'))
            value.chop(1);
        return value.toStdString();
    }

    // An empty value removes the key, so a key that was not set is not set after a restore.
    NativeStatus write(const char* key, const QString& value) {
        QStringList arguments = where(key);
        // `read` reports an unset key as empty, so this branch is what makes saving and restoring
        // such a key a round trip. The bool type is given for ReversedException alone; the other
        // values are written as plain text.
        if (value.isEmpty())
            arguments << QStringLiteral("--delete") << QString();
        else if (QLatin1StringView(key) == QLatin1StringView("ReversedException"))
            arguments << QStringLiteral("--type") << QStringLiteral("bool") << value;
        else
            arguments << value;
        const Command command = run(writer(), arguments);
        if (!command.ok())
            return {failure(QStringLiteral("kwriteconfig5 cannot write ") + QLatin1StringView(key), command)};
        return {};
    }

    // Running KDE programs re-read kioslaverc on this signal; without a session
    // bus there is no one to tell. Its outcome does not matter.
    static void notifyKio() {
        // Looked up separately from the KDE tools: when it is absent the settings are still
        // written, and only the notice is left out.
        const QString sender = QStandardPaths::findExecutable(QStringLiteral("dbus-send"));
        if (sender.isEmpty() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            return;
        run(sender,
            {QStringLiteral("--session"), QStringLiteral("--type=signal"), QStringLiteral("/KIO/Scheduler"),
             QStringLiteral("org.kde.KIO.Scheduler.reparseSlaveConfiguration"), QStringLiteral("string:")});
    }

    std::string _readError;
};

// For undoing, where the saved prefixes decide and not the current session: settings saved under
// GNOME are put back even if the user has since logged in to KDE.
std::vector<std::unique_ptr<Desktop>> allDesktops() {
    std::vector<std::unique_ptr<Desktop>> all;
    all.push_back(std::make_unique<Gnome>());
    all.push_back(std::make_unique<Kde>());
    return all;
}

// The desktops XDG_CURRENT_DESKTOP names, GNOME's settings standing for the
// desktops that read them.
std::vector<std::unique_ptr<Desktop>> namedDesktops(const std::string& names) {
    static const QStringList gnomeFamily = {"GNOME",    "GNOME-Classic", "GNOME-Flashback", "Unity",
                                            "ubuntu",   "Cinnamon",      "X-Cinnamon",      "Budgie",
                                            "Pantheon", "MATE"};
    // Flags rather than direct additions, so "ubuntu:GNOME", which names the same family twice,
    // yields one Gnome object. A list naming both families yields both desktops, and unknown names
    // are passed over.
    bool gnome = false;
    bool kde = false;
    for (const QString& name : QString::fromStdString(names).split(u':', Qt::SkipEmptyParts)) {
        gnome = gnome || gnomeFamily.contains(name, Qt::CaseInsensitive);
        kde = kde || name.compare(QStringLiteral("KDE"), Qt::CaseInsensitive) == 0;
    }
    std::vector<std::unique_ptr<Desktop>> desktops;
    if (gnome)
        desktops.push_back(std::make_unique<Gnome>());
    if (kde)
        desktops.push_back(std::make_unique<Kde>());
    return desktops;
}

// One entry with the prefix is enough, which relies on `start` writing the file only after each
// desktop's save has succeeded.
bool savedFor(const SavedValues& saved, const Desktop& desktop) {
    for (const auto& entry : saved)
        if (startsWith(entry.first, desktop.prefix()))
            return true;
    return false;
}

// Does not remember whether it was started: `stop` behaves the same in a new process, because it
// asks the file.
class LinuxSystemProxy final : public SystemProxy {
public:
    explicit LinuxSystemProxy(SystemProxyOptions options)
        : _options(std::move(options)) {}

    NativeStatus start(std::uint16_t port, const std::vector<std::string>& bypass) override {
        if (_options.savedSettingsFile.empty())
            return {"there is no folder for the saved proxy settings"};
        const auto desktops = namedDesktops(_options.desktop);
        if (desktops.empty())
            return {"the system proxy is set on GNOME and KDE only, not on \"" + _options.desktop + "\""};
        // All desktops are checked before anything is saved or written, so a missing tool on the
        // second one does not leave the first one changed.
        for (const auto& desktop : desktops)
            if (const std::string why = desktop->unavailable(); !why.empty())
                return {why};
        // Earlier entries are kept and added to. After a start on port 8080, another on 9090 finds
        // the desktop's entries present, skips its save and replaces only the port.
        SavedValues saved = readSavedValues(_options.savedSettingsFile).value_or(SavedValues{});
        // A desktop saved before keeps its copy: what it shows now may be ours.
        for (const auto& desktop : desktops)
            if (!savedFor(saved, *desktop))
                if (auto status = desktop->save(saved); !status.ok())
                    return status;
        saved[portEntry] = std::to_string(port);
        // Must come before the first `apply`: if the process dies in between, the user's values
        // are already on disk. If the file cannot be written, no setting is touched.
        if (!writeSavedValues(_options.savedSettingsFile, saved))
            return {"cannot save the user's proxy settings to " + _options.savedSettingsFile.string()};
        const auto translated = translateBypassPatterns(bypass);
        // When this fails, settings already written stay in force and the file stays too, so
        // `stop` can still undo them.
        for (const auto& desktop : desktops)
            if (auto status = desktop->apply(port, translated); !status.ok())
                return status;
        return {};
    }

    NativeStatus stop() override {
        const auto saved = readSavedValues(_options.savedSettingsFile);
        if (!saved)
            return {};
        // A failed restore returns before `forget`, so the copy survives and a later `stop` writes
        // all the entries again, including those of a desktop that was already restored.
        for (const auto& desktop : allDesktops())
            if (savedFor(*saved, *desktop))
                if (auto status = desktop->restore(*saved); !status.ok())
                    return status;
        forget();
        return {};
    }

    RecoveryOutcome recoverAfterCrash() override {
        const auto saved = readSavedValues(_options.savedSettingsFile);
        if (!saved)
            return {};
        const auto port = saved->find(portEntry);
        const int ourPort = port == saved->end() ? 0 : std::atoi(port->second.c_str());
        // Holds unless a desktop is put back. With two desktops, one still ours and one changed by
        // the user, the first is restored, the second is left alone and the answer is `restored`.
        RecoveryOutcome outcome{Recovery::keptUserChange, {}};
        for (const auto& desktop : allDesktops()) {
            if (!savedFor(*saved, *desktop))
                continue;
            const auto ours = desktop->pointsAt(std::uint16_t(ourPort));
            // Unreadable settings could be ours or the user's, so nothing is decided: the file
            // stays for another attempt.
            if (!ours)
                return {Recovery::failed, "cannot read the desktop's proxy settings"};
            if (!*ours)
                continue;
            if (auto status = desktop->restore(*saved); !status.ok())
                return {Recovery::failed, status.error};
            outcome.what = Recovery::restored;
        }
        // Reached also when the user's change was kept; the old copy must go then, or the next
        // `start` would take it for the user's current settings and skip saving them.
        forget();
        return outcome;
    }

private:
    // The error_code form keeps a failed removal from throwing out of `stop` or
    // `recoverAfterCrash`; a file that is already gone is no error.
    void forget() {
        std::error_code ignored;
        std::filesystem::remove(_options.savedSettingsFile, ignored);
    }

    SystemProxyOptions _options;
};

} // namespace

// Reads and checks nothing: an empty file path or a desktop that is not supported shows up only
// when `start` returns its error.
std::unique_ptr<SystemProxy> makeSystemProxy(SystemProxyOptions options) {
    return std::make_unique<LinuxSystemProxy>(std::move(options));
}

} // namespace nuvora
