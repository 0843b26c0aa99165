// The node endpoints of API and the two latency probes.

#include "async/future.h"
#include "database/app_database.h"
#include "log/logger.h"
#include "network/account_hooks.h"
#include "network/api.h"
#include "network/domain/node_list.h"
#include "network/network_instance.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

namespace nuvora {

namespace {

using namespace std::chrono_literals;

// The text "connect timed out after 2000 ms" in getTcpLatency repeats this number by hand, so the
// two must change together.
constexpr auto kTcpConnectLimit = 2000ms;
// Shared by both probes. It lies above the 2 s reply wait given to ping and above
// kTcpConnectLimit, so the narrower limit normally ends a probe first and this one is the
// backstop.
constexpr auto kProbeHardLimit = 3000ms;

// Reads what() as UTF-8, the encoding toStdString() produces, so the Chinese messages thrown in
// this file reach the log unharmed.
QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// The columns a node of the service fills; the caller adds the rest.
NodesCompanion nodeRow(ClashNode node) {
    // categoryId, sortOrder and isCollect stay unset here. The node comes by value: getNodeList
    // moves its nodes in, while getFreeNode passes a const one that is copied.
    NodesCompanion row;
    row.id = node.id;
    row.name = std::move(node.name);
    row.icon = std::move(node.icon);
    row.server = std::move(node.server);
    row.port = node.port;
    row.protocolConfig = std::move(node.protocolConfig);
    row.level = node.level;
    row.status = node.status;
    row.category1 = std::move(node.category1);
    row.category2 = std::move(node.category2);
    return row;
}

QStringList pingArguments(const QString& host) {
#ifdef Q_OS_WIN
    // Windows ping takes -w in milliseconds, so 2000 is the same wait as the 2 s below. This list
    // has no "--" before the host, which is why getPingLatency must turn away a leading "-" first.
    return {QStringLiteral("-w"), QStringLiteral("2000"), QStringLiteral("-i"), QStringLiteral("255"),
            QStringLiteral("-4"), QStringLiteral("-n"),   QStringLiteral("1"),  host};
#else
    // iputils: IPv4, numeric output, one request, a 2 s reply wait, TTL 255.
    return {QStringLiteral("-4"), QStringLiteral("-n"),
            QStringLiteral("-c"), QStringLiteral("1"),
            QStringLiteral("-W"), QStringLiteral("2"),
            QStringLiteral("-t"), QStringLiteral("255"),
            QStringLiteral("--"), host};
#endif
}

// The reply time of one output line of ping ("time=0.123 ms", "time<1ms",
// "时间=12ms"), truncated to whole milliseconds; none for other lines.
std::optional<int> replyTime(const QString& line) {
    // Static, so the pattern is compiled once and not for each line of output.
    static const QRegularExpression pattern(
        QStringLiteral(R"((?:time|时间)[=<]\s*([0-9]+(?:\.[0-9]+)?)\s*ms)"));
    const QRegularExpressionMatch match = pattern.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    // The cast drops the fraction: "0.123" gives 0 and "12.9" gives 12, while "time<1ms" gives 1.
    // So 0 is a valid latency and only a negative number can stand for failure.
    return int(match.captured(1).toDouble());
}

// hardTimeout is kept apart from failed because getTcpLatency turns it into a TimeoutError; the
// shorter connect limit is reported as failed with a text.
enum class TcpOutcome { connected, failed, hardTimeout };

// The error text is filled only for failed; the other two outcomes leave it empty.
struct TcpResult {
    TcpOutcome outcome = TcpOutcome::failed;
    QString error;
};

} // namespace

// A database set on this object takes precedence over the one from appDatabase(); log() chooses
// its logger in the same way.
AppDatabase& API::database() const {
    return _database ? *_database : appDatabase();
}

Logger& API::log() const {
    return _log ? *_log : logger();
}

// Node list

QCoro::Task<std::vector<NodesCompanion>> API::getNodeList(bool forCollect) {
    // An exception caught below is logged and becomes an empty vector, the same result as an
    // invalid or empty answer. A caller cannot tell these apart from the return value.
    try {
        Json query = Json::object();
        query["favs"] = forCollect ? 1 : 0;
        query["flat"] = 0;
        Response answer = co_await _network->get(QStringLiteral("v1/nodes"), std::move(query));
        if (!answer.data.is_object()) {
            log().error(QStringLiteral("getNodeList: 返回的数据无效。"));
            co_return std::vector<NodesCompanion>();
        }
        auto tree = fromJson<ClashCategoryNodeList>(answer.data);
        // Leaves before the transaction, so an empty answer does not wipe the rows already stored.
        if (tree.treeList.isEmpty()) {
            log().info(QStringLiteral("getNodeList: 没有数据返回"));
            co_return std::vector<NodesCompanion>();
        }

        // The free node's request goes out first; the answer's JSON, megabytes
        // of it, is released while that request is under way.
        QCoro::Task<std::optional<FreeNodeRows>> freeNode = getFreeNode();
        answer = Response();
        // getFreeNode handles its own failures and yields nullopt; the list is then stored without
        // the free node.
        const std::optional<FreeNodeRows> free = co_await std::move(freeNode);

        std::vector<CategoriesCompanion> categories;
        std::vector<NodesCompanion> nodes;
        // Starts at 1 to leave room for the free node. Two categories with 3 and 4 nodes reserve 8
        // node rows and 3 category rows.
        std::size_t nodeCount = 1;
        for (const CategoryNode& category : tree.treeList)
            nodeCount += std::size_t(category.nodes.size());
        categories.reserve(std::size_t(tree.treeList.size()) + 1);
        nodes.reserve(nodeCount);
        int categoryOrder = 0;
        // Counts on through all categories instead of restarting in each. With a free node and two
        // categories of 2 and 1 nodes, the nodes get 1, 2 and 3 and the categories 1 and 2.
        int nodeOrder = 0;
        // The free rows go first with order 0 and push both counters to 1; without them the
        // service's own rows start at 0.
        if (free) {
            categories.push_back(free->category);
            categories.back().sortOrder = 0;
            nodes.push_back(free->node);
            nodes.back().sortOrder = 0;
            categoryOrder = 1;
            nodeOrder = 1;
        }
        for (CategoryNode& category : tree.treeList) {
            CategoriesCompanion row;
            row.id = category.id;
            row.name = std::move(category.name);
            row.icon = std::move(category.icon);
            // A favourites refresh leaves the stored order alone.
            if (!forCollect)
                row.sortOrder = categoryOrder++;
            categories.push_back(std::move(row));
            for (ClashNode& node : category.nodes) {
                // The node is moved from here on, but category.id is a plain int and stays
                // readable after the moves above.
                NodesCompanion nodeValues = nodeRow(std::move(node));
                nodeValues.categoryId = std::optional<int>(category.id);
                if (forCollect)
                    nodeValues.isCollect = true;
                else
                    nodeValues.sortOrder = nodeOrder++;
                nodes.push_back(std::move(nodeValues));
            }
        }

        AppDatabase& db = database();
        QString failure;
        // Returning false rolls everything back. In a full refresh that includes the deletes, so a
        // failed insert leaves the former list in place instead of an empty one.
        const bool committed = db.transaction([&] {
            if (!forCollect) {
                // A full refresh replaces every row; the favourite marks survive it.
                std::vector<int> favourites = db.getCollectedNodeIds();
                // binary_search below needs sorted input. The ids were read before the deletes,
                // since the marks vanish with the rows.
                std::sort(favourites.begin(), favourites.end());
                db.deleteAllCategories();
                db.deleteAllNode();
                // Dereferencing node.id is valid because each row in nodes has its id set, by
                // nodeRow or by getFreeNode.
                for (NodesCompanion& node : nodes) {
                    if (std::binary_search(favourites.begin(), favourites.end(), *node.id))
                        node.isCollect = true;
                }
            }
            if (!db.insertCategories(categories)) {
                failure = QStringLiteral("类别存储失败, 数据回滚");
                return false;
            }
            if (!db.insertNodes(nodes)) {
                failure = QStringLiteral("节点存储失败, 数据回滚");
                return false;
            }
            return true;
        });
        // failure is still empty when the transaction fails without either insert having reported
        // it; the general text is used then.
        if (!committed)
            throw DatabaseError(
                (failure.isEmpty() ? QStringLiteral("节点列表存储失败, 数据回滚") : failure).toStdString());
        // These are the rows as handed to the database, with the free node first if there was one
        // and with the restored favourite marks.
        co_return nodes;
    } catch (const std::exception& e) {
        log().error(QStringLiteral("getNodeList 网络请求失败: ") + errorText(e), errorText(e),
                    captureStackTrace());
        co_return std::vector<NodesCompanion>();
    }
}

// Free node

QCoro::Task<std::optional<API::FreeNodeRows>> API::getFreeNode() {
    // Failures end here as nullopt, so getNodeList can go on without the free node and
    // syncFreeNode can simply stop.
    try {
        const Response answer = co_await _network->get(QStringLiteral("v1/nodes/0"));
        if (!answer.data.is_object()) {
            log().error(QStringLiteral("getNode: 节点数据无效。"));
            co_return std::nullopt;
        }
        const auto single = fromJson<SingleNode>(answer.data);
        FreeNodeRows rows;
        // The answer holds only a node, so its category is made up here with the fixed id 0, and
        // the node's categoryId below must match it. The sort order is left to the callers, which
        // both set 0.
        rows.category.id = 0;
        rows.category.name = QStringLiteral("智能线路");
        rows.category.icon = single.node.icon;
        rows.node = nodeRow(single.node);
        // The service's own id of the free node is not used.
        rows.node.id = 0;
        rows.node.categoryId = std::optional<int>(0);
        co_return rows;
    } catch (const std::exception& e) {
        log().error(QStringLiteral("getNode 网络请求失败"), errorText(e), captureStackTrace());
        co_return std::nullopt;
    }
}

// Refreshes just the free node and its category and deletes nothing. A failed fetch has already
// been logged by getFreeNode and returns quietly, while a failed write throws.
QCoro::Task<void> API::syncFreeNode() {
    const std::optional<FreeNodeRows> free = co_await getFreeNode();
    if (!free)
        co_return;
    CategoriesCompanion category = free->category;
    category.sortOrder = 0;
    NodesCompanion node = free->node;
    node.sortOrder = 0;
    AppDatabase& db = database();
    QString failure;
    // One transaction for both rows, so the category is not left behind when its node cannot be
    // stored.
    const bool committed = db.transaction([&] {
        if (!db.insertCategories({category})) {
            failure = QStringLiteral("类别存储失败, 数据回滚");
            return false;
        }
        if (!db.insertNodes({node})) {
            failure = QStringLiteral("节点存储失败, 数据回滚");
            return false;
        }
        return true;
    });
    // Not caught here: the caller decides what a failed write means.
    if (!committed)
        throw DatabaseError(
            (failure.isEmpty() ? QStringLiteral("免费节点存储失败, 数据回滚") : failure).toStdString());
}

// Engine configuration

QCoro::Task<QString> API::getClashInfo(int nodeId) {
    // Failure and an absent "content" both give an empty string. A network failure also shows a
    // toast, whereas other errors are only logged. The NetworkError handler has to stay first, as
    // the first matching handler wins.
    try {
        const Response answer = co_await _network->get(QStringLiteral("v1/nodes/") + QString::number(nodeId) +
                                                       QStringLiteral("/clash"));
        // Throws when the data is not an object or "content" is not a text; the last handler takes
        // that.
        const ClashInfo info = ClashInfo::fromJson(answer.data);
        co_return info.content.value_or(QString());
    } catch (const NetworkError&) {
        // The transport keeps no answer body with its failures, so there is no
        // service message to show here.
        _hooks->toast(QStringLiteral("连接失败"));
        co_return QString();
    } catch (const std::exception& e) {
        log().error(QStringLiteral("getClashInfo 网络请求失败: ") + errorText(e), errorText(e),
                    captureStackTrace());
        co_return QString();
    }
}

// Favourites upload

QCoro::Task<bool> API::uploadCollectNodes(QList<int> ids) {
    try {
        // Made an array explicitly so that no ids are sent as [] and not as null. Ids 3 and 7 give
        // {"nodeIds":[3,7]}.
        Json list = Json::array();
        for (const int id : ids)
            list.push_back(id);
        Json body = Json::object();
        body["nodeIds"] = std::move(list);
        const Response answer = co_await _network->put(QStringLiteral("v1/nodes/favs"), std::move(body));
        if (!answer.data.is_object())
            co_return false;
        const auto success = answer.data.find("success");
        // Only the JSON boolean true counts. A missing member, 1 or "true" gives false without an
        // exception.
        co_return success != answer.data.end() && success->is_boolean() && success->get<bool>();
    } catch (const std::exception& e) {
        log().error(QStringLiteral("uploadCollectNodes 网络请求失败: ") + errorText(e), errorText(e),
                    captureStackTrace());
        co_return false;
    }
}

// Ping

QCoro::Task<int> API::getPingLatency(QString host) {
    // Returns whole milliseconds, or -2 when no reply time was obtained. The reply line, the end
    // of the process, a process error and the hard limit compete to complete one result, and the
    // first one decides.
    const QString hostText = QStringLiteral("host=") + host;
    log().info(QStringLiteral("Ping测速开始: ") + hostText);
    // It would reach ping as an option.
    if (host.startsWith(u'-')) {
        log().error(QStringLiteral("Ping测速异常: ") + hostText,
                    QStringLiteral("a host beginning with \"-\" is refused"));
        co_return -2;
    }

    auto process = std::make_unique<QProcess>();
    // Program and arguments are set separately, so no shell is involved and the host stays a
    // single argument whatever characters it holds.
    process->setProgram(_pingProgram);
    process->setArguments(pingArguments(host));
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());

