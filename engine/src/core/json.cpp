/*
 * Decodes JSON text into ordered values, using hashed key lookups while an object is being built.
 * `parseJson` first scans the raw text for its nesting depth, then lets the library's SAX parser
 * drive `Decoder`. That class keeps a stack of open containers and hands each finished value to
 * the one on top. `readJson` turns the exceptions of this path into a `Failure`.
 */
#include "core/json.h"

#include <stdexcept>

namespace nuvora::engine {

Json& JsonObjectBuilder::operator[](const std::string& key) {
    // `_index` holds positions, not pointers, so its entries stay right when `_items` grows and
    // moves its elements.
    auto [it, added] = _index.try_emplace(key, _items.size());
    if (added) {
        _items.emplace_back(key, nullptr);
    }
    return _items[it->second].second;
}

Json JsonObjectBuilder::take() {
    Json out = Json::object();
    // Appending to the underlying container skips the key search of Json's own insertion; `_index`
    // has already kept the keys unique.
    auto& object = out.get_ref<Json::object_t&>();
    // Reserved first: growing a vector of pairs with a const key copies every value.
    object.reserve(_items.size());
    for (auto& [key, value] : _items) {
        object.emplace_back(std::move(key), std::move(value));
    }
    // The items are moved-from now; both containers are cleared together, since `_index` refers to
    // positions in `_items`.
    _items.clear();
    _index.clear();
    return out;
}

namespace {

// Decodes into Json like Json::parse, but builds objects through JsonObjectBuilder.
// Nesting is bounded before decoding, so the stack of open values stays small.
class Decoder final {
public:
    // Moves the value out, so call it once, after parsing has finished.
    Json result() { return std::move(_root); }

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(Json::number_integer_t value) { return put(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return put(value); }
    bool string(std::string& value) { return put(std::move(value)); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t) {
        _open.emplace_back();
        _open.back().object = true;
        return true;
    }
    bool key(std::string& key) {
        // Held until its value is complete. A nested container pushes an entry of its own, so the
        // outer key is still here when the child is stored.
        _open.back().key = std::move(key);
        return true;
    }
    bool end_object() {
        Json value = _open.back().members.take();
        // Popped before `put`, so that the finished value goes to its parent and not to itself.
        _open.pop_back();
        return put(std::move(value));
    }
    bool start_array(std::size_t) {
        _open.emplace_back();
        _open.back().items = Json::array();
        return true;
    }
    bool end_array() {
        Json value = std::move(_open.back().items);
        _open.pop_back();
        return put(std::move(value));
    }
    // The library's own error, thrown as Json::parse throws it.
    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        throw error;
    }

private:
    // An array or object whose end has not been read yet: `members` and `key` serve an object,
    // `items` an array.
    struct Open {
        bool object = false;
        JsonObjectBuilder members;
        std::string key;
        Json items;
    };

    // For {"a":[1]}, 1 goes into the array, the array under "a", and the object, with nothing left
    // open, becomes the root. Returning true tells the parser to go on.
    bool put(Json value) {
        if (_open.empty()) {
            _root = std::move(value);
        } else if (_open.back().object) {
            _open.back().members[_open.back().key] = std::move(value);
        } else {
            _open.back().items.push_back(std::move(value));
        }
        return true;
    }

    std::vector<Open> _open;
    Json _root;
};

} // namespace

// Brackets inside strings do not count: [{"a":"[["}] reaches depth 2.
bool jsonDepthWithin(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i; // the escaped byte can be neither a quote nor a bracket
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                return false;
            }
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned count; the decoder rejects such
            // text later.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return true;
}

Json parseJson(std::string_view text) {
    if (!jsonDepthWithin(text)) {
        throw std::runtime_error("JSON nested deeper than " + std::to_string(maxJsonDepth) + " levels");
    }
    Decoder decoder;
    // The result can be ignored: the handlers return true, and a syntax error leaves as an
    // exception from `parse_error`.
    Json::sax_parse(text, &decoder);
    return decoder.result();
}

Result<Json> readJson(std::string_view text) {
    try {
        return parseJson(text);
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

} // namespace nuvora::engine
