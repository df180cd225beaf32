// Reader of [permissions].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

// Reads the permissions section: two enumerated settings whose words are matched by position, and
// two lists of strings. Absent keys keep the defaults of PermissionsConfig, and a word list must
// follow its enumeration's order.
const Field<PermissionsConfig> kPermissionFields[] = {
    {"automation_approval", word<&PermissionsConfig::automation_approval, &kAutomationApprovalWords>},
    {"default_mode", word<&PermissionsConfig::default_mode, &kPermissionModeWords>},
    {"allow", text_list<&PermissionsConfig::allow>},
    {"deny", text_list<&PermissionsConfig::deny>},
};

}  // namespace

PermissionsConfig read_permissions(const Value& value, const Ctx& ctx) {
    return read_record<PermissionsConfig>(value, {"PermissionsConfig", kPermissionFields}, ctx);
}

}  // namespace quorvel::config::detail
