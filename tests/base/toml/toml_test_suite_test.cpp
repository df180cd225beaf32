// Runs the TOML conformance cases: valid files decode to their tagged JSON, invalid ones are refused,
// and every valid file survives edits byte for byte outside the edited entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/toml/document.hpp"
#include "base/toml/writer.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quorvel::toml;

namespace {

// QUORVEL_TOML_TEST_DIR, else the shared folder beside the project; never a fixed machine path.
fs::path suite_dir() {
    // An empty variable counts as unset: getenv then returns a pointer to a terminator, which the
    // *dir test rejects, and the shared folder is used.
    if (const char* dir = std::getenv("QUORVEL_TOML_TEST_DIR"); dir && *dir) return dir;
    // The shared folder is a sibling of the source tree, so a project at /w/p looks in
    // /w/shared/toml-test.
    return fs::path(QUORVEL_SOURCE_DIR).parent_path() / "shared" / "toml-test";
}

// Both folders must exist. A missing path gives false here instead of throwing, which lets SetUp
// choose between failing and skipping.
bool holds_cases(const fs::path& dir) { return fs::is_directory(dir / "valid") && fs::is_directory(dir / "invalid"); }

// Walks the tree to any depth and keeps just the .toml files, so the .json files beside the valid
// cases are not taken for input.
std::vector<fs::path> cases(const fs::path& dir) {
    std::vector<fs::path> out;
    // The iterator throws when dir does not exist; SetUp has checked for valid/ and invalid/
    // before a test body gets here.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".toml") out.push_back(e.path());
    // Directory order is unspecified, so sorting makes runs and their failure lists repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::string slurp(const fs::path& p) {
    // Binary mode keeps CR LF pairs as they are. The edit test indexes this text by byte offset,
    // so a translated line ending would shift every span after it.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    // A file that is empty or cannot be opened inserts nothing, and the result is an empty string.
    ss << in.rdbuf();
    return ss.str();
}

// Counts days from 1970-01-01 in the proleptic Gregorian calendar. Years are taken to start in
// March, which puts the leap day last and lets one formula give the day of the year. For
// 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
// 719468 = 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 first to round down;
    // yoe then stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Forms must match first: a local time never equals an offset one. Offset date-times are compared
// as instants, the other forms field by field.
bool same_datetime(const DateTime& a, const DateTime& b) {
    if (a.form != b.form) return false;
    if (a.form == DateTimeForm::offset_datetime) {
        // Subtracting the offset gives UTC seconds, so 12:30+05:30 is 45000 - 19800 = 25200, the
        // same as 07:00Z. Going through whole days also makes times that fall on different dates
        // in their own zones comparable.
        auto secs = [](const DateTime& d) {
            return days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second -
                   d.offset_minutes * 60;
        };
        // Nanoseconds are left out of secs and need their own test.
        return secs(a) == secs(b) && a.nanosecond == b.nanosecond;
    }
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.nanosecond == b.nanosecond;
}

// These names must match the "type" strings of the expected JSON, because compare passes them to
// its scalar check.
std::string datetime_tag(DateTimeForm f) {
    switch (f) {
        case DateTimeForm::offset_datetime: return "datetime";
        case DateTimeForm::local_datetime: return "datetime-local";
        case DateTimeForm::local_date: return "date-local";
        case DateTimeForm::local_time: return "time-local";
    }
    return "";
}

// Empty when `v` decodes to `expected`, else where and how they differ.
std::string compare(const Value& v, const json& expected, const std::string& where) {
    // Checks only that the expected node is a tagged scalar of the right type; each caller then
    // compares "value" itself. An empty result means the tag matches.
    auto scalar = [&](const char* tag) -> std::string {
        if (!expected.is_object() || !expected.contains("type") || expected["type"] != tag)
            return where + ": expected " + expected.dump() + ", got a " + tag;
        return {};
    };
    // The decoded kind picks the branch and the expected JSON has to fit it. Containers recurse
    // and stop at the first difference, with `where` growing into a path such as case.toml.a.b[2].
    switch (v.kind) {
        case Kind::table: {
            if (!expected.is_object()) return where + ": got a table, expected " + expected.dump();
            // Equal sizes plus the lookup of each decoded key below show that the key sets match,
            // so a key missing from the decoded table is caught without a second loop.
            if (expected.size() != v.entries().size()) return where + ": table size differs";
            for (const Entry& e : v.entries()) {
                if (!expected.contains(e.key)) return where + ": unexpected key " + e.key;
                auto d = compare(e.value, expected[e.key], where + "." + e.key);
                if (!d.empty()) return d;
            }
            return {};
        }
        case Kind::array: {
            // The length check comes first because the loop indexes both arrays with the same i.
            if (!expected.is_array() || expected.size() != v.items.size()) return where + ": array differs";
            for (std::size_t i = 0; i < v.items.size(); ++i) {
                auto d = compare(v.items[i], expected[i], where + "[" + std::to_string(i) + "]");
                if (!d.empty()) return d;
            }
            return {};
        }
        case Kind::string: {
            auto d = scalar("string");
            if (d.empty() && expected["value"] != v.text) d = where + ": string differs: " + expected["value"].dump();
            return d;
        }
        case Kind::integer: {
            auto d = scalar("integer");
            if (!d.empty()) return d;
            std::string text = expected["value"];
            // The comparison is on decimal text, so a source value of 0x10 has to appear as "16"
            // in the expected JSON.
            if (std::to_string(*v.as_int64()) != text) return where + ": integer differs: " + text;
            return {};
        }
        case Kind::floating: {
            auto d = scalar("float");
            if (!d.empty()) return d;
            std::string text = expected["value"];
            // The special spellings are mapped by hand and the remaining texts go to strtod. The
            // sign of a NaN is ignored.
            double want = text == "nan" || text == "-nan" || text == "+nan" ? NAN
                          : text == "inf" || text == "+inf"                 ? HUGE_VAL
                          : text == "-inf"                                  ? -HUGE_VAL
                                                                            : std::strtod(text.c_str(), nullptr);
            // NaN is unequal even to itself, so it needs isnan on both sides. Other values must be
            // exactly equal, with no tolerance.
            bool same = std::isnan(want) ? std::isnan(v.floating) : want == v.floating;
            return same ? std::string() : where + ": float differs: " + text;
        }
        case Kind::boolean: {
            auto d = scalar("bool");
            if (d.empty() && expected["value"] != (v.boolean ? "true" : "false")) d = where + ": bool differs";
            return d;
        }
        case Kind::datetime: {
            // The string is kept in a local because scalar receives only a pointer into it.
            std::string tag = datetime_tag(v.datetime.form);
            auto d = scalar(tag.c_str());
            if (!d.empty()) return d;
            // Parsing the expected text compares meaning instead of spelling; text that
            // parse_datetime refuses counts as a difference.
            auto want = parse_datetime(expected["value"].get<std::string>());
            if (!want || !same_datetime(*want, v.datetime)) return where + ": date-time differs: " + expected["value"].dump();
            return {};
        }
    }
    // Reached only for a kind outside the cases above; the non-empty text makes it count as a
    // failure.
    return where + ": unknown kind";
}

// Finds the case folder before each test. A fatal failure or a skip in SetUp keeps the test body
// from running, so the bodies can rely on dir_ holding both folders.
class TomlSuite : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = suite_dir();
        if (holds_cases(dir_)) return;
        const std::string why = "TOML conformance cases not found in " + dir_.string() +
                                " (no valid/ and invalid/ folders): set QUORVEL_TOML_TEST_DIR to the "
                                "toml-test folder, or place it at <project>/../shared/toml-test";
        // Named explicitly, a missing folder is an error; otherwise a clone without the cases skips.
        if (std::getenv("QUORVEL_TOML_TEST_DIR")) FAIL() << why;
        // FAIL returns from SetUp, so this runs only when the variable is not set.
        GTEST_SKIP() << why;
    }
    fs::path dir_;
};

