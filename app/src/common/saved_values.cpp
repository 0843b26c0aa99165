/*
 * Stores a map of strings as "name=value" lines and reads it back. Writing escapes backslashes and
 * line breaks so that each pair stays on one line, and reading undoes it after splitting. A write
 * goes to a neighbouring ".new" file that is renamed over the target, so a failed write leaves the
 * old file as it was.
 */
#include "common/saved_values.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace nuvora {

namespace {

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\\':
            // The backslash must be doubled too; otherwise a literal backslash followed by "n"
            // would be read back as a line break.
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

} // namespace

std::optional<SavedValues> readSavedValues(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    SavedValues values;
    std::string line;
    while (std::getline(in, line)) {
        // The first "=" splits the line, so a value may contain more of them. A name may not,
        // because escape leaves the sign alone.
        const auto equals = line.find('=');
        if (equals == std::string::npos)
            continue;
        values[unescape(line.substr(0, equals))] = unescape(line.substr(equals + 1));
    }
    if (in.bad())
        return std::nullopt;
    return values;
}

bool writeSavedValues(const std::filesystem::path& file, const SavedValues& values) {
    std::error_code error;
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), error);
    std::ostringstream text;
    for (const auto& [name, value] : values)
        text << escape(name) << '=' << escape(value) << '\n';
    const std::string bytes = text.str();
    std::filesystem::path temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        // Before any byte: the values may hold a proxy's credentials.
        std::filesystem::permissions(temporary,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        // Flushing brings a full disk or similar error to light here, before the rename could
        // replace the good file.
        out.flush();
        if (!out)
            return false;
    }
    std::filesystem::rename(temporary, file, error);
    if (error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

} // namespace nuvora
