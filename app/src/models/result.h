#pragma once

#include "enum/enums.h"
#include "models/record.h"

#include <optional>
#include <utility>

namespace nuvora {

namespace detail {

// The kind name shown in a Result's text form, e.g. "Result<bool>".
template <typename T>
QString kindName() {
    if constexpr (std::same_as<T, bool>)
        return "bool";
    else if constexpr (Integer<T>)
        return "int";
    else if constexpr (std::floating_point<T>)
        return "double";
    else if constexpr (std::same_as<T, QString> || std::same_as<T, std::string>)
        return "String";
    else if constexpr (std::same_as<T, Json>)
        return "dynamic";
    else if constexpr (IsOptional<T>::value)
        return kindName<typename T::value_type>() + u'?';
    else if constexpr (IsList<T>::value)
        return "List<" + kindName<typename T::value_type>() + u'>';
    else if constexpr (IsMap<T>::value)
        return "Map<String, " + kindName<typename T::mapped_type>() + u'>';
    else if constexpr (Record<T>)
        return QString::fromLatin1(T::typeName.data(), qsizetype(T::typeName.size()));
    else
        return "Object";
}

} // namespace detail

// One way to fail at a module boundary: a call for which failing is an
// ordinary outcome returns Result<T>, with `code` where the other side numbers
// its failures (the account service's envelope codes); a call for which it is
// exceptional throws a type derived from nuvora::Error (async/error.h).
template <typename T>
struct Result {
    std::optional<T> data;
    ResultType type = ResultType::success;
    QString message;
    std::optional<int> code;

    static Result success(T value) { return {std::move(value), ResultType::success, {}, std::nullopt}; }
    static Result error(QString text, std::optional<int> code = std::nullopt) {
        return {std::nullopt, ResultType::error, std::move(text), code};
    }

    bool isSuccess() const { return type == ResultType::success; }
    bool isError() const { return type == ResultType::error; }

    bool operator==(const Result&) const = default;
};

// "Result<bool>(data: null, type: ResultType.error, message: boom)", with
// ", code: 3" before the parenthesis when a code is given.
template <typename T>
struct ValueTraits<Result<T>> {
    static void appendText(QString& out, const Result<T>& result) {
        out += "Result<" + detail::kindName<T>() + ">(data: ";
        appendValueText(out, result.data);
        out += u", type: ";
        appendValueText(out, result.type);
        out += QStringLiteral(", message: ") + result.message;
        if (result.code)
            out += QStringLiteral(", code: ") + QString::number(*result.code);
        out += u')';
    }
    static std::size_t hash(const Result<T>& r) {
        return hashCombine(hashCombine(hashCombine(hashOf(r.data), hashOf(r.type)), hashOf(r.message)),
                           hashOf(r.code));
    }
};

} // namespace nuvora
