// The generated catalogue tables: one entry per message id and language.
#pragma once

#include <string_view>

#include "i18n/msg_id.hpp"

namespace quorvel::i18n::detail {

struct CatalogEntry {
    std::string_view text;
    bool templated = false;  // holds "{N}"-style tokens that need the message's values
    bool present = false;
};

extern const CatalogEntry kMsgEn[kMsgIdCount];
extern const CatalogEntry kMsgZh[kMsgIdCount];
extern const CatalogEntry kTextEn[kTextMsgIdCount];
extern const CatalogEntry kTextZh[kTextMsgIdCount];

}  // namespace quorvel::i18n::detail
