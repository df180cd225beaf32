// libcurl client: settings per client, one multi handle and one worker thread per client.
#include "capabilities/provider/http_client.hpp"
#include "capabilities/provider/network_env.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/pem.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/async/detail/event.hpp"
#include <boost/asio/this_coro.hpp>

#include "base/async/timeout.hpp"
#include "capabilities/provider/detail/log.hpp"
#include "capabilities/provider/detail/text_util.hpp"
#include "config/url.hpp"
#include "config/system_proxy.hpp"

namespace quorvel::capabilities::provider {
namespace {

using detail::ascii_lower;

constexpr std::size_t kMaxQueuedBody = 1 << 20;   // pause the transfer above this many unread bytes
constexpr std::size_t kMaxHeaderBytes = 256 << 10;  // total response header bytes accepted
constexpr int kMaxRedirects = 10;

// Initialisation runs once for the process, because a function-local static is set up exactly once
// even when several threads get here together. It comes before the first easy or multi handle is
// created.
void ensure_curl_global() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// Filled once in HttpClientFactory::build and read-only afterwards, so the worker can use it
// without a lock. Every transfer holds a shared_ptr to it, since libcurl is handed a raw pointer
// to it for the certificate callback.
struct Settings {
    std::string user_agent;
    long connect_timeout_ms = 30'000;
    // Zero means no overall limit; configure sets the option only for positive values.
    long total_timeout_ms = 0;
    std::vector<std::string> pinned_hosts;
    bool skip_tls_verify = false;
    bool follow_redirects = true;
    bool tls12 = false;
    bool proxies_off = false;
    // When set, it replaces the env_* values as a whole: a scheme without an entry here goes
    // direct and doesn't fall back to the environment.
    std::optional<ProxyRoute> route;
    std::optional<std::string> env_http, env_https, env_no_proxy;
    std::optional<std::string> extra_ca_file;
};

bool valid_proxy_scheme(std::string_view url) {
    auto pos = url.find("://");
    if (pos == std::string_view::npos) return true;  // host:port means http
    std::string scheme = ascii_lower(url.substr(0, pos));
    for (std::string_view s : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
        if (scheme == s) return true;
    return false;
}

// A bare host and port gets an http scheme first, so that the parser sees a full URL: "proxy:8080"
// is checked as an http URL with host "proxy". A URL without a host is refused.
bool usable_proxy_url(const std::string& url) {
    if (!valid_proxy_scheme(url)) return false;
    std::string full = url.find("://") == std::string::npos ? "http://" + url : url;
    auto parts = config::parse_url(full);
    return parts && !parts->host.empty();
}

// Scheme, host and port in lower case with the default port filled in, so an https URL for host
// "API" without a port and one for "api" with port 443 compare equal. A URL that doesn't parse
// stands for itself.
std::string origin_of(const std::string& url) {
    auto p = config::parse_url(url);
    if (!p) return url;
    std::string port = p->port;
    if (port.empty()) port = p->scheme == "https" ? "443" : "80";
    return ascii_lower(p->scheme) + "://" + ascii_lower(p->host) + ":" + port;
}

// The base is set first and the location on top of it in the same handle, which makes libcurl
// resolve relative forms such as "/v2" or "../x". Nothing is returned for an unusable location or
// for a result that isn't http or https.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
        char* s = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) {
            out = s;
            curl_free(s);
        }
    }
    curl_url_cleanup(u);
    if (out) {
        auto p = config::parse_url(*out);
        if (!p || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
    }
    return out;
}

class Engine;

// Shared by the caller's Transfer and the engine's worker. Once the transfer is started, the
// request, the curl handles and the parsing state belong to the worker, while `mutex` guards the
// fields from `status` to `error`, which both sides use.
struct TransferState {
    HttpRequest request;
    std::shared_ptr<const Settings> settings;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    // libcurl writes here for as long as the easy handle lives, so the buffer sits in the state.
    // finish copies the text before release_handles clears it.
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool via_proxy = false;
    int hops = 0;

    // Worker-thread-only parsing state.
    std::uint16_t pending_status = 0;
    // The header block being received. It is copied to `headers` only when its blank line shows
    // that it is the final response, so callers don't see interim or followed redirect blocks.
    HeaderList pending_headers;
    std::size_t header_bytes = 0;
    bool redirect_pending = false;
    std::string redirect_url;

