// The scripted model service: POSIX sockets, one thread per connection, stop wakes every wait.
#include "peers/scripted_model_server.hpp"

#include "peers/gateway_check.hpp"
#include "peers/wire_checks.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace quorvel::test_peers {
namespace {

// The cast to unsigned char matters because tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Escapes quote, backslash and newline and passes other bytes through as they are, so multi-byte
// UTF-8 text keeps its encoding. The result goes between quotes that the caller supplies.
std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        default: out += c;
        }
    }
    return out;
}

// Codes outside the table still get a phrase, so respond() can build a status line for whatever
// number a test scripts.
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

}  // namespace

// Each entry becomes its own HTTP chunk holding one complete event, so chunk_delay falls between
// events. Two pieces give four chunks; an empty list still gives the finish event and the end
// marker.
ScriptedReply ScriptedReply::chat_sse(const std::vector<std::string>& pieces, const std::string& model) {
    ScriptedReply r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (const auto& p : pieces)
        r.chunks.push_back("data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"" + model +
                           "\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + json_escape(p) +
                           "\"},\"finish_reason\":null}]}\n\n");
    r.chunks.push_back("data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"" + model +
                       "\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
    r.chunks.push_back("data: [DONE]\n\n");
    return r;
}

ScriptedReply ScriptedReply::sse_raw(std::vector<std::string> chunks) {
    ScriptedReply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunks = std::move(chunks);
    return r;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
    return text(status, std::move(body), "application/json");
}

// Turning chunked off makes respond() send a Content-Length computed from this single chunk.
// json() goes through here too.
ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Content-Type", std::move(content_type)}};
    r.chunks = {std::move(body)};
    r.chunked = false;
    return r;
}

ScriptedReply ScriptedReply::oversized(std::size_t bytes) {
    ScriptedReply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    const std::size_t piece = 64 << 10;
    // The last chunk takes the remainder: 150000 bytes become 65536, 65536 and 18928. Zero bytes
    // leave the list empty, which respond() sends as a chunked body with no data.
    for (std::size_t done = 0; done < bytes; done += piece) r.chunks.emplace_back(std::min(piece, bytes - done), 'x');
    return r;
}

// With no chunks and chunked off, the reply goes out with "Content-Length: 0", so a client that
// keeps the connection knows where it ends.
ScriptedReply ScriptedReply::redirect(int status, std::string location) {
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Location", std::move(location)}};
    r.chunked = false;
    return r;
}

// Header names compare without case, as HTTP requires. When a name is repeated, the first one
// received wins.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    const std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

namespace {

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool closed = false;  // once closed, the number may already belong to a newer connection
};

// Under TLS both an error and an orderly end come back as -1, while recv gives 0 for an orderly
// end. Callers therefore have to treat zero and negative alike.
ssize_t read_some(Conn& c, char* buf, std::size_t n) {
    if (c.ssl) {
        int r = SSL_read(c.ssl, buf, static_cast<int>(n));
        return r > 0 ? r : -1;
    }
    return ::recv(c.fd, buf, n, 0);
}

bool write_all(Conn& c, const std::string& data) {
    // A send may take just part of the data, so the loop goes on from the offset until the rest is
    // out. Empty data succeeds without touching the socket.
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n;
        if (c.ssl) {
            int r = SSL_write(c.ssl, data.data() + off, static_cast<int>(data.size() - off));
            n = r > 0 ? r : -1;
        } else {
            // MSG_NOSIGNAL turns a write to a client that has gone into an error return; a SIGPIPE
            // would by default end the whole test process.
            n = ::send(c.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        }
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

// Refuses a ClientHello whose supported_versions lists TLS 1.3.
int refuse_tls13_hello(SSL* ssl, int* alert, void*) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) == 1 && len >= 1) {
        // The extension starts with one length byte, followed by two-byte versions, so the scan
        // starts at 1 and steps by 2. For the bytes 04 03 04 03 03, i = 1 reads 03 04, which is
        // TLS 1.3, and the handshake is refused.
        for (std::size_t i = 1; i + 1 < len; i += 2)
            if (data[i] == 0x03 && data[i + 1] == 0x04) {
                *alert = SSL_AD_PROTOCOL_VERSION;
                return SSL_CLIENT_HELLO_ERROR;
            }
    }
    return SSL_CLIENT_HELLO_SUCCESS;
}

