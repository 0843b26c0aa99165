// Run by hand: bench_generation [runs]
// Generates the engine configuration of a 2,000-proxy, 10,000-rule profile
// (the real engine parses the file, the patch is laid over it, the setup
// argument is encoded) and, paired with each run, does a bare round trip of
// the same file: yaml-cpp parse, conversion to JSON, encoding and decoding.
// Prints each pair and the ratio's min/median/max against its goal (at most
// 2x). Files live in a temporary home, never the user's.
#include "clash/clash_core.h"
#include "clash/clash_message.h"
#include "common/app_path.h"
#include "common/request.h"
#include "common/system.h"
#include "log/common_print.h"
#include "log/logger.h"
#include "models/json_codec.h"
#include "profile_text.h"
#include "state/config_generation.h"
#include "storage/kv_store.h"
#include "support/task.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The sizes set the shape of the generated profile and are printed with the results. They are also
// passed to appendGroupAndRules, so the proxy list and the rules are built from the same numbers.
constexpr int kProxies = 2000;
constexpr int kRules = 10000;
constexpr double kGoal = 2.0;

QByteArray profileYaml() {
    QByteArray out = "mixed-port: 7890\nmode: rule\nlog-level: info\ndns:\n  enable: true\n"
                     "  nameserver: [223.5.5.5, 119.29.29.29]\nproxies:\n";
    // One flow map per proxy on its own line. For i = 25 the name is "node 25", the port 443 + 25
    // % 7 = 447 and the host cdn5.example.net. The uuid tail is padded with zeros to 12 digits,
    // 000000000025, the length a uuid's last group must have. The inserted values are plain
    // digits, so no later arg() can mistake them for a marker.
    for (int i = 0; i < kProxies; ++i)
        out += QStringLiteral("  - {name: \"node %1\", type: vmess, server: node%1.example.net, port: %2, "
                              "uuid: 0f6bd5c4-3b5e-4d1a-9c1e-%3, alterId: 0, cipher: auto, tls: true, "
                              "network: ws, ws-opts: {path: /ray, headers: {Host: cdn%4.example.net}}}\n")
                   .arg(i)
                   .arg(443 + i % 7)
                   .arg(i, 12, 10, QLatin1Char('0'))
                   .arg(i % 20)
                   .toUtf8();
    nuvora::bench::appendGroupAndRules(out, kProxies, kRules);
    return out;
}

// Scalars as YAML's core schema reads them, as bare as a converter gets.
nlohmann::ordered_json convert(const YAML::Node& node) {
    switch (node.Type()) {
    case YAML::NodeType::Sequence: {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const YAML::Node& item : node)
            out.push_back(convert(item));
        return out;
    }
    case YAML::NodeType::Map: {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        // ordered_json keeps keys in file order. A key that occurs twice keeps its first position
        // and takes the last value.
        for (const auto& entry : node)
            out[entry.first.Scalar()] = convert(entry.second);
        return out;
    }
    case YAML::NodeType::Scalar: {
        const std::string& text = node.Scalar();
        // yaml-cpp tags a quoted scalar "!", so a quoted "443" stays text and skips the number and
        // boolean attempts below.
        if (node.Tag() == "!")
            return text;
        long long integer = 0;
        if (YAML::convert<long long>::decode(node, integer))
            return integer;
        bool flag = false;
        if (YAML::convert<bool>::decode(node, flag))
            return flag;
        return text;
    }
    // Null and undefined nodes both end up as JSON null.
    default:
        return nullptr;
    }
}

// Returns milliseconds, with the file read included. The elapsed time is taken before the locals
// are destroyed, so freeing the trees is not counted.
double bareRun(const std::string& path) {
    QElapsedTimer timer;
    timer.start();
    const nlohmann::ordered_json json = convert(YAML::LoadFile(path));
    const std::string text = json.dump();
    const nlohmann::ordered_json back = nlohmann::ordered_json::parse(text);
    // Looks at the decoded copy, so the whole round trip has to have worked. A file whose top
    // level is not a map ends the program.
    if (!back.is_object())
        std::exit(1);
    return double(timer.nsecsElapsed()) / 1e6;
}

