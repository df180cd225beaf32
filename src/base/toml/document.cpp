// Document parsing and in-place edits: every edit splices the text and reads it again.
#include "base/toml/document.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "base/toml/writer.hpp"

namespace quorvel::toml {

namespace {

// End of a line's content, before its line break.
std::size_t strip_break(const std::string& t, std::size_t end) {
    if (end > 0 && t[end - 1] == '\n') --end;
    if (end > 0 && t[end - 1] == '\r') --end;
    return end;
}

bool in_body(const Value& v) { return v.kind == Kind::table && v.table_form() == TableForm::dotted; }

// End of the last key/value line written in a table's own body (dotted sub-tables included).
std::size_t last_stmt_end(const Value& t) {
    std::size_t m = 0;
    for (const Entry& e : t.entries()) {
        if (!e.stmt.empty()) m = std::max(m, e.stmt.end);
        else if (in_body(e.value)) m = std::max(m, last_stmt_end(e.value));
    }
    return m;
}

// End of the last line of text that belongs to a table or to any table inside it.
std::size_t subtree_end(const Value& t) {
    std::size_t m = 0;
    if (!t.header.empty()) m = std::max(t.header.end, last_stmt_end(t));
    for (const Entry& e : t.entries()) {
        if (e.value.kind == Kind::table && e.value.table_form() != TableForm::inline_table) {
            m = std::max(m, subtree_end(e.value));
        } else if (e.value.is_array_of_tables()) {
            for (const Value& item : e.value.items) m = std::max(m, subtree_end(item));
        }
    }
    return m;
}

struct Splice {
    std::size_t begin, end;
    std::string text;
};

std::string splice_text(const std::string& t, std::vector<Splice> splices) {
    // New lines follow the document's own line breaks.
    std::size_t first_break = t.find('\n');
    if (first_break != std::string::npos && first_break > 0 && t[first_break - 1] == '\r') {
        for (Splice& s : splices) {
            std::string crlf;
            for (char c : s.text) {
                if (c == '\n') crlf += '\r';
                crlf += c;
            }
            s.text = std::move(crlf);
        }
    }
    std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(t.size() + 64);
    std::size_t at = 0;
    for (const Splice& s : splices) {
        if (s.begin < at) {
            // Overlapping removals merge.
            if (s.end > at) at = s.end;
            out += s.text;
            continue;
        }
        out.append(t, at, s.begin - at);
        out += s.text;
        at = std::max(at, s.end);
    }
    out.append(t, at, std::string::npos);
    return out;
}

std::vector<Splice> one(std::size_t begin, std::size_t end, std::string text) {
    std::vector<Splice> v;
    v.push_back({begin, end, std::move(text)});
    return v;
}

// Text for a new section inserted at `pos`, kept apart from its neighbours by one empty line.
std::string section_text(const std::string& t, std::size_t pos, std::string body) {
    std::string out;
    if (pos > 0 && t[pos - 1] != '\n') out += '\n';
    bool blank_before = pos == 0 || (pos >= 2 && t[pos - 1] == '\n' &&
                                      (t[pos - 2] == '\n' || (pos >= 3 && t[pos - 2] == '\r' && t[pos - 3] == '\n')));
    if (pos > 0 && !blank_before) out += '\n';
    out += body;
    if (pos < t.size() && t[pos] != '\n' && t[pos] != '\r') out += '\n';
    return out;
}

// Where a value's text ends; a dotted table inside an inline table ends with its last value.
std::size_t value_end(const Value& v) {
    if (v.kind != Kind::table || v.table_form() != TableForm::dotted) return v.span.end;
    std::size_t m = v.span.end;
    for (const Entry& e : v.entries()) m = std::max(m, value_end(e.value));
    return m;
}

// Written under headers of its own. An empty array of tables has no element to give a header: it
// is written as `key = []`.
bool is_section_value(const Value& v) {
    return (v.kind == Kind::table && v.table_form() != TableForm::inline_table) ||
           (v.is_array_of_tables() && !v.items.empty());
}

// The tables from the root down to a path, with the key that reached each; an array of tables
// stands for its last element unless an element step picks one.
struct TableChain {
    std::vector<const Value*> tables;  // the root first
    std::vector<std::string> keys;     // keys[i] reached tables[i + 1]
};

std::optional<TableChain> table_chain(const Value& root, const KeyPath& path) {
    TableChain chain;
    chain.tables.push_back(&root);
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i].is_element()) return std::nullopt;  // only right after an array of tables
        const std::string& key = path[i].key;
        const Value* next = chain.tables.back()->find(key);
        if (next && next->is_array_of_tables()) {
            if (i + 1 < path.size() && path[i + 1].is_element()) {
                std::size_t at = *path[++i].index;
                next = at < next->items.size() ? &next->items[at] : nullptr;
            } else {
                next = next->items.empty() ? nullptr : &next->items.back();
            }
        }
        if (!next || next->kind != Kind::table) return std::nullopt;
        chain.tables.push_back(next);
        chain.keys.push_back(key);
    }
    return chain;
}