TEST_F(TomlSuite, ValidCasesDecodeToTheirJson) {
    auto files = cases(dir_ / "valid");
    // Without a floor on the count, an almost empty folder would let the loop pass while checking
    // next to nothing.
    ASSERT_GT(files.size(), 100u);
    int failures = 0;
    for (const auto& f : files) {
        std::string text = slurp(f);
        auto doc = Document::parse(text);
        if (!doc) {
            // A non-fatal failure followed by continue lets one run report every refused file.
            ADD_FAILURE() << f << " refused:\n" << doc.error().display();
            ++failures;
            continue;
        }
        // The document must hand back its input unchanged, which is the base for the byte
        // comparisons in the edit test.
        EXPECT_EQ(doc->text(), text) << f;
        fs::path expected_path = f;
        // Each valid case has its expected tree in a file of the same name with the extension
        // .json.
        expected_path.replace_extension(".json");
        json expected = json::parse(slurp(expected_path));
        std::string diff = compare(doc->root(), expected, f.filename().string());
        if (!diff.empty()) {
            ADD_FAILURE() << f << ": " << diff;
            ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
}

TEST_F(TomlSuite, InvalidCasesAreRefused) {
    auto files = cases(dir_ / "invalid");
    ASSERT_GT(files.size(), 100u);
    for (const auto& f : files) {
        auto doc = Document::parse(slurp(f));
        EXPECT_FALSE(doc.has_value()) << f << " was accepted";
        // A refusal must also explain itself: both the short message and the display form need
        // text.
        if (!doc) {
            EXPECT_FALSE(doc.error().message.empty()) << f;
            EXPECT_FALSE(doc.error().display().empty()) << f;
        }
    }
}

// Decodes a document into the tagged JSON form, to compare trees before and after edits.
json tagged(const Value& v) {
    // Recurses through containers and turns scalars into type and text. Its tags need not agree
    // with those of the suite, since its results are only compared with each other or with nodes
    // built in the same shape.
    switch (v.kind) {
        case Kind::table: {
            json o = json::object();
            for (const Entry& e : v.entries()) o[e.key] = tagged(e.value);
            return o;
        }
        case Kind::array: {
            json a = json::array();
            for (const Value& i : v.items) a.push_back(tagged(i));
            return a;
        }
        // Floats are stored as text because a JSON number holding NaN would not equal itself, and
        // unchanged trees would then seem to differ.
        case Kind::floating: return {{"type", "float"}, {"value", format_float(v.floating)}};
        case Kind::datetime: return {{"type", "dt"}, {"value", format_datetime(v.datetime)}};
        // Strings keep their quotes in this form, which is why the set test expects "\"edited\""
        // as the value.
        default: return {{"type", std::string(kind_name(v.kind))}, {"value", format_inline(v)}};
    }
}

TEST_F(TomlSuite, EditsLeaveEveryOtherByteAlone) {
    int edited = 0;
    for (const auto& f : cases(dir_ / "valid")) {
        std::string text = slurp(f);
        auto parsed = Document::parse(text);
        ASSERT_TRUE(parsed) << f;
        const Document& doc = *parsed;
        json before = tagged(doc.root());
        for (const Entry& e : doc.root().entries()) {
            // Setting a root key to a new scalar changes only the value's text (and its trailing comment).
            if (!e.stmt.empty()) {
                // Each edit starts from a fresh copy, so the spans in e, taken from doc, still fit
                // the original text.
                Document copy = doc;
                // The empty path addresses the root table.
                auto r = copy.set({}, e.key, Value::make_string("edited"));
                ASSERT_TRUE(r) << f << " set " << e.key << ": " << r.error().to_string();
                // Finds where the replaced text stops. In "a = 1 # c\n" the value ends at 5; if
                // the statement ends at 10, end steps back over the newline to 9. The expected
                // text is then "a = \"edited\"\n": the comment goes and the line break stays. The
                // loop never moves back into the value.
                std::size_t end = e.stmt.end;
                while (end > e.value.span.end && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
                std::string want = text.substr(0, e.value.span.begin) + "\"edited\"" + text.substr(end);
                EXPECT_EQ(copy.text(), want) << f << " set " << e.key;
                json after = before;
                after[e.key] = {{"type", "string"}, {"value", "\"edited\""}};
                EXPECT_EQ(tagged(copy.root()), after) << f;
                ++edited;
            }
            // Removing any root entry removes just that entry from the tree.
            Document copy = doc;
            auto r = copy.remove({e.key});
            ASSERT_TRUE(r) << f << " remove " << e.key << ": " << r.error().to_string();
            EXPECT_TRUE(*r);
            json after = before;
            after.erase(e.key);
            EXPECT_EQ(tagged(copy.root()), after) << f << " remove " << e.key << "\n" << copy.text();
            // What stays is a subsequence of the original bytes.
            std::size_t j = 0;
            // Greedy matching is enough: taking the earliest equal byte leaves the most text for
            // the rest. With "a=1\nb=2\n" and a result of "b=2\n", j skips to 4 and ends at 8.
            for (char c : copy.text()) {
                while (j < text.size() && text[j] != c) ++j;
                ASSERT_LT(j, text.size()) << f << " remove " << e.key << " wrote new bytes";
                // Stepping past the match keeps one source byte from serving twice.
                ++j;
            }
        }
    }
    // Counts only the set edits, so the test cannot pass when most entries were left out of that
    // branch.
    EXPECT_GT(edited, 100);
}

}  // namespace