    mutable std::mutex mutex;
    std::condition_variable cv;
    std::uint16_t status = 0;
    HeaderList headers;
    bool headers_done = false;
    std::deque<std::string> chunks;
    // Sum of the sizes in `chunks`; it must change together with the deque, because pausing and
    // resuming are decided from it.
    std::size_t queued = 0;
    bool paused = false;
    bool finished = false;
    bool aborted = false;
    std::optional<SendError> error;
    async::detail::Event changed;  // wakes tasks waiting for chunks or the end

    // Notifies blocked threads and waiting tasks; call after releasing `mutex`.
    void notify() {
        cv.notify_all();
        changed.notify_all();
    }
};

using StatePtr = std::shared_ptr<TransferState>;

// libcurl handles must not be used from two threads at once, so work on them is queued with post
// and run by the worker. The constructor touches them before the worker starts and the destructor
// after it has been joined.
class Engine {
public:
    explicit Engine(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {
        multi_ = curl_multi_init();
        if (multi_) {
            // Zero lifts the limit on connections per host, so a new request needn't queue behind
            // long-running streams to the same host.
            curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
            // Started last, since run uses multi_ straight away; by the time the constructor body
            // runs, the members declared after worker_ exist too.
            worker_ = std::thread([this] { run(); });
        }
    }
    ~Engine() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        if (multi_) {
            curl_multi_wakeup(multi_);
            if (worker_.joinable()) worker_.join();
            // run checks stop_ before it takes the queue, so a cancel posted just before the stop
            // may not have run. Such transfers are still listed and are ended here; their easy
            // handles have to leave the multi handle before either is cleaned up.
            for (auto& [easy, state] : active_) {
                curl_multi_remove_handle(multi_, easy);
                finish(state, CURLE_ABORTED_BY_CALLBACK, 0);
            }
            active_.clear();
            curl_multi_cleanup(multi_);
        }
    }
    bool ok() const { return multi_ != nullptr; }
    const Settings& settings() const { return *settings_; }
    std::shared_ptr<const Settings> settings_ptr() const { return settings_; }

    // Ops run on the worker in the order they were posted. The wakeup ends a poll in progress, and
    // one sent while the worker is busy makes its next poll return at once, so an op doesn't wait
    // out the poll timeout.
    void post(std::function<void()> op) {
        {
            std::lock_guard lock(mutex_);
            ops_.push_back(std::move(op));
        }
        curl_multi_wakeup(multi_);
    }

    void start(const StatePtr& state) {
        post([this, state] { add(state); });
    }
    void resume(const StatePtr& state) {
        post([state] {
            // `easy` is null once the transfer has ended, which turns a late resume into a no-op.
            // Unpausing may call on_body from inside this call, so the state mutex must not be
            // held here.
            if (state->easy) curl_easy_pause(state->easy, CURLPAUSE_CONT);
        });
    }
    // Start is posted before the Transfer exists, so add has run by the time this op does. A null
    // `easy` means that the transfer ended or was stopped in add, and then there is nothing left
    // to do.
    void cancel(const StatePtr& state) {
        post([this, state] {
            if (state->easy) {
                curl_multi_remove_handle(multi_, state->easy);
                active_.erase(state->easy);
                finish(state, CURLE_ABORTED_BY_CALLBACK, 0);
            }
        });
    }

private:
    static size_t on_header(char* data, size_t size, size_t n, void* user);
    static size_t on_body(char* data, size_t size, size_t n, void* user);
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user);

    void run() {
        while (true) {
            std::vector<std::function<void()>> ops;
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
                // Taking the whole queue in one swap lets the ops run without the lock, so callers
                // of post don't wait for curl work.
                ops.swap(ops_);
            }
            for (auto& op : ops) op();
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                // The message's memory is no longer valid after curl_multi_remove_handle, so the
                // handle and the result are copied out first.
                CURL* easy = msg->easy_handle;
                CURLcode code = msg->data.result;
                auto it = active_.find(easy);
                if (it == active_.end()) continue;
                // This copy keeps the state alive after its map entry is erased; the easy handle
                // still holds raw pointers into it.
                StatePtr state = it->second;
                active_.erase(it);
                long os_errno = 0;
                curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
                curl_multi_remove_handle(multi_, easy);
                // The next hop starts only after the redirect response itself has ended without
                // error; a failure while its body is drained is reported like any other.
                if (code == CURLE_OK && state->redirect_pending) {
                    follow_redirect(state);
                    continue;
                }
                finish(state, code, os_errno);
            }
            // One second is only the upper bound: socket activity, libcurl's own timers and the
            // wakeup in post end the wait sooner.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    // Runs for the first request and again for every redirect hop, so an abort between two hops is
    // noticed here. Such a transfer is marked finished without a handle being made, and its
    // waiters are woken once the lock is released.
    void add(const StatePtr& state) {
        bool aborted = false;
        {
            std::lock_guard lock(state->mutex);
            aborted = state->aborted;
            if (aborted) state->finished = true;
        }
        if (aborted) {
            state->notify();
            return;
        }
        if (!configure(state)) {
            finish(state, CURLE_FAILED_INIT, 0);
            return;
        }
        // The map entry owns a reference to the state while libcurl holds raw pointers to it.
        active_.emplace(state->easy, state);
        curl_multi_add_handle(multi_, state->easy);
    }

