// URLs of a fetch hop and the hop checks: scheme, host, resolution, guard, and the address pins.
#include "capabilities/web/hop_check.hpp"

#include <gtest/gtest.h>

namespace quorvel::capabilities::web::web_fetch {
namespace {

// A resolver answering from a table and recording every name it was asked.
struct TableResolver {
    // Maps a host to address literals. A host with an empty list resolves to nothing, while a host
    // not in the table is a lookup error; check_hop words the two differently.
    std::map<std::string, std::vector<std::string>> answers;
    // Shared, so that the copies held by the resolver functions append to the same list the test
    // reads afterwards.
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    HostResolver seam() const {
        // Captures by value, so the function stays valid after this object is gone, but it sees
        // the table as it was when seam() was called. The port is ignored.
        return [answers = answers, asked = asked](const std::string& host,
                                                   std::uint16_t) -> Result<std::vector<IpAddress>> {
            asked->push_back(host);
            auto it = answers.find(host);
            if (it == answers.end()) return Error(ErrorKind::not_found, "Name or service not known");
            std::vector<IpAddress> out;
            // Dereferenced unchecked: table entries must be valid IP literals.
            for (const auto& a : it->second) out.push_back(*IpAddress::parse(a));
            return out;
        };
    }
};

// Flattens the possible results into one string so that a table can compare them: "invalid: ..."
// for a URL that does not parse, the refusal text, or "pinned:" followed by the addresses in
// order.
std::string hop_outcome(const std::string& url_text, const TableResolver& resolver) {
    auto url = parse_fetch_url(url_text);
    if (!url) return "invalid: " + url.error().to_string();
    auto hop = check_hop(*url, resolver.seam(), check_public_address);
    if (auto* refused = std::get_if<HopRefusal>(&hop)) return refused->text;
    std::string pins = "pinned:";
    for (const auto& a : std::get<std::vector<IpAddress>>(hop)) pins += " " + a.to_string();
    return pins;
}

TEST(FetchHop, ChecksInOrderAndPinsWhatPassed) {
    TableResolver resolver;
    resolver.answers = {{"example.com", {"93.184.216.34", "2606:2800:220:1::1"}},
                        {"mixed.example", {"93.184.216.34", "10.1.2.3"}},
                        {"empty.example", {}}};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ftp://example.com/file", "scheme `ftp` not allowed — only http(s) URLs can be fetched"},
        {"file:///etc/passwd", "scheme `file` not allowed — only http(s) URLs can be fetched"},
        {"http:/no-authority", "URL has no host: http:/no-authority"},
        {"http://127.0.0.1/", "refusing to connect to 127.0.0.1 (loopback 127.0.0.0/8) — SSRF protection"},
        {"http://[::ffff:169.254.169.254]/",
         "refusing to connect to 169.254.169.254 (link-local / cloud metadata) — SSRF protection"},
        {"http://[::1]:8080/", "refusing to connect to ::1 (loopback ::1) — SSRF protection"},
        {"https://example.com/a", "pinned: 93.184.216.34 2606:2800:220:1::1"},
        {"HTTPS://EXAMPLE.com/a", "pinned: 93.184.216.34 2606:2800:220:1::1"},
        // every address is examined, not only the first
        {"http://mixed.example/", "refusing to connect to 10.1.2.3 (private network) — SSRF protection"},
        {"http://empty.example/", "DNS returned no addresses for `empty.example`"},
        {"http://nowhere.example/", "DNS resolution failed for `nowhere.example`: Name or service not known"},
        {"http://8.8.8.8/", "pinned:"},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(hop_outcome(url, resolver), want) << url;
    // IP literals never reach the resolver; names reach it lower-cased.
    EXPECT_EQ(*resolver.asked, (std::vector<std::string>{"example.com", "example.com", "mixed.example",
                                                         "empty.example", "nowhere.example"}));
}

TEST(FetchHop, UrlsAreNormalisedAndRedirectTargetsResolved) {
    // Surrounding spaces and the fragment are dropped, and scheme and host are lower-cased; the
    // port, path and query stay.
    auto base = parse_fetch_url("  HTTP://Docs.Example.COM:8080/guide/intro.html?x=1#top ");
    ASSERT_TRUE(base) << base.error().to_string();
    EXPECT_EQ(base->text, "http://docs.example.com:8080/guide/intro.html?x=1");
    EXPECT_EQ(base->host, "docs.example.com");
    EXPECT_EQ(base->connect_port(), 8080);

    const std::vector<std::pair<std::string, std::string>> targets = {
        {"next.html", "http://docs.example.com:8080/guide/next.html"},
        {"/root", "http://docs.example.com:8080/root"},
        {"//other.example/x", "http://other.example/x"},
        {"https://10.0.0.5", "https://10.0.0.5/"},
    };
    for (const auto& [location, want] : targets) {
        auto next = resolve_fetch_url(*base, location);
        ASSERT_TRUE(next) << location;
        EXPECT_EQ(next->text, want) << location;
    }
    EXPECT_FALSE(resolve_fetch_url(*base, "http://bad host/"));
    EXPECT_FALSE(parse_fetch_url("not a url"));
    EXPECT_FALSE(parse_fetch_url("/relative/only"));

    // International names go out in the ASCII form the resolver and the pins use.
    auto idn = parse_fetch_url("https://bücher.example/");
    ASSERT_TRUE(idn) << idn.error().to_string();
    EXPECT_EQ(idn->host, "xn--bcher-kva.example");
    EXPECT_EQ(idn->text, "https://xn--bcher-kva.example/");
}

TEST(FetchHop, PinsNameTheHostPortAndBracketedIpv6) {
    auto url = parse_fetch_url("https://Example.com/");
    ASSERT_TRUE(url);
    // One IPv4 and one IPv6 address, to show the two formats: pinned_host_entry puts all addresses
    // into one comma-separated entry, and pinned_resolve_args gives one entry per address. Both
    // bracket IPv6, as its colons would otherwise run into the field separators.
    const std::vector<IpAddress> pins = {*IpAddress::parse("93.184.216.34"), *IpAddress::parse("2606:2800::1")};
    EXPECT_EQ(pinned_host_entry(*url, pins), "example.com:443:93.184.216.34,[2606:2800::1]");
    EXPECT_EQ(pinned_resolve_args(*url, pins),
              (std::vector<std::string>{"example.com:443:93.184.216.34", "example.com:443:[2606:2800::1]"}));
    auto plain = parse_fetch_url("http://example.com:8081/");
    ASSERT_TRUE(plain);
    // A port written in the URL replaces the scheme's default in the entry.
    EXPECT_EQ(pinned_host_entry(*plain, {pins[0]}), "example.com:8081:93.184.216.34");
}

// Loopback and private hosts written in the forms a resolver or libcurl also accept: every one
// is refused through the real system resolver, never let through as an unknown name.
TEST(FetchHop, OddSpellingsOfLocalAddressesAreRefused) {
    // Several rows spell 127.0.0.1. 2130706433 is 127 * 16777216 + 1, 0177 is octal for 127, and
    // %31%32%37 decodes to "127". In 0x7f.1 and 127.1 the last part fills the remaining three
    // bytes. In the rows with "@", the text before it is user information, so the host is what
    // follows.
    const std::vector<std::string> urls = {
        "http://0x7f.1/",          "http://2130706433/",         "http://127.1/",
        "http://0177.0.0.1/",      "http://0x7f000001/",         "http://127.0.0.1./",
        "http://%31%32%37.0.0.1/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/",
        "http://0.0.0.0/",         "http://0/",                  "http://[::]/",
        "http://[0:0:0:0:0:0:0:1]/", "http://[64:ff9b::a9fe:a9fe]/", "http://user:pw@127.0.0.1:8080/",
        "http://example.com@127.0.0.1/", "http://[fe80::1%25lo]/", "http://169.254.169.254:80/latest",
    };
    for (const auto& text : urls) {
        auto url = parse_fetch_url(text);
        if (!url) continue;  // not a URL at all is refused as well
        // Uses the real resolver because numeric spellings that the URL parser leaves as names may
        // still be turned into addresses by the system's lookup.
        auto hop = check_hop(*url, system_resolver(), check_public_address);
        const auto* refused = std::get_if<HopRefusal>(&hop);
        ASSERT_NE(refused, nullptr) << text << " was let through as " << url->text;
        // A failed lookup is a HopRefusal too, so the type alone would not prove that the guard
        // recognised the address; the text tells the two apart.
        EXPECT_NE(refused->text.find("SSRF protection"), std::string::npos) << text << ": " << refused->text;
    }
}

// Links as pages and people write them, with characters RFC 3986 forbids but browsers send:
// they are fetched with those characters escaped, while the host and IPv6 brackets stay as written.
TEST(FetchHop, EverydayLinksWithLooseCharactersParse) {
    // Brackets are escaped in the path and the query but not around an IPv6 host, as the last row
    // shows with both in one URL. Separators such as "?", "&" and "=" stay as they are, so the
    // query keeps its structure.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.example.com/items?filter[name]=x&a[]=1", "https://api.example.com/items?filter%5Bname%5D=x&a%5B%5D=1"},
        {"https://example.com/wiki/A|B?q=a b", "https://example.com/wiki/A%7CB?q=a%20b"},
        {"https://example.com/t/{id}/^x`y\"z\"", "https://example.com/t/%7Bid%7D/%5Ex%60y%22z%22"},
        {"http://[2606:2800::1]:8080/a[1]", "http://[2606:2800::1]:8080/a%5B1%5D"},
    };
    for (const auto& [raw, want] : cases) {
        auto url = parse_fetch_url(raw);
        ASSERT_TRUE(url) << raw << ": " << url.error().to_string();
        EXPECT_EQ(url->text, want) << raw;
    }
    auto base = parse_fetch_url("https://example.com/dir/page");
    ASSERT_TRUE(base);
    // Redirect targets get the same escaping. The third row has "://" inside its query and must
    // still be read as a path on the base host, with those characters unchanged. In the last row
    // the first pair of brackets belongs to the host and stays, while the second is in the path
    // and is escaped.
    const std::vector<std::pair<std::string, std::string>> targets = {
        {"/list?page[size]=10", "https://example.com/list?page%5Bsize%5D=10"},
        {"next page", "https://example.com/dir/next%20page"},
        {"/go to?next=http://other.example/a[1]", "https://example.com/go%20to?next=http://other.example/a%5B1%5D"},
        {"//[2606:2800::1]/a[1]", "https://[2606:2800::1]/a%5B1%5D"},
    };
    for (const auto& [location, want] : targets) {
        auto next = resolve_fetch_url(*base, location);
        ASSERT_TRUE(next) << location << ": " << next.error().to_string();
        EXPECT_EQ(next->text, want) << location;
    }
    // Characters that are escaped in a path make the URL invalid when they are in the host;
    // escaping them there would yield a different name.
    EXPECT_FALSE(parse_fetch_url("http://exa mple.com/"));
    EXPECT_FALSE(parse_fetch_url("http://ex{a}mple.com/"));
}

}  // namespace
}  // namespace quorvel::capabilities::web::web_fetch
