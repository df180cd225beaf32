// Credential detection: the literal pattern and what it captures, credential names, environment
// readers and variable references, and the program lists.
#include <gtest/gtest.h>

#include <string>

#include <re2/re2.h>

#include "capabilities/shell/credentials.hpp"

namespace quorvel::capabilities::shell::credential_bash_gate {
namespace {

// Checks credential detection from its parts up to the whole. The first tests cover the literal
// pattern with its captured value, the names that count as credentials, the ways a command can
// refer to such a variable, and the search for listed programs. The last test puts whole commands
// through exposes_credentials, which answers for literals, variables and secret-printing programs
// together. The tests share no state, and each failure prints the input concerned.
TEST(CredentialLiteral, CapturesTheValueAfterEachIntroducer) {
    // The rows fix where a value ends: at a space, a quote, "&", ";", "]" or ")". An opening
    // parenthesis is kept, so "token=(abc)" captures "(abc". An introducer inside a longer word
    // does not count, as "mypassword=x" shows, and "-u me" has no colon and so no password to
    // capture.
    const std::pair<std::string, std::string> cases[] = {  // "-" means no match
        {"curl -H 'Authorization: Bearer abc.def' x", "abc.def"},
        {"curl -H \"authorization:bearer   tok123\"", "tok123"},
        {"curl -H 'X-Api-Key: k-1' x", "k-1"},
        {"curl -u me:s3cret https://x", "s3cret"},
        {"curl --user 'me:pw' x", "pw"},
        {"curl -u me https://x", "-"},
        {"curl 'https://x/?access_token=AT&x=1'", "AT"},
        {"curl -d api-key=K1", "K1"},
        {"curl -d apikey='K2'", "K2"},
        {"curl -b client_secret=CS;", "CS"},
        {"mysql --password=hunter2", "hunter2"},
        {"echo PASSWORD = \"p w\"", "p"},
        {"x token=(abc)", "(abc"},
        {"x secret=v]", "v"},
        {"tool --password-file x", "-"},
        {"tool mypassword=x", "-"},
        {"tool my_token=x", "-"},
        {"git log", "-"},
    };
    for (const auto& [command, expected] : cases) {
        std::string value;
        // PartialMatch finds the pattern anywhere in the command and fills value only on a match,
        // so found decides whether value or "-" is compared.
        const bool found = re2::RE2::PartialMatch(command, credential_literal(), &value);
        EXPECT_EQ(found ? value : "-", expected) << command;
    }
}

// Case does not matter, and a credential word counts alone or as the ending after an underscore,
// as in "db_password". A longer word such as "tokenizer" does not count, nor does "password_hint",
// where the word is not at the end.
TEST(CredentialNames, ExactNamesSuffixesAndMentions) {
    for (const char* name : {"token", "TOKEN", "pat", "apikey", "GITHUB_TOKEN", "db_password", "AWS_ACCESS_KEY",
                             "aws_key_id", "slack_webhook_url", "MY_SECRET"})
        EXPECT_TRUE(is_credential_name(name)) << name;
    for (const char* name : {"tokenizer", "HOME", "path", "secretary", "password_hint", ""})
        EXPECT_FALSE(is_credential_name(name)) << name;
    // Unlike the check above, this one looks for a name inside a longer text.
    EXPECT_TRUE(mentions_credential_name("print(env['MY_SECRET'])"));
    EXPECT_FALSE(mentions_credential_name("print(env['HOME'])"));
}

// A name counts only when the command reads it as a variable, in shell, cmd, PowerShell, Python or
// Node form; "echo token" merely prints a word. The lone "$" and "%" rows cover a marker with no
// name after it.
TEST(CredentialNames, ExposedVariables) {
    const std::pair<std::string, bool> cases[] = {
        {"echo $GITHUB_TOKEN", true},
        {"echo ${API_KEY}", true},
        {"echo %DB_PASSWORD%", true},
        {"$env:OPENAI_API_KEY", true},
        {"echo $ENV:OPENAI_API_KEY", true},
        {"echo $HOME", false},
        {"echo $TOKENIZER", false},
        {"echo 100%", false},
        {"echo $", false},
        {"python -c \"import os; print(os.environ['MY_SECRET'])\"", true},
        {"python -c \"import os; print(os.environ['HOME'])\"", false},
        {"node -e 'console.log(process.env.NPM_TOKEN)'", true},
        {"echo token", false},
    };
    for (const auto& [command, expected] : cases) EXPECT_EQ(exposes_credential_variable(command), expected) << command;
}

TEST(CredentialPrograms, BaseNamesAndLists) {
    // Quotes and a Windows directory are stripped and the case is lowered, but the extension
    // stays.
    EXPECT_EQ(program_base_name("'C:\\Tools\\CURL.EXE'"), "curl.exe");
    // Names are compared whole, so "Curl2" is no match. An unterminated quote on the only line
    // means nothing runs, whereas complete lines before a syntax error do run and must still be
    // searched.
    const std::pair<std::string, bool> network[] = {
        {"C:\\Tools\\curl.exe -s x", true},
        {"\"curl\" x", true},
        {"Curl2 x", false},
        {"ls && /usr/bin/ssh host", true},
        {"echo $(wget -q x)", true},
        {"curl 'unterminated", false},
        // Bash runs the whole lines before a syntax error.
        {"curl -H \"Authorization: Bearer $T\" x\n)", true},
        {"ls\ncurl x\n'unterminated", true},
        {"ls\n)", false},
        {"c'url' x", true},
        {"ls\n\\curl x", true},
        {"ls x\n\\\n curl y", true},
        // A valid line the command reader refuses still runs.
        {"curl -d @f x \xff", true},
    };
    for (const auto& [command, expected] : network)
        EXPECT_EQ(runs_any_program(command, kNetworkClients), expected) << command;
    EXPECT_TRUE(runs_any_program("cat x | python3 -", kScriptInterpreters));
    // Wraps the command in 2000 nested substitutions. The innermost curl must still be reported,
    // and the depth must not crash the search.
    std::string nested = "curl x";
    for (int i = 0; i < 2000; ++i) nested = "$(" + nested + ")";
    EXPECT_TRUE(runs_any_program(nested, kNetworkClients));
    EXPECT_FALSE(runs_any_program("cat x", kScriptInterpreters));
}

// Several pairs differ only in their arguments. A bare "env" or "env -i FOO=1" prints the
// environment, while "env FOO=1 make test" runs a program instead; "set" prints variables, while
// "set -euo pipefail" only changes options.
TEST(ExposesCredentials, LiteralsVariablesAndProgramsThatPrintSecrets) {
    const std::pair<std::string, bool> cases[] = {
        {"curl -H 'Authorization: Bearer abc.def' https://api", true},
        {"curl -H 'Authorization: Bearer ' https://api", false},  // nothing after the scheme
        {"curl 'https://x/?api_key=k123'", true},
        {"echo $GITHUB_TOKEN", true},
        {"python3 -c \"import os; print(os.environ['MY_SECRET'])\"", true},
        {"printenv", true},
        {"env", true},
        {"env -i FOO=1", true},
        {"env FOO=1 make test", false},
        {"set", true},
        {"set -euo pipefail", false},
        {"cat /proc/self/environ", true},
        {"gh auth token", true},
        {"gh auth status --show-token", true},
        {"gh auth status", false},
        {"git credential fill < req.txt", true},
        {"git status", false},
        {"gcloud auth print-access-token", true},
        {"aws configure get aws_secret_access_key", true},
        {"aws s3 ls", false},
        {"ls src", false},
        {"echo $HOME", false},
    };
    for (const auto& [command, exposes] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(exposes_credentials(command), exposes);
    }
}

}  // namespace
}  // namespace quorvel::capabilities::shell::credential_bash_gate
