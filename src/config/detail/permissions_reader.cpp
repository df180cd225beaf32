// Reader of [permissions].
#include "config/detail/fields.hpp"
#include "config/detail/sections.hpp"

namespace quorvel::config::detail {
namespace {

using P = PermissionsConfig;
const Field<P> kPermissionFields[] = {
    {"automation_approval", word<&P::automation_approval, &kAutomationApprovalWords>},
    {"default_mode", word<&P::default_mode, &kPermissionModeWords>},
    {"allow", text_list<&P::allow>},
    {"deny", text_list<&P::deny>},
};

}  // namespace

PermissionsConfig read_permissions(const Value& value, const Ctx& ctx) {
    return read_record<P>(value, {"PermissionsConfig", kPermissionFields}, ctx);
}

}  // namespace quorvel::config::detail