    Completer<int> result;
    // Every connection below ends with the listener, before ping is stopped.
    auto listener = std::make_unique<QObject>();
    // Shared because readLines is copied into two connections. With a buffer in each copy, the
    // start of a line read by one would be missing from the other.
    auto buffer = std::make_shared<QByteArray>();
    Logger* out = &log();
    // With all false, only lines ended by a newline are taken: "time=12" waits in the buffer until
    // " ms" and the newline arrive. With all true, an unfinished last line is taken too.
    auto readLines = [proc = process.get(), result, buffer, out, hostText](bool all) mutable {
        buffer->append(proc->readAllStandardOutput());
        qsizetype end;
        while ((end = buffer->indexOf('\n')) >= 0 || (all && !buffer->isEmpty())) {
            // end is -1 only when the rest is being flushed; the cut then takes the whole buffer,
            // which also ends the loop.
            const qsizetype cut = end >= 0 ? end + 1 : buffer->size();
            const QString line = QString::fromLocal8Bit(buffer->left(cut));
            buffer->remove(0, cut);
            // Keeps emptying the buffer after the result is set, but a later reply line no longer
            // counts.
            if (result.isCompleted())
                continue;
            if (const std::optional<int> time = replyTime(line)) {
                out->info(QStringLiteral("Ping测速成功: ") + hostText + QStringLiteral(", delay=") +
                          QString::number(*time) + QStringLiteral("ms"));
                result.complete(*time);
            }
        }
    };
    QObject::connect(process.get(), &QProcess::readyReadStandardOutput, listener.get(),
                     [readLines]() mutable { readLines(false); });
    // Flushes the rest first, since the reply may be in output not yet read; only then does the
    // end of ping count as no result.
    QObject::connect(process.get(), &QProcess::finished, listener.get(),
                     [readLines, result, out, hostText]() mutable {
                         readLines(true);
                         if (result.isCompleted())
                             return;
                         out->warning(QStringLiteral("Ping测速结束但无结果: ") + hostText);
                         result.complete(-2);
                     });
    // A program that cannot be started does not emit finished, so without this the probe would sit
    // until the hard limit.
    QObject::connect(process.get(), &QProcess::errorOccurred, listener.get(),
                     [proc = process.get(), result, out, hostText](QProcess::ProcessError) mutable {
                         if (result.isCompleted())
                             return;
                         out->error(QStringLiteral("Ping测速异常: ") + hostText, proc->errorString());
                         result.complete(-2);
                     });
    // A child of the listener, so it is deleted together with the connections.
    auto* hardLimit = new QTimer(listener.get());
    hardLimit->setSingleShot(true);
    QObject::connect(hardLimit, &QTimer::timeout, listener.get(), [result, out, hostText]() mutable {
        if (result.isCompleted())
            return;
        out->warning(QStringLiteral("Ping测速硬超时: ") + hostText);
        result.complete(-2);
    });
    hardLimit->start(kProbeHardLimit);
    // Started last: a failed start can be reported from within start(), and the handlers must be
    // connected by then.
    process->start();

