/*
 * Builds random YAML-like texts and holds the plain reader to the general one on each text it
 * accepts, then pins one fixed profile and a list of forms it has to decline. A document grows by
 * mutual recursion: mapping and sequence call value, which writes a scalar or opens another block
 * one level deeper. Each document is tried as generated and again with a few bytes changed. The
 * random choices come from one seeded engine, so a run repeats under the same standard library.
 * Results are compared as dumped JSON text.
 */
#include "core/json.h"
#include "core/yaml_json.h"
#include "core/yaml_plain.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace nuvora::engine;

namespace {

// What the general reader makes of a text, as comparable text ("error" when it
// refuses it).
std::string general(const std::string& text) {
    try {
        return dumpJson(parseYamlGeneral(text));
    } catch (const std::exception&) {
        // A bare error is not valid JSON, so it cannot be mistaken for a dumped document. A text
        // that the plain reader takes but the general one refuses therefore fails the comparison.
        return "error";
    }
}

// Random documents in and around the plain subset: nested block mappings and
// sequences at random indentations, items that open mappings, sequences at
// their key's column, comments, flow collections and scalars of every kind the
// plain reader must type exactly as the general one, plus forms it must leave
// to the general reader.
class Generator {
public:
    explicit Generator(unsigned seed)
        : _random(seed) {}

    // The root block starts at column 0, 1 or 2, so documents that do not begin at the left margin
    // are covered too.
    std::string document() {
        std::string out;
        if (pick(2) == 0)
            mapping(out, pick(3), 0);
        else
            sequence(out, pick(3), 0);
        return out;
    }

    std::string mutated(std::string text) {
        // The last character takes more than one byte in UTF-8 and edits pick single bytes, so a
        // mutation can leave broken UTF-8 as well as stray punctuation.
        static const std::string bytes = " \n\t:#-'\"[]{},&*!|>?%@`\\\r0aé";
        int edits = 1 + pick(3);
        // An erase can empty the text. The loop must stop then, because pick(0) would ask the
        // distribution for the range 0 to -1, which it does not allow.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = size_t(pick(int(text.size())));
            char c = bytes[size_t(pick(int(bytes.size())))];
            switch (pick(3)) {
            case 0:
                text.insert(at, 1, c);
                break;
            case 1:
                text.erase(at, 1);
                break;
            default:
                text[at] = c;
            }
        }
        return text;
    }

private:
    // Gives 0 to n - 1, so n must be at least 1; pick(12) == 0 is a one in twelve chance. Each
    // draw advances the shared engine, so adding a form or reordering draws changes the documents
    // that follow.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_random); }

    // The pointers lead to string literals, so the result stays valid after the temporary vector
    // is gone.
    const char* of(const std::vector<const char*>& values) {
        return values[size_t(pick(int(values.size())))];
    }

    // Mostly forms the plain reader takes; now and then one it must decline
    // or read with care.
    std::string key() {
        if (pick(12) == 0)
            return of({"<<", "-x", "null", "~", "a#b", "a b ", "? a", "[a]", "{a}", "'a'b", "\"\\x41\""});
        // "a" and "name" stand here twice, which makes duplicate keys within one mapping more
        // likely. Quoted forms such as 'null' check that quoting a key is read alike by both
        // readers.
        return of({"a",   "name",  "mixed-port", "7890",    "+.google.cn", "geosite:cn", "a b", "x-y",
                   "é中", "'q k'", "'it''s'",    "\"d k\"", "\"\\u00e9\"", "true",       "1.5", "'null'",
                   "a",   "name",  "type",       "b"});
    }

