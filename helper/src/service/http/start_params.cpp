/*
 * Turns the body of a start request into its two texts while the JSON parser runs, without
 * building a document. The parser calls the reader for each value, key and bracket, and a callback
 * that returns false ends the parse with failure. The reader tracks the nesting depth and the
 * current member, and judges only values directly inside the outermost object or array. Its result
 * counts only after the parse has succeeded, and one reader serves one body.
 */
#include "service/http/start_params.h"

#include <nlohmann/json.hpp>

namespace nuvora {

namespace {

// Reads the two texts as the parser goes, so duplicate members are seen (a DOM keeps only one).
class StartParamsReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return scalar(nullptr); }
    bool number_integer(number_integer_t) override { return scalar(nullptr); }
    bool number_unsigned(number_unsigned_t) override { return scalar(nullptr); }
    bool number_float(number_float_t, const string_t&) override { return scalar(nullptr); }
    bool string(string_t& value) override { return scalar(&value); }
    bool binary(binary_t&) override { return scalar(nullptr); }

    bool start_object(std::size_t) override {
        // The outermost bracket fixes the form. A nested one is itself a value and is judged as a
        // non-text before the depth grows, so {"path": {}} fails while {"x": {}} passes.
        if (_depth == 0)
            _kind = Kind::object;
        else if (!valueAllowed(nullptr))
            return false;
        ++_depth;
        return true;
    }
    bool key(string_t& name) override {
        // Keys of deeper objects leave _member alone, so in {"x": {"path": 1}} the inner path is
        // skipped as part of x.
        if (_depth == 1)
            _member = name == "path" ? Member::path : name == "arg" ? Member::arg : Member::other;
        return true;
    }
    bool end_object() override { return --_depth >= 0; }
    bool start_array(std::size_t) override {
        if (_depth == 0)
            _kind = Kind::array;
        else if (!valueAllowed(nullptr))
            return false;
        ++_depth;
        return true;
    }
    bool end_array() override { return --_depth >= 0; }
    // Returning false makes sax_parse report malformed input as a plain false instead of an
    // exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    std::optional<StartParams> result() const {
        // An object that lacks either member parses well but yields nothing here.
        if (_kind == Kind::object && _path && _arg)
            return StartParams{*_path, *_arg};
        if (_kind == Kind::array && _items == 2 && _path && _arg)
            return StartParams{*_path, *_arg};
        return std::nullopt;
    }

private:
    enum class Kind { none, object, array };
    enum class Member { path, arg, other };

    // A bare value such as "text" at the top level is refused, since it has no container.
    bool scalar(const string_t* text) { return _depth == 0 ? false : valueAllowed(text); }

    // A value directly inside the top-level object or array; deeper values are only skipped.
    bool valueAllowed(const string_t* text) {
        if (_depth != 1)
            return true;
        if (_kind == Kind::array) {
            // Position decides the meaning: the first text is the path, the second the arg. A
            // third item or a non-text stops the parse at once.
            ++_items;
            if (_items > 2 || text == nullptr)
                return false;
            (_items == 1 ? _path : _arg) = *text;
            return true;
        }
        if (_member == Member::other)
            return true;
        // A filled slot marks a repeat, even if the first text was empty, because the optional
        // then still holds a value.
        auto& slot = _member == Member::path ? _path : _arg;
        if (text == nullptr || slot) // not a text, or given twice
            return false;
        slot = *text;
        return true;
    }

    Kind _kind = Kind::none;
    Member _member = Member::other;
    int _depth = 0;
    int _items = 0;
    std::optional<std::string> _path;
    std::optional<std::string> _arg;
};

} // namespace

std::optional<StartParams> parseStartParams(std::string_view body) {
    // The JSON reader would skip a byte order mark; a raw NUL byte is never JSON text.
    if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos)
        return std::nullopt;
    StartParamsReader reader;
    if (!nlohmann::json::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true))
        return std::nullopt;
    return reader.result();
}

} // namespace nuvora
