#pragma once

#include "async/error.h"
#include "database/node_records.h"

#include <QString>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace nuvora {

// A failure of the node database that is not SQLite's own: a value set without
// a required column, a row that cannot be read, a connection that never opened.
class DatabaseError : public Error {
public:
    using Error::Error;
};

// The local copy of the service's nodes and categories in one SQLite file.
//
// Synchronous on purpose: every operation, and a transaction with everything
// its body runs, completes before the caller's event loop gets control back,
// so no other statement can slip into a transaction. No operation throws: a
// failure is logged and the operation gives its fallback.
class AppDatabase final {
    Q_DISABLE_COPY_MOVE(AppDatabase)
public:
    static constexpr int schemaVersion = 3;

    struct Dependencies {
        // Where failures go; the file logger's error level when empty.
        std::function<void(const QString& message, const QString& error)> logError;
    };

    using ListenerId = quint64;
    using NodeListListener = std::function<void(const std::vector<Node>&)>;

    // Creates the file's folder; the file itself is opened (and created or
    // upgraded) by the first operation. A failed open holds for the object's
    // whole life, so every later operation fails the same way.
    explicit AppDatabase(QString path, Dependencies dependencies = {});
    ~AppDatabase();

    QString path() const { return _path; }

    // None when there is no such row or it cannot be read.
    std::optional<Node> getNodeById(int id);
    // Every node by ascending "sort_order"; empty on failure.
    std::vector<Node> getAllNodes();
    // The live node list: `listener` gets the current list now and the new one
    // after every committed change to "nodes" (once per outermost commit). A
    // failed read gives it one empty list and ends the watch.
    ListenerId watchAllNodes(NodeListListener listener);
    void stopWatching(ListenerId id);
    bool isWatching(ListenerId id) const { return _listeners.contains(id); }

    // The categories among `ids` by ascending "sort_order"; unknown ids are skipped.
    std::vector<Category> getCategoriesByIds(const std::vector<int>& ids);
    // Reads the ids alone, so a row with an unreadable column still counts.
    std::vector<int> getCollectedNodeIds();

    // One upsert per value set in one transaction; a failed row is skipped.
    // True when at least one row was written (false for an empty list).
    bool insertNodes(const std::vector<NodesCompanion>& rows);
    // The same into "categories"; true when no row failed (true for an empty list).
    bool insertCategories(const std::vector<CategoriesCompanion>& rows);
    // The number of deleted rows; 0 on failure.
    int deleteAllNode();
    int deleteAllCategories();
    // True when a row with that id exists (its mark set, changed or not).
    bool collectNode(int id, bool mark);

    // Runs `body` in a transaction, a savepoint when one is running already;
    // commits when it returns true, rolls back when it returns false or throws.
    // An outer rollback undoes what nested ones committed. True when committed.
    bool transaction(const std::function<bool()>& body);

private:
    template <typename T, typename Work>
    T guarded(Work&& work, T fallback);
    void reportError(const QString& message, const QString& error);
    void reportStreamError(const std::exception& e);

    SQLite::Database& connection();
    void open();
    SQLite::Statement& cached(const std::string& sql);
    // The upsert of one set of present columns, prepared on first use.
    SQLite::Statement& cachedUpsert(quint64 columns, const std::function<std::string()>& text);

    bool runTransaction(const std::function<bool()>& body);
    void undo(int depth);
    qint64 upsertNode(const NodesCompanion& row);
    qint64 upsertCategory(const CategoriesCompanion& row);
    std::vector<Node> readAllNodes();

    void nodesChanged();
    void notifyNodeListeners();

    QString _path;
    Dependencies _dependencies;
    std::unique_ptr<SQLite::Database> _db;
    std::optional<QString> _openError;
    std::map<std::string, std::unique_ptr<SQLite::Statement>> _statements;
    std::unordered_map<quint64, std::unique_ptr<SQLite::Statement>> _upserts;
    // The UTF-8 of the texts of the row being written, bound without a copy;
    // one per column of "nodes", the widest table.
    std::array<std::string, 13> _boundTexts;
    // Encoded protocol configurations of the batch being written.
    std::unordered_map<ProtocolConfig, std::string> _configTexts;
    // One flag per open transaction level: whether it changed "nodes".
    std::vector<bool> _nodesDirty;
    std::map<ListenerId, NodeListListener> _listeners;
    ListenerId _nextListener = 1;
};

// The process-wide database, "app.sqlite" in the documents directory, created
// on first use.
AppDatabase& appDatabase();

} // namespace nuvora