// The patch is taken by value, so it lives in the coroutine frame across the suspension. The
// generation is only pointed to and must outlive the task.
QCoro::Task<double> generationRun(nuvora::ConfigGeneration* generation, nuvora::ClashConfig patch) {
    QElapsedTimer timer;
    timer.start();
    nuvora::SetupParams params = co_await generation->getSetupParams(std::move(patch));
    const std::string encoded = nuvora::toJson(params).dump();
    // A configuration that came out empty would be encoded very quickly and give a flattering
    // ratio, so a result under 1000 bytes ends the program instead of being counted.
    if (encoded.size() < 1000) {
        std::fprintf(stderr, "the generated configuration is empty\n");
        std::exit(1);
    }
    co_return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QTemporaryDir home;
    // Done before the application object exists and before anything below asks for a path.
    nuvora::bench::useHome(home.path());
    QCoreApplication app(argc, argv);
    if (!nuvora::bench::nameApplication())
        return 1;
    // Without an argument there are 9 runs. Text such as "abc" or "0" gives 0 from atoi and is
    // raised to 1, so the ratio lists are never empty when front() and back() are read.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;

    nuvora::Request::Settings helper;
    helper.helperBaseUrl =
        QUrl(QStringLiteral("http://127.0.0.1:1")); // no helper: the engine starts directly
    nuvora::Request noHelper(helper);
    nuvora::System noHelperSystem(nuvora::System::Settings{},
                                  {noHelper, nuvora::logger(), nuvora::commonPrint()});
    nuvora::ClashMessage messages;
    nuvora::ClashService service(
        nuvora::ClashService::Settings{QStringLiteral(NUVORA_BENCH_ENGINE_PATH)},
        {noHelper, noHelperSystem, nuvora::logger(), nuvora::commonPrint(), messages});
    nuvora::ClashCore core(service);
    if (!nuvora::test::runTask(core.init(false, 6))) {
        std::fprintf(stderr, "the engine did not initialise\n");
        return 1;
    }

    const QString id = QStringLiteral("bench");
    const QByteArray yaml = profileYaml();
    const QString path = nuvora::bench::writeProfile(id, yaml);
    if (path.isEmpty())
        return 1;

    nuvora::Config config;
    config.profiles = {nuvora::Profile::normal({.id = id})};
    config.currentProfileId = id;
    nuvora::KvStore encrypted(home.path() + QStringLiteral("/mmkv"), QStringLiteral("encrypted_kv"),
                              QStringLiteral("0123456789abcdef"));
    // The getters capture by reference and are asked for the configuration when it is needed,
    // which is how the script set further down takes effect without building a second generation.
    // The captured objects are declared earlier and so are destroyed later.
    nuvora::ConfigGeneration generation(nuvora::ConfigGeneration::Dependencies{
        [&config]() -> const nuvora::Config& { return config; },
        [&core]() -> nuvora::ClashCore& { return core; },
        []() -> const nuvora::AppPath& { return nuvora::appPath(); },
        [&encrypted]() -> nuvora::KvStore& { return encrypted; },
    });

    bareRun(path.toStdString()); // warm-up of both
    nuvora::test::runTask(generationRun(&generation, config.patchClashConfig));
    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        const double bare = bareRun(path.toStdString());
        nuvora::bench::markChanged(path); // the generation keeps the engine's answer for an unchanged file
        const double generated = nuvora::test::runTask(generationRun(&generation, config.patchClashConfig));
        // Each ratio uses the bare run just before it, so a slow spell of the machine tends to
        // weigh on both halves: 300 ms over 200 ms gives 1.50x.
        ratios.push_back(generated / bare);
        std::printf("run %d: generation %.1f ms, bare YAML-to-JSON round trip %.1f ms, ratio %.2fx\n", i + 1,
                    generated, bare, generated / bare);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("%d proxies, %d rules, %lld bytes of YAML\n", kProxies, kRules, qlonglong(yaml.size()));
    // Index size / 2 is the middle of the sorted list for an odd count (index 4 of 9) and the
    // upper of the two middle values for an even one (index 2 of 4). The goal is only printed and
    // does not affect the exit status.
    std::printf("ratio generation / bare: min %.2fx, median %.2fx, max %.2fx (goal: at most %.0fx)\n",
                ratios.front(), ratios[ratios.size() / 2], ratios.back(), kGoal);

    // For information: the same with a script that hands the configuration back.
    config.scriptProps.scripts = {nuvora::Script{QStringLiteral("s"), QStringLiteral("same"),
                                                 QStringLiteral("function main(c) { return c; }")}};
    // Has to equal the first field of the script above. The configuration is edited in place, so
    // later runs see both changes.
    config.scriptProps.currentId = QStringLiteral("s");
    std::vector<double> scripted;
    for (int i = 0; i < runs; ++i) {
        const double bare = bareRun(path.toStdString());
        nuvora::bench::markChanged(path);
        scripted.push_back(nuvora::test::runTask(generationRun(&generation, config.patchClashConfig)) / bare);
    }
    std::sort(scripted.begin(), scripted.end());
    std::printf("with an identity script: min %.2fx, median %.2fx, max %.2fx (no goal)\n", scripted.front(),
                scripted[scripted.size() / 2], scripted.back());
    // Run to completion here, while the objects handed to the service still exist.
    nuvora::test::runTask(service.shutdown());
    return 0;
}