    void follow_redirect(const StatePtr& state) {
        HttpRequest& req = state->request;
        // Copied because release_handles clears both redirect_url and pending_status before the
        // new hop is set up.
        const std::string next = state->redirect_url;
        const std::uint16_t code = state->pending_status;
        // A change of scheme, host or port drops the credential headers, so moving from port 443
        // to 8443 on one host counts too. They are removed from the stored request, so a later hop
        // back to the first origin doesn't get them again.
        if (origin_of(next) != origin_of(req.url)) {
            HeaderList kept;
            for (auto& h : req.headers)
                if (!is_credential_header(h.first)) kept.push_back(h);
            req.headers = std::move(kept);
        }
        // A 303 turns any method into GET, while 301 and 302 do so only for POST. A PUT answered
        // with 302, or a POST answered with 307 or 308, is repeated with its method and body. When
        // the body goes, the headers describing it go as well.
        if (code == 303 || ((code == 301 || code == 302) && req.method == "POST")) {
            req.method = "GET";
            req.body.clear();
            HeaderList kept;
            for (auto& h : req.headers) {
                std::string n = ascii_lower(h.first);
                if (n != "content-type" && n != "content-length") kept.push_back(h);
            }
            req.headers = std::move(kept);
        }
        req.url = next;
        ++state->hops;
        // configure makes a new easy handle for each hop, so the old one is released first. Open
        // connections belong to the multi handle's pool and can still be reused.
        release_handles(*state);
        add(state);
    }

    // The easy handle must already be out of the multi handle. It is cleaned up before the two
    // lists, because it still refers to them. Pointers are set to null and the parsing state is
    // reset, so a second call does nothing and the next hop starts with a fresh header budget.
    static void release_handles(TransferState& s) {
        if (s.easy) curl_easy_cleanup(s.easy);
        s.easy = nullptr;
        if (s.header_list) curl_slist_free_all(s.header_list);
        s.header_list = nullptr;
        if (s.resolve_list) curl_slist_free_all(s.resolve_list);
        s.resolve_list = nullptr;
        s.redirect_pending = false;
        s.redirect_url.clear();
        s.pending_headers.clear();
        s.pending_status = 0;
        s.header_bytes = 0;
        s.errbuf[0] = 0;
    }

    // Ends the transfer: handles are released first, then the outcome is published under the lock
    // and the waiters are woken. After an abort no error is recorded, because the stop was asked
    // for.
    void finish(const StatePtr& state, CURLcode code, long os_errno) {
        std::string buf = state->errbuf;
        release_handles(*state);
        {
            std::lock_guard lock(state->mutex);
            if (code != CURLE_OK && !state->aborted) {
                state->error = send_error_from_curl(code, os_errno, buf, state->via_proxy);
            } else if (code == CURLE_OK && !state->headers_done) {
                // curl reports success but no final header block was published, so there is no
                // response to hand out and the transfer counts as cut off.
                SendError e;
                e.kind = SendError::Kind::incomplete_message;
                e.chain = {"error sending request", "connection closed before message completed"};
                state->error = e;
            }
            // Set under the same lock as `error`, so whoever sees the end also sees its cause.
            state->finished = true;
        }
        state->notify();
    }

