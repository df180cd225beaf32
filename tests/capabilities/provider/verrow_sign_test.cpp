// Gateway request signing: the signature, the headers and their nonces, the login store, and
// signed rounds against a scripted gateway that verifies every request.
#include "capabilities/provider/verrow_sign.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "capabilities/provider/openai_chat/chat_provider.hpp"
#include "loopback_round.hpp"
#include "peers/chat_sse.hpp"

namespace quorvel::capabilities::provider::verrow_sign {
namespace {

using test_peers::ScriptedReply;

// A complete login unless told otherwise; passing an empty token or user id gives the incomplete
// ones that the failure cases need.
auth::StoredAuth login(std::string access, std::string user_id = "u-1") {
    auth::StoredAuth a;
    a.access_token = std::move(access);
    a.refresh_token = "refresh-1";
    a.token_type = "Bearer";
    a.user.id = std::move(user_id);
    a.user.username = "ada";
    return a;
}

// A login store in memory; its refresh hands out the next access token or the failure it is given.
class MemoryStore final : public auth::LoginStore {
public:
    // The fields are open so that a test can change the login or the outcome of a refresh between
    // two calls. With no `refresh_failure` set, a refresh succeeds.
    std::optional<auth::StoredAuth> stored;
    std::optional<auth::RefreshFailure> refresh_failure;
    std::string next_token = "access-2";
    int refreshes = 0;

