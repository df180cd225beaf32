// libFuzzer target for the TOML document layer: parse anything, then edit and write what parsed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/toml/document.hpp"
#include "base/toml/writer.hpp"

using namespace quorvel::toml;

namespace {

// Turns the fuzzer's bytes into TOML text, parses it and, when that succeeds, checks a round trip
// through the serializer and a series of edits. Each group of edits starts from its own copy of
// the parsed document, so one group cannot upset the next. The edits go from top-level keys down
// to a table inside a table, and then to tables the input need not have. A condition that does not
// hold aborts the process, which libFuzzer reports as a crash, while text the parser refuses is a
// normal result.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ParseOptions options;
    // The length picks the integer mode, so both are tried without spending an input byte: 4 bytes
    // turn wide_integers on, 5 turn it off.
    options.wide_integers = size % 2 == 0;
    auto parsed = Document::parse(text, options);
    if (!parsed) {
        const ReadError& e = parsed.error();
        // The start may equal the size, because an error can lie at the very end of the text.
        check(e.span.has_value() && e.span->begin <= text.size());
        (void)e.display();
        return 0;
    }
    Document& doc = *parsed;
    check(doc.text() == text);
    // A written-out copy of the tree must read back.
    check(static_cast<bool>(parse(serialize(doc.root()), options)));
    // Edits on entries that exist must succeed: a refused edit means the edit wrote bad text.
    std::size_t tried = 0;
    for (const Entry& e : doc.root().entries()) {
        // Three top-level entries at most, which bounds the copies made for a large input.
        if (++tried > 3) break;
        const std::string& key = e.key;
        {
            Document copy = doc;
            // The empty path stands for the root table; the old value may be of another kind and
            // is replaced by the integer.
            auto r = copy.set({}, key, Value::make_integer(1));
            check(static_cast<bool>(r));
            check(copy.get({key}) && copy.get({key})->as_int64() == 1);
        }
        {
            Document copy = doc;
            auto r = copy.remove({key});
            // Success alone is not enough: *r must also be true for a key that is known to exist.
            check(r && *r && copy.get({key}) == nullptr);
        }
        const Value* table = &e.value;
        // A path holds no index, so for an array of tables {key, inner} is expected to reach the
        // last element.
        if (table->is_array_of_tables() && !table->items.empty()) table = &table->items.back();
        if (table->kind == Kind::table && !table->entries().empty()) {
            std::string inner = table->entries().back().key;
            Document copy = doc;
            check(static_cast<bool>(copy.set({key}, inner, Value::make_string("v"))));
            check(copy.get({key, inner}) && copy.get({key, inner})->text == "v");
            Document removed = doc;
            auto r = removed.remove({key, inner});
            check(r && *r && removed.get({key, inner}) == nullptr);
            Document added = doc;
            check(static_cast<bool>(added.set({key}, "fuzz_new", Value::make_boolean(true))));
            // The input may already hold this key, so the check asks for presence alone.
            check(added.get({key, "fuzz_new"}) != nullptr);
            // One level further down, wherever the last entry is a table.
            const Value* sub = &table->entries().back().value;
            if (sub->is_array_of_tables() && !sub->items.empty()) sub = &sub->items.back();
            if (sub->kind == Kind::table) {
                Document deeper = doc;
                check(static_cast<bool>(deeper.set({key, inner}, "fuzz_deep", Value::make_integer(3))));
                check(deeper.get({key, inner, "fuzz_deep"}) && deeper.get({key, inner, "fuzz_deep"})->as_int64() == 3);
                if (!sub->entries().empty()) {
                    std::string leaf = sub->entries().front().key;
                    Document less = doc;
                    auto gone = less.remove({key, inner, leaf});
                    check(gone && *gone && less.get({key, inner, leaf}) == nullptr);
                }
            }
        }
    }
    {
        Document copy = doc;
        auto r = copy.ensure_table({"fuzz", "t"});
        // A refusal is accepted here, for instance when the input uses fuzz for something else,
        // but it must leave the text untouched.
        if (r) {
            check(copy.get({"fuzz", "t"}) != nullptr);
            check(static_cast<bool>(copy.set({"fuzz", "t"}, "k", Value::make_string("v"))));
            check(copy.get({"fuzz", "t", "k"}) && copy.get({"fuzz", "t", "k"})->text == "v");
        } else {
            check(copy.text() == text);
        }
    }
    {
        Document copy = doc;
        Value t = Value::make_table();
        t.insert("n", Value::make_integer(2));
        auto r = copy.append_table({"fuzz_list"}, t);
        // A refused append is accepted without a further check.
        if (r) check(copy.get({"fuzz_list"}) && copy.get({"fuzz_list"})->is_array_of_tables());
    }
    return 0;
}
