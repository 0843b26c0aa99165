#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace nuvora::test {

// Sets an environment variable (an engine fault hook, say) for one test.
class EnvVar final {
public:
    EnvVar(const char* name, const QByteArray& value)
        : _name(name) {
        qputenv(name, value);
    }
    ~EnvVar() { qunsetenv(_name); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    const char* _name;
};

} // namespace nuvora::test
