// Model discovery: listing URLs, list formats, the proxy test and the Ollama hint.
#include "capabilities/provider/discovery.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "capabilities/provider/error_body.hpp"
#include "capabilities/provider/model_family.hpp"
#include "capabilities/provider/retry.hpp"
#include "config/network_settings.hpp"
#include "config/redact.hpp"
#include "config/url.hpp"

namespace quorvel::capabilities::provider::discovery {
namespace {

using Json = nlohmann::ordered_json;

// A record member: absent, or of the wanted type; any other type fails the list.
struct BadList {};

// A member set to null counts as absent, so optional fields may be sent either way. The pointer
// refers into the object and lasts only as long as it does.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Has three outcomes: nothing when absent, the value when it is a string, and a BadList otherwise,
// which parse_model_list turns into the failure of the whole listing.
std::optional<std::string> optional_string(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw BadList{};
    return v->get<std::string>();
}

// The JSON parser stores integers without a minus sign as unsigned, so 8192 is accepted while -1,
// 8192.0 and "8192" throw.
std::optional<std::uint64_t> optional_count(const Json& object, const char* key) {
    const Json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_number_unsigned()) throw BadList{};
    return v->get<std::uint64_t>();
}

std::vector<std::string> string_list(const Json& list) {
    if (!list.is_array()) throw BadList{};
    std::vector<std::string> out;
    for (const Json& v : list) {
        if (!v.is_string()) throw BadList{};
        out.push_back(v.get<std::string>());
    }
    return out;
}

// A null list is refused like a missing one, because member() does not tell them apart. The result
// refers into root, which must outlive the loop over it.
const Json& required_list(const Json& root, const char* key) {
    if (!root.is_object()) throw BadList{};
    const Json* list = member(root, key);
    if (!list || !list->is_array()) throw BadList{};
    return *list;
}

// Reads entries for both the openai and the anthropic dialect, which is why several fields have
// two accepted names. A bad entry throws and so fails the list rather than being skipped.
DiscoveredModel openai_entry(const Json& entry) {
    if (!entry.is_object()) throw BadList{};
    DiscoveredModel m;
    const Json* id = member(entry, "id");
    if (!id || !id->is_string()) throw BadList{};
    m.id = id->get<std::string>();
    m.name = optional_string(entry, "name");
    if (!m.name) m.name = optional_string(entry, "display_name");
    // Both spellings are read before one is chosen, so a mistyped context_length fails the list
    // even when context_window is the one used.
    const auto window = optional_count(entry, "context_window");
    const auto length = optional_count(entry, "context_length");
    // context_window takes precedence over context_length. A zero is not stored, so a set field is
    // a positive number.
    if (auto v = window ? window : length; v && *v != 0) m.context_window = *v;
    const auto max_output = optional_count(entry, "max_output_tokens");
    const auto max_tokens = optional_count(entry, "max_tokens");
    if (auto v = max_output ? max_output : max_tokens; v && *v != 0) m.max_tokens = *v;
    if (const Json* modalities = member(entry, "input_modalities")) {
        const auto list = string_list(*modalities);
        // Three states result: unset when the service sent no modalities, false when its list
        // lacks "image", true when it has it.
        m.supports_vision = std::find(list.begin(), list.end(), "image") != list.end();
    }
    if (const Json* effort = member(entry, "effort")) {
        if (!effort->is_object()) throw BadList{};
        const Json* levels = member(*effort, "supported_levels");
        if (!levels) throw BadList{};
        m.reasoning_effort_levels = string_list(*levels);
        if (auto level = optional_string(*effort, "default_level")) {
            const auto& known = *m.reasoning_effort_levels;
            // The default is kept only if it is one of the supported levels: "medium" against low
            // and high is dropped without failing the list. `known` refers to the field just
            // filled, so that assignment must come first.
            if (std::find(known.begin(), known.end(), *level) != known.end()) m.reasoning_effort = std::move(*level);
        }
    }
    return m;
}

// Works in two passes: first each entry is type-checked and copied, then ollama_entry_to_model
// draws models from a cursor over the copies. The cursor is only a view, so `entries` must stay
// alive and unchanged while it is used.
std::vector<DiscoveredModel> ollama_entries(const Json& root) {
    std::vector<OllamaModelEntry> entries;
    for (const Json& entry : required_list(root, "models")) {
        if (!entry.is_object()) throw BadList{};
        entries.push_back(OllamaModelEntry{optional_string(entry, "name"), optional_string(entry, "model")});
    }
    std::vector<DiscoveredModel> out;
    std::span<const OllamaModelEntry> cursor(entries);
    while (auto model = ollama_entry_to_model(cursor)) out.push_back(std::move(*model));
    return out;
}

// The upper-case variable wins unless it is unset or blank; a blank one falls through to the
// lower-case one. The result is trimmed.
std::optional<std::string> first_set(const std::optional<std::string>& upper, const std::optional<std::string>& lower) {
    for (const auto* v : {&upper, &lower})
        if (*v && !detail::trim(**v).empty()) return std::string(detail::trim(**v));
    return std::nullopt;
}

// The buffer has the size of an IPv6 address, the larger of the two forms, so it serves both
// calls. inet_pton needs a terminated string, hence the copy.
bool is_ip_address(std::string_view text) {
    const std::string s(text);
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, s.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

bool is_loopback_host(std::string_view host) {
    if (detail::ascii_lower(host) == "localhost" || host == "::1") return true;
    const std::string s(host);
    in_addr v4{};
    return ::inet_pton(AF_INET, s.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The status stays empty for failures that occur before an answer arrives. The Ollama hint starts
// empty and is filled in by list_models alone.
ListingFailure failure(std::string message, std::optional<std::uint16_t> status = std::nullopt) {
    return ListingFailure{std::move(message), status, std::nullopt};
}

std::string unparsable_text(ListingDialect dialect) {
    return dialect == ListingDialect::ollama ? "Ollama model listing has no valid models array"
                                             : "Model listing has no valid data array; enter the model manually";
}

std::string ollama_advice(const OllamaUnreachable& hint) {
    std::string text = "Could not connect to Ollama at " + hint.base_url + ". ";
    if (hint.loopback) return text + "Start it on this machine with `ollama serve` (the default port is 11434).";
    return text + "Check that the server is running and that its address, port and network access are right.";
}

}  // namespace

// Every known kind other than ollama and anthropic is taken to speak the OpenAI listing format;
// only a word canonical_kind does not know yields nothing.
std::optional<ListingDialect> dialect_of(std::string_view provider_type) {
    const auto kind = canonical_kind(provider_type);
    if (!kind) return std::nullopt;
    if (*kind == "ollama") return ListingDialect::ollama;
    if (*kind == "anthropic") return ListingDialect::anthropic;
    return ListingDialect::openai;
}

Result<std::string> listing_url(std::string_view base_url, std::string_view provider_type) {
    const auto dialect = dialect_of(provider_type);
    // A type without a dialect gets "/models" here. list_models has already turned such a type
    // away, so this matters only to direct callers.
    const std::string_view suffix = !dialect || *dialect == ListingDialect::openai ? "/models"
                                    : *dialect == ListingDialect::ollama           ? "/api/tags"
                                                                                   : "/v1/models";
    auto parsed = boost::urls::parse_uri(detail::trim(base_url));
    if (!parsed) return Error(ErrorKind::invalid_input, parsed.error().message());
    // The parse result merely refers to the caller's text; this copy owns its characters and can
    // be edited.
    boost::urls::url url(*parsed);
    if (url.scheme() != "http" && url.scheme() != "https")
        return Error(ErrorKind::invalid_input, "model discovery supports only http and https URLs");
    if (url.has_userinfo()) return Error(ErrorKind::invalid_input, "model discovery URL must not contain credentials");
    // Trailing slashes go first so that the join has exactly one: "/v1//" becomes "/v1" and then
    // "/v1/models". The path is kept in encoded form, so existing percent escapes are not encoded
    // again.
    std::string path(url.encoded_path());
    while (path.ends_with('/')) path.pop_back();
    path += suffix;
    url.set_encoded_path(path);
    // Tests the suffix, not the finished path. An OpenAI base ending in "/v1" also produces
    // "/v1/models" but gets no limit. Any query of the base URL is replaced or removed.
    if (suffix == "/v1/models")
        url.set_encoded_query("limit=1000");
    else
        url.remove_query();
    url.remove_fragment();
    return std::string(url.buffer());
}

// No value and an empty route mean different things: no value leaves the settings in force, an
// empty route names no proxy at all. In the remaining modes `all` fills in for whichever of http
// and https is not set.
std::optional<ProxyRoute> route_of(const std::optional<config::ProxyConfig>& proxy) {
    if (!proxy || proxy->mode == config::ProxyMode::follow_system) return std::nullopt;
    if (proxy->mode == config::ProxyMode::no_proxy) return ProxyRoute{};
    return ProxyRoute{proxy->http ? proxy->http : proxy->all, proxy->https ? proxy->https : proxy->all, proxy->no_proxy};
}

std::variant<HttpClientPtr, ProviderError> build_client(const ClientSettings& settings, std::chrono::milliseconds time_limit,
                                                        const std::optional<config::ProxyConfig>& proxy,
                                                        const EnvSnapshot* env) {
    HttpClientFactory factory;
    factory.user_agent = settings.user_agent;
    factory.connect_timeout = time_limit;
    factory.skip_tls_verify = settings.skip_tls_verify;
    factory.no_redirects = true;
    factory.env = env;
    auto built = factory.build(/*tls12=*/false, route_of(proxy));
    // Only the general build failure is reworded for discovery, and it keeps nothing but the new
    // message. Other errors, such as those with a more specific text, are returned unchanged.
    if (auto* e = std::get_if<ProviderError>(&built)) {
        if (e->message.starts_with("http client build failed")) {
            ProviderError plain;
            plain.message = "discovery client build failed";
            return plain;
        }
    }
    return built;
}

// The key is trimmed first, and a blank key sends no key header at all, which suits servers that
// need none. Custom headers are applied last, on top of the ones built here, and can make the call
// fail.
std::variant<HeaderList, ProviderError> listing_headers(ListingDialect dialect, std::string_view api_key,
                                                        const HeaderList& custom_headers) {
    HeaderList headers = {{"accept", "application/json"}};
    const std::string key(detail::trim(api_key));
    if (dialect == ListingDialect::anthropic) {
        headers.emplace_back("anthropic-version", "2023-06-01");
        if (!key.empty()) headers.emplace_back("x-api-key", key);
    } else if (!key.empty()) {
        headers.emplace_back("Authorization", "Bearer " + key);
    }
    return build_custom_headers(std::move(headers), custom_headers);
}

// The cursor moves before the entry is checked, so entries without an id are consumed too and the
// loop always ends. `entry` stays valid because only the view shrinks. `model` wins whenever it is
// present, even if empty; parse_model_list drops blank ids later.
std::optional<DiscoveredModel> ollama_entry_to_model(std::span<const OllamaModelEntry>& cursor) {
    while (!cursor.empty()) {
        const OllamaModelEntry& entry = cursor.front();
        cursor = cursor.subspan(1);
        const std::optional<std::string>& id = entry.model ? entry.model : entry.name;
        if (!id) continue;
        DiscoveredModel model;
        model.id = *id;
        return model;
    }
    return std::nullopt;
}

Result<std::vector<DiscoveredModel>> parse_model_list(ListingDialect dialect, std::string_view body) {
    auto root = json::parse(body);  // strict: a member given twice fails the list
    if (!root) return Error(ErrorKind::invalid_data, unparsable_text(dialect));
    std::vector<DiscoveredModel> models;
    // Errors from any depth of the readers arrive here as BadList, so callers get either the
    // complete list or one fixed message, not a partial result.
    try {
        if (dialect == ListingDialect::ollama) {
            models = ollama_entries(*root);
        } else {
            for (const Json& entry : required_list(*root, "data")) models.push_back(openai_entry(entry));
        }
    } catch (const BadList&) {
        return Error(ErrorKind::invalid_data, unparsable_text(dialect));
    }
    // The order of these steps matters. Sorting puts equal ids side by side, which std::unique
    // needs, and being stable it lets the first listed duplicate survive. The cap comes last, so
    // blanks and duplicates use up none of the kMaxModels places; the ids that sort first are
    // kept.
    std::erase_if(models, [](const DiscoveredModel& m) { return detail::trim(m.id).empty(); });
    std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    models.erase(std::unique(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
                 models.end());
    if (models.size() > kMaxModels) models.resize(kMaxModels);
    return models;
}

// Predicts the route without sending anything; list_models uses the answer to decide whether an
// Ollama hint makes sense. Explicit settings replace the environment entirely, and the two are not
// mixed. A URL that does not parse counts as not proxied.
bool proxy_applies(std::string_view url, const std::optional<config::ProxyConfig>& proxy, const EnvSnapshot& env) {
    std::optional<std::string> http, https, all, no_proxy;
    if (proxy) {
        if (proxy->mode == config::ProxyMode::no_proxy) return false;
        http = proxy->http;
        https = proxy->https;
        all = proxy->all;
        no_proxy = proxy->no_proxy;
    } else {
        const config::NetworkSettings n = config::NetworkSettings::from_env(env);
        if (n.mode && *n.mode == "no_proxy") return false;
        http = first_set(n.http_upper, n.http_lower);
        https = first_set(n.https_upper, n.https_lower);
        all = first_set(n.all_upper, n.all_lower);
        no_proxy = first_set(n.no_proxy_upper, n.no_proxy_lower);
    }
    const auto parts = config::parse_url(url);
    if (!parts) return false;
    // The proxy for the URL's own scheme is looked at first, with `all` as the fallback. With
    // neither set the request goes direct and the exception list is irrelevant.
    const auto& scheme_proxy = parts->scheme == "https" ? https : http;
    if (!scheme_proxy && !all) return false;
    const std::string host = detail::ascii_lower(parts->host);
    std::string_view entries = no_proxy ? std::string_view(*no_proxy) : std::string_view();
    while (!entries.empty()) {
        const std::size_t comma = entries.find(',');
        // Without a comma substr takes the whole rest, and the next line then empties `entries` to
        // end the loop.
        std::string_view entry = detail::trim(entries.substr(0, comma));
        entries = comma == std::string_view::npos ? std::string_view() : entries.substr(comma + 1);
        while (!entry.empty() && (entry.front() == '.' || entry.front() == '[')) entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ']') entry.remove_suffix(1);
        // By now ".example.com" has become "example.com" and "[::1]" has become "::1". Entries
        // with nothing left, as between two commas, are passed over.
        if (entry.empty()) continue;
        const std::string lower = detail::ascii_lower(entry);
        if (lower == "*" || lower == host) return false;
        // An address matches only as a whole, which the comparison above has already tested; the
        // subdomain rule below is for names.
        if (is_ip_address(lower)) continue;
        // The added dot keeps the match on a label border: "example.com" covers "api.example.com"
        // but not "myexample.com".
        if (host.ends_with("." + lower)) return false;
    }
    return true;
}

std::optional<OllamaUnreachable> ollama_unreachable_hint(std::string_view url, ListingDialect dialect,
                                                         const SendError& error, bool proxy_applies) {
    // Behind a proxy a refused connection may concern the proxy instead of Ollama, so the hint
    // would name the wrong server.
    if (dialect != ListingDialect::ollama || proxy_applies) return std::nullopt;
    const bool refused = error.kind == SendError::Kind::connect || error.os_errno == ECONNREFUSED;
    if (!refused) return std::nullopt;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    std::string path(u.encoded_path());
    if (path.ends_with("/api/tags")) path.resize(path.size() - std::string_view("/api/tags").size());
    u.set_encoded_path(path);
    OllamaUnreachable hint;
    hint.base_url = std::string(u.buffer());
    hint.loopback = is_loopback_host(config::normalize_host(u.host()));
    return hint;
}

// The request is taken by value so that it lives in the coroutine's frame across suspensions.
// `env` is still a plain pointer, and what it points to must outlive the task.
async::Task<std::variant<std::vector<DiscoveredModel>, ListingFailure>> list_models(ListingRequest request) {
    const EnvSnapshot& env = request.env ? *request.env : process_env();
    const auto dialect = dialect_of(request.provider_type);
    if (!dialect) co_return failure("This provider protocol has no supported model listing; enter the model manually");
    Result<std::string> url = listing_url(request.base_url, request.provider_type);
    if (!url) co_return failure(url.error().message());
    auto headers = listing_headers(*dialect, request.api_key, request.custom_headers);
    if (auto* e = std::get_if<ProviderError>(&headers)) co_return failure(e->message);
    auto client = build_client(request.client, request.time_limit, request.proxy, request.env);
    if (auto* e = std::get_if<ProviderError>(&client)) co_return failure(e->message);

    HttpRequest get;
    get.method = "GET";
    get.url = *url;
    get.headers = std::move(std::get<HeaderList>(headers));
    std::unique_ptr<HttpTransfer> transfer = std::get<HttpClientPtr>(client)->send(std::move(get));
    // One deadline covers both the headers and the body. It is not renewed per chunk, so a server
    // sending slowly cannot stretch the listing beyond time_limit.
    const SteadyTime deadline = std::chrono::steady_clock::now() + request.time_limit;
    const HttpTransfer::Wait waited = co_await transfer->wait_headers_async(deadline, nullptr);
    if (waited == HttpTransfer::Wait::timed_out) co_return failure("Model discovery timed out");
    if (waited != HttpTransfer::Wait::ready) {
        const SendError error = transfer->error().value_or(SendError{});
        // A timeout noticed by the transfer itself gets the same text as one noticed by the wait
        // above.
        if (error.kind == SendError::Kind::timeout) co_return failure("Model discovery timed out");
        ListingFailure f = failure("Could not reach the model endpoint");
        f.ollama = ollama_unreachable_hint(*url, *dialect, error, proxy_applies(*url, request.proxy, env));
        if (f.ollama) f.message = ollama_advice(*f.ollama);
        co_return f;
    }
    const std::uint16_t status = transfer->status();
    // Refuses an oversized listing before reading its body. A number too large for 64 bits counts
    // as oversized; a value that is not a number is ignored and left to the running check below.
    // Exactly 4194304 bytes pass, 4194305 do not.
    if (auto length = find_header(transfer->headers(), "content-length")) {
        std::uint64_t announced = 0;
        const std::string_view text = detail::trim(*length);
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && announced > kMaxListingBytes))
            co_return failure("model listing exceeds the 4 MiB response limit; check the API key", status);
    }
    std::string body;
    // A broken body does not fail at once: with an error status, the part already received may
    // still explain the refusal. The flag is looked at after the status.
    bool cut = false;
    for (;;) {
        HttpTransfer::BodyItem item = co_await transfer->next_chunk_async(deadline, nullptr);
        if (item.kind == HttpTransfer::BodyItem::Kind::end) break;
        if (item.kind == HttpTransfer::BodyItem::Kind::timed_out) co_return failure("Model discovery timed out", status);
        if (item.kind != HttpTransfer::BodyItem::Kind::chunk) {
            cut = true;
            break;
        }
        // Checked before appending, so the collected body does not grow past the limit even when
        // no length was announced.
        if (body.size() + item.data.size() > kMaxListingBytes)
            co_return failure("model listing exceeds the 4 MiB response limit; check the API key", status);
        body += item.data;
    }
    if (status < 200 || status > 299) {
        // A service may echo the key it refused; the text shown never carries it.
        config::SecretSet secrets;
        // The trimmed key is registered because that is the form listing_headers sent.
        if (const std::string key(detail::trim(request.api_key)); !key.empty()) secrets.insert(key);
        for (const auto& [name, value] : request.custom_headers)
            if (is_credential_header(name) && !value.empty()) secrets.insert(value);
        // Redacted before the text is cut: a key straddling the cut would otherwise show its start.
        const std::string redacted = config::redact_secrets(secrets, body);
        // The second pass is needed because error_text decodes JSON: a secret written with escapes
        // in the body takes its plain form only afterwards.
        co_return failure(config::redact_secrets(secrets, retry::provider_error_text(status, openai_compat::error_text(redacted))),
                          status);
    }
    // Must precede parsing, or a connection lost midway would be reported as an invalid model
    // list.
    if (cut) co_return failure("Could not reach the model endpoint", status);
    Result<std::vector<DiscoveredModel>> models = parse_model_list(*dialect, body);
    if (!models) co_return failure(models.error().message(), status);
    co_return std::move(models).value();
}

}  // namespace quorvel::capabilities::provider::discovery
