/*
 * Gives the database tests a real SQLite file and shortcuts for filling and inspecting it. A
 * fixture wires an AppDatabase to that file and gathers the messages it reports, while raw
 * connections look at the same file without going through AppDatabase. The free helpers build
 * complete node rows, so a test changes only the columns it cares about, and reduce results to ids
 * in returned order.
 */
#pragma once

#include "database/app_database.h"

#include "support/temp_env.h"

#include <QString>
#include <QStringList>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace nuvora::test {

// A database file in the test's temporary folder, with its error log kept.
struct DatabaseFixture {
    // Declaration order matters: make() reads path, and its handler writes to errors through this,
    // so both stand before db and outlive it.
    QString path = TempEnv::current()->root() + QStringLiteral("/documents/app.sqlite");
    QStringList errors;
    std::unique_ptr<AppDatabase> db = make();

    std::unique_ptr<AppDatabase> make() {
        return std::make_unique<AppDatabase>(
            path,
            AppDatabase::Dependencies{[this](const QString& message, const QString&) { errors << message; }});
    }
    // The same file through a second, bare connection.
    SQLite::Database raw() const { return SQLite::Database(path.toStdString(), SQLite::OPEN_READWRITE); }
    // raw() opens without OPEN_CREATE, so SQLiteCpp throws unless the file already exists.
    int userVersion() const { return raw().execAndGet("PRAGMA user_version;").getInt(); }
    // "name type notnull default pk" for each column of `table`.
    std::vector<std::string> columns(const std::string& table) const {
        // Named so that the connection outlives the statement prepared on it.
        SQLite::Database bare = raw();
        SQLite::Statement query(bare, "PRAGMA table_info(\"" + table + "\");");
        std::vector<std::string> out;
        while (query.executeStep()) {
            std::string line =
                query.getColumn(1).getString() + ' ' + query.getColumn(2).getString() + ' ' +
                query.getColumn(3).getString() + ' ' +
                (query.getColumn(4).isNull() ? std::string("-") : query.getColumn(4).getString()) + ' ' +
                query.getColumn(5).getString();
            out.push_back(line);
        }
        return out;
    }
};

inline ProtocolConfig tlsConfig() {
    return ProtocolConfig{true, QStringLiteral("/ws"), QStringLiteral("ws")};
}

inline NodesCompanion nodeValues(int id, QString name, std::optional<int> sortOrder = std::nullopt) {
    NodesCompanion values =
        NodesCompanion::insert(name, QStringLiteral("icon.png"), QStringLiteral("10.0.0.1"), 443, tlsConfig(),
                               0, 1, QStringLiteral("Asia"), QStringLiteral("Tokyo"));
    values.id = id;
    values.sortOrder = sortOrder;
    return values;
}

inline std::vector<int> idsOf(const std::vector<Node>& nodes) {
    std::vector<int> ids;
    for (const Node& node : nodes)
        ids.push_back(node.id);
    return ids;
}

} // namespace nuvora::test