    std::optional<auth::StoredAuth> load() override { return stored; }
    // Hands out the login as it is, without looking at its age; expiry is tested with the file
    // store instead.
    Result<auth::StoredAuth> load_fresh_auth() override {
        if (!stored) return Error(ErrorKind::not_found, std::string(auth::kNotLoggedIn));
        return *stored;
    }
    std::variant<bool, auth::RefreshFailure> refresh_access_token(const auth::StoredAuth&) override {
        // Counted before the outcome is chosen, so a failed attempt shows up in `refreshes` too.
        ++refreshes;
        if (refresh_failure) return *refresh_failure;
        // Changes the stored login in place, so the next signing picks up the new token. It needs
        // a login to be present, as the optional is dereferenced unchecked.
        stored->access_token = next_token;
        return true;
    }
};

// Fixes the signature for one set of inputs. The gateway has to compute the same value, so a
// change in the order, the separators or the encoding of the signed parts must fail here, even if
// signing and checking still agree with each other.
TEST(GatewaySignature, KnownAnswer) {
    EXPECT_EQ(signature("test-key", "POST", "/v1/chat/completions", "1767225600", "00112233445566778899aabbccddeeff",
                        R"({"a":1})"),
              "fefd3baec0b0f3e21b73b34460a94fe4dbc0aed05534e13cd7bf22f1bd8ec8b0");
    // Blanks around the key are removed, and a value of blanks alone counts as no key, so a stray
    // space in the environment is not used for signing.
    EXPECT_EQ(signing_key_from(EnvSnapshot::from_map({{std::string(kSigningKeyVariable), "  k  "}})), "k");
    EXPECT_FALSE(signing_key_from(EnvSnapshot::from_map({{std::string(kSigningKeyVariable), " "}})));
}

TEST(GatewaySignature, HeadersAndFreshNonces) {
    auto store = std::make_shared<MemoryStore>();
    store->stored = login("access-1");
    // The clock stands still, so both signatures fall in the same second and cover the same body;
    // the nonce is all that can set them apart.
    ManualClock clock(Clock::WallTime(std::chrono::seconds(1767225600)));
    VerrowGatewayAuth signer(store, {"POST", "/v1/chat/completions"}, "test-key", &clock);

    auto first = signer.sign(R"({"a":1})");
    auto second = signer.sign(R"({"a":1})");
    // Checked first because `std::get` on the other alternative would throw and hide which call
    // failed.
    ASSERT_TRUE(std::holds_alternative<SignedRequest>(first));
    ASSERT_TRUE(std::holds_alternative<SignedRequest>(second));
    const auto& a = std::get<SignedRequest>(first);
    const auto& b = std::get<SignedRequest>(second);
    EXPECT_EQ(a.bearer_token, "access-1");
    std::vector<std::string> names;
    for (const auto& [name, value] : a.extra_headers) names.push_back(name);
    // The order is pinned as well, since the checks below pick the headers by position: 0
    // signature, 1 time, 2 nonce.
    EXPECT_EQ(names, (std::vector<std::string>{"X-Quorvel-Sig", "X-Quorvel-Ts", "X-Quorvel-Nonce", "X-Quorvel-Alg",
                                               "X-Quorvel-Ver"}));
    EXPECT_EQ(a.extra_headers[1].second, "1767225600");
    EXPECT_EQ(a.extra_headers[1].second, b.extra_headers[1].second) << "signed in the same second";
    EXPECT_NE(a.extra_headers[2].second, b.extra_headers[2].second) << "yet with different nonces";
    EXPECT_EQ(a.extra_headers[2].second.size(), 32u);
    // Computes the signature again from the time and the nonce that were actually sent. This is
    // what a receiver does, so it shows that the headers are enough to verify the request.
    EXPECT_EQ(a.extra_headers[0].second,
              "v1:" + signature("test-key", "POST", "/v1/chat/completions", "1767225600", a.extra_headers[2].second, R"({"a":1})"));
    EXPECT_EQ(a.extra_headers[3].second, "1");
    EXPECT_EQ(a.extra_headers[4].second.size(), 5u);
}

TEST(GatewaySignature, Failures) {
    auto store = std::make_shared<MemoryStore>();
    VerrowGatewayAuth signer(store, {"POST", "/v1/chat/completions"}, "test-key");
    // Each case takes away one thing that signing needs. All of them are `unavailable`, as none
    // can be cured by a refresh; only the message tells the user what to do.
    struct Case {
        const char* name;
        std::optional<auth::StoredAuth> stored;
        std::optional<std::string> key;
        AuthFailureKind kind;
        std::string message;
    } cases[] = {
        {"no login", std::nullopt, "k", AuthFailureKind::unavailable, std::string(auth::kNotLoggedIn)},
        {"no access token", login(""), "k", AuthFailureKind::unavailable, std::string(kInvalidLogin)},
        {"no identity", login("a", ""), "k", AuthFailureKind::unavailable, std::string(kInvalidLogin)},
        {"no signing key", login("a"), std::nullopt, AuthFailureKind::unavailable,
         "the model gateway's signing key is not set: set QUORVEL_GATEWAY_SIGNING_KEY"},
    };
    for (const auto& c : cases) {
        store->stored = c.stored;
        // A new signer for each case, since the key is given at construction, while the login is
        // read from the shared store.
        VerrowGatewayAuth s(store, {"POST", "/p"}, c.key);
        auto got = s.sign("{}");
        ASSERT_TRUE(std::holds_alternative<AuthFailure>(got)) << c.name;
        EXPECT_EQ(std::get<AuthFailure>(got).kind, c.kind) << c.name;
        EXPECT_EQ(std::get<AuthFailure>(got).message, c.message) << c.name;
    }
}

TEST(LoginStoreFile, ReadsAuthTomlAndRefusesAnExpiredLogin) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("auth-store-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The login written below was created at 1500 and lasts 1000 seconds, so it ends at 2500. At
    // 2000 it still has 500 seconds left.
    ManualClock clock(Clock::WallTime(std::chrono::seconds(2'000)));
    auth::AuthFileStore store(dir, &clock);
    // The directory exists but the file does not, which must read as not being logged in and not
    // as a read error.
    auto missing = store.load_fresh_auth();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), auth::kNotLoggedIn);

    // The stream is a temporary, so it is closed at the end of this statement and the file is
    // complete before the store reads it. The unknown key must be ignored, and the refresh token
    // is left out on purpose.
    std::ofstream(auth::auth_file_path(dir)) << "access_token = \"at\"\ntoken_type = \"Bearer\"\nexpires_in = 1000\n"
                                                "created_at = 1500\nunknown = 1\n\n[user]\nid = \"u-7\"\nusername = \"ada\"\n";
    auto fresh = store.load_fresh_auth();
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(fresh->access_token, "at");
    EXPECT_EQ(fresh->user.id, "u-7");
    EXPECT_FALSE(fresh->refresh_token);

    clock.advance(std::chrono::seconds(600));  // 2600 >= 1500 + 1000
    auto expired = store.load_fresh_auth();
    ASSERT_FALSE(expired);
    // The file holds no refresh token, so the expired login cannot be renewed. Only the beginning
    // is compared, because the reason follows it.
    EXPECT_TRUE(expired.error().message().starts_with("Token expired and refresh failed: ")) << expired.error().message();

    // In order: no access token, a negative creation time, and no user table. Each must be refused
    // as a whole instead of yielding a half-filled login.
    for (const char* bad : {"token_type = \"Bearer\"\n[user]\nid = \"u\"\nusername = \"a\"\n",
                            "access_token = \"a\"\ntoken_type = \"B\"\ncreated_at = -1\n[user]\nid = \"u\"\nusername = \"a\"\n",
                            "access_token = \"a\"\ntoken_type = \"B\"\n"}) {
        EXPECT_FALSE(auth::parse_auth(bad)) << bad;
    }
    std::filesystem::remove_all(dir);
}

TEST(GatewayRefresh, ClassifiesTheBrokersAnswer) {
    // `refresh` is asynchronous, so a small runtime is needed to drive it to its result on the
    // test's thread.
    async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1}};
    using Kind = auth::RefreshFailure::Kind;
    // The kind decides what happens next. Answers 503 and 429 and a timeout may pass, so they are
    // transient; 401 means that the login itself is no longer accepted; a failure with neither
    // status nor timeout counts as a signing failure. An empty `failure` stands for a refresh that
    // works.
    struct Case {
        std::optional<auth::RefreshFailure> failure;
        std::variant<bool, AuthFailureKind> expected;
    } cases[] = {
        {std::nullopt, true},
        {auth::RefreshFailure{Kind::http, 503, "busy"}, AuthFailureKind::refresh_transient},
        {auth::RefreshFailure{Kind::http, 429, "slow down"}, AuthFailureKind::refresh_transient},
        {auth::RefreshFailure{Kind::timeout, std::nullopt, "timed out"}, AuthFailureKind::refresh_transient},
        {auth::RefreshFailure{Kind::http, 401, "revoked"}, AuthFailureKind::expired},
        {auth::RefreshFailure{Kind::text, std::nullopt, "odd"}, AuthFailureKind::signing_failed},
    };
    for (const auto& c : cases) {
        auto store = std::make_shared<MemoryStore>();
        store->stored = login("access-1");
        store->refresh_failure = c.failure;
        VerrowGatewayAuth signer(store, {"POST", "/p"}, "k");
        auto got = runtime.block_on(signer.refresh());
        if (std::holds_alternative<bool>(c.expected)) {
            ASSERT_TRUE(std::holds_alternative<bool>(got));
            EXPECT_TRUE(std::get<bool>(got));
        } else {
            ASSERT_TRUE(std::holds_alternative<AuthFailure>(got));
            EXPECT_EQ(std::get<AuthFailure>(got).kind, std::get<AuthFailureKind>(c.expected));
        }
    }
    // Without a refresh token the signer has to fail by itself: the count of 0 proves that the
    // store was not even asked.
    auto store = std::make_shared<MemoryStore>();
    store->stored = login("access-1");
    store->stored->refresh_token.reset();
    VerrowGatewayAuth signer(store, {"POST", "/p"}, "k");
    auto got = runtime.block_on(signer.refresh());
    ASSERT_TRUE(std::holds_alternative<AuthFailure>(got));
    EXPECT_EQ(std::get<AuthFailure>(got).message, "Verrow gateway rejected a request without an OAuth token");
    EXPECT_EQ(store->refreshes, 0);
}

// A chat round through a scripted gateway that checks every signature.
class SignedRound : public test::LoopbackRound {
protected:
    std::unique_ptr<openai_compat::OpenAiCompatProvider> provider(std::optional<std::string> key) {
        // The API key is a placeholder: with gateway signing the login's access token is sent as
        // the bearer, as the 401 test below checks.
        auto settings = openai_compat::new_settings("sk-unused", gateway_.url("/v1"), "m1");
        quick(settings);
        settings.gateway_auth = std::make_shared<VerrowGatewayAuth>(store_, SignTarget{"POST", "/v1/chat/completions"}, key);
        return wired(std::make_unique<openai_compat::OpenAiCompatProvider>(settings, holder_,
                                                                          reasoning::ReasoningHistory::Include));
    }

