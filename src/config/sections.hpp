// The section records of config.toml, one header each; included by config.hpp.
#pragma once

#include "config/coding.hpp"
#include "config/compaction.hpp"
#include "config/datalog.hpp"
#include "config/goal.hpp"
#include "config/lsp.hpp"
#include "config/modes.hpp"
#include "config/notifications.hpp"
#include "config/permissions.hpp"
#include "config/plugin.hpp"
#include "config/skills.hpp"
#include "config/subagent.hpp"
#include "config/telemetry.hpp"
#include "config/tools.hpp"
#include "config/ui.hpp"
#include "config/web_search.hpp"