bool inside_inline_table(const TableChain& chain) {
    return std::any_of(chain.tables.begin(), chain.tables.end(),
                       [](const Value* t) { return t->table_form() == TableForm::inline_table; });
}

}  // namespace

std::vector<std::string> path_keys(const KeyPath& path) {
    std::vector<std::string> keys;
    for (const KeyStep& step : path)
        if (!step.is_element()) keys.push_back(step.key);
    return keys;
}

std::string describe_path(const KeyPath& path) {
    std::string out;
    for (const KeyStep& step : path) {
        if (step.is_element()) {
            out += "[" + std::to_string(*step.index) + "]";
            continue;
        }
        if (!out.empty()) out += '.';
        out += format_key(step.key);
    }
    return out;
}

ReadResult<Document> Document::parse(std::string text, const ParseOptions& options) {
    auto root = toml::parse(text, options);
    if (!root) return std::move(root).error();
    Document doc(std::move(text), std::move(root).value());
    doc.options_ = options;
    return doc;
}

const Value* Document::get(const KeyPath& path) const {
    const Value* cur = &root_;
    for (const KeyStep& step : path) {
        if (step.is_element()) {
            if (!cur->is_array() || *step.index >= cur->items.size()) return nullptr;
            cur = &cur->items[*step.index];
            continue;
        }
        if (cur->is_array_of_tables() && !cur->items.empty()) cur = &cur->items.back();
        if (cur->kind != Kind::table) return nullptr;
        cur = cur->find(step.key);
        if (!cur) return nullptr;
    }
    return cur;
}

Result<void> Document::replace_text(std::string text) {
    auto root = toml::parse(text, options_);
    if (!root) return Error(ErrorKind::invalid_data, "edited document does not read back: " + root.error().display());
    text_ = std::move(text);
    root_ = std::move(root).value();
    return ok();
}

Result<void> Document::set(const KeyPath& table_path, std::string_view key, const Value& value) {
    // The chain of tables down to the target, to find the table whose lines hold the key.
    std::optional<TableChain> chain = table_chain(root_, table_path);
    if (!chain) return Error(ErrorKind::not_found, "no table `" + describe_path(table_path) + "` in the document");
    const Value& table = *chain->tables.back();
    const bool in_inline = inside_inline_table(*chain);
    KeyPath full = table_path;
    full.emplace_back(key);

    const Entry* e = table.find_entry(key);
    if (!e) return add_key(table_path, {}, key, value);

    bool section_old = is_section_value(e->value) || (e->stmt.empty() && in_body(e->value));
    if (!section_old && !(is_section_value(value) && !in_inline)) {
        std::size_t end = e->stmt.empty() ? e->value.span.end : strip_break(text_, e->stmt.end);
        return replace_text(splice_text(text_, one(e->value.span.begin, end, format_inline(value))));
    }
    Document before = *this;
    auto removed = remove(full);
    if (!removed) return std::move(removed).error();
    Result<void> result = ok();
    if (get(table_path)) {
        result = set(table_path, key, value);
    } else if (in_inline) {
        // The tables on the way existed only through what was removed: inside an inline table they
        // come back as dotted keys in front of the key.
        KeyPath kept = table_path;
        std::vector<std::string> missing;
        while (!kept.empty() && !get(kept)) {
            if (!kept.back().is_element()) missing.insert(missing.begin(), kept.back().key);
            kept.pop_back();
        }
        result = add_key(kept, missing, key, value);
    } else {
        // The table may have existed only through what was removed.
        result = ensure_table(table_path);
        if (result) result = set(table_path, key, value);
    }
    if (!result) *this = std::move(before);
    return result;
}