    // Sets up one hop from the request and the settings. It returns false only when no easy handle
    // could be made. Several options keep raw pointers into the state, which must therefore stay
    // in place until release_handles.
    bool configure(const StatePtr& sp) {
        TransferState& s = *sp;
        const Settings& st = *s.settings;
        s.easy = curl_easy_init();
        if (!s.easy) return false;
        CURL* e = s.easy;
        curl_easy_setopt(e, CURLOPT_URL, s.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Stops libcurl from using signals for its timeouts, which don't work reliably in a
        // process with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, st.connect_timeout_ms);
        // The limit covers the response body too, and it starts anew on each redirect hop because
        // every hop has its own handle.
        if (st.total_timeout_ms > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, st.total_timeout_ms);
        if (!st.pinned_hosts.empty()) {
            // The list isn't copied by libcurl, so it is kept in the state and freed after the
            // handle.
            for (const auto& entry : st.pinned_hosts) s.resolve_list = curl_slist_append(s.resolve_list, entry.c_str());
            curl_easy_setopt(e, CURLOPT_RESOLVE, s.resolve_list);
        }
        // A pooled connection that has been idle for more than 15 seconds isn't reused, which
        // lowers the chance of picking one that the other end has already dropped.
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 15L);
        // Redirects are followed by follow_redirect instead, which decides which headers may
        // travel to the next origin.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
        // Without this, the proxy's answer to CONNECT would reach on_header, and its 200 block
        // would be published as the response.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, st.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, sp.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, sp.get());
        if (st.skip_tls_verify) {
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        // This option packs the lowest version into the low bits and the highest into the high
        // bits, so the two values are combined: default minimum, TLS 1.2 at most.
        if (st.tls12) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_DEFAULT) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
        if (st.extra_ca_file) {
            // The callback adds the file to the roots already in the store; naming it as the CA
            // file option would replace them.
            curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Engine::on_ssl_ctx);
            curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Settings*>(&st));
        }
        // Proxies: always explicit, so libcurl never reads the environment on its own.
        const bool https = ascii_lower(s.request.url.substr(0, 6)) == "https:";
        std::string proxy;
        std::optional<std::string> no_proxy;
        if (!st.proxies_off) {
            if (st.route) {
                // No entry for the scheme gives an empty string, which means a direct connection.
                proxy = (https ? st.route->https : st.route->http).value_or("");
                no_proxy = st.route->no_proxy;
            } else {
                proxy = (https ? st.env_https : st.env_http).value_or("");
                no_proxy = st.env_no_proxy;
            }
        }
        // An empty string switches the proxy off, whereas an unset option would make libcurl look
        // at the environment variables. The same holds for the exclusion list below.
        curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
        s.via_proxy = !proxy.empty();
        if (s.via_proxy && st.skip_tls_verify) {
            curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
        }

        for (const auto& [k, v] : s.request.headers) {
            std::string line = k + ": " + v;
            // "Name;" is libcurl's way to send a header with an empty value; "Name:" would remove
            // the header instead.
            if (v.empty()) line = k + ";";
            s.header_list = curl_slist_append(s.header_list, line.c_str());
        }
        // Removes the Expect header that libcurl may add to larger uploads, so the body is sent
        // without waiting for an interim 100 response.
        s.header_list = curl_slist_append(s.header_list, "Expect:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.header_list);
        if (s.request.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else {
            // The body options below already make the request a POST, so another method only needs
            // its name replaced.
            if (s.request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, s.request.method.c_str());
            // With an explicit size the body may contain zero bytes. libcurl doesn't copy the
            // data, so request.body must not change until the handle is released.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.request.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, s.request.body.data());
        }
        return true;
    }

    std::shared_ptr<const Settings> settings_;
    CURLM* multi_ = nullptr;
    std::thread worker_;
    // Guards ops_ and stop_ only; active_ needs no lock because it is used by the worker, and by
    // the destructor after the join.
    std::mutex mutex_;
    std::vector<std::function<void()>> ops_;
    bool stop_ = false;
    std::unordered_map<CURL*, StatePtr> active_;
};

