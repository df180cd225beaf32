// The `llm-injected` row: fills `llm` with a provider the host built, named by its table id.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "coding/host_rows/provider_table.hpp"
#include "plexus/plugin.hpp"

namespace quorvel::coding::host_rows {

struct LlmRow {
    std::string provider_id;

    static constexpr std::string_view kName = "LlmRow";
    template <class F>
    static void fields(F& f) {
        f.required("provider_id", &LlmRow::provider_id);
    }
};

// The patch that points `llm` at another provider of the table.
using LlmInjectedRow = LlmRow;

// The self-description line about the conversation's model.
std::string model_description(std::string_view model);

std::shared_ptr<plexus::Plugin> llm_injected_row(std::shared_ptr<ProviderTable> table);

}  // namespace quorvel::coding::host_rows