Result<void> Document::add_key(const KeyPath& table_path, const std::vector<std::string>& missing,
                               std::string_view key, const Value& value) {
    std::optional<TableChain> chain = table_chain(root_, table_path);
    if (!chain) return Error(ErrorKind::not_found, "no table `" + describe_path(table_path) + "` in the document");
    const std::vector<const Value*>& tables = chain->tables;
    const Value& table = *tables.back();
    KeyPath full = table_path;
    full.emplace_back(key);

    // The owner is the nearest table written under a header, the root or an inline table; dotted
    // tables between it and the target become the key's prefix.
    std::size_t owner = tables.size() - 1;
    while (owner > 0 && in_body(*tables[owner])) --owner;
    std::vector<std::string> prefix(chain->keys.begin() + static_cast<std::ptrdiff_t>(owner), chain->keys.end());
    prefix.insert(prefix.end(), missing.begin(), missing.end());
    prefix.emplace_back(key);
    const Value& o = *tables[owner];

    if (inside_inline_table(*chain)) {
        if (o.table_form() != TableForm::inline_table)
            return Error(ErrorKind::invalid_data, "cannot add `" + describe_path(full) + "` to an inline table here");
        std::size_t close = o.span.end - 1;
        std::string piece = format_key_path(prefix) + " = " + format_inline(value);
        if (o.entries().empty()) return replace_text(splice_text(text_, one(o.span.begin + 1, close, " " + piece + " ")));
        std::size_t last = 0;
        for (const Entry& en : o.entries()) last = std::max(last, value_end(en.value));
        return replace_text(splice_text(text_, one(last, last, ", " + piece)));
    }

    if (is_section_value(value)) {
        std::size_t pos = tables.size() == 1 ? text_.size() : std::max(subtree_end(table), last_stmt_end(table));
        if (pos == 0) pos = text_.size();
        std::vector<std::string> header = path_keys(full);
        std::string body;
        if (value.kind == Kind::table) {
            body = serialize_table(value, header, /*element=*/false);
        } else {
            for (const Value& item : value.items) {
                if (!body.empty()) body += '\n';
                body += serialize_table(item, header, /*element=*/true);
            }
        }
        return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, body))));
    }

    std::string line = format_key_path(prefix) + " = " + format_inline(value) + "\n";

    if (o.table_form() == TableForm::implicit) {
        std::vector<std::string> opath(chain->keys.begin(), chain->keys.begin() + static_cast<std::ptrdiff_t>(owner));
        std::size_t pos = subtree_end(o);
        if (pos == 0) pos = text_.size();
        return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, "[" + format_key_path(opath) + "]\n" + line))));
    }
    std::size_t pos = last_stmt_end(owner == tables.size() - 1 ? o : table);
    if (pos == 0 && owner != tables.size() - 1) pos = last_stmt_end(o);
    std::string insert = line;
    if (pos == 0) {
        if (owner == 0) {
            pos = root_.body_end;
            if (pos < text_.size()) insert += '\n';
        } else {
            pos = o.header.end;
        }
    }
    if (pos > 0 && text_[pos - 1] != '\n') insert = "\n" + insert;
    return replace_text(splice_text(text_, one(pos, pos, insert)));
}

Result<void> Document::ensure_table(const KeyPath& path) {
    const Value* cur = &root_;
    for (std::size_t i = 0; i < path.size(); ++i) {
        auto so_far = [&] { return describe_path(KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1)); };
        if (path[i].is_element()) return Error(ErrorKind::invalid_data, "`" + so_far() + "` follows no array of tables");
        const Value* next = cur->find(path[i].key);
        if (!next) {
            if (std::any_of(path.begin() + static_cast<std::ptrdiff_t>(i), path.end(),
                            [](const KeyStep& s) { return s.is_element(); }))
                return Error(ErrorKind::not_found, "no array of tables at `" + so_far() + "`");
            std::size_t pos = cur == &root_ ? text_.size() : subtree_end(*cur);
            if (pos == 0) pos = text_.size();
            std::string header = "[" + format_key_path(path_keys(path)) + "]\n";
            return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, header))));
        }
        if (next->is_array_of_tables() && i + 1 < path.size()) {
            if (path[i + 1].is_element()) {
                std::size_t at = *path[++i].index;
                if (at >= next->items.size()) return Error(ErrorKind::not_found, "no element `" + so_far() + "`");
                next = &next->items[at];
            } else if (!next->items.empty()) {
                next = &next->items.back();
            }
        }
        if (!next->is_standard_table())
            return Error(ErrorKind::invalid_data, "`" + so_far() + "` is not a standard table");
        cur = next;
    }
    return ok();
}