    const int latency = co_await result.future();
    listener.reset();
    // The reply line may complete the result while ping is still running, and after the hard limit
    // it usually is.
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        // A killed process goes at once; waiting reaps it.
        process->waitForFinished(1000);
    }
    co_return latency;
}

// TCP

QCoro::Task<int> API::getTcpLatency(Node node) {
    const QString label = node.name + QStringLiteral(", server=") + node.server + QStringLiteral(", port=") +
                          QString::number(node.port);
    // Runs from before the connect call, so the reported time includes resolving the server name.
    QElapsedTimer stopwatch;
    stopwatch.start();
    log().info(QStringLiteral("TCP测速开始: node=") + label);
    try {
        // Checked before the cast to quint16 below, which would wrap: 65536 would become 0 and
        // 70000 would become 4464. The throw stays inside the try and so ends as -2.
        if (node.port < 1 || node.port > 65535)
            throw Error("the port is outside 1 to 65535");
        QTcpSocket socket;
        Completer<TcpResult> result;
        // The socket is the context object of every connection here, so they end with it when the
        // coroutine leaves this block.
        QObject::connect(&socket, &QTcpSocket::connected, &socket, [result]() mutable {
            result.complete({TcpOutcome::connected, {}});
        });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket,
                         [result, s = &socket](QAbstractSocket::SocketError) mutable {
                             result.complete({TcpOutcome::failed, s->errorString()});
                         });
        QTimer connectLimit;
        connectLimit.setSingleShot(true);
        QObject::connect(&connectLimit, &QTimer::timeout, &socket, [result]() mutable {
            result.complete({TcpOutcome::failed, QStringLiteral("connect timed out after 2000 ms")});
        });
        QTimer hardLimit;
        hardLimit.setSingleShot(true);
        QObject::connect(&hardLimit, &QTimer::timeout, &socket, [result]() mutable {
            result.complete({TcpOutcome::hardTimeout, {}});
        });
        // Both timers start before the connect call, so a slow name lookup counts against the
        // limits as well.
        connectLimit.start(kTcpConnectLimit);
        hardLimit.start(kProbeHardLimit);
        socket.connectToHost(node.server, quint16(node.port));

        const TcpResult outcome = co_await result.future();
        // Read right after the wait, so stopping the timers and closing the socket do not add to
        // the latency.
        const qint64 elapsed = stopwatch.elapsed();
        connectLimit.stop();
        hardLimit.stop();
        // Drops the connection at once; nothing was sent over it, so there is no pending data to
        // wait for.
        socket.abort();
        switch (outcome.outcome) {
        case TcpOutcome::connected:
            log().info(QStringLiteral("TCP测速成功: node=") + label + QStringLiteral(", delay=") +
                       QString::number(elapsed) + QStringLiteral("ms"));
            co_return int(elapsed);
        case TcpOutcome::hardTimeout:
            log().warning(QStringLiteral("TCP测速硬超时: node=") + label);
            throw TimeoutError("TCP测速硬超时");
        // Leaves the switch for the throw below, which carries the socket's or the connect limit's
        // text to the error log.
        case TcpOutcome::failed:
            break;
        }
        throw Error(outcome.error.toStdString());
    } catch (const TimeoutError& e) {
        // Must precede the general handler to get its own log line. Both handlers fall through to
        // the -2 at the end.
        log().error(QStringLiteral("TCP测速超时: node=") + label, errorText(e), captureStackTrace());
    } catch (const std::exception& e) {
        log().error(QStringLiteral("TCP测速异常: node=") + label, errorText(e), captureStackTrace());
    }
    co_return -2;
}

} // namespace nuvora