// A self-signed certificate for 127.0.0.1 and localhost; the PEM goes to `pem_path`.
SSL_CTX* make_tls_context(const std::string& pem_path, bool refuse_tls13) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts an hour in the past, which tolerates small clock differences, and ends a day
    // after creation.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvel test peer"), -1, -1, 0);
    // Issuer equals subject, and the key that signs below is the certificate's own: this is what
    // makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // Clients match the address they dialled against the alternative names, so both forms are
    // listed. CA:TRUE lets the same certificate act as the trust anchor when a client loads the
    // PEM file.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(cert, ext, -1);
        // X509_add_ext stores its own copy, so the extension is released here.
        X509_EXTENSION_free(ext);
    }
    // Signing comes after every field and extension is set, because the signature covers them all;
    // a later change would invalidate it.
    X509_sign(cert, key, EVP_sha256());
    if (FILE* f = std::fopen(pem_path.c_str(), "w")) {
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    if (refuse_tls13) SSL_CTX_set_client_hello_cb(ctx, refuse_tls13_hello, nullptr);
    // The context holds its own references to the certificate and key, so dropping these leaves it
    // usable.
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

}  // namespace

// State shared by one acceptor thread, one worker thread per connection and the test's own thread.
// The mutex guards the queue, the recorded requests, the nonces, the workers, the descriptors and
// the accept count. The TLS context, port and gateway key are set before the acceptor starts and
// stay unchanged while threads run, so they are read without the lock.
struct ScriptedModelServer::Impl {
    SSL_CTX* tls = nullptr;
    std::string ca_file;
    std::atomic<std::size_t> failed_handshakes{0};
    int listen_fd = -1;
    // A pipe that each wait polls beside its own descriptor. stop() writes one byte that nobody
    // reads, so the read end stays readable and wakes all waiters, including those that start
    // waiting later.
    int wake[2] = {-1, -1};
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::deque<ScriptedReply> replies;
    std::vector<RecordedRequest> recorded;
    std::vector<std::thread> workers;
    // Descriptors stay here, still open, after their connection is over; stop() closes them. An
    // entry of -1 marks one that reset_connection() has closed already.
    std::vector<int> client_fds;
    std::size_t accepted = 0;
    std::optional<std::string> gateway_key;
    std::set<std::string> gateway_nonces;

