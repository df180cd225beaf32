// Maps libcurl codes, errno values and OpenSSL reasons onto the send-error categories.
#include "capabilities/provider/send_error.hpp"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>

#include "capabilities/provider/detail/text_util.hpp"

namespace quorvel::capabilities::provider {
namespace {

using Kind = SendError::Kind;

// The one mapping of transport failures. The texts in `marker` are the fragments the
// classification and the messages look for; they are added to the error chain when the row matches.
struct TransportRow {
    // In a row, -1 in this field means the libcurl code isn't compared, since 0 is itself a
    // CURLcode.
    int curl_code;        // -1: any code
    int os_errno;         // 0: any errno
    // Compared with the lower-cased error buffer, so a fragment written with a capital letter
    // would never match.
    std::string_view fragment;  // lower-case fragment of libcurl's error buffer; empty: any
    Kind kind;
    std::string_view marker;
};

// Row order matters for the kind alone: the first matching row sets it, while every matching row
// may add its marker. CURLE_SSL_CONNECT_ERROR with "bad record mac" in the buffer therefore stays
// `connect`, yet its chain also gains the BadRecordMac marker that is_tls_record_failure looks
// for.
constexpr TransportRow kTransportTable[] = {
    // Timeouts and connect failures.
    {CURLE_OPERATION_TIMEDOUT, 0, "", Kind::timeout, "operation timed out"},
    {CURLE_COULDNT_RESOLVE_HOST, 0, "", Kind::connect, "dns error"},
    {CURLE_COULDNT_RESOLVE_PROXY, 0, "", Kind::connect, "failed to create underlying connection"},
    {CURLE_PROXY, 0, "", Kind::connect, "failed to create underlying connection"},
    {CURLE_COULDNT_CONNECT, 0, "", Kind::connect, "tcp connect error"},
    {CURLE_SSL_CONNECT_ERROR, 0, "", Kind::connect, "tls handshake failed"},
    {CURLE_PEER_FAILED_VERIFICATION, 0, "", Kind::connect, "invalid peer certificate"},
    // OpenSSL reasons that mean a corrupted or undecryptable TLS record.
    {-1, 0, "bad record mac", Kind::io, "received fatal alert: BadRecordMac"},
    {-1, 0, "decryption failed", Kind::io, "received fatal alert: BadRecordMac"},
    {-1, 0, "decrypt error", Kind::io, "received fatal alert: DecryptError"},
    {-1, 0, "decryption error", Kind::io, "cannot decrypt peer's message"},
    // A peer that closed the TLS stream without close_notify.
    {-1, 0, "unexpected eof while reading", Kind::io, "peer closed connection without sending TLS close_notify"},
    // Dropped connections.
    {-1, ECONNRESET, "", Kind::io, "connection reset (os error 10054)"},
    {-1, ECONNABORTED, "", Kind::io, "connection aborted"},
    {-1, ENOTCONN, "", Kind::io, "not connected"},
    {-1, EPIPE, "", Kind::io, "broken pipe"},
    {-1, ETIMEDOUT, "", Kind::io, "timed out"},
    {-1, 0, "connection reset", Kind::io, "connection reset (os error 10054)"},
    {CURLE_PARTIAL_FILE, 0, "", Kind::incomplete_message, "connection closed before message completed"},
    {CURLE_GOT_NOTHING, 0, "", Kind::incomplete_message, "connection closed before message completed"},
    {CURLE_SEND_ERROR, 0, "", Kind::io, "unexpected end of file"},
    {CURLE_RECV_ERROR, 0, "", Kind::io, "unexpected end of file"},
    {CURLE_HTTP2_STREAM, 0, "", Kind::incomplete_message, "http2 stream error"},
};

// Errno values (and the incomplete-message kind) that mean the peer dropped the connection.
bool dropped_errno(int e) { return e == ECONNRESET || e == ECONNABORTED || e == ENOTCONN || e == EPIPE || e == ETIMEDOUT; }

// The conditions a row sets must all hold; those left at their wildcard are skipped.
bool row_matches(const TransportRow& r, int code, int err, const std::string& lower_buf) {
    if (r.curl_code != -1 && r.curl_code != code) return false;
    if (r.os_errno != 0 && r.os_errno != err) return false;
    if (!r.fragment.empty() && !detail::contains(lower_buf, r.fragment)) return false;
    // A row made of wildcards alone would otherwise match every failure and fix its kind.
    return r.curl_code != -1 || r.os_errno != 0 || !r.fragment.empty();
}

}  // namespace

std::string SendError::chain_text() const {
    std::string out;
    for (const auto& c : chain) {
        if (!out.empty()) out += ": ";
        out += c;
    }
    return out;
}

// Builds the chain from the outside in: the general sentence, libcurl's own buffer text, the
// table's markers, then the errno text. For CURLE_RECV_ERROR with ECONNRESET the errno row comes
// first and gives `io` and "connection reset (os error 10054)"; the CURLE_RECV_ERROR row then adds
// "unexpected end of file". With no matching row the kind stays `other`.
SendError send_error_from_curl(int code, long os_errno, std::string_view error_buffer, bool via_proxy) {
    SendError e;
    e.curl_code = code;
    e.os_errno = static_cast<int>(os_errno);
    const std::string lower = detail::ascii_lower(error_buffer);
    e.chain.emplace_back(code == CURLE_OPERATION_TIMEDOUT ? "error sending request: timed out"
                                                          : std::string("error sending request: ") +
                                                                curl_easy_strerror(static_cast<CURLcode>(code)));
    if (!error_buffer.empty()) e.chain.emplace_back(error_buffer);
    bool kind_set = false;
    // A refused connection looks the same with or without a proxy, so the code counts here only
    // when the transfer used one; other codes need the word "proxy" in the buffer.
    bool connect_via_proxy = via_proxy && (code == CURLE_COULDNT_CONNECT || detail::contains(lower, "proxy"));
    for (const auto& row : kTransportTable) {
        if (!row_matches(row, code, e.os_errno, lower)) continue;
        // Later matches still add markers but may not change the kind.
        if (!kind_set) {
            e.kind = row.kind;
            kind_set = true;
        }
        // Several rows share a marker, for example the ECONNRESET row and the "connection reset"
        // fragment row, and one failure can match both.
        bool seen = false;
        for (const auto& c : e.chain) seen = seen || c == row.marker;
        if (!seen) e.chain.emplace_back(row.marker);
    }
    // Runs after the table so that it overrides whatever kind a row chose: a reset while talking
    // to the proxy becomes `connect`, not `io`.
    if (connect_via_proxy) {
        e.kind = Kind::connect;
        e.chain.emplace_back("failed to create underlying connection");
    }
    // The dropped-connection errnos already have a marker from their own table rows; others, such
    // as ECONNREFUSED, would be missing from the message without this.
    if (e.os_errno != 0 && !dropped_errno(e.os_errno)) e.chain.emplace_back(std::strerror(e.os_errno));
    return e;
}

}  // namespace quorvel::capabilities::provider

