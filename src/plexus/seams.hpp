// The framework's typed seams: each tag names a seam and the service it carries.
#pragma once

#include <string_view>

#include "plexus/service.hpp"

namespace quorvel::plexus {

// Services whose interfaces belong to the components that implement them; they are opaque here
// and completed (as `quorvel::plexus::<Name>`) by the owning component. The tables only store
// shared handles to them.
class World;               // the execution world's filesystem access
class Shell;               // the execution world's command interpreter
class Opener;              // shows files and URLs to the person
class Provider;            // a model back end
class Toolbox;             // the tool catalogue
class PromptRegistry;      // system-prompt fragments
class DelegationLane;      // what a delegated agent may touch
class Approver;            // asked before a tool call runs
class UserQuestions;       // puts a question to the person
class Ui;                  // the front end attached to the harness
class Compactor;           // the conversation compactor
class SessionTitle;        // the session-title service
class SessionDefaults;     // what a new session starts from
class SessionPersistence;  // where committed session events go
class McpServers;          // the MCP server set
class SkillCatalog;        // the skill catalogue
class CommandRegistry;     // the command registry
class OperationsRegistry;  // the row self-description registry
class OutputArtifacts;     // tool output kept as artifacts
class Modes;               // the agent modes
class Control;             // the harness web front end's control service

namespace seams {

#define QUORVEL_PLEXUS_SEAM(Tag, text, ServiceType)        \
    struct Tag {                                           \
        static constexpr std::string_view name = text;     \
        using Service = ServiceType;                       \
    }

QUORVEL_PLEXUS_SEAM(Fs, "fs", World);
QUORVEL_PLEXUS_SEAM(ShellSeam, "shell", Shell);
QUORVEL_PLEXUS_SEAM(OpenerSeam, "opener", Opener);
QUORVEL_PLEXUS_SEAM(Tools, "tools", Toolbox);
QUORVEL_PLEXUS_SEAM(SystemPrompt, "system-prompt", PromptRegistry);
QUORVEL_PLEXUS_SEAM(Llm, "llm", Provider);
QUORVEL_PLEXUS_SEAM(LlmUtility, "llm-utility", Provider);
QUORVEL_PLEXUS_SEAM(LlmDelegated, "llm-delegated", Provider);  // the model delegated agents run on
QUORVEL_PLEXUS_SEAM(DelegationLaneSeam, "delegation-lane", DelegationLane);
QUORVEL_PLEXUS_SEAM(Approval, "approval", Approver);
QUORVEL_PLEXUS_SEAM(UserQuestionsSeam, "user-questions", UserQuestions);
QUORVEL_PLEXUS_SEAM(UiSeam, "ui", Ui);
QUORVEL_PLEXUS_SEAM(Compaction, "compaction", Compactor);
QUORVEL_PLEXUS_SEAM(SessionTitleSeam, "session-title", SessionTitle);
QUORVEL_PLEXUS_SEAM(SessionDefaultsSeam, "session-defaults", SessionDefaults);
QUORVEL_PLEXUS_SEAM(SessionPersistenceSeam, "session-persistence", SessionPersistence);
QUORVEL_PLEXUS_SEAM(Mcp, "mcp", McpServers);
QUORVEL_PLEXUS_SEAM(Skills, "skills", SkillCatalog);
QUORVEL_PLEXUS_SEAM(Commands, "commands", CommandRegistry);
QUORVEL_PLEXUS_SEAM(Operations, "operations", OperationsRegistry);
QUORVEL_PLEXUS_SEAM(OutputArtifactsSeam, "output-artifacts", OutputArtifacts);
QUORVEL_PLEXUS_SEAM(ModesSeam, "modes", Modes);
QUORVEL_PLEXUS_SEAM(ControlSeam, "control", Control);

#undef QUORVEL_PLEXUS_SEAM

}  // namespace seams

}  // namespace quorvel::plexus
