// A scripted model service on loopback: replays canned HTTP/1.1 replies in the real wire formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test_peers {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ScriptedReply {
    enum class Cut { none, close, reset };

    int status = 200;
    Headers headers;
    std::vector<std::string> chunks;                // body pieces, each written and flushed on its own
    std::chrono::milliseconds header_delay{0};      // slow headers
    std::chrono::milliseconds chunk_delay{0};       // pause before every chunk
    bool stall_before_headers = false;              // never answer (until the server stops)
    bool stall_after_chunks = false;                // send the chunks, then keep the connection silent
    Cut cut_after_chunks = Cut::none;               // end the connection in the middle of the body
    bool chunked = true;                            // chunked transfer coding, else content-length

    // A chat completions event stream: one delta per text piece, a finish chunk, then [DONE].
    static ScriptedReply chat_sse(const std::vector<std::string>& pieces, const std::string& model = "test-model");
    // An event stream of raw lines (each sent as one chunk, ": keep-alive" comments and the like).
    static ScriptedReply sse_raw(std::vector<std::string> chunks);
    static ScriptedReply json(int status, std::string body);
    static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
    // A 200 body of `bytes` bytes of 'x' in 64 KiB chunks.
    static ScriptedReply oversized(std::size_t bytes);
    static ScriptedReply redirect(int status, std::string location);
};

struct RecordedRequest {
    std::string tls_version;  // "TLSv1.3", "TLSv1.2"; empty over plain HTTP
    std::string method;
    std::string target;
    Headers headers;
    std::string body;

    std::optional<std::string> header(const std::string& name) const;
};

struct ServerOptions {
    // HTTPS with a self-signed certificate for 127.0.0.1 and localhost (see ca_file()).
    bool tls = false;
    // Fails every TLS handshake whose ClientHello offers TLS 1.3, as some middleboxes do.
    bool refuse_tls13 = false;
    // Acts as the model gateway: every request must carry the signing headers with an
    // HMAC-SHA256 under this key over the method, the path, the timestamp, the nonce and the
    // body's SHA-256, and a nonce not seen before; anything else is answered 401.
    std::optional<std::string> gateway_signing_key = std::nullopt;
};

class ScriptedModelServer {
public:
    ScriptedModelServer();  // listens on 127.0.0.1 on a free port
    explicit ScriptedModelServer(ServerOptions options);
    ~ScriptedModelServer();
    ScriptedModelServer(const ScriptedModelServer&) = delete;
    ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

    std::uint16_t port() const;
    std::string url(const std::string& path = "/v1/chat/completions") const;
    // The PEM file of the server's certificate (TLS only), to trust through SSL_CERT_FILE.
    std::string ca_file() const;
    std::size_t failed_handshakes() const;

    // Replies are used in order, one per request; with none left the server answers 500. A body the
    // real service would refuse (see wire_checks.hpp) gets its 400 and leaves the replies as they are.
    void push(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;
    std::size_t connections_accepted() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::test_peers
