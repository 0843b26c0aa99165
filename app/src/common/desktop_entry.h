#pragma once

#include <QString>

#include <optional>

namespace nuvora::desktop_entry {

// One argument of an Exec key as it is written in the file: in double quotes
// with '"', '`', '$' and '\' escaped by the quoting rule, then the string
// escapes applied over that (so a backslash becomes four), and '%' doubled.
QString execArgument(const QString& argument);

// The value of `key` in `group` of a key-file text as written (escapes kept,
// blanks around '=' dropped); nothing when the group or key is absent.
std::optional<QString> value(const QString& text, const QString& group, const QString& key);

// The text with `key`=`value` in `group`: the key's line replaced in place, or
// added after the group's last entry, or a new group at the end. Every other
// line is kept as it was.
QString withValue(const QString& text, const QString& group, const QString& key, const QString& value);

// Writes `text` to `path` atomically, making its folder, unless the file holds
// that text already. Empty on success, else why not.
QString writeIfChanged(const QString& path, const QString& text);

} // namespace nuvora::desktop_entry