// libcurl calls this once per header line, including the status line and the closing blank line.
// Lines gather in the pending fields until the blank line decides whether the block is interim, a
// redirect to follow or the final response. Returning anything but the given length fails the
// transfer.
size_t Engine::on_header(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<TransferState*>(user);
    const size_t len = size * n;
    s.header_bytes += len;
    if (s.header_bytes > kMaxHeaderBytes) return 0;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new block, so whatever an earlier block such as 100 Continue left
    // behind is discarded.
    if (line.substr(0, 5) == "HTTP/") {
        s.pending_headers.clear();
        s.pending_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            std::string_view rest = line.substr(sp + 1);
            unsigned v = 0;
            // For "HTTP/1.1 200 OK" the three characters after the first space are read as 2, 20,
            // 200.
            for (char c : rest.substr(0, 3))
                if (c >= '0' && c <= '9') v = v * 10 + static_cast<unsigned>(c - '0');
            s.pending_status = static_cast<std::uint16_t>(v);
        }
        return len;
    }
    if (!line.empty()) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            s.pending_headers.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(detail::trim(line.substr(colon + 1))));
        return len;
    }
    // End of one header block.
    const std::uint16_t st = s.pending_status;
    // An interim response; the real one follows in another block.
    if (st >= 100 && st < 200) return len;
    const bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    // Ten redirects are followed. The eleventh, like one without a usable Location, falls through
    // and is handed to the caller as the final response.
    if (redirect && s.settings->follow_redirects && s.hops < kMaxRedirects) {
        if (auto loc = find_header(s.pending_headers, "location")) {
            if (auto next = resolve_location(s.request.url, *loc)) {
                s.redirect_pending = true;
                s.redirect_url = *next;
                return len;
            }
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.status = st;
        s.headers = s.pending_headers;
        s.headers_done = true;
    }
    s.notify();
    return len;
}

size_t Engine::on_body(char* data, size_t size, size_t n, void* user) {
    auto& s = *static_cast<TransferState*>(user);
    const size_t len = size * n;
    // The body of a redirect being followed is accepted and dropped, so the transfer can end
    // normally and run can start the next hop.
    if (s.redirect_pending) return len;
    {
        std::lock_guard lock(s.mutex);
        // Accepting zero bytes makes libcurl fail the transfer; finish then leaves out the error
        // because `aborted` is set.
        if (s.aborted) return 0;
        // The check comes before the append, so the queue can pass the limit by one write: with
        // 1,048,575 bytes waiting, a 16,384-byte piece is still taken and the next one pauses.
        // libcurl keeps the refused piece and delivers it again after the resume.
        if (s.queued >= kMaxQueuedBody) {
            s.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        s.chunks.emplace_back(data, len);
        s.queued += len;
    }
    s.notify();
    return len;
}

CURLcode Engine::on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    const auto& st = *static_cast<const Settings*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (store && st.extra_ca_file) X509_STORE_load_file(store, st.extra_ca_file->c_str());
    return CURLE_OK;
}

// The caller's end of a transfer. Holding the engine keeps the worker running even after the
// client is gone, and destroying the object cancels a transfer that hasn't ended.
class Transfer final : public HttpTransfer {
public:
    Transfer(std::shared_ptr<Engine> engine, StatePtr state) : engine_(std::move(engine)), state_(std::move(state)) {}
    ~Transfer() override { abort(); }

    Wait wait_headers(std::optional<SteadyTime> deadline, const CancelToken* cancel) override {
        auto& s = *state_;
        // The cancel callback locks s.mutex, so it is registered before the lock is taken and,
        // being declared first, released after the lock is gone.
        auto reg = register_cancel(cancel);
        std::unique_lock lock(s.mutex);
        auto ready = [&] { return s.headers_done || s.finished || (cancel && cancel->is_cancelled()); };
        if (deadline) s.cv.wait_until(lock, *deadline, ready);
        else s.cv.wait(lock, ready);
        // Headers that have arrived win over a cancellation, and a cancellation wins over a
        // failure.
        if (s.headers_done) return Wait::ready;
        if (cancel && cancel->is_cancelled()) return Wait::cancelled;
        if (s.finished) return Wait::failed;
        return Wait::timed_out;
    }

    std::uint16_t status() const override {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }
    HeaderList headers() const override {
        std::lock_guard lock(state_->mutex);
        return state_->headers;
    }
    std::optional<SendError> error() const override {
        std::lock_guard lock(state_->mutex);
        return state_->error;
    }

    BodyItem next_chunk(std::optional<SteadyTime> deadline, const CancelToken* cancel) override {
        auto& s = *state_;
        auto reg = register_cancel(cancel);
        std::optional<BodyItem> item;
        bool resume = false;
        {
            std::unique_lock lock(s.mutex);
            auto ready = [&] { return !s.chunks.empty() || s.finished || (cancel && cancel->is_cancelled()); };
            if (!ready()) {
                if (deadline) s.cv.wait_until(lock, *deadline, ready);
                else s.cv.wait(lock, ready);
            }
            item = take_locked(cancel, resume);
        }
        // The registration is dropped before finish_take, which may abort the transfer and take
        // the lock again.
        reg.reset();
        return finish_take(std::move(item), resume);
    }

