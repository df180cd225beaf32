// Document parsing and in-place edits: every edit splices the text and reads it again.
#include "base/toml/document.hpp"

#include <algorithm>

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
    for (const Entry& e : t.entries) {
        if (!e.stmt.empty()) m = std::max(m, e.stmt.end);
        else if (in_body(e.value)) m = std::max(m, last_stmt_end(e.value));
    }
    return m;
}

// End of the last line of text that belongs to a table or to any table inside it.
std::size_t subtree_end(const Value& t) {
    std::size_t m = 0;
    if (!t.header.empty()) m = std::max(t.header.end, last_stmt_end(t));
    for (const Entry& e : t.entries) {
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
    for (const Entry& e : v.entries) m = std::max(m, value_end(e.value));
    return m;
}

bool is_section_value(const Value& v) {
    return (v.kind == Kind::table && v.table_form() != TableForm::inline_table) || v.is_array_of_tables();
}

}  // namespace

ReadResult<Document> Document::parse(std::string text, const ParseOptions& options) {
    auto root = toml::parse(text, options);
    if (!root) return std::move(root).error();
    Document doc(std::move(text), std::move(root).value());
    doc.options_ = options;
    return doc;
}

const Value* Document::get(const KeyPath& path) const {
    const Value* cur = &root_;
    for (const std::string& key : path) {
        if (cur->kind != Kind::table) return nullptr;
        cur = cur->find(key);
        if (!cur) return nullptr;
        if (cur->is_array_of_tables() && &key != &path.back() && !cur->items.empty()) cur = &cur->items.back();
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
    std::vector<const Value*> chain{&root_};
    for (const std::string& k : table_path) {
        const Value* next = chain.back()->find(k);
        if (next && next->is_array_of_tables() && !next->items.empty()) next = &next->items.back();
        if (!next || next->kind != Kind::table)
            return Error(ErrorKind::not_found, "no table `" + format_key_path(table_path) + "` in the document");
        chain.push_back(next);
    }
    const Value& table = *chain.back();
    KeyPath full = table_path;
    full.emplace_back(key);

    if (const Entry* e = table.find_entry(key)) {
        bool section_old = is_section_value(e->value) || (e->stmt.empty() && in_body(e->value));
        if (!section_old && !is_section_value(value)) {
            std::size_t end = e->stmt.empty() ? e->value.span.end : strip_break(text_, e->stmt.end);
            return replace_text(splice_text(text_, one(e->value.span.begin, end, format_inline(value))));
        }
        Document before = *this;
        auto removed = remove(full);
        if (!removed) return std::move(removed).error();
        // The table may have existed only through what was removed.
        if (!get(table_path)) {
            auto made = ensure_table(table_path);
            if (!made) {
                *this = std::move(before);
                return made;
            }
        }
        auto result = set(table_path, key, value);
        if (!result) *this = std::move(before);
        return result;
    }

    // The owner is the nearest table written under a header, the root or an inline table; dotted
    // tables between it and the target become the key's prefix.
    std::size_t owner = chain.size() - 1;
    while (owner > 0 && in_body(*chain[owner])) --owner;
    KeyPath prefix(table_path.begin() + static_cast<std::ptrdiff_t>(owner), table_path.end());
    prefix.emplace_back(key);
    const Value& o = *chain[owner];

    if (o.table_form() == TableForm::inline_table) {
        std::size_t close = o.span.end - 1;
        std::string piece = format_key_path(prefix) + " = " + format_inline(value);
        if (o.entries.empty()) return replace_text(splice_text(text_, one(o.span.begin + 1, close, " " + piece + " ")));
        std::size_t last = 0;
        for (const Entry& en : o.entries) last = std::max(last, value_end(en.value));
        return replace_text(splice_text(text_, one(last, last, ", " + piece)));
    }

    if (is_section_value(value)) {
        std::size_t pos = chain.size() == 1 ? text_.size() : std::max(subtree_end(table), last_stmt_end(table));
        if (pos == 0) pos = text_.size();
        std::string body;
        if (value.kind == Kind::table) {
            body = serialize_table(value, full, /*element=*/false);
        } else {
            for (const Value& item : value.items) {
                if (!body.empty()) body += '\n';
                body += serialize_table(item, full, /*element=*/true);
            }
        }
        return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, body))));
    }

    std::string line = format_key_path(prefix) + " = " + format_inline(value) + "\n";

    if (o.table_form() == TableForm::implicit) {
        KeyPath opath(table_path.begin(), table_path.begin() + static_cast<std::ptrdiff_t>(owner));
        std::size_t pos = subtree_end(o);
        if (pos == 0) pos = text_.size();
        return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, "[" + format_key_path(opath) + "]\n" + line))));
    }
    std::size_t pos = last_stmt_end(owner == chain.size() - 1 ? o : table);
    if (pos == 0 && owner != chain.size() - 1) pos = last_stmt_end(o);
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
        const Value* next = cur->find(path[i]);
        if (!next) {
            std::size_t pos = cur == &root_ ? text_.size() : subtree_end(*cur);
            if (pos == 0) pos = text_.size();
            std::string header = "[" + format_key_path(path) + "]\n";
            return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, header))));
        }
        if (next->is_array_of_tables() && i + 1 < path.size() && !next->items.empty()) next = &next->items.back();
        if (!next->is_standard_table())
            return Error(ErrorKind::invalid_data,
                         "`" + format_key_path(KeyPath(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i) + 1)) +
                             "` is not a standard table");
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
        add(v.header.begin, std::max(v.body_end, v.header.end));
        children(v, false);
    }

    void children(const Value& v, bool inside_inline) {
        for (const Entry& c : v.entries) entry(c, inside_inline);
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
    if (path.empty()) return Error(ErrorKind::invalid_data, "cannot remove the root table");
    KeyPath parent_path(path.begin(), path.end() - 1);
    const Value* parent = parent_path.empty() ? &root_ : get(parent_path);
    if (parent && parent->is_array_of_tables() && !parent->items.empty()) parent = &parent->items.back();
    if (!parent || parent->kind != Kind::table) return false;
    const Entry* e = parent->find_entry(path.back());
    if (!e) return false;
    Remover r{text_, {}};
    r.entry(*e, parent->table_form() == TableForm::inline_table ||
                    (parent->table_form() == TableForm::dotted && e->stmt.empty() && !is_section_value(e->value) &&
                     !in_body(e->value)));
    std::sort(r.out.begin(), r.out.end(), [](const Splice& a, const Splice& b) { return a.begin < b.begin; });
    std::vector<Splice> merged;
    for (Splice& s : r.out) {
        if (!merged.empty() && s.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, s.end);
        else merged.push_back(std::move(s));
    }
    r.out = std::move(merged);
    // A removal that reaches the end also takes the empty lines before it.
    for (Splice& s : r.out) {
        if (s.end == text_.size()) {
            while (s.begin >= 2 && text_[s.begin - 1] == '\n' && text_[s.begin - 2] == '\n') --s.begin;
        }
    }
    auto result = replace_text(splice_text(text_, std::move(r.out)));
    if (!result) return std::move(result).error();
    return true;
}

Result<void> Document::append_table(const KeyPath& path, const Value& table) {
    if (path.empty() || table.kind != Kind::table) return Error(ErrorKind::invalid_data, "append_table needs a key path and a table");
    const Value* existing = get(path);
    std::size_t pos = text_.size();
    if (existing) {
        if (!existing->is_array_of_tables())
            return Error(ErrorKind::invalid_data, "`" + format_key_path(path) + "` is not an array of tables");
        pos = subtree_end(*existing);
        for (const Value& item : existing->items) pos = std::max(pos, subtree_end(item));
    } else if (path.size() > 1) {
        const Value* parent = get(KeyPath(path.begin(), path.end() - 1));
        if (parent && parent->kind == Kind::table) pos = subtree_end(*parent);
        if (pos == 0) pos = text_.size();
    }
    std::string body = serialize_table(table, path, /*element=*/true);
    return replace_text(splice_text(text_, one(pos, pos, section_text(text_, pos, body))));
}

}  // namespace quorvel::toml
