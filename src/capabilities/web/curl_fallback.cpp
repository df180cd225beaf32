// Running curl for one hop, reading what it printed, and giving up cleanly in every other case.
#include "capabilities/web/curl_fallback.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "capabilities/web/fetch_limits.hpp"
#include "capabilities/web/hop_check.hpp"
#include "capabilities/web/render_page.hpp"
#include "platform/path_search.hpp"
#include "platform/process_tree.hpp"

namespace quorvel::capabilities::web::web_fetch {

namespace {

// Output kept whole up to here; past it only the first kMaxBodyBytes and a tail that holds the
// marker line are kept, so a server that ignores --max-filesize cannot fill memory.
constexpr std::size_t kCurlKeepWhole = 4 * 1024 * 1024 + 64 * 1024;
constexpr std::size_t kCurlTailKeep = 64 * 1024;

struct CurlOutputSink {
    std::string head;
    std::string tail;
    bool overflowed = false;

    void add(const char* data, std::size_t n) {
        if (!overflowed && head.size() + n <= kCurlKeepWhole) {
            head.append(data, n);
            return;
        }
        if (!overflowed) {
            overflowed = true;
            tail = head.substr(kMaxBodyBytes);
            head.resize(kMaxBodyBytes);
        }
        tail.append(data, n);
        if (tail.size() > 2 * kCurlTailKeep) tail.erase(0, tail.size() - kCurlTailKeep);
    }
};

}  // namespace

std::vector<std::string> curl_fallback_args(const FetchUrl& url, const std::vector<IpAddress>& pinned) {
    std::vector<std::string> args{"-q",
                                  "-sS",
                                  "--compressed",
                                  "--noproxy",
                                  "*",
                                  "--proto",
                                  "-all,http,https",
                                  "--max-redirs",
                                  "0",
                                  "--max-time",
                                  "20",
                                  "--max-filesize",
                                  "4194304",
                                  "-A",
                                  std::string(kFetchUserAgent),
                                  "-w",
                                  std::string(kCurlMetaMarker) + "%{http_code}\t%{content_type}"};
    // One entry with every address: curl drops what an earlier --resolve for the same host and
    // port gave, so one entry per address would leave it only the last one to try.
    if (!pinned.empty()) {
        args.emplace_back("--resolve");
        args.push_back(pinned_host_entry(url, pinned));
    }
    args.emplace_back("--");
    args.push_back(url.text);
    return args;
}

std::optional<FetchedBody> read_curl_output(std::string_view output) {
    const auto at = output.rfind(kCurlMetaMarker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string meta = utf8::decode_lossy(output.substr(at + kCurlMetaMarker.size()));
    const std::string_view line = text::trim(meta);
    const auto tab = line.find('\t');
    const std::string_view code = line.substr(0, tab);
    std::uint16_t status = 0;
    const auto parsed = std::from_chars(code.data(), code.data() + code.size(), status);
    if (parsed.ec != std::errc() || parsed.ptr != code.data() + code.size()) return std::nullopt;
    if (status < 200 || status > 299) return std::nullopt;
    if (at == 0) return std::nullopt;
    FetchedBody out;
    out.status = status;
    if (tab != std::string_view::npos) {
        const std::string_view type = text::trim(line.substr(tab + 1));
        if (!type.empty() && type != "(nil)") out.content_type = std::string(type);
    }
    out.body = std::string(output.substr(0, std::min(at, kMaxBodyBytes)));
    out.truncated = at > kMaxBodyBytes;
    return out;
}

std::optional<FetchedBody> run_curl_fallback(const std::vector<std::string>& args, const EnvSnapshot& env,
                                             const async::CancelToken& cancel, std::chrono::milliseconds deadline) {
    const auto path = env.get("PATH");
    const auto program = platform::find_in_path("curl", path ? *path : std::string_view{});
    if (!program) return std::nullopt;
    auto started = platform::ProcessTree::spawn({program->string(), args, env, std::nullopt});
    if (!started) return std::nullopt;
    platform::ProcessTree curl = std::move(started).value();  // dropped unwaited: the tree is killed
    UniqueFd out_fd = curl.take_stdout();
    UniqueFd err_fd = curl.take_stderr();
    const auto until = std::chrono::steady_clock::now() + deadline;
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    CurlOutputSink sink;
    char buffer[65536];
    int open = 2;
    while (open > 0) {
        if (cancel.is_cancelled() || std::chrono::steady_clock::now() >= until) return std::nullopt;
        const int ready = ::poll(fds, 2, 100);
        if (ready < 0 && errno != EINTR) return std::nullopt;
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            if (i == 0) sink.add(buffer, static_cast<std::size_t>(n));  // standard error is only drained
        }
    }
    std::optional<platform::ProcessExit> exit;
    while (!exit) {
        auto polled = curl.try_wait();
        if (!polled) return std::nullopt;
        exit = *polled;
        if (exit) break;
        if (cancel.is_cancelled() || std::chrono::steady_clock::now() >= until) return std::nullopt;
        ::usleep(20'000);
    }
    if (exit->code != 0) return std::nullopt;
    if (!sink.overflowed) return read_curl_output(sink.head);
    // The body was longer than any page we keep: what was kept stands for it, cut at the cap.
    auto meta = read_curl_output(std::string(1, 'x') + sink.tail);
    if (!meta) return std::nullopt;
    meta->body = std::move(sink.head);
    meta->truncated = true;
    return meta;
}

}  // namespace quorvel::capabilities::web::web_fetch
