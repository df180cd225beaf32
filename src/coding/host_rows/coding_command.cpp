// Coding command specs from the message catalogue.
#include "coding/host_rows/coding_command.hpp"

#include "i18n/lookup.hpp"

namespace quorvel::coding::host_rows {

// Looks the texts up on each call, so a language change shows at the next one. Catalogue usage
// wins over literal usage; with neither, as for `init`, `usage` keeps its default.
harness::HarnessCommandSpec coding_command_spec(const CodingCommandTexts& texts) {
    harness::HarnessCommandSpec spec;
    spec.name = std::string(texts.name);
    spec.description = i18n::tr_text(i18n::TextMsg(texts.description)).into_string();
    if (texts.usage)
        spec.usage = i18n::tr_text(i18n::TextMsg(*texts.usage)).into_string();
    else if (texts.literal_usage)
        spec.usage = std::string(*texts.literal_usage);
    return spec;
}

}  // namespace quorvel::coding::host_rows
