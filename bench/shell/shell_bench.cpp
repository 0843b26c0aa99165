// Run by hand under an X display (xvfb-run -a bench_shell [runs]): starts the
// client and, in turn, a minimal Qt Widgets window, each with a fresh home,
// and measures the time from the start until its window is visible (polled
// with xdotool) and its resident memory after 3 s of idling; which goes first
// alternates. Prints each pair and the ratios' min / median / max, the medians
// against their goals (start at most 3x, RSS at most 2x).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

struct Sample {
    double startMs = 0;
    double rssMb = 0;
};

bool windowVisible(const QString& title) {
    QProcess search;
    search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                             QStringLiteral("--name"), QStringLiteral("^%1$").arg(title)});
    search.waitForFinished(2000);
    return search.exitCode() == 0 && !search.readAllStandardOutput().trimmed().isEmpty();
}

double rssMb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

std::optional<Sample> measure(const QString& program, const QString& title) {
    QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    process.start(program, {});
    if (!process.waitForStarted(5000))
        return std::nullopt;
    std::optional<Sample> sample;
    while (clock.elapsed() < 60000 && process.state() == QProcess::Running) {
        if (windowVisible(title)) {
            sample = Sample{double(clock.nsecsElapsed()) / 1e6, 0};
            break;
        }
        QThread::msleep(5);
    }
    if (sample) {
        QThread::sleep(3);
        sample->rssMb = rssMb(process.processId());
    }
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(2000);
    return sample;
}

// The ratios' min, median and max, the median against `goal`.
void report(const char* name, std::vector<double> values, double goal) {
    std::sort(values.begin(), values.end());
    const double median = values[values.size() / 2];
    std::printf("%s: min %.2fx, median %.2fx, max %.2fx (goal: at most %.0fx) %s\n", name, values.front(),
                median, values.back(), goal, median <= goal ? "MET" : "NOT MET");
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "bench_shell needs an X display: run it as xvfb-run -a bench_shell [runs]\n");
        return 2;
    }
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> startRatios;
    std::vector<double> rssRatios;
    for (int i = 0; i < runs; ++i) {
        // Which goes first alternates, so a warm cache favours neither.
        std::optional<Sample> client;
        std::optional<Sample> minimal;
        const auto measureClient = [&] {
            client = measure(QStringLiteral(NUVORA_BENCH_CLIENT), QStringLiteral("Nuvora"));
        };
        const auto measureMinimal = [&] {
            minimal = measure(QStringLiteral(NUVORA_BENCH_MINIMAL), QStringLiteral("NuvoraBenchMinimal"));
        };
        if (i % 2 == 0) {
            measureClient();
            measureMinimal();
        } else {
            measureMinimal();
            measureClient();
        }
        if (!client || !minimal || minimal->startMs <= 0 || minimal->rssMb <= 0) {
            std::fprintf(stderr, "run %d: a window did not appear\n", i + 1);
            return 1;
        }
        startRatios.push_back(client->startMs / minimal->startMs);
        rssRatios.push_back(client->rssMb / minimal->rssMb);
        std::printf("run %d: start %.0f ms vs %.0f ms (%.2fx), idle RSS %.1f MB vs %.1f MB (%.2fx)\n", i + 1,
                    client->startMs, minimal->startMs, startRatios.back(), client->rssMb, minimal->rssMb,
                    rssRatios.back());
    }
    report("start to window", startRatios, 3);
    report("idle RSS", rssRatios, 2);
    return 0;
}