    async::Task<Wait> wait_headers_async(std::optional<SteadyTime> deadline, const CancelToken* cancel) override {
        const Woke woke = co_await park(/*for_headers=*/true, deadline, cancel);
        // The async waits abort the transfer on cancellation, while a timeout leaves it running so
        // that the caller can wait again.
        if (woke == Woke::cancelled) {
            abort();
            co_return Wait::cancelled;
        }
        if (woke == Woke::timed_out) co_return Wait::timed_out;
        // The lock was released when park returned, but headers_done and finished are not reset
        // once set, so the answer still holds.
        std::lock_guard lock(state_->mutex);
        co_return state_->headers_done ? Wait::ready : Wait::failed;
    }

    async::Task<BodyItem> next_chunk_async(std::optional<SteadyTime> deadline, const CancelToken* cancel) override {
        const Woke woke = co_await park(/*for_headers=*/false, deadline, cancel);
        if (woke == Woke::cancelled) {
            abort();
            co_return BodyItem{BodyItem::Kind::cancelled, {}};
        }
        if (woke == Woke::timed_out) co_return BodyItem{BodyItem::Kind::timed_out, {}};
        std::optional<BodyItem> item;
        bool resume = false;
        {
            std::lock_guard lock(state_->mutex);
            // No token is passed because park has already dealt with cancellation. A chunk seen by
            // park is still there as long as one reader at a time takes from the transfer.
            item = take_locked(nullptr, resume);
        }
        co_return finish_take(std::move(item), resume);
    }

    // May be called repeatedly; only the first call on a running transfer posts the cancel.
    // Setting the flag at once lets on_body and add stop before that op is reached. Waiters are
    // woken later, by finish on the worker.
    void abort() override {
        bool post = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->aborted && !state_->finished) post = true;
            state_->aborted = true;
        }
        if (post) engine_->cancel(state_);
    }

private:
    enum class Woke { ready, timed_out, cancelled };

    // Waits on the transfer's event until the headers (or a chunk) are there or the transfer ended.
    // Nothing is taken here; a slot cancellation throws before the caller could take anything.
    async::Task<Woke> park(bool for_headers, std::optional<SteadyTime> deadline, const CancelToken* cancel) {
        auto& s = *state_;
        for (;;) {
            auto cs = co_await boost::asio::this_coro::cancellation_state;
            if (cs.cancelled() != boost::asio::cancellation_type::none) throw async::Cancelled();
            // Read before the state is checked, so that a change arriving between the check and
            // the wait isn't missed.
            const std::uint64_t seen = s.changed.epoch();
            {
                std::lock_guard lock(s.mutex);
                const bool ready = for_headers ? s.headers_done || s.finished : !s.chunks.empty() || s.finished;
                if (ready) co_return Woke::ready;
            }
            if (cancel && cancel->is_cancelled()) co_return Woke::cancelled;
            const auto now = std::chrono::steady_clock::now();
            if (deadline && now >= *deadline) co_return Woke::timed_out;
            Result<void> woke = ok();
            if (deadline) {
                woke = co_await async::with_timeout(*deadline - now, s.changed.wait(seen, cancel));
            } else {
                woke = co_await s.changed.wait(seen, cancel);
            }
            // A timeout also goes round again: the state gets one last look, and a chunk that came
            // in at the deadline is returned instead of a timeout.
            if (woke || woke.error().kind() == ErrorKind::timed_out) continue;
            if (cancel && cancel->is_cancelled()) co_return Woke::cancelled;
            throw async::Cancelled();
        }
    }

    // A chunk, the end, the failure or the cancellation when one is there; nothing otherwise.
    std::optional<BodyItem> take_locked(const CancelToken* cancel, bool& resume) {
        auto& s = *state_;
        BodyItem item;
        // Queued data goes out before a cancellation, a failure or the end is reported, so bytes
        // already received aren't lost.
        if (!s.chunks.empty()) {
            item.kind = BodyItem::Kind::chunk;
            item.data = std::move(s.chunks.front());
            s.chunks.pop_front();
            s.queued -= item.data.size();
            // Resuming waits until less than half the limit is queued, so the transfer doesn't
            // flip between states on every chunk: at 524,288 bytes it stays paused, at 524,287 it
            // resumes. Clearing the flag here means one resume per pause.
            if (s.paused && s.queued < kMaxQueuedBody / 2) {
                s.paused = false;
                resume = true;
            }
        } else if (cancel && cancel->is_cancelled()) {
            item.kind = BodyItem::Kind::cancelled;
        } else if (s.finished) {
            item.kind = s.error ? BodyItem::Kind::failed : BodyItem::Kind::end;
        } else {
            return std::nullopt;
        }
        return item;
    }

    // Must be called without the state mutex, because abort locks it. A missing item means that
    // the wait ran out with nothing to report.
    BodyItem finish_take(std::optional<BodyItem> item, bool resume) {
        if (resume) engine_->resume(state_);
        if (!item) return BodyItem{BodyItem::Kind::timed_out, {}};
        if (item->kind == BodyItem::Kind::cancelled) abort();
        return std::move(*item);
    }

    CancelToken::Registration register_cancel(const CancelToken* cancel) {
        if (!cancel) return {};
        // A weak reference, so a registration doesn't prolong the life of the state.
        std::weak_ptr<TransferState> weak = state_;
        return cancel->on_cancel([weak] {
            if (auto s = weak.lock()) {
                // With the lock held, the notification can't fall between a waiter's check of the
                // token and its going to sleep, where it would be lost.
                std::lock_guard lock(s->mutex);
                s->cv.notify_all();
            }
        });
    }

    std::shared_ptr<Engine> engine_;
    StatePtr state_;
};