    bool wait_readable(Conn& c, int timeout_ms) {
        // OpenSSL may hold decrypted bytes from an earlier record. poll() cannot see those, so
        // without this check the worker could wait for network data that has already arrived.
        if (c.ssl && SSL_pending(c.ssl) > 0) return true;
        return wait_readable(c.fd, timeout_ms);
    }
    // Waits until fd is readable or the server stops; false on stop or timeout.
    bool wait_readable(int fd, int timeout_ms) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int r = ::poll(fds, 2, timeout_ms);
        // The wake pipe takes priority even when the descriptor is readable too. A hangup or error
        // on the descriptor counts as readable, and the read that follows then reports the end.
        if (r <= 0 || (fds[1].revents & POLLIN)) return false;
        return true;
    }
    // Sleeps, waking early when the server stops; false when stopped.
    bool pause(std::chrono::milliseconds d) {
        // Returning early for zero also keeps a negative duration away from poll(), where it would
        // mean waiting without limit.
        if (d.count() <= 0) return !stopping;
        pollfd p{wake[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(d.count()));
        return !stopping;
    }
    // Reads one request, first using bytes that `buffer` still holds from the previous read. An
    // empty result means stop, a closed connection or an exceeded size limit, and the caller then
    // ends the connection.
    std::optional<RecordedRequest> read_request(Conn& fd, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            // Limits a head without its closing blank line to about 1 MiB; the check runs before
            // each read, so the buffer can pass the limit by one read.
            if (buffer.size() > (1 << 20)) return std::nullopt;
            if (!wait_readable(fd, -1)) return std::nullopt;
            char tmp[16384];
            ssize_t n = read_some(fd, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buffer.append(tmp, static_cast<std::size_t>(n));
        }
        RecordedRequest req;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' ');
        // For "POST /v1/responses HTTP/1.1" the spaces sit at 4 and 18, so the target is the 13
        // characters from position 5.
        auto sp2 = first.find(' ', sp1 + 1);
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            if (e == std::string::npos) e = head.size();
            std::string line = head.substr(pos, e - pos);
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string v = line.substr(colon + 1);
                // Strips leading blanks only. A value made up entirely of blanks becomes empty,
                // since the search returns npos and erase then removes everything.
                v.erase(0, v.find_first_not_of(" \t"));
                req.headers.emplace_back(line.substr(0, colon), v);
            }
            pos = e + 2;
        }
        std::size_t length = 0;
        // Without this header the body is taken as empty.
        if (auto cl = req.header("content-length")) length = std::stoul(*cl);
        if (length > (64u << 20)) return std::nullopt;
        while (buffer.size() < length) {
            if (!wait_readable(fd, -1)) return std::nullopt;
            char tmp[65536];
            ssize_t n = read_some(fd, tmp, sizeof tmp);
            if (n <= 0) return std::nullopt;
            buffer.append(tmp, static_cast<std::size_t>(n));
        }
        req.body = buffer.substr(0, length);
        // Bytes beyond the body belong to the next request on the same connection and stay in the
        // buffer for it.
        buffer.erase(0, length);
        return req;
    }

    // Answers one request; false when the connection must end.
    bool respond(Conn& fd, const ScriptedReply& r) {
        if (r.stall_before_headers) {
            // The hour is just an upper bound; stop() ends the pause at once through the wake
            // pipe.
            pause(std::chrono::hours(1));
            return false;
        }
        if (!pause(r.header_delay)) return false;
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
        // The total is needed before the head goes out for Content-Length, and again below to tell
        // whether there was content ahead of a reset.
        std::size_t total = 0;
        for (const auto& c : r.chunks) total += c.size();
        if (r.chunked) head += "Transfer-Encoding: chunked\r\n";
        else head += "Content-Length: " + std::to_string(total) + "\r\n";
        head += "\r\n";
        if (!write_all(fd, head)) return false;
        for (const auto& c : r.chunks) {
            if (!pause(r.chunk_delay)) return false;
            // In chunked coding a chunk of size zero ends the body, so an empty piece is left out.
            // Its pause has already happened, so it can serve as extra delay.
            if (c.empty()) continue;
            std::string out = c;
            if (r.chunked) {
                char size[32];
                // The size line is hexadecimal: a 26-byte piece is sent as "1a", then the data,
                // then CRLF.
                std::snprintf(size, sizeof size, "%zx\r\n", c.size());
                out = size + c + "\r\n";
            }
            if (!write_all(fd, out)) return false;
        }
        if (r.cut_after_chunks == ScriptedReply::Cut::reset) {
            // A reset discards what the client has received but not yet read, which would turn
            // "cut after content" into "cut before content" whenever the client is slow.
            if (total > 0 && !pause(std::chrono::milliseconds(100))) return false;
            reset_connection(fd);
            return false;
        }
        // Leaving before the terminating chunk is what makes a chunked body look truncated to the
        // client.
        if (r.cut_after_chunks == ScriptedReply::Cut::close) return false;
        if (r.stall_after_chunks) {
            pause(std::chrono::hours(1));
            return false;
        }
        // The zero chunk completes the body. Returning true then keeps the connection open for
        // another request.
        if (r.chunked && !write_all(fd, "0\r\n\r\n")) return false;
        return true;
    }

    // Closes with SO_LINGER 0, so the peer sees a reset, not an orderly end.
    void reset_connection(Conn& conn) {
        linger l{1, 0};
        ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        // Marking the entry and closing happen under one lock. Otherwise stop() could act on a
        // number that the kernel has already given to another descriptor.
        std::lock_guard lock(mutex);
        auto it = std::find(client_fds.begin(), client_fds.end(), conn.fd);
        if (it != client_fds.end()) *it = -1;
        ::close(conn.fd);
        conn.closed = true;
    }

    // Runs on the worker thread, so a slow TLS handshake holds up its own connection and not the
    // acceptor. The descriptor is shut down here but left open for stop() to close, which keeps
    // its number from being reused meanwhile.
    void serve(int fd) {
        Conn conn{fd, nullptr};
        std::string version;
        if (tls) {
            conn.ssl = SSL_new(tls);
            SSL_set_fd(conn.ssl, fd);
            if (SSL_accept(conn.ssl) != 1) {
                ++failed_handshakes;
                SSL_free(conn.ssl);
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
            version = SSL_get_version(conn.ssl);
        }
        serve_conn(conn, version);
        if (conn.ssl) SSL_free(conn.ssl);
        std::lock_guard lock(mutex);
        // The flag is needed beside the lookup: after a reset the same number may be in the list
        // again for a newer connection, and this would cut that one off.
        if (!conn.closed && std::find(client_fds.begin(), client_fds.end(), fd) != client_fds.end())
            ::shutdown(fd, SHUT_RDWR);
    }

    void serve_conn(Conn& fd, const std::string& version) {
        std::string buffer;
        while (!stopping) {
            auto req = read_request(fd, buffer);
            if (!req) break;
            ScriptedReply reply;
            {
                // Recording and choosing the reply share one lock, so with several connections the
                // order of recorded requests matches the order in which replies are taken.
                std::lock_guard lock(mutex);
                req->tls_version = version;
                // Recorded ahead of the checks, so refused requests show up in requests() too.
                recorded.push_back(*req);
                std::optional<std::string> unsigned_reason;
                // The signature check comes first, so an unsigned request gets 401 even if its
                // body is also wrong. Neither refusal consumes a scripted reply.
                if (gateway_key) unsigned_reason = gateway_refusal(*req, *gateway_key, gateway_nonces);
                if (unsigned_reason) {
                    reply = ScriptedReply::json(401, "{\"error\":{\"message\":\"gateway: " + *unsigned_reason + "\"}}");
                } else if (auto refusal = wire_refusal(*req)) {
                    reply = std::move(*refusal);
                } else if (replies.empty()) {
                    reply = ScriptedReply::json(500, "{\"error\":{\"message\":\"no scripted reply\"}}");
                } else {
                    reply = std::move(replies.front());
                    replies.pop_front();
                }
            }
            // Must run outside the lock: a reply can stall for a long time, and reset_connection()
            // takes the same mutex, which is not recursive.
            if (!respond(fd, reply)) break;
        }
    }

    void accept_loop() {
        while (!stopping) {
            if (!wait_readable(listen_fd, -1)) break;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Without TCP_NODELAY the kernel may hold back small writes and merge them, blurring
            // the timing between scripted chunks.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // The descriptor is listed before its worker starts, so stop() can find every
            // connection that has a thread.
            std::lock_guard lock(mutex);
            ++accepted;
            client_fds.push_back(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

ScriptedModelServer::ScriptedModelServer() : ScriptedModelServer(ServerOptions{}) {}

ScriptedModelServer::ScriptedModelServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.gateway_key = options.gateway_signing_key;
    if (options.tls) {
        // A writable array, because mkdtemp replaces the X characters in place.
        char dir[] = "/tmp/quorvel-peer-XXXXXX";
        if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
        m.ca_file = std::string(dir) + "/cert.pem";
        m.tls = make_tls_context(m.ca_file, options.refuse_tls13);
    }
    if (::pipe2(m.wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one, which getsockname() reports below; servers in
    // parallel tests thus don't collide.
    addr.sin_port = 0;
    if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m.listen_fd, 64) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof addr;
    ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m.port = ntohs(addr.sin_port);
    // Started last, because the thread reads the fields set above. The socket is listening by now,
    // so a client may connect as soon as the constructor returns.
    m.acceptor = std::thread([&m] { m.accept_loop(); });
}

// The threads use Impl, so they must be joined before it is destroyed; destroying a joinable
// std::thread would also terminate the process.
ScriptedModelServer::~ScriptedModelServer() { stop(); }

std::uint16_t ScriptedModelServer::port() const { return impl_->port; }

std::string ScriptedModelServer::url(const std::string& path) const {
    return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::string ScriptedModelServer::ca_file() const { return impl_->ca_file; }

std::size_t ScriptedModelServer::failed_handshakes() const { return impl_->failed_handshakes.load(); }

void ScriptedModelServer::push(ScriptedReply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->replies.push_back(std::move(reply));
}

// Returns a copy taken under the lock, so a test can inspect it while workers go on recording.
std::vector<RecordedRequest> ScriptedModelServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

// Counts connections at the TCP level, including those whose TLS handshake fails later.
std::size_t ScriptedModelServer::connections_accepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

void ScriptedModelServer::stop() {
    Impl& m = *impl_;
    // The exchange lets one caller do the teardown; later calls, such as the destructor's after an
    // explicit stop(), return at once. The flag is set before the wake byte, so woken threads see
    // it.
    if (m.stopping.exchange(true)) return;
    [[maybe_unused]] auto n = ::write(m.wake[1], "x", 1);
    // The acceptor goes first: once it has ended, no new worker or descriptor can be added behind
    // the steps below.
    if (m.acceptor.joinable()) m.acceptor.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m.mutex);
        // Shutting the sockets down releases workers blocked in a read, a write or a handshake,
        // which do not watch the wake pipe.
        for (int fd : m.client_fds)
            if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that joining happens without the lock, which workers need
        // in order to finish.
        workers.swap(m.workers);
    }
    for (auto& t : workers) t.join();
    // Closing waits until all workers are joined, so none can use a descriptor whose number has
    // been reused.
    for (int fd : m.client_fds)
        if (fd >= 0) ::close(fd);
    ::close(m.listen_fd);
    ::close(m.wake[0]);
    ::close(m.wake[1]);
    if (m.tls) {
        SSL_CTX_free(m.tls);
        std::error_code ec;
        // Removes the whole temporary directory made for the certificate. The error-code form
        // avoids throwing, since this also runs from the destructor.
        std::filesystem::remove_all(std::filesystem::path(m.ca_file).parent_path(), ec);
    }
}

}  // namespace quorvel::test_peers
