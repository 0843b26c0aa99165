/*
 * Keeps nodes and categories in SQLite: opens and upgrades the file on first use, writes rows by
 * upsert and pushes the node list to listeners. Reads and writes run inside guarded, which turns
 * an exception into a log entry and a fallback; the watch has its own catch, because its listeners
 * must hear of a failure. A change to "nodes" goes through nodesChanged, which marks the open
 * transaction level or, with none open, tells the listeners. Prepared statements and the buffers
 * bound to them are shared between calls, so one use must be finished before the same statement is
 * asked for again.
 */
#include "database/app_database.h"

#include "log/file_log_output.h"
#include "log/logger.h"
#include "models/record.h"

#include <QDir>
#include <QFileInfo>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>

#include <unordered_map>
#include <utility>

namespace nuvora {

namespace {

// Column definitions, shared by the create statements and the upgrade steps
// that add a column later.
constexpr const char* kCategorySortOrder = R"("sort_order" INTEGER NOT NULL DEFAULT 0)";
// Nullable and without a default, so SQLite can add it to a table that has rows: they read as
// NULL, which readNode turns into an empty categoryId.
constexpr const char* kNodeCategoryId = R"("category_id" INTEGER NULL REFERENCES categories (id))";
// SQLite adds a NOT NULL column to an existing table only with a non-null default; the 0 is what
// older rows get.
constexpr const char* kNodeSortOrder = R"("sort_order" INTEGER NOT NULL DEFAULT 0)";

// An INTEGER PRIMARY KEY is SQLite's own row id, so an insert that leaves "id" out is given a new
// one.
std::string createCategories() {
    return std::string(R"(CREATE TABLE IF NOT EXISTS "categories" ()"
                       R"("id" INTEGER NOT NULL, "name" TEXT NOT NULL, "icon" TEXT NOT NULL, )") +
           kCategorySortOrder + R"(, PRIMARY KEY ("id"));)";
}

std::string createNodes() {
    return std::string(R"(CREATE TABLE IF NOT EXISTS "nodes" ()"
                       R"("id" INTEGER NOT NULL, "name" TEXT NOT NULL, "icon" TEXT NOT NULL, )"
                       R"("server" TEXT NOT NULL, "port" INTEGER NOT NULL, "protocol_config" TEXT NOT NULL, )"
                       R"("level" INTEGER NOT NULL, "status" INTEGER NOT NULL, "category1" TEXT NOT NULL, )"
                       R"("category2" TEXT NOT NULL, )"
                       R"("is_collect" INTEGER NOT NULL DEFAULT 0 CHECK ("is_collect" IN (0, 1)), )") +
           kNodeCategoryId + ", " + kNodeSortOrder + R"(, PRIMARY KEY ("id"));)";
}

// Both arguments go into the SQL unescaped, so they must be constants such as the definitions
// above.
std::string addColumn(const char* table, const char* definition) {
    return std::string("ALTER TABLE \"") + table + "\" ADD COLUMN " + definition + ';';
}

// Brings a file at `from` to the current schema. Everything, the version
// included, is one transaction: a failure leaves the file as it was.
void migrate(SQLite::Database& db, int from) {
    if (from == AppDatabase::schemaVersion)
        return;
    SQLite::Transaction transaction(db);
    // A new file reports version 0 and gets the complete tables at once. An older file takes the
    // steps it has missed in order: from 1 both blocks below run, from 2 the second alone.
    if (from == 0) {
        db.exec(createCategories());
        db.exec(createNodes());
    } else {
        // createCategories already includes "sort_order", and adding a column twice is an error.
        // From 1 the flag turns true and the second step leaves the new table alone; from 2 it
        // stays false and the column is added.
        bool categoriesCreated = false;
        if (from < 2) {
            db.exec(createCategories());
            db.exec(addColumn("nodes", kNodeCategoryId));
            categoriesCreated = true;
        }
        if (from < 3) {
            db.exec(addColumn("nodes", kNodeSortOrder));
            if (!categoriesCreated)
                db.exec(addColumn("categories", kCategorySortOrder));
        }
    }
    // This number must move together with schemaVersion. If it stayed behind, the next start would
    // run old steps again and fail on a column that exists.
    db.exec("PRAGMA user_version = 3;");
    transaction.commit();
}

// Resets a cached statement when its use ends, so no read stays open across a
// commit or a rollback.
struct StatementUse {
    SQLite::Statement& statement;
    // tryReset returns an error code instead of throwing, which a destructor needs when it runs
    // while another exception is on its way.
    ~StatementUse() { statement.tryReset(); }
};

std::string utf8(const QString& text) {
    return text.toStdString();
}

// The UTF-8 of `text` in `out`, in the storage `out` already has: ASCII, most
// of what is stored, is copied across; anything else takes QString's encoder.
void assignUtf8(std::string& out, const QString& text) {
    const std::size_t size = std::size_t(text.size());
    out.resize(size);
    const auto* from = reinterpret_cast<const char16_t*>(text.constData());
    // Gathers the bits of every unit, so one comparison after the loop shows whether any lies
    // outside ASCII. For "aé" it ends as 0x61 | 0xE9 = 0xE9, which is at least 0x80, so the two
    // truncated bytes are replaced by the three encoded ones.
    char16_t above = 0;
    for (std::size_t i = 0; i < size; ++i) {
        above |= from[i];
        out[i] = char(from[i]);
    }
    if (above >= 0x80) {
        const QByteArray encoded = text.toUtf8();
        out.assign(encoded.constData(), std::size_t(encoded.size()));
    }
}

// The index alone picks the column; table and name serve the error text, so they must be kept in
// step with the SELECT by hand.
SQLite::Column valueOf(const SQLite::Statement& row, int index, const char* table, const char* name) {
    SQLite::Column column = row.getColumn(index);
    if (column.isNull())
        throw DatabaseError(std::string(table) + "." + name + " is NULL");
    return column;
}

QString columnText(const SQLite::Statement& row, int index, const char* table, const char* name) {
    const SQLite::Column column = valueOf(row, index, table, name);
    // Passing the byte count keeps a text whole even when it contains a zero character.
    return QString::fromUtf8(column.getText(), column.getBytes());
}

int columnInt(const SQLite::Statement& row, int index, const char* table, const char* name) {
    return valueOf(row, index, table, name).getInt();
}

// readNode reads by position, so this order and its indexes 0 to 12 must change together.
constexpr const char* kNodeColumns =
    R"("id", "name", "icon", "server", "port", "protocol_config", "level", "status", "category1", )"
    R"("category2", "is_collect", "category_id", "sort_order")";

// Protocol configurations repeat across a node list: each distinct text is
// decoded once per read.
using ConfigValues = std::unordered_map<std::string, ProtocolConfig>;

ProtocolConfig readProtocolConfig(const SQLite::Statement& statement, int index, ConfigValues& known) {
    const SQLite::Column column = valueOf(statement, index, "nodes", "protocol_config");
    std::string text(column.getText(), std::size_t(column.getBytes()));
    if (const auto found = known.find(text); found != known.end())
        return found->second;
    ProtocolConfig value = fromJsonText<ProtocolConfig>(QString::fromStdString(text));
    // The entry is added after decoding, so a text whose decoding throws leaves nothing behind.
    // The key is the exact text: two spellings of the same configuration are decoded separately.
    known.emplace(std::move(text), value);
    return value;
}

// One unreadable column throws away more than its node: getNodeById then gives none, and a list
// read fails as a whole.
Node readNode(const SQLite::Statement& row, ConfigValues& configs) {
    Node node;
    node.id = columnInt(row, 0, "nodes", "id");
    node.name = columnText(row, 1, "nodes", "name");
    node.icon = columnText(row, 2, "nodes", "icon");
    node.server = columnText(row, 3, "nodes", "server");
    node.port = columnInt(row, 4, "nodes", "port");
    node.protocolConfig = readProtocolConfig(row, 5, configs);
    node.level = columnInt(row, 6, "nodes", "level");
    node.status = columnInt(row, 7, "nodes", "status");
    node.category1 = columnText(row, 8, "nodes", "category1");
    node.category2 = columnText(row, 9, "nodes", "category2");
    node.isCollect = columnInt(row, 10, "nodes", "is_collect") != 0;
    // The one column that may be NULL, so it is read without valueOf, which would throw.
    if (const SQLite::Column categoryId = row.getColumn(11); !categoryId.isNull())
        node.categoryId = categoryId.getInt();
    node.sortOrder = columnInt(row, 12, "nodes", "sort_order");
    return node;
}

Category readCategory(const SQLite::Statement& row) {
    Category category;
    category.id = columnInt(row, 0, "categories", "id");
    category.name = columnText(row, 1, "categories", "name");
    category.icon = columnText(row, 2, "categories", "icon");
    category.sortOrder = columnInt(row, 3, "categories", "sort_order");
    return category;
}

// The present columns of a value set, in table order, each with its position
// in the table and its value. One pass picks the statement, one binds it.
template <typename Visit>
void forEachPresent(const NodesCompanion& v, Visit&& visit) {
    if (v.id)
        visit(0, "id", *v.id);
    if (v.name)
        visit(1, "name", *v.name);
    if (v.icon)
        visit(2, "icon", *v.icon);
    if (v.server)
        visit(3, "server", *v.server);
    if (v.port)
        visit(4, "port", *v.port);
    if (v.protocolConfig)
        visit(5, "protocol_config", *v.protocolConfig);
    if (v.level)
        visit(6, "level", *v.level);
    if (v.status)
        visit(7, "status", *v.status);
    if (v.category1)
        visit(8, "category1", *v.category1);
    if (v.category2)
        visit(9, "category2", *v.category2);
    // Converted to 1 or 0, the two values the table's CHECK accepts.
    if (v.isCollect)
        visit(10, "is_collect", *v.isCollect ? 1 : 0);
    // The value is itself an optional: an empty outer one leaves the column out of the statement,
    // an empty inner one writes NULL.
    if (v.categoryId)
        visit(11, "category_id", *v.categoryId);
    if (v.sortOrder)
        visit(12, "sort_order", *v.sortOrder);
}

template <typename Visit>
void forEachPresent(const CategoriesCompanion& v, Visit&& visit) {
    if (v.id)
        visit(0, "id", *v.id);
    if (v.name)
        visit(1, "name", *v.name);
    if (v.icon)
        visit(2, "icon", *v.icon);
    if (v.sortOrder)
        visit(3, "sort_order", *v.sortOrder);
}

template <typename Companion>
quint32 presentColumns(const Companion& row) {
    // Rows with the same present columns get the same mask and so share one prepared statement.
    // For example, id, name and icon at positions 0, 1 and 2 give 1 | 2 | 4 = 7.
    quint32 mask = 0;
    forEachPresent(row, [&](int position, const char*, const auto&) { mask |= 1u << position; });
    return mask;
}

void requirePresent(bool present, const char* set, const char* column) {
    if (!present)
        throw DatabaseError(std::string(set) + ": required column \"" + column + "\" is absent");
}

// The columns not checked here can be absent because SQLite fills them: a new row id, 0 for
// "is_collect" and "sort_order", NULL for "category_id". The check also applies to a row that
// exists already, so an update must bring the required columns too.
void checkRequired(const NodesCompanion& v) {
    requirePresent(bool(v.name), "NodesCompanion", "name");
    requirePresent(bool(v.icon), "NodesCompanion", "icon");
    requirePresent(bool(v.server), "NodesCompanion", "server");
    requirePresent(bool(v.port), "NodesCompanion", "port");
    requirePresent(bool(v.protocolConfig), "NodesCompanion", "protocol_config");
    requirePresent(bool(v.level), "NodesCompanion", "level");
    requirePresent(bool(v.status), "NodesCompanion", "status");
    requirePresent(bool(v.category1), "NodesCompanion", "category1");
    requirePresent(bool(v.category2), "NodesCompanion", "category2");
}

void checkRequired(const CategoriesCompanion& v) {
    requirePresent(bool(v.name), "CategoriesCompanion", "name");
    requirePresent(bool(v.icon), "CategoriesCompanion", "icon");
}

// INSERT of the present columns that updates the row with the same id instead;
// columns the set leaves absent keep their stored values.
template <typename Companion>
std::string upsertText(const char* table, const Companion& row) {
    // The three lists grow together, so one emptiness test places the commas for all. A category
    // with id, name and icon gives three quoted names, "?, ?, ?" and three assignments from
    // excluded, the row that was to be inserted. Without an id no conflict arises and a new row is
    // added.
    std::string columns;
    std::string values;
    std::string updates;
    forEachPresent(row, [&](int, const char* name, const auto&) {
        if (!columns.empty()) {
            columns += ", ";
            values += ", ";
            updates += ", ";
        }
        columns += std::string("\"") + name + '"';
        values += '?';
        updates += std::string("\"") + name + "\" = excluded.\"" + name + '"';
    });
    return std::string("INSERT INTO \"") + table + "\" (" + columns + ") VALUES (" + values +
           ") ON CONFLICT (\"id\") DO UPDATE SET " + updates + ';';
}

// Texts are bound without a copy from `texts`, which keeps them until the
// statement has run. Protocol configurations repeat across a node list: each
// distinct one is encoded once per batch.
template <typename Companion, std::size_t N>
void bindPresent(SQLite::Statement& statement, const Companion& row, std::array<std::string, N>& texts,
                 std::unordered_map<ProtocolConfig, std::string>& configTexts) {
    // Parameters count from 1 in the order of forEachPresent, the same order in which upsertText
    // wrote the question marks. The second counter moves for QString values alone, so each text
    // has a slot of its own until the statement runs.
    int index = 0;
    std::size_t text = 0;
    forEachPresent(row, [&](int, const char*, const auto& value) {
        using T = std::decay_t<decltype(value)>;
        ++index;
        if constexpr (std::is_same_v<T, QString>) {
            std::string& utf8Text = texts.at(text++);
            assignUtf8(utf8Text, value);
            statement.bindNoCopy(index, utf8Text);
        } else if constexpr (std::is_same_v<T, ProtocolConfig>) {
            // The bound pointer refers to the string inside the map. Later insertions may rehash
            // an unordered_map but do not move its elements, so the pointer holds until the map is
            // cleared.
            auto found = configTexts.find(value);
            if (found == configTexts.end())
                found = configTexts.emplace(value, utf8(toJsonText(value))).first;
            statement.bindNoCopy(index, found->second);
        } else if constexpr (std::is_same_v<T, std::optional<int>>) {
            // An empty value is bound as NULL by the overload that takes the index alone.
            if (value)
                statement.bind(index, *value);
            else
                statement.bind(index);
        } else {
            statement.bind(index, value);
        }
    });
}

} // namespace

AppDatabase::AppDatabase(QString path, Dependencies dependencies)
    : _path(std::move(path))
    , _dependencies(std::move(dependencies)) {
    QDir().mkpath(QFileInfo(_path).absolutePath());
}

// Members go in reverse order of declaration, so both statement caches are finalized before the
// connection they were prepared on closes. Keep _db declared ahead of them.
AppDatabase::~AppDatabase() = default;

void AppDatabase::reportError(const QString& message, const QString& error) {
    if (_dependencies.logError)
        _dependencies.logError(message, error);
    else
        logger().error(message, error);
}

void AppDatabase::reportStreamError(const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    reportError(QStringLiteral("db stream 发生错误: ") + error + u'\n' + captureStackTrace().join(u'\n'),
                error);
}

// The fallback also sets the result type, which is why callers spell it out, as in qint64(-1).
// SQLite::Exception derives from std::exception and has to be caught first. Inside a transaction
// the error stops here, so the body sees the fallback and decides itself whether to go on.
template <typename T, typename Work>
T AppDatabase::guarded(Work&& work, T fallback) {
    try {
        return work();
    } catch (const SQLite::Exception& e) {
        reportError(QStringLiteral("db 发生 sqliteException"), QString::fromUtf8(e.what()));
    } catch (const std::exception& e) {
        reportError(QStringLiteral("db 发生其他异常"), QString::fromUtf8(e.what()));
    }
    return fallback;
}

SQLite::Database& AppDatabase::connection() {
    if (_db)
        return *_db;
    // The stored error is thrown again without a new attempt to open the file.
    if (_openError)
        throw DatabaseError(_openError->toStdString());
    try {
        open();
    } catch (const std::exception& e) {
        // open sets _db before it migrates, so a failed upgrade leaves a connection behind.
        // Without the reset, the next call would hand out a database with the old schema.
        _db.reset();
        _openError = QStringLiteral("cannot open %1: %2").arg(_path, QString::fromUtf8(e.what()));
        throw DatabaseError(_openError->toStdString());
    }
    return *_db;
}

void AppDatabase::open() {
    _db =
        std::make_unique<SQLite::Database>(_path.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite reports 0 for a file it has just created, which leads migrate to build the tables.
    migrate(*_db, _db->execAndGet("PRAGMA user_version;").getInt());
}

// There is one statement per SQL text. Asking for a text again resets it, so a reader must be done
// with its rows before other code can run the same query.
SQLite::Statement& AppDatabase::cached(const std::string& sql) {
    SQLite::Database& db = connection();
    auto found = _statements.find(sql);
    if (found == _statements.end())
        found = _statements.emplace(sql, std::make_unique<SQLite::Statement>(db, sql)).first;
    SQLite::Statement& statement = *found->second;
    // SQLite refuses to bind to a statement still in progress, so the reset comes first. It also
    // repeats the error of a failed earlier run, which tryReset returns rather than throws, so one
    // failure does not spoil the next use.
    statement.tryReset();
    statement.clearBindings();
    return statement;
}

SQLite::Statement& AppDatabase::cachedUpsert(quint64 columns, const std::function<std::string()>& text) {
    SQLite::Database& db = connection();
    auto found = _upserts.find(columns);
    // The SQL is built on a miss alone; a long batch of rows with the same columns builds and
    // prepares it once.
    if (found == _upserts.end())
        found = _upserts.emplace(columns, std::make_unique<SQLite::Statement>(db, text())).first;
    SQLite::Statement& statement = *found->second;
    // Every parameter is bound again for each row: no bindings to clear.
    statement.tryReset();
    // Old bindings may still point to buffers that were since changed or cleared, so the caller
    // must bind every parameter before it runs the statement.
    return statement;
}

bool AppDatabase::transaction(const std::function<bool()>& body) {
    return guarded([&] { return runTransaction(body); }, false);
}

bool AppDatabase::runTransaction(const std::function<bool()>& body) {
    SQLite::Database& db = connection();
    // The number of levels already open. An outermost call has 0 and uses BEGIN; a call from
    // within its body has 1 and uses SAVEPOINT level_1, the next one level_2.
    const int depth = int(_nodesDirty.size());
    db.exec(depth == 0 ? std::string("BEGIN;") : "SAVEPOINT level_" + std::to_string(depth) + ';');
    // Pushed after BEGIN has succeeded: when that throws, no level is open and there is nothing to
    // undo.
    _nodesDirty.push_back(false);
    bool keep = false;
    try {
        keep = body();
        // The commit is inside the try block, so a commit that fails is rolled back like a body
        // that throws.
        if (keep)
            db.exec(depth == 0 ? std::string("COMMIT;") : "RELEASE level_" + std::to_string(depth) + ';');
    } catch (...) {
        undo(depth);
        throw;
    }
    if (!keep) {
        undo(depth);
        return false;
    }
    const bool changed = _nodesDirty.back();
    // The level must be gone before nodesChanged runs. A nested commit then marks the level around
    // it, and the outermost finds no level and tells the listeners; with the level still there, it
    // would mark itself and nobody would be told.
    _nodesDirty.pop_back();
    if (changed)
        nodesChanged();
    return true;
}

void AppDatabase::undo(int depth) {
    // Drops the flag of this level with its changes, so rows that were rolled back cause no
    // notification.
    _nodesDirty.resize(depth);
    if (depth == 0) {
        _db->tryExec("ROLLBACK;");
    } else {
        const std::string name = "level_" + std::to_string(depth);
        // ROLLBACK TO undoes the changes but keeps the savepoint open; RELEASE then removes it.
        // tryExec does not throw, so the exception that led here is the one that reaches the
        // caller.
        _db->tryExec("ROLLBACK TO " + name + "; RELEASE " + name + ';');
    }
}

void AppDatabase::nodesChanged() {
    if (!_nodesDirty.empty())
        _nodesDirty.back() = true;
    else
        notifyNodeListeners();
}

// Throws on failure, unlike getAllNodes, so the watch can tell a failed read from an empty table.
// The rows are copied out and the statement is reset before any listener runs, so a listener can
// read the list again.
std::vector<Node> AppDatabase::readAllNodes() {
    SQLite::Statement& query =
        cached(std::string("SELECT ") + kNodeColumns + R"( FROM "nodes" ORDER BY "sort_order";)");
    const StatementUse use{query};
    std::vector<Node> nodes;
    ConfigValues configs;
    while (query.executeStep())
        nodes.push_back(readNode(query, configs));
    return nodes;
}

void AppDatabase::notifyNodeListeners() {
    // Saves reading the whole table when nobody watches.
    if (_listeners.empty())
        return;
    std::vector<Node> nodes;
    try {
        nodes = readAllNodes();
    } catch (const std::exception& e) {
        reportStreamError(e);
        // The watch ends after its one empty list.
        const auto ended = std::exchange(_listeners, {});
        // The map was emptied before these calls, so isWatching is already false inside them and a
        // listener can start a new watch that is kept.
        for (const auto& [id, listener] : ended)
            listener({});
        return;
    }
    // Going by a list of ids keeps the loop valid when listeners change the map. If 1, 2 and 3 are
    // registered and 1 stops 2, the lookup of 2 fails and 3 is next. One added during the round is
    // not in the list; it got its first nodes from watchAllNodes.
    std::vector<ListenerId> ids;
    for (const auto& [id, listener] : _listeners)
        ids.push_back(id);
    for (const ListenerId id : ids) {
        // A listener may stop itself or another one while it runs.
        const auto found = _listeners.find(id);
        if (found == _listeners.end())
            continue;
        // A copy, because a listener that stops itself erases the function object that is being
        // run.
        const NodeListListener listener = found->second;
        listener(nodes);
    }
}

std::optional<Node> AppDatabase::getNodeById(int id) {
    return guarded(
        [&]() -> std::optional<Node> {
            // The lambda names its result type since it returns both nullopt and a Node.
            SQLite::Statement& query =
                cached(std::string("SELECT ") + kNodeColumns + R"( FROM "nodes" WHERE "id" = ? LIMIT 1;)");
            const StatementUse use{query};
            query.bind(1, id);
            if (!query.executeStep())
                return std::nullopt;
            ConfigValues configs;
            return readNode(query, configs);
        },
        std::optional<Node>());
}

std::vector<Node> AppDatabase::getAllNodes() {
    return guarded([&] { return readAllNodes(); }, std::vector<Node>());
}

AppDatabase::ListenerId AppDatabase::watchAllNodes(NodeListListener listener) {
    const ListenerId id = _nextListener++;
    // Registered before the first call, so a change the listener makes during that call reaches it
    // as well. The call happens before the caller has the id. Ids count up and are not reused.
    _listeners.emplace(id, listener);
    try {
        std::vector<Node> nodes = readAllNodes();
        listener(nodes);
    } catch (const std::exception& e) {
        reportStreamError(e);
        // Erased first, then told: the empty list is the last thing it gets. The id is still
        // returned, and isWatching gives false for it.
        _listeners.erase(id);
        listener({});
    }
    return id;
}

void AppDatabase::stopWatching(ListenerId id) {
    _listeners.erase(id);
}

std::vector<Category> AppDatabase::getCategoriesByIds(const std::vector<int>& ids) {
    if (ids.empty())
        return {};
    return guarded(
        [&] {
            std::string marks;
            for (std::size_t i = 0; i < ids.size(); ++i)
                marks += i == 0 ? "?" : ", ?";
            // Prepared for this call and not cached, because the text varies with the number of
            // ids: three give "?, ?, ?". An id listed twice still yields one category, since IN
            // tests membership. More ids than SQLite allows parameters makes this throw, and the
            // result is empty.
            SQLite::Statement query(connection(),
                                    R"(SELECT "id", "name", "icon", "sort_order" FROM "categories" )"
                                    R"(WHERE "id" IN ()" +
                                        marks + R"() ORDER BY "sort_order";)");
            for (std::size_t i = 0; i < ids.size(); ++i)
                query.bind(int(i) + 1, ids[i]);
            std::vector<Category> categories;
            while (query.executeStep())
                categories.push_back(readCategory(query));
            return categories;
        },
        std::vector<Category>());
}

std::vector<int> AppDatabase::getCollectedNodeIds() {
    return guarded(
        [&] {
            // No order is requested, so callers cannot rely on one.
            SQLite::Statement& query = cached(R"(SELECT "id" FROM "nodes" WHERE "is_collect" = 1;)");
            const StatementUse use{query};
            std::vector<int> ids;
            while (query.executeStep())
                ids.push_back(columnInt(query, 0, "nodes", "id"));
            return ids;
        },
        std::vector<int>());
}

qint64 AppDatabase::upsertNode(const NodesCompanion& row) {
    return guarded(
        [&] {
            // Checked before the SQL is built, so a missing column is reported by name and no
            // statement is prepared for that set.
            checkRequired(row);
            SQLite::Statement& statement =
                cachedUpsert(presentColumns(row), [&] { return upsertText("nodes", row); });
            const StatementUse use{statement};
            bindPresent(statement, row, _boundTexts, _configTexts);
            statement.exec();
            // insertNodes calls this within a transaction, so here a flag is set and the listeners
            // wait for the commit.
            nodesChanged();
            // Good as a sign of success and no more: an upsert that updates an existing row does
            // not set SQLite's last row id. The callers compare it with -1.
            return qint64(_db->getLastInsertRowid());
        },
        qint64(-1));
}

qint64 AppDatabase::upsertCategory(const CategoriesCompanion& row) {
    return guarded(
        [&] {
            checkRequired(row);
            // Both tables share one map of upserts, and bit 32 keeps their keys apart. Node masks
            // use bits 0 to 12; a category mask of 7 becomes 4294967296 + 7 = 4294967303.
            SQLite::Statement& statement = cachedUpsert(quint64(1) << 32 | presentColumns(row),
                                                        [&] { return upsertText("categories", row); });
            const StatementUse use{statement};
            bindPresent(statement, row, _boundTexts, _configTexts);
            statement.exec();
            return qint64(_db->getLastInsertRowid());
        },
        qint64(-1));
}

bool AppDatabase::insertNodes(const std::vector<NodesCompanion>& rows) {
    bool written = false;
    _configTexts.clear();
    const bool committed = transaction([&] {
        // The call stands left of ||, so it runs for every row even after one was written. A
        // failed row gives -1 and the body still returns true, so good, bad, good commits two rows
        // and the result is true.
        for (const NodesCompanion& row : rows)
            written = upsertNode(row) != -1 || written;
        return true;
    });
    _configTexts.clear();
    // Rows written in a transaction whose commit failed do not count.
    return committed && written;
}

bool AppDatabase::insertCategories(const std::vector<CategoriesCompanion>& rows) {
    bool allWritten = true;
    const bool committed = transaction([&] {
        // The call comes first here too, so rows after a failed one are still tried. Good, bad,
        // good commits two rows but returns false.
        for (const CategoriesCompanion& row : rows)
            allWritten = upsertCategory(row) != -1 && allWritten;
        return true;
    });
    return committed && allWritten;
}

int AppDatabase::deleteAllNode() {
    return guarded(
        [&] {
            const int deleted = cached(R"(DELETE FROM "nodes";)").exec();
            // Emptying a table that was empty already changes nothing, so listeners are not
            // called.
            if (deleted > 0)
                nodesChanged();
            return deleted;
        },
        0);
}

int AppDatabase::deleteAllCategories() {
    // No row of "nodes" changes here, so the node listeners are not told.
    return guarded([&] { return cached(R"(DELETE FROM "categories";)").exec(); }, 0);
}

bool AppDatabase::collectNode(int id, bool mark) {
    return guarded(
        [&] {
            SQLite::Statement& statement = cached(R"(UPDATE "nodes" SET "is_collect" = ? WHERE "id" = ?;)");
            const StatementUse use{statement};
            statement.bind(1, mark ? 1 : 0);
            statement.bind(2, id);
            // SQLite counts the rows the WHERE clause matched, even when the mark had that value
            // before; listeners are called in that case too.
            const bool changed = statement.exec() > 0;
            if (changed)
                nodesChanged();
            return changed;
        },
        false);
}

AppDatabase& appDatabase() {
    // A local static is built by the first call, and C++ guarantees this happens once even when
    // threads race for it.
    static AppDatabase database(FileLogOutput::documentsDirectory() + QStringLiteral("/app.sqlite"));
    return database;
}

} // namespace nuvora
