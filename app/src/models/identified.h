#pragma once

// A value that records compare by where it was made, not by its content: for
// values that have no value equality of their own (a lookup result, a
// callback). Copies are equal; a new Identified of an equal value is not.

#include "models/record.h"

#include <QLatin1StringView>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>

namespace nuvora {

template <typename T>
class Identified {
public:
    // The empty value: token 0, equal to every other empty value.
    Identified() = default;
    // A fresh token: unequal to every Identified made before.
    explicit Identified(T value)
        : _value(std::move(value))
        , _token(nextToken()) {}

    const T& value() const { return _value; }
    const T& operator*() const { return _value; }
    const T* operator->() const { return &_value; }
    std::uint64_t token() const { return _token; }

    bool operator==(const Identified& other) const { return _token == other._token; }

private:
    static std::uint64_t nextToken() {
        static std::atomic<std::uint64_t> counter{0};
        return ++counter;
    }

    T _value{};
    std::uint64_t _token = 0;
};

// Shown by the value's own text form where it has one, else as "#token".
template <typename T>
struct ValueTraits<Identified<T>> {
    static void appendText(QString& out, const Identified<T>& v) {
        if constexpr (requires { ValueTraits<T>::appendText(out, v.value()); }) {
            appendValueText(out, v.value());
        } else {
            out += u'#';
            out += QString::number(v.token());
        }
    }
    static std::size_t hash(const Identified<T>& v) { return std::hash<std::uint64_t>{}(v.token()); }
};

} // namespace nuvora