    // The gateway verifies with `gw-key`, while `provider` takes its key as an argument, so a test
    // can sign with a wrong one.
    test_peers::ScriptedModelServer gateway_{test_peers::ServerOptions{.gateway_signing_key = "gw-key"}};
    std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
};

// The store starts empty, so signing fails before a connection is made, and the empty request list
// proves it.
TEST_F(SignedRound, WithoutALoginNothingIsSent) {
    auto p = provider("gw-key");
    auto r = run(*p, {user("hi")});
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_EQ(std::get<ProviderError>(r).code, "authentication_unavailable");
    EXPECT_TRUE(gateway_.requests().empty());
}

// The caller sees an ordinary stream: the refused first attempt, the refresh and the second
// request leave no trace in the events.
TEST_F(SignedRound, A401ReplaysOnceWithTheNewTokenAndFreshHeaders) {
    namespace sse = test_peers::chat_sse;
    store_->stored = login("access-1");
    auto p = provider("gw-key");
    // Replies are used in the order they are pushed. The signature of the first request is valid,
    // so this 401 stands for an expired token.
    gateway_.push(ScriptedReply::json(401, R"({"error":{"message":"token expired"}})"));
    gateway_.push(sse::reply({sse::content("ok"), sse::finish("stop"), sse::done()}));
    auto got = events(*p, {user("hi")});
    EXPECT_EQ(test::kinds(got), "ResponseId ResponseModel Text Done");
    EXPECT_EQ(store_->refreshes, 1);

    const auto requests = gateway_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer access-1");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer access-2");
    // The replay must be signed anew. Sending the old headers again would repeat a nonce, whose
    // purpose is to be used once.
    EXPECT_NE(requests[0].header("X-Quorvel-Nonce"), requests[1].header("X-Quorvel-Nonce"));
    EXPECT_NE(requests[0].header("X-Quorvel-Sig"), requests[1].header("X-Quorvel-Sig"));
}

// No reply is scripted, so the refusal comes from the gateway's own check. It sets off one
// refresh, which fails with 401 and is classed as expired; the round then ends without a second
// request, as a replay makes no sense without a new token.
TEST_F(SignedRound, TheGatewayRefusesAForeignSignature) {
    store_->stored = login("access-1");
    store_->refresh_failure = auth::RefreshFailure{auth::RefreshFailure::Kind::http, 401, "refresh token revoked"};
    auto p = provider("not-the-gateway-key");
    auto r = run(*p, {user("hi")});
    ASSERT_TRUE(std::holds_alternative<ProviderError>(r));
    EXPECT_EQ(std::get<ProviderError>(r).code, "authentication_expired");
    EXPECT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(store_->refreshes, 1);
}

}  // namespace
}  // namespace quorvel::capabilities::provider::verrow_sign
