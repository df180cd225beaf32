// Table entries stay findable through every edit, at sizes on both sides of the hashed index.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/toml/value.hpp"

using namespace quorvel::toml;

namespace {

// Entries change only through the member functions that keep the lookup index in step.
template <typename V>
concept EntriesWritableFromOutside =
    requires(V& v) { v.entries.clear(); } || requires(V& v) { v.entries().clear(); };
static_assert(!EntriesWritableFromOutside<Value>);

std::vector<std::string> entry_keys(const Value& table) {
    std::vector<std::string> keys;
    for (const Entry& e : table.entries()) keys.push_back(e.key);
    return keys;
}

// Every key is found at its own position and an erased key is gone.
void expect_consistent(const Value& table, const std::string& label) {
    for (std::size_t i = 0; i < table.entries().size(); ++i) {
        const std::string& key = table.entries()[i].key;
        EXPECT_EQ(table.entry_index(key), i) << label << ": " << key;
        ASSERT_TRUE(table.find(key)) << label << ": " << key;
        EXPECT_EQ(table.find(key), &table.entries()[i].value) << label << ": " << key;
    }
}

TEST(TomlValue, LookupsFollowInsertSetAndEraseAtEverySize) {
    for (int size : {3, 7, 8, 9, 40, 300}) {
        const std::string label = std::to_string(size) + " keys";
        Value table = Value::make_table();
        for (int i = 0; i < size; ++i) table.insert("k" + std::to_string(i), Value::make_integer(i));
        expect_consistent(table, label);

        // Setting an existing key keeps its place; setting a new one appends.
        table.set("k0", Value::make_string("first"));
        table.set("new", Value::make_boolean(true));
        EXPECT_EQ(table.entries().front().key, "k0") << label;
        EXPECT_TRUE(table.find("k0")->is_string()) << label;
        EXPECT_EQ(table.entries().back().key, "new") << label;
        expect_consistent(table, label + " after set");

        // Erasing from the middle shifts the later entries; each must still be found where it now is.
        const std::string middle = "k" + std::to_string(size / 2);
        EXPECT_TRUE(table.erase(middle)) << label;
        EXPECT_FALSE(table.erase(middle)) << label;
        EXPECT_EQ(table.find(middle), nullptr) << label;
        EXPECT_EQ(table.entry_index(middle), table.entries().size()) << label;
        expect_consistent(table, label + " after erase");
        table.insert(middle, Value::make_integer(-1));
        EXPECT_EQ(table.entries().back().key, middle) << label;
        expect_consistent(table, label + " after re-insert");

        // Copies and moves carry working lookups of their own.
        Value copy = table;
        table.erase("k0");
        expect_consistent(copy, label + " copy");
        EXPECT_TRUE(copy.find("k0")) << label;
        EXPECT_FALSE(table.find("k0")) << label;
        Value moved = std::move(copy);
        expect_consistent(moved, label + " moved");
        EXPECT_EQ(entry_keys(moved).size(), static_cast<std::size_t>(size) + 1) << label;
    }
}

}  // namespace
