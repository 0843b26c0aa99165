#pragma once

#include <optional>
#include <string>
#include <utility>

namespace nuvora::engine {

// Why something could not be read or done; converts to a failed Result of any type,
// so a reader can pass on an inner failure with `return Failure{inner.message}`.
struct Failure {
    std::string message;
};

// A value or the text of why there is none: the one shape for readers that can
// fail (configuration, JSON members, control arguments). The same shape as the
// client's Result: `data` when it succeeded, `message` when it did not.
template <typename T>
struct Result {
    std::optional<T> data;
    std::string message;

    Result(T value)
        : data(std::move(value)) {}
    Result(Failure failure)
        : message(std::move(failure.message)) {}

    static Result success(T value) { return Result(std::move(value)); }
    static Result error(std::string text) { return Result(Failure{std::move(text)}); }

    bool isSuccess() const { return data.has_value(); }
    bool isError() const { return !data.has_value(); }
    explicit operator bool() const { return isSuccess(); }

    T& operator*() { return *data; }
    const T& operator*() const { return *data; }
    T* operator->() { return &*data; }
    const T* operator->() const { return &*data; }
};

// Success without a value.
template <>
struct Result<void> {
    bool ok = true;
    std::string message;

    Result() = default;
    Result(Failure failure)
        : ok(false)
        , message(std::move(failure.message)) {}

    static Result success() { return {}; }
    static Result error(std::string text) { return Result(Failure{std::move(text)}); }

    bool isSuccess() const { return ok; }
    bool isError() const { return !ok; }
    explicit operator bool() const { return ok; }
};

} // namespace nuvora::engine