    std::string scalar() {
        if (pick(12) == 0)
            return of(
                {"a: b",        "- x",         "&a x", "*a",     "!t x",  "!!str 7", "|",
                 ">",           "@x",          "`x",   "%x",     "#",     "[a] x",   "'x'#c",
                 "[a, b",       "{a: , b: 1}", "[a,]", "[a: b]", "{a:b}", "{a: 1?}", "\"\\x41\"",
                 "\"\\ud800\"", "a: ",         "? x",  ": x",    ", x",   "] x",     "{a: 1, <<: {b: 2}}",
                 "'x' y"});
        // Number-like forms sit next to near misses: 0x1F beside 0x, and the lowest signed 64-bit
        // integer beside a number too large for 64 bits. Typing mistakes tend to show at these
        // borders.
        return of({"1",
                   "-2",
                   "+3",
                   "0x1F",
                   "0o17",
                   "1.5",
                   "1e3",
                   ".5",
                   "-.inf",
                   ".nan",
                   "true",
                   "False",
                   "TRUE",
                   "null",
                   "~",
                   "Null",
                   "yes",
                   "127.0.0.1",
                   "http://a:1/b",
                   "a#b",
                   "a #c",
                   "a  ",
                   "DIRECT",
                   "DOMAIN-SUFFIX,a.com,DIRECT",
                   "IP-CIDR,10.0.0.0/8,0Proxy,no-resolve",
                   "'q'",
                   "'a''b'",
                   "''",
                   "\"\"",
                   "\"d\\n\\t\\\\\\\"\"",
                   "\"\\u4e2d\"",
                   "中文 节点",
                   "a,b",
                   "12:30",
                   "99999999999999999999",
                   "-9223372036854775808",
                   "0x",
                   "1_000",
                   "a'b",
                   "a\"b",
                   "[a, b]",
                   "{a: 1, b: [c, 'd']}",
                   "[]",
                   "{}",
                   "[a, [b, {c: d}]]",
                   "{\"a\": \"b\"}",
                   "[1, 0x10, true, ~, 'x', \"y\"]",
                   "{a: 1, a: 2}",
                   "{a: 1} # c",
                   "'x' # c",
                   "x # c",
                   "{name: \"node 1\", type: socks5, server: 127.0.0.1, port: 20000}",
                   "b-c",
                   "x:y",
                   "a?b",
                   "[http://x, b-]",
                   "{'null': 1, \"~\": 2}",
                   "-1.5e-3",
                   "0.",
                   "+.inf"});
    }

    void indentTo(std::string& out, int indent) { out.append(size_t(indent), ' '); }

    void maybeComment(std::string& out, int indent) {
        if (pick(8) == 0) {
            // The comment goes either to the block's own column or to column 0, since a comment's
            // indentation must not end a block.
            indentTo(out, pick(2) ? indent : 0);
            out += "# note: x\n";
        }
        if (pick(10) == 0)
            out += "\n";
    }

    // The value after "key:" or "-", with its line end.
    void value(std::string& out, int indent, int depth, bool inMapping) {
        // From depth 4 on only scalars are written, which ends the recursion. Otherwise 0 to 2
        // give a scalar, 4 a mapping, and 3 and 5 a sequence.
        int choice = depth >= 4 ? 0 : pick(6);
        if (choice <= 2) {
            out += " ";
            out += scalar();
            out += "\n";
            return;
        }
        out += pick(6) == 0 ? " # c\n" : "\n";
        if (choice == 3 && pick(4) == 0) {
            return; // null
        }
        int step = 1 + pick(4);
        // Only a mapping's value may do this: under a sequence item, dashes at the same column
        // would read as further items of the outer sequence.
        if (choice == 5 && inMapping && pick(2) == 0)
            step = 0; // a sequence at the key's column
        if (choice == 4 && step > 0)
            mapping(out, indent + step, depth + 1);
        else
            sequence(out, indent + step, depth + 1);
    }

    void mapping(std::string& out, int indent, int depth) {
        int entries = 1 + pick(4);
        for (int e = 0; e < entries; ++e) {
            maybeComment(out, indent);
            indentTo(out, indent);
            out += key();
            out += ":";
            value(out, indent, depth, true);
        }
    }

