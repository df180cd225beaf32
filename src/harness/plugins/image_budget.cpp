// The `image-budget` row: keeps the images of one model request under a size limit.
#include "harness/plugins/image_budget.hpp"

#include <algorithm>
#include <cctype>

#include "harness/plugins/agent_loop_events.hpp"
#include "harness/plugins/policy_rows.hpp"
#include "plexus/config_record.hpp"
#include "plexus/row_records.hpp"

// g++ 12 reports Asio's own coroutine frame allocator as mismatched; the pairing is Asio's and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace quorvel::harness::image_budget {

namespace {

// Requests with images are trimmed to a byte limit before they are sent, oldest images first, with
// a note left in the text of each message that lost some. If the provider still answers that the
// body is too large, the handler goes back to the untrimmed messages, trims them to half of what
// it had just sent and tries once more. The second answer is returned whatever it is. Sizes count
// the image data as stored in the messages, not the text around it.
std::uint64_t image_bytes(const std::vector<kernel::Message>& messages) {
    std::uint64_t total = 0;
    for (const kernel::Message& m : messages)
        for (const kernel::ImageContent& image : m.images) total += image.data.size();
    return total;
}

bool has_images(const std::vector<kernel::Message>& messages) {
    return std::any_of(messages.begin(), messages.end(), [](const kernel::Message& m) { return !m.images.empty(); });
}

// One image gets the plain note; three get the same note followed by (×3).
std::string placeholder_for(std::size_t count) {
    if (count == 1) return std::string(kPlaceholder);
    return std::string(kPlaceholder) + " (\u00d7" + std::to_string(count) + ")";
}

class ImageBudgetHandler final : public plexus::ChainHandler<LlmRequestChain> {
public:
    explicit ImageBudgetHandler(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}
    plexus::Async<LlmResult> call(LlmRequest request, plexus::Next<LlmRequestChain> next) override {
        if (!has_images(request.request.messages))
            co_return co_await plexus::event::run_next(std::move(next), std::move(request));
        // Trimming erases images and edits text in place, so a copy is kept for the retry.
        const std::vector<kernel::Message> original = request.request.messages;
        trim(request.request.messages, max_bytes_);
        // Passed on without a move, since both the chain and the request may be needed for the
        // second try.
        LlmResult result = co_await plexus::event::run_next(next, request);
        const auto* error = std::get_if<LlmRequestError>(&result);
        // With no images left there is nothing more to drop, so the error is returned as it is.
        if (!error || !body_too_large(*error) || !has_images(request.request.messages)) co_return result;
        // Half of what was really sent, not of the configured limit: after sending 6 MB the retry
        // aims for 3 MB. It has to be measured before the messages are restored.
        const std::uint64_t half = image_bytes(request.request.messages) / 2;
        // Starting from the original keeps the notes right: each message gets one note with its
        // full count, not a second one added to the first.
        request.request.messages = original;
        trim(request.request.messages, half);
        co_return co_await plexus::event::run_next(std::move(next), std::move(request));
    }

private:
    std::uint64_t max_bytes_;
};

plexus::Async<Result<void>> mount_image_budget(plexus::Context ctx, const plexus::RowConfig& config) {
    auto row = plexus::row_config::read_for_mount<plexus::ImageBudgetRow>(ctx, config);
    if (!row) co_return std::move(row).error();
    event::on_request_pipeline(ctx, std::make_shared<ImageBudgetHandler>(row->max_bytes));
    co_return ok();
}

}  // namespace

// For example, six images of 10 bytes under a limit of 45 are 15 over. Two would cover that,
// rounded up to four, so two images remain.
void trim(std::vector<kernel::Message>& messages, std::uint64_t limit) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const kernel::Message& m : messages)
        for (const kernel::ImageContent& image : m.images) {
            sizes.push_back(image.data.size());
            total += image.data.size();
        }
    if (total <= limit) return;
    std::uint64_t excess = total - limit;
    std::size_t walked = 0;
    for (std::uint64_t size : sizes) {
        if (excess == 0) break;
        // The subtraction is capped because the values are unsigned and would wrap once an image
        // is larger than the remaining excess.
        excess -= std::min(excess, size);
        ++walked;
    }
    // Rounds up to a multiple of four, but not past the number of images: five needed out of six
    // becomes eight, then six.
    std::size_t drop = std::min((walked + 3) / 4 * 4, sizes.size());
    for (kernel::Message& m : messages) {
        if (drop == 0) break;
        if (m.images.empty()) continue;
        // The count runs across messages from the front, so the last message touched may lose only
        // its first few images.
        const std::size_t n = std::min(m.images.size(), drop);
        m.images.erase(m.images.begin(), m.images.begin() + static_cast<std::ptrdiff_t>(n));
        drop -= n;
        m.text = m.text.empty() ? placeholder_for(n) : m.text + "\n\n" + placeholder_for(n);
    }
}

bool body_too_large(const LlmRequestError& error) {
    // The status alone settles it; otherwise the message text is searched, for providers that
    // report the size problem under another status or none.
    if (error.status == std::optional<std::uint16_t>(413)) return true;
    std::string lower = error.message;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The last phrase is looked up in the unchanged message, since lowercasing byte by byte is
    // only meant for the ASCII phrases.
    return lower.find("body_too_large") != std::string::npos || lower.find("payload too large") != std::string::npos ||
           lower.find("request entity too large") != std::string::npos ||
           error.message.find("请求体超过") != std::string::npos;
}

}  // namespace quorvel::harness::image_budget

namespace quorvel::harness::policy {

std::shared_ptr<plexus::Plugin> image_budget_row() {
    return make_row({"image-budget", "how many image bytes one model request carries; the oldest are left out first",
                     {}, {}, {}},
                    [](plexus::Context ctx, const plexus::RowConfig& config) {
                        return image_budget::mount_image_budget(std::move(ctx), config);
                    });
}

}  // namespace quorvel::harness::policy

#pragma GCC diagnostic pop
