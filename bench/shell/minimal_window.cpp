// The baseline of bench_shell: one plain 375 x 786 Qt Widgets window.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("minimal"));
    window.setWindowTitle(QStringLiteral("NuvoraBenchMinimal"));
    window.setAlignment(Qt::AlignCenter);
    window.resize(375, 786);
    window.show();
    return app.exec();
}