    void sequence(std::string& out, int indent, int depth) {
        int items = 1 + pick(4);
        for (int e = 0; e < items; ++e) {
            maybeComment(out, indent);
            indentTo(out, indent);
            out += "-";
            if (depth < 4 && pick(4) == 0) {
                // A mapping opened on the item's line.
                int spaces = 1 + pick(3);
                out.append(size_t(spaces), ' ');
                out += key();
                out += ":";
                // The mapping's column is that of its first key, past the dash and the spaces.
                // With indent 2 and 3 spaces the key starts at column 2 + 1 + 3 = 6, and the
                // optional second key is indented to 6 as well.
                value(out, indent + 1 + spaces, depth + 1, true);
                if (pick(2) == 0) {
                    indentTo(out, indent + 1 + spaces);
                    out += key();
                    out += ":";
                    value(out, indent + 1 + spaces, depth + 1, true);
                }
                continue;
            }
            value(out, indent, depth, false);
        }
    }

    std::mt19937 _random;
};

} // namespace

// Every document the plain reader takes reads exactly as the general reader
// reads it; the rest it leaves alone. Mutations cover malformed text.
TEST(EnginePlainYaml, AgreesWithTheGeneralReaderOnEveryDocumentItTakes) {
    Generator generate(20261219);
    int taken = 0;
    int generated = 0;
    // Two texts per round make 40000, so the check after the loop needs more than 4000 taken.
    for (int i = 0; i < 20000; ++i) {
        std::string doc = generate.document();
        for (const std::string& text : {doc, generate.mutated(doc)}) {
            ++generated;
            auto plain = readPlainYaml(text);
            if (!plain)
                continue;
            ++taken;
            ASSERT_EQ(dumpJson(*plain), general(text)) << "document:\n" << text;
        }
    }
    // The subset must stay the common case, or the shortcut stops paying.
    EXPECT_GT(taken, generated / 10);
}

TEST(EnginePlainYaml, TakesProfilesAndDeclinesWhatItDoesNotRead) {
    const std::string profile =
        "mixed-port: 7890\nmode: rule\n# proxies\nproxies:\n"
        "  - {name: \"node 0\", type: socks5, server: 127.0.0.1, port: 20000}\n"
        "  - name: 'node 1'\n    type: http\n    port: 20001\n"
        "proxy-groups:\n- name: 0Proxy\n  type: select\n  proxies:\n    - \"node 0\"\n"
        "rules:\n  - DOMAIN-SUFFIX,site.example.com,DIRECT # direct\n  - MATCH,0Proxy\n"
        "dns:\n  enable: true\n  nameserver-policy:\n    '+.cn': 114.114.114.114\n";
    auto plain = readPlainYaml(profile);
    ASSERT_TRUE(plain);
    EXPECT_EQ(dumpJson(*plain), general(profile));
    // Agreement alone would also hold if both readers made the same mistake, so a few values are
    // checked against literals.
    EXPECT_EQ((*plain)["proxies"][1]["name"], "node 1");
    EXPECT_EQ((*plain)["proxy-groups"][0]["proxies"][0], "node 0");
    EXPECT_EQ((*plain)["rules"][0], "DOMAIN-SUFFIX,site.example.com,DIRECT");

    // The byte order mark is a literal of its own because a hex escape runs on through hex digits
    // and would swallow the following "a".
    for (const char* text : {"a: &x 1\nb: *x\n", "a: !!str 1\n", "a: |\n  text\n", "a:\tb\n", "a: b\r\n",
                             "---\na: 1\n", "a: b\n  c\n", "a: \"x\ny\"\n",
                             "\xEF\xBB\xBF"
                             "a: 1\n",
                             "a: \xff\n", "<<: {a: 1}\n", "", "# only\n", "a: [1,\n 2]\n"}) {
        EXPECT_FALSE(readPlainYaml(text)) << text;
    }
    // Declined documents still read through the general reader.
    EXPECT_EQ(dumpJson(parseYaml("a: &x 1\nb: *x\n")), "{\"a\":1,\"b\":1}");
}