namespace quorvel::capabilities::provider::retry {

// The kind is checked before the texts: a `timeout` error also has "timed out" in its chain but
// isn't a dropped connection.
bool is_connection_dropped(const SendError& e) {
    if (e.kind == SendError::Kind::incomplete_message) return true;
    if (e.kind != SendError::Kind::io) return false;
    if (dropped_errno(e.os_errno)) return true;
    for (const auto& c : e.chain) {
        // Matching ignores case because the chain also holds libcurl's own wording beside the
        // table's markers.
        std::string l = detail::ascii_lower(c);
        for (std::string_view m : {"connection reset", "connection aborted", "not connected", "broken pipe",
                                   "timed out", "unexpected end of file", "close_notify"})
            if (detail::contains(l, m)) return true;
    }
    return false;
}

// Looks at the chain whatever the kind, so a record failure during the handshake, which is
// `connect`, is found too. The comparison is case-sensitive and relies on the exact spelling of
// the table's markers; change both together.
bool is_tls_record_failure(const SendError& e) {
    for (const auto& c : e.chain)
        for (std::string_view m : {"BadRecordMac", "DecryptError", "cannot decrypt peer's message"})
            if (detail::contains(c, m)) return true;
    return false;
}

// What remains is not transient: kind `other`, and `io` errors without a known drop or record
// marker. CURLE_URL_MALFORMAT with no errno and an empty buffer matches no row and ends up here as
// false.
bool is_transient_send_error(const SendError& e) {
    return e.kind == SendError::Kind::timeout || e.kind == SendError::Kind::connect || is_connection_dropped(e) ||
           is_tls_record_failure(e);
}

}  // namespace quorvel::capabilities::provider::retry
