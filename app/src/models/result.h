#pragma once

#include "enum/enums.h"
#include "models/record.h"

#include <optional>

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

// A success-or-error value: failures reported without exceptions.
template <typename T>
struct Result {
    std::optional<T> data;
    ResultType type = ResultType::success;
    QString message;

    static Result success(T value) { return {std::move(value), ResultType::success, {}}; }
    static Result error(QString text) { return {std::nullopt, ResultType::error, std::move(text)}; }

    bool isSuccess() const { return type == ResultType::success; }
    bool isError() const { return type == ResultType::error; }

    bool operator==(const Result&) const = default;
};

template <typename T>
void appendText(QString& out, const Result<T>& result) {
    out += "Result<" + detail::kindName<T>() + ">(data: ";
    appendValueText(out, result.data);
    out += u", type: ";
    appendValueText(out, result.type);
    out += QStringLiteral(", message: ") + result.message + u')';
}

template <typename T>
std::size_t hashValue(const Result<T>& r) {
    return hashCombine(hashCombine(hashOf(r.data), hashOf(r.type)), hashOf(r.message));
}

} // namespace nuvora
