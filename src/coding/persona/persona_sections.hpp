// The fixed texts of the coding persona, section by section, without the line breaks that join them.
#pragma once

#include <string_view>

namespace quorvel::coding::persona::sections {

// The opening paragraph; {product}, {provider} and {model} are filled in.
extern const std::string_view kOpening;
extern const std::string_view kPrecedence;
extern const std::string_view kContentSafety;
extern const std::string_view kWorkingRules;
extern const std::string_view kCommitLanguage;
// {commit_address} is the build's commit address.
extern const std::string_view kCommitTrailer;
// What holds on this machine: Linux, with bash.
extern const std::string_view kPlatform;
// For model families that shell out for file work.
extern const std::string_view kToolDiscipline;
// For model families that stop early or paper over failures.
extern const std::string_view kExecutionDiscipline;
extern const std::string_view kUserCommunication;
extern const std::string_view kMemory;
extern const std::string_view kSkills;
extern const std::string_view kOffline;

}  // namespace quorvel::coding::persona::sections
