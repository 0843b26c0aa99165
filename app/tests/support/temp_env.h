#pragma once

#include <QString>
#include <QTemporaryDir>

namespace nuvora::test {

// Points HOME and the XDG folders at a fresh temporary directory, so code under
// test never touches the real user's files. Installed around every test by the
// shared test main; tests reach the current one through `current()`.
class TempEnv final {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    QString root() const { return _dir.path(); }
    QString home() const;
    // The per-user application data folder QStandardPaths reports for this test.
    QString appData() const;

    static TempEnv* current();

private:
    QTemporaryDir _dir;
};

} // namespace nuvora::test