namespace {

struct Remover {
    const std::string& t;
    std::vector<Splice> out;

    void add(std::size_t b, std::size_t e) { out.push_back({b, e, {}}); }

    void inline_piece(const Entry& e) {
        std::size_t b = e.path_begin, end = e.value.span.end;
        // Take the comma after the entry, or else the one before it.
        std::size_t q = end;
        for (;;) {
            while (q < t.size() && (t[q] == ' ' || t[q] == '\t' || t[q] == '\r' || t[q] == '\n')) ++q;
            if (q < t.size() && t[q] == '#') {
                while (q < t.size() && t[q] != '\n') ++q;
                continue;
            }
            break;
        }
        if (q < t.size() && t[q] == ',') {
            ++q;
            while (q < t.size() && (t[q] == ' ' || t[q] == '\t')) ++q;
            add(b, q);
            return;
        }
        // Only on the same line: a comma on an earlier line may sit in a comment. Without one, the
        // comma left before the entry is a trailing comma, which inline tables allow.
        std::size_t r = b;
        while (r > 0 && (t[r - 1] == ' ' || t[r - 1] == '\t')) --r;
        if (r > 0 && t[r - 1] == ',') b = r - 1;
        add(b, end);
    }

    void section(const Value& v) {
        std::size_t end = std::max(v.body_end, v.header.end);
        // The last section's body runs to the end of the text, where comments about the file as a
        // whole often stand: they stay.
        if (end == t.size()) end = closing_comments_start(v.header.end, end);
        add(v.header.begin, end);
        children(v, false);
    }

    // Where the comment lines that follow the last line of content in [from, end) begin; `end`
    // when there are none.
    std::size_t closing_comments_start(std::size_t from, std::size_t end) const {
        std::size_t after_content = from, comments = end;
        for (std::size_t line = from; line < end;) {
            std::size_t next = t.find('\n', line);
            next = next == std::string::npos || next >= end ? end : next + 1;
            std::size_t first = line;
            while (first < next && (t[first] == ' ' || t[first] == '\t')) ++first;
            const bool blank = first == next || t[first] == '\n' || t[first] == '\r';
            if (!blank && t[first] == '#') {
                if (comments == end || comments < after_content) comments = line;
            } else if (!blank) {
                after_content = next;
                comments = end;
            }
            line = next;
        }
        return comments < after_content ? end : comments;
    }

    void children(const Value& v, bool inside_inline) {
        for (const Entry& c : v.entries()) entry(c, inside_inline);
    }

    void entry(const Entry& e, bool inside_inline) {
        if (!e.stmt.empty()) {
            add(e.stmt.begin, e.stmt.end);
            return;
        }
        const Value& v = e.value;
        if (v.is_array_of_tables()) {
            for (const Value& item : v.items) section(item);
            return;
        }
        if (v.kind == Kind::table && v.table_form() == TableForm::header) {
            section(v);
            return;
        }
        if (v.kind == Kind::table && (v.table_form() == TableForm::implicit || v.table_form() == TableForm::dotted) &&
            !inside_inline) {
            children(v, false);
            return;
        }
        if (inside_inline && v.kind == Kind::table && v.table_form() == TableForm::dotted) {
            children(v, true);
            return;
        }
        inline_piece(e);
    }
};

}  // namespace

Result<bool> Document::remove(const KeyPath& path) {
    auto removed = remove_each(std::span<const KeyPath>(&path, 1));
    if (!removed) return std::move(removed).error();
    return *removed > 0;
}

