// Every key a record's description holds is read, shown in the JSON view and written back: the
// sample file sets each described key to a value other than its default, so a key added to the
// description of a record checked below needs no new line here (records inside those are
// checked as whole values).
#include "config/detail/records.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "config/detail/json_view.hpp"
#include "config/load.hpp"
#include "config/read.hpp"
#include "config/writer.hpp"

namespace quorvel::config::detail {
namespace {

template <const auto& D>
std::string sample_table();

// A TOML value of kind `K` that differs from `initial`.
template <class K, class T>
std::string sample_value(const T& initial) {
    using V = value_of<T>;
    constexpr bool optional = !std::is_same_v<T, V>;
    auto differs = [&](const V& candidate) {
        if constexpr (optional) return !initial || !(*initial == candidate);
        else return !(initial == candidate);
    };
    if constexpr (requires { K::description; }) {
        return sample_table<*K::description>();
    } else if constexpr (requires { K::entries; }) {
        return "{ sample = " + sample_table<*K::entries>() + " }";
    } else if constexpr (requires { K::items; }) {
        return "[" + sample_table<*K::items>() + "]";
    } else if constexpr (requires { K::words; }) {
        for (std::size_t i = 0; i < K::words->size(); ++i) {
            if (differs(static_cast<V>(i))) return "\"" + std::string((*K::words)[i]) + "\"";
        }
        ADD_FAILURE() << "an enumeration with one word";
        return "";
    } else if constexpr (std::is_same_v<V, bool>) {
        return differs(true) ? "true" : "false";
    } else if constexpr (std::is_integral_v<V>) {
        return differs(7) ? "7" : "8";
    } else if constexpr (std::is_same_v<K, List>) {
        return R"(["sample"])";
    } else if constexpr (std::is_same_v<K, Headers>) {
        return R"({ x-sample = "v" })";
    } else if constexpr (std::is_same_v<K, JsonOption>) {
        return "{ sample = 1 }";
    } else if constexpr (std::is_same_v<K, LspServers>) {
        return R"({ sample = { command = "c" } })";
    } else if constexpr (std::is_same_v<V, DatalogConfig>) {
        return sample_table<kDatalogRecord>();
    } else {
        static_assert(std::is_same_v<V, std::string> || std::is_same_v<V, Secret>, "a kind this test does not know");
        return "\"sample\"";
    }
}

template <const auto& D>
std::vector<std::string> sample_lines() {
    static const described_t<D> initial{};
    std::vector<std::string> out;
    std::apply(
        [&](const auto&... key) {
            ((out.push_back(std::string(key.name) + " = " +
                            sample_value<typename std::remove_cvref_t<decltype(key)>::kind>(
                                initial.*std::remove_cvref_t<decltype(key)>::member))),
             ...);
        },
        D.keys);
    return out;
}

template <const auto& D>
std::string sample_table() {
    std::string out = "{ ";
    for (const std::string& line : sample_lines<D>()) out += (out.size() > 2 ? ", " : "") + line;
    return out + " }";
}

std::string text_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets every key of `D` under `header` (plus `extra` lines), then checks the three paths.
template <const auto& D, class Get>
void check_every_key(const std::string& header, std::string_view extra, Get get,
                     std::function<const nlohmann::ordered_json&(const nlohmann::ordered_json&)> in_view) {
    SCOPED_TRACE(std::string(D.name));
    std::string text = header + "\n" + std::string(extra);
    for (const std::string& line : sample_lines<D>()) text += line + "\n";
    auto read = parse_config_strict(text);
    ASSERT_TRUE(read) << text << "\n" << read.error().display();
    const auto& record = get(*read);
    static const described_t<D> initial{};

    auto view = config_to_json(*read);
    ASSERT_TRUE(view) << view.error().to_string();
    const nlohmann::ordered_json& shown = in_view(*view);

    char dir[] = "/tmp/quorvel-described-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::filesystem::path path = std::filesystem::path(dir) / "config.toml";
    auto written = write_config_document(path, *read);
    ASSERT_TRUE(written) << written.error().to_string();
    auto back = parse_config_text(text_of(path), EnvSnapshot{});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(back) << back.error().to_string();

    std::apply(
        [&](const auto&... key) {
            auto check = [&](const auto& k) {
                using K = std::remove_cvref_t<decltype(k)>;
                const std::string name(k.name);
                EXPECT_FALSE(record.*K::member == initial.*K::member) << name << " was not read\n" << text;
                if constexpr (K::show != Show::hidden) {
                    EXPECT_TRUE(shown.contains(name) && !shown[name].is_null()) << name << " is not in the view";
                }
                EXPECT_TRUE(get(back->config).*K::member == record.*K::member) << name << " was not written\n"
                                                                                << text_of(path);
            };
            (check(key), ...);
        },
        D.keys);
}

using J = nlohmann::ordered_json;

TEST(RecordDescriptions, EveryDescribedKeyIsReadShownAndWritten) {
    auto at = [](std::vector<std::string> path) {
        return [path](const J& view) -> const J& {
            const J* node = &view;
            for (const std::string& part : path) node = &(*node)[part];
            return *node;
        };
    };
    check_every_key<kConfigRecord>("", "", [](const Config& c) -> const Config& { return c; }, at({}));
    check_every_key<kProviderRecord>("[providers.p]", "", [](const Config& c) -> auto& { return c.providers.at("p"); },
                                     at({"providers", "p"}));
    check_every_key<kAccountRecord>("[provider_accounts.a]", "",
                                    [](const Config& c) -> auto& { return c.provider_accounts.at("a"); },
                                    at({"provider_accounts", "a"}));
    check_every_key<kModelRecord>("[models.m]", "", [](const Config& c) -> auto& { return c.models.at("m"); },
                                  at({"models", "m"}));
    check_every_key<kUiRecord>("[ui]", "", [](const Config& c) -> auto& { return c.ui; }, at({"ui"}));
    check_every_key<kKeybindingsRecord>("[ui.keybindings]", "", [](const Config& c) -> auto& { return c.ui.keybindings; },
                                        at({"ui", "keybindings"}));
    check_every_key<kCodingRecord>("[coding]", "", [](const Config& c) -> auto& { return c.coding; }, at({"coding"}));
    check_every_key<kSubagentRecord>("[subagent]", "", [](const Config& c) -> auto& { return c.subagent; },
                                     at({"subagent"}));
    check_every_key<kExternalRecord>(
        "[[subagent.external]]", "", [](const Config& c) -> auto& { return c.subagent.external.at(0); },
        [](const J& view) -> const J& { return view["subagent"]["external"][0]; });
    check_every_key<kToolsRecord>("[tools]", "", [](const Config& c) -> auto& { return c.tools; }, at({"tools"}));
    check_every_key<kSearchRecord>("[tools.search]", "", [](const Config& c) -> auto& { return c.tools.search; },
                                   at({"tools", "search"}));
    check_every_key<kPermissionsRecord>("[permissions]", "", [](const Config& c) -> auto& { return c.permissions; },
                                        at({"permissions"}));
    check_every_key<kWebSearchRecord>("[web_search]", "", [](const Config& c) -> auto& { return c.web_search; },
                                      at({"web_search"}));
    check_every_key<kRecoveryRecord>("[goal.recovery]", "", [](const Config& c) -> auto& { return c.goal.recovery; },
                                     at({"goal", "recovery"}));
    check_every_key<kLspRecord>("[lsp]", "", [](const Config& c) -> auto& { return c.lsp; }, at({"lsp"}));
    check_every_key<kServerOptionsRecord>(
        "[lsp.servers.s]", "command = \"c\"\n",
        [](const Config& c) -> auto& { return c.lsp.servers.at("s").options; }, at({"lsp", "servers", "s"}));
    check_every_key<kNetworkRecord>("[network]", "", [](const Config& c) -> auto& { return c.network; }, at({}));
    check_every_key<kNotificationsRecord>("[notifications]", "", [](const Config& c) -> auto& { return c.notifications; },
                                          at({}));
}

}  // namespace
}  // namespace quorvel::config::detail
