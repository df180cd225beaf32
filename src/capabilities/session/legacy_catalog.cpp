// The catalogue's view of a legacy session file, read with a streaming parser so that the
// messages are counted without being built.
#include <nlohmann/json.hpp>

#include "capabilities/session/files.hpp"
#include "capabilities/session/ids.hpp"
#include "capabilities/session/meta_store.hpp"

namespace quorvel::capabilities::session {

namespace {

class LegacyCatalogSax final : public nlohmann::json_sax<nlohmann::json> {
public:
    LegacyCatalogMeta meta;
    std::optional<std::string> failure;
    bool seen[7] = {};

    bool null() override { return scalar("null"); }
    bool boolean(bool) override { return scalar("a boolean"); }
    bool number_integer(number_integer_t) override { return scalar("a negative integer"); }
    bool number_unsigned(number_unsigned_t value) override {
        if (depth_ == 1 && (field_ == 3 || field_ == 4)) {
            (field_ == 3 ? created_ : updated_) = value;
            return true;
        }
        return scalar("an integer");
    }
    bool number_float(number_float_t, const string_t&) override { return scalar("a float"); }
    bool string(string_t& value) override {
        if (depth_ == 1 && field_ >= 0 && field_ <= 2) {
            (field_ == 0 ? meta.id : field_ == 1 ? meta.name : meta.working_dir) = std::move(value);
            return true;
        }
        return scalar("a string");
    }
    bool binary(binary_t&) override { return scalar("binary"); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        return open("a map");
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return fail("invalid type: sequence, expected struct LegacyCatalogMeta");
        if (depth_ == 1 && (field_ == 5 || field_ == 6)) {
            counting_ = field_;
            ++depth_;
            return true;
        }
        return open("a sequence");
    }
    bool end_array() override {
        if (depth_ == 2 && counting_ >= 0) counting_ = -1;
        return close();
    }
    bool key(string_t& name) override {
        if (depth_ != 1) return true;
        static constexpr std::string_view kKeys[] = {"id", "name", "working_dir", "created_at", "updated_at",
                                                     "messages", "turn_stats"};
        field_ = -1;
        for (int i = 0; i < 7; ++i) {
            if (name == kKeys[i]) field_ = i;
        }
        if (field_ >= 0) {
            if (seen[field_]) return fail("duplicate field `" + name + "`");
            seen[field_] = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!failure) failure = ex.what();
        return false;
    }

    std::uint64_t created_ = 0;
    std::uint64_t updated_ = 0;

private:
    // A value that is not the expected one for a known key at the top level, or an element.
    bool scalar(std::string_view found) {
        if (depth_ == 2 && counting_ >= 0) {
            count_element();
            return true;
        }
        if (depth_ == 1 && field_ >= 0) return fail("invalid type: " + std::string(found) + " for `" + key_name() + "`");
        if (depth_ == 0) return fail("invalid type: " + std::string(found) + ", expected struct LegacyCatalogMeta");
        return true;
    }
    bool open(std::string_view found) {
        if (depth_ == 2 && counting_ >= 0) count_element();
        else if (depth_ == 1 && field_ >= 0) return fail("invalid type: " + std::string(found) + " for `" + key_name() + "`");
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    void count_element() { (counting_ == 5 ? meta.message_count : meta.turn_count) += 1; }
    std::string key_name() const {
        static constexpr std::string_view kKeys[] = {"id", "name", "working_dir", "created_at", "updated_at",
                                                     "messages", "turn_stats"};
        return std::string(kKeys[field_]);
    }
    bool fail(std::string message) {
        failure = std::move(message);
        return false;
    }

    int depth_ = 0;
    int field_ = -1;
    int counting_ = -1;
};

}  // namespace

Result<LegacyCatalogMeta> decode_legacy_catalog_meta(std::string_view bytes, std::string_view file_id) {
    LegacyCatalogSax sax;
    const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax);
    if (!parsed || sax.failure) return corrupt("legacy session", sax.failure.value_or("invalid JSON"));
    static constexpr std::string_view kRequired[] = {"id", "name", "working_dir", "created_at", "updated_at",
                                                     "messages"};
    for (int i = 0; i < 6; ++i) {
        if (!sax.seen[i]) return corrupt("legacy session", "missing field `" + std::string(kRequired[i]) + "`");
    }
    LegacyCatalogMeta meta = std::move(sax.meta);
    QV_TRY(validate_session_id(meta.id));
    if (meta.name.size() > kMetaTextLimit) return too_large("legacy session name", kMetaTextLimit, meta.name.size());
    if (meta.working_dir.size() > kMetaTextLimit) {
        return too_large("legacy working directory", kMetaTextLimit, meta.working_dir.size());
    }
    if (meta.id != file_id) {
        return corrupt("legacy session",
                       "file id " + std::string(file_id) + " does not match stored id " + meta.id);
    }
    meta.created_at_ms = QV_TRY(seconds_to_millis(sax.created_));
    meta.updated_at_ms = QV_TRY(seconds_to_millis(sax.updated_));
    return meta;
}

Result<LegacyCatalogMeta> read_legacy_catalog_meta(const std::filesystem::path& file) {
    const std::string bytes = QV_TRY(read_file_limited(file, "legacy session", kLegacySessionLimit));
    return decode_legacy_catalog_meta(bytes, file.stem().string());
}

}  // namespace quorvel::capabilities::session
