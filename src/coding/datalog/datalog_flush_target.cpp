// The datalog writer as a flush target.
#include "coding/datalog/datalog_flush_target.hpp"

#include <utility>

namespace quorvel::coding::datalog {

namespace flush_target_detail {

// Turns a flush request into a callback on the writer, which sends the acknowledgement when it
// runs; a request made after the writer is gone returns false.
class WriterFlushTarget final : public host_rows::DatalogFlushTarget {
public:
    explicit WriterFlushTarget(std::weak_ptr<DatalogWriter> writer) : writer_(std::move(writer)) {}

    bool request_flush(async::OneshotSender<host_rows::DatalogFlushed> ack) override {
        std::shared_ptr<DatalogWriter> writer = writer_.lock();
        if (!writer) return false;
        // Copies of the callback share one sender through the pointer, and send can be called
        // although the lambda is not mutable.
        auto held = std::make_shared<async::OneshotSender<host_rows::DatalogFlushed>>(std::move(ack));
        writer->flush_then([held] { (void)held->send(host_rows::DatalogFlushed{}); });
        return true;
    }

private:
    std::weak_ptr<DatalogWriter> writer_;
};

}  // namespace flush_target_detail

std::shared_ptr<host_rows::DatalogFlushTarget> writer_flush_target(std::weak_ptr<DatalogWriter> writer) {
    return std::make_shared<flush_target_detail::WriterFlushTarget>(std::move(writer));
}

}  // namespace quorvel::coding::datalog