class CurlClient final : public HttpClient {
public:
    explicit CurlClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    // Returns without waiting for the network; connection failures show up later through the
    // transfer's waits and error().
    std::unique_ptr<HttpTransfer> send(HttpRequest request) override {
        auto state = std::make_shared<TransferState>();
        state->request = std::move(request);
        state->settings = engine_->settings_ptr();
        engine_->start(state);
        return std::make_unique<Transfer>(engine_, state);
    }
    bool tls12() const override { return engine_->settings().tls12; }

private:
    std::shared_ptr<Engine> engine_;
};

// Blank values count as missing, so a variable holding just spaces means no proxy.
std::optional<std::string> trimmed(const std::optional<std::string>& value) {
    if (!value || detail::trim(*value).empty()) return std::nullopt;
    return std::string(detail::trim(*value));
}

// Reads the first certificate as proof that the file can be opened and holds PEM data; further
// certificates aren't checked here.
bool ca_file_loads(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert) return false;
    X509_free(cert);
    return true;
}

}  // namespace

config::NetworkSettings network_settings_for(const EnvSnapshot* env) {
    return env ? config::NetworkSettings::from_env(*env) : config::current_network_settings();
}

std::variant<HttpClientPtr, ProviderError> HttpClientFactory::build(bool tls12, const std::optional<ProxyRoute>& route) const {
    ensure_curl_global();
    const EnvSnapshot& e = env ? *env : process_env();
    // Of this adjusted copy only tls12_max and proxies_off are used; the other values come from
    // the factory itself.
    const HttpClientFactory recipe = apply_network_env(*this);
    auto st = std::make_shared<Settings>();
    st->user_agent = user_agent.value_or("quorvel");
    st->connect_timeout_ms = static_cast<long>(connect_timeout.count());
    st->total_timeout_ms = static_cast<long>(total_timeout.count());
    st->pinned_hosts = pinned_hosts;
    st->skip_tls_verify = skip_tls_verify;
    st->follow_redirects = !no_redirects;
    st->tls12 = tls12 || recipe.tls12_max;
    const config::NetworkSettings network = network_settings_for(env);
    st->proxies_off = recipe.proxies_off;
    if (route) {
        // Both entries are checked up front, so an unusable route fails the build and not a later
        // request. An entry with an ftp scheme, for example, is refused.
        for (const auto* p : {&route->http, &route->https})
            if (*p && !usable_proxy_url(**p)) return plain_error("invalid follow-system proxy configuration");
        st->route = route;
    } else {
        st->env_http = trimmed(network.proxy_for_scheme("http"));
        st->env_https = trimmed(network.proxy_for_scheme("https"));
        st->env_no_proxy = trimmed(network.no_proxy());
    }
    if (auto ca = e.get("SSL_CERT_FILE"); ca && !ca->empty()) {
        // A file without a readable certificate doesn't fail the build; it is logged and the
        // client goes on without it.
        if (ca_file_loads(std::string(*ca))) {
            st->extra_ca_file = std::string(*ca);
        } else {
            detail::log_record({detail::LogLevel::warn, std::string(detail::kTargetOpenAiCompat),
                                "http client build with the operating-system and SSL_CERT_FILE roots failed: "
                                "no certificate could be read from " + std::string(*ca) +
                                "; building again with the built-in root set only, so a custom or corporate root "
                                "may be ignored",
                                {}});
        }
    }
    auto engine = std::make_shared<Engine>(st);
    if (!engine->ok())
        return plain_error("http client build failed: could not create the transfer engine: curl_multi_init failed");
    return HttpClientPtr(std::make_shared<CurlClient>(std::move(engine)));
}

