// Readers of [telemetry], [notifications] and [datalog].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Written as an array, [telemetry] needs both elements although both keys are optional.
using T = TelemetryConfig;
const Field<T> kTelemetryFields[] = {
    {"enabled", boolean<&T::enabled>, false, false, /*array_required=*/true},
    {"endpoint", text<&T::endpoint>, false, false, /*array_required=*/true},
};

using N = NotificationConfig;
const Field<N> kNotificationFields[] = {
    {"enabled", boolean<&N::enabled>},
    {"min_duration_secs", u64<&N::min_duration_secs>},
    {"terminal", boolean<&N::terminal>},
    {"system", boolean<&N::system>},
    {"bell", boolean<&N::bell>},
    {"background_only", boolean<&N::background_only>},
};

using D = DatalogConfig;
const Field<D> kDatalogFields[] = {
    {"enabled", boolean<&D::enabled>},
    {"dir", text<&D::dir>},
};

}  // namespace

TelemetryConfig read_telemetry(const Value& value, const Ctx& ctx) {
    return read_record<T>(value, {"TelemetryConfig", kTelemetryFields}, ctx);
}

NotificationConfig read_notifications(const Value& value, const Ctx& ctx) {
    return read_record<N>(value, {"NotificationConfig", kNotificationFields}, ctx);
}

DatalogConfig read_datalog(const Value& value, const Ctx& ctx) {
    // Only a wholly absent [datalog] gets the default directory.
    D present;
    present.dir.reset();
    return read_record<D>(value, {"DatalogConfig", kDatalogFields}, ctx, present);
}

}  // namespace quorvel::config::detail