namespace {

// The splices that remove the entry at `path` from `doc`, merged; nullopt when there is none.
Result<std::optional<std::vector<Splice>>> document_removal_of(const Document& doc, const KeyPath& path) {
    if (path.empty()) return Error(ErrorKind::invalid_data, "cannot remove the root table");
    KeyPath parent_path(path.begin(), path.end() - 1);
    const Value* parent = parent_path.empty() ? &doc.root() : doc.get(parent_path);
    if (!parent) return std::nullopt;
    Remover r{doc.text(), {}};
    if (path.back().is_element()) {
        // One element of an array of tables: its header, its lines and the tables inside it.
        if (!parent->is_array_of_tables() || *path.back().index >= parent->items.size()) return std::nullopt;
        r.section(parent->items[*path.back().index]);
    } else {
        if (parent->is_array_of_tables() && !parent->items.empty()) parent = &parent->items.back();
        if (parent->kind != Kind::table) return std::nullopt;
        const Entry* e = parent->find_entry(path.back().key);
        if (!e) return std::nullopt;
        r.entry(*e, parent->table_form() == TableForm::inline_table ||
                        (parent->table_form() == TableForm::dotted && e->stmt.empty() && !is_section_value(e->value) &&
                         !in_body(e->value)));
    }
    std::sort(r.out.begin(), r.out.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::vector<Splice> merged;
    for (Splice& s : r.out) {
        if (!merged.empty() && s.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
        else merged.push_back(std::move(s));
    }
    return std::optional<std::vector<Splice>>(std::move(merged));
}

}  // namespace

Result<std::size_t> Document::remove_each(std::span<const KeyPath> paths) {
    // Each removal is worked out on the text as it stands and all are applied in one rewrite.
    // Two removals that overlap (neighbours in one inline table share the comma between them)
    // would not combine into what removing one after the other gives: the later one waits.
    std::map<std::size_t, std::size_t> taken;  // begin -> end, disjoint
    std::vector<Splice> out;
    std::vector<const KeyPath*> later;
    std::size_t found = 0;
    for (const KeyPath& path : paths) {
        auto splices = QV_TRY(document_removal_of(*this, path));
        if (!splices) continue;
        bool overlaps = false;
        for (const Splice& s : *splices) {
            auto next = taken.lower_bound(s.end);
            if (next != taken.begin() && std::prev(next)->second > s.begin) overlaps = true;
        }
        if (overlaps) {
            later.push_back(&path);
            continue;
        }
        for (Splice& s : *splices) {
            taken.emplace(s.begin, s.end);
            out.push_back(std::move(s));
        }
        ++found;
    }
    if (found > 0) {
        std::sort(out.begin(), out.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
        // A removal that reaches the end also takes the empty lines before it.
        for (Splice& s : out) {
            if (s.end == text_.size()) {
                while (s.begin >= 2 && text_[s.begin - 1] == '\n' && text_[s.begin - 2] == '\n') --s.begin;
            }
        }
        QV_TRY(replace_text(splice_text(text_, std::move(out))));
    }
    for (const KeyPath* path : later) {
        auto splices = QV_TRY(document_removal_of(*this, *path));
        if (!splices) continue;
        QV_TRY(replace_text(splice_text(text_, std::move(*splices))));
        ++found;
    }
    return found;
}

Result<void> Document::append_table(const KeyPath& path, const Value& table) {
    if (path.empty() || table.kind != Kind::table) return Error(ErrorKind::invalid_data, "append_table needs a key path and a table");
    const Value* existing = get(path);
    std::size_t pos = text_.size();
    if (existing) {
        if (!existing->is_array_of_tables())
            return Error(ErrorKind::invalid_data, "`" + describe_path(path) + "` is not an array of tables");
        pos = subtree_end(*existing);
        for (const Value& item : existing->items) pos = std::max(pos, subtree_end(item));
    } else if (path.size() > 1) {
        const Value* parent = get(KeyPath(path.begin(), path.end() - 1));
        if (parent && parent->kind == Kind::table) pos = subtree_end(*parent);
        if (pos == 0) pos = text_.size();
    }
    std::string body = serialize_table(table, path_keys(path), /*element=*/true);
    return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, body))));
}

}  // namespace quorvel::toml