namespace {

// Invalid UTF-8 (including a sequence cut by the limit) becomes U+FFFD.
std::string clean_body_text(const std::string& out) {
    std::string clean;
    clean.reserve(out.size());
    std::size_t i = 0;
    while (i < out.size()) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        // The lead byte gives the length of the sequence: 0xE2 shifted right by four is 0xE, so
        // three bytes. A continuation byte such as 0x80 matches none of the patterns and gives 0,
        // which marks it as invalid.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= out.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
        if (ok) {
            clean.append(out, i, n);
            i += n;
        } else {
            clean += "\xEF\xBF\xBD";
            // Moves on by a single byte, so a valid character right after a bad byte is kept. The
            // three-byte sequence E2 82 AC cut after 82 yields two replacement characters.
            ++i;
        }
    }
    return clean;
}

// Appends a chunk up to the limit; true once the limit is reached.
bool append_capped(std::string& out, const std::string& data, std::size_t limit) {
    // With a limit of 10 and 8 bytes held, a 5-byte chunk adds 2 bytes and the result is true. The
    // size check also keeps the subtraction from wrapping.
    if (out.size() < limit) out.append(data, 0, limit - out.size());
    return out.size() >= limit;
}

}  // namespace

// The end, a failure, a timeout and a cancellation all stop the loop alike, and the text read so
// far is returned. The deadline is one point in time for the whole body, not per chunk. At the
// limit the rest of the transfer is aborted.
std::string read_body_text(HttpTransfer& transfer, std::size_t limit, std::optional<SteadyTime> deadline,
                           const CancelToken* cancel) {
    std::string out;
    while (true) {
        auto item = transfer.next_chunk(deadline, cancel);
        if (item.kind != HttpTransfer::BodyItem::Kind::chunk) break;
        if (append_capped(out, item.data, limit)) {
            transfer.abort();
            break;
        }
    }
    return clean_body_text(out);
}

async::Task<std::string> read_body_text_async(HttpTransfer& transfer, std::size_t limit,
                                              std::optional<SteadyTime> deadline, const CancelToken* cancel) {
    std::string out;
    while (true) {
        HttpTransfer::BodyItem item = co_await transfer.next_chunk_async(deadline, cancel);
        if (item.kind != HttpTransfer::BodyItem::Kind::chunk) break;
        if (append_capped(out, item.data, limit)) {
            transfer.abort();
            break;
        }
    }
    co_return clean_body_text(out);
}

// Besides three exact names, any name containing one of the fragments counts, such as "x-api-key"
// or "x-request-signature". The match is deliberately wide in effect: a harmless "x-design"
// contains "sign" and is treated as a credential too.
bool is_credential_header(std::string_view name) {
    const std::string n = ascii_lower(name);
    if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
    for (std::string_view m : {"key", "token", "secret", "auth", "sign", "session"})
        if (detail::contains(n, m)) return true;
    return false;
}

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        bool tchar = std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        if (!tchar) return false;
    }
    return true;
}

// Refusing control characters keeps CR and LF out, so a value can't start another header line.
// Tab, bytes from 0x80 up and an empty value are accepted.
bool valid_header_value(std::string_view value) {
    for (char c : value) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
    }
    return true;
}

// All custom headers are checked before any is applied. A custom name replaces the built-in
// headers of that name regardless of case.
std::variant<HeaderList, ProviderError> build_custom_headers(HeaderList headers, const HeaderList& custom) {
    for (const auto& [k, v] : custom)
        if (!valid_header_name(k) || !valid_header_value(v)) return plain_error("Invalid custom HTTP header");
    std::vector<std::string> replaced;
    for (const auto& [k, v] : custom) {
        const std::string name = ascii_lower(k);
        // Only the first use of a name clears the earlier entries, so repeated custom headers
        // survive: two custom "X-Tag" lines remove a built-in "x-tag" and are then both sent.
        bool first = std::find(replaced.begin(), replaced.end(), name) == replaced.end();
        if (first) {
            replaced.push_back(name);
            std::erase_if(headers, [&](const auto& h) { return ascii_lower(h.first) == name; });
        }
        headers.emplace_back(k, v);
    }
    return headers;
}

}  // namespace quorvel::capabilities::provider
