// Readers of [telemetry], [notifications] and [datalog].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Written as an array, [telemetry] needs both elements although both keys are optional.
const Field<TelemetryConfig> kTelemetryFields[] = {
    {"enabled", boolean<&TelemetryConfig::enabled>, false, /*array_required=*/true},
    {"endpoint", text<&TelemetryConfig::endpoint>, false, /*array_required=*/true},
};

const Field<NotificationConfig> kNotificationFields[] = {
    {"enabled", boolean<&NotificationConfig::enabled>},
    {"min_duration_secs", u64<&NotificationConfig::min_duration_secs>},
    {"terminal", boolean<&NotificationConfig::terminal>},
    {"system", boolean<&NotificationConfig::system>},
    {"bell", boolean<&NotificationConfig::bell>},
    {"background_only", boolean<&NotificationConfig::background_only>},
};

const Field<DatalogConfig> kDatalogFields[] = {
    {"enabled", boolean<&DatalogConfig::enabled>},
    {"dir", text<&DatalogConfig::dir>},
};

}  // namespace

TelemetryConfig read_telemetry(const Value& value, const Ctx& ctx) {
    return read_record<TelemetryConfig>(value, {"TelemetryConfig", kTelemetryFields}, ctx);
}

NotificationConfig read_notifications(const Value& value, const Ctx& ctx) {
    return read_record<NotificationConfig>(value, {"NotificationConfig", kNotificationFields}, ctx);
}

DatalogConfig read_datalog(const Value& value, const Ctx& ctx) {
    // Only a wholly absent [datalog] gets the default directory.
    DatalogConfig present;
    present.dir.reset();
    return read_record<DatalogConfig>(value, {"DatalogConfig", kDatalogFields}, ctx, present);
}

}  // namespace quorvel::config::detail
