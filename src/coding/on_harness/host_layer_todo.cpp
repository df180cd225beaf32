// The todo-eager hook's mode and model switch.
#include "coding/on_harness/host_layer_todo.hpp"

#include <string>

#include "base/text.hpp"

namespace quorvel::coding::on_harness {

// Derives the hook's mode and flash flag from the requested mode, overriding it in two cases that
// cannot both apply, since one needs `always` and the other `auto_`. Other combinations pass
// through unchanged.
TodoEagerValues todo_eager_values(config::TodoEager mode, std::string_view model, std::string_view provider_kind) {
    std::string name = text::ascii_lower(model);
    for (char& c : name)
        if (c == '_' || c == ' ' || c == '\t') c = '-';
    const bool ollama = text::ascii_iequals(provider_kind, "ollama");
    const bool deepseek_v4 = name.find("deepseek") != std::string::npos && name.find("v4") != std::string::npos;
    const bool flash = name.find("flash") != std::string::npos;
    using config::TodoEager;

    TodoEagerValues out{mode, false};
    if (mode == TodoEager::always && ollama) out.mode = TodoEager::preferred;
    // In automatic mode `DeepSeek-V4-Flash` gives preferred and true, but preferred and false on
    // ollama: the provider clears the flag, not the mode.
    if (deepseek_v4 && mode == TodoEager::auto_) {
        out.mode = flash ? TodoEager::preferred : TodoEager::auto_;
        out.flash_model = flash && !ollama;
    }
    return out;
}

}  // namespace quorvel::coding::on_harness
