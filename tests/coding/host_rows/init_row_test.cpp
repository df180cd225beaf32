// `/init`: the built-in request in each language, the custom prompt file named by the
// configuration (where it is looked for, its size, encoding and blankness), and the delivery.
#include "coding/host_rows/init_row.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "coding/host_rows/init_prompt.hpp"
#include "harness/commands.hpp"
#include "harness/fixture.hpp"
#include "harness/seams.hpp"
#include "support/git_repo.hpp"

namespace quorvel::coding::host_rows::init_row_test {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::write_text;

// Stands between the built-in prompt and the custom text. The English prompt already ends with a
// line break, so the two here leave two blank lines after it; the Chinese one has no final break
// and gets one blank line.
const std::string kCustomHeading = "\n\n=== CUSTOM /init REQUIREMENTS ===\n";

// Keeps the configuration in `cfg` and the home directory beside it. A path resolved from the
// wrong base then lands on a different file and shows up in the result.
class InitPromptTest : public ::testing::Test {
protected:
    // A configuration naming `file` as the custom prompt, at cfg/config.toml.
    InitBinding configured(const std::string& file, bool chinese = false) {
        // Single quotes make a TOML literal string, so the backslash in `~\my-init.md` arrives as
        // written. In double quotes `\m` would be an invalid escape and the configuration would
        // not load.
        write_text(config, "init_prompt_file = '" + file + "'\n");
        return InitBinding{config, chinese, home};
    }
    // Folds success and failure into one string, so a table can hold either. The "error: " prefix
    // keeps a message from passing for prompt text.
    std::string outcome(const InitBinding& binding) {
        Result<std::string> text = init_request_text(binding);
        return text ? *text : "error: " + text.error().to_string();
    }

    // Has to stay ahead of `config` and `home`, whose initial values are built from it.
    quorvel::testing::ScratchDir scratch;
    fs::path config = scratch / "cfg/config.toml";
    fs::path home = scratch / "home";
};

TEST_F(InitPromptTest, TheBuiltInPromptStandsAloneWithoutACustomFile) {
    EXPECT_EQ(outcome({std::nullopt, false, home}), kInitPromptEn);
    EXPECT_EQ(outcome({std::nullopt, true, home}), kInitPromptZh);
    // This configuration loads but has no `init_prompt_file`, which is a different route to the
    // built-in prompt from having no configuration at all.
    write_text(config, "model = \"m\"\n");
    EXPECT_EQ(outcome({config, false, home}), kInitPromptEn);
    // A configuration that cannot be loaded counts as one without a custom prompt.
    write_text(config, "init_prompt_file = [\n");
    EXPECT_EQ(outcome({config, true, home}), kInitPromptZh);
    // A configuration path with no file behind it also falls back to the built-in prompt, without
    // an error.
    EXPECT_EQ(outcome({scratch / "missing.toml", false, home}), kInitPromptEn);

    // Five paragraphs ending with a line break; nineteen lines without a final one.
    EXPECT_TRUE(kInitPromptEn.ends_with("size target.\n"));
    // Five paragraphs have four blank-line gaps of two breaks each, and the final break makes
    // nine.
    EXPECT_EQ(std::count(kInitPromptEn.begin(), kInitPromptEn.end(), '\n'), 9);
    EXPECT_TRUE(kInitPromptZh.ends_with("最终文件使用简体中文编写。"));
    // Nineteen lines with no final break contain eighteen breaks.
    EXPECT_EQ(std::count(kInitPromptZh.begin(), kInitPromptZh.end(), '\n'), 18);
}

TEST_F(InitPromptTest, CustomPathsAreFoundFromTheConfigurationFolderOrHome) {
    // The padding and blank lines around the sentence are there to be trimmed; the expected text
    // below has none of them.
    write_text(scratch / "cfg/prompts/init.md", "\n  Use make, never cmake directly.  \n\n");
    // Also brings the home directory into being, which the `~` case at the end relies on to get
    // "Is a directory" instead of "No such file".
    write_text(home / "my-init.md", "home prompt");
    write_text(scratch / "abs.md", "absolute prompt");
    const struct {
        std::string file;
        std::string custom;
    } cases[] = {
        {"prompts/init.md", "Use make, never cmake directly."},
        {"~/my-init.md", "home prompt"},
        {"~\\my-init.md", "home prompt"},
        {(scratch / "abs.md").string(), "absolute prompt"},
    };
    // Each pass rewrites the configuration through configured() before the request is built, so
    // the cases do not affect one another.
    for (const auto& c : cases) EXPECT_EQ(outcome(configured(c.file)), std::string(kInitPromptEn) + kCustomHeading + c.custom) << c.file;
    // The language flag selects the built-in prompt alone. The heading and the custom text stay
    // the same.
    EXPECT_EQ(outcome(configured("prompts/init.md", true)),
              std::string(kInitPromptZh) + kCustomHeading + "Use make, never cmake directly.");

    // Relative to the configuration's folder, never the working directory.
    write_text(fs::current_path() / "prompts-here.md", "cwd");
    // The outcome is taken while the file still exists in the working directory and compared after
    // its removal, so the check is meaningful and a mismatch leaves no file behind.
    const std::string from_cwd = outcome(configured("prompts-here.md"));
    fs::remove(fs::current_path() / "prompts-here.md");
    EXPECT_EQ(from_cwd, "error: failed to read custom /init prompt " + (scratch / "cfg/prompts-here.md").string() +
                            ": No such file or directory (os error 2)");

    // Without a home directory "~/" is an ordinary relative path.
    write_text(config, "init_prompt_file = \"~/my-init.md\"\n");
    // With no home to expand, `~` becomes a folder name under `cfg`, and the error shows the path
    // that was really tried.
    EXPECT_EQ(outcome({config, false, std::nullopt}), "error: failed to read custom /init prompt " +
                                                          (scratch / "cfg/~/my-init.md").string() +
                                                          ": No such file or directory (os error 2)");
    // "~" alone is the home directory itself, which is no file to read.
    EXPECT_EQ(outcome(configured("~")),
              "error: failed to read custom /init prompt " + home.string() + ": Is a directory (os error 21)");
}

TEST_F(InitPromptTest, FilesThatAreTooLargeBlankOrNotUtf8AreRefused) {
    const fs::path prompt = scratch / "cfg/p.md";
    const std::string shown = prompt.string();
    // The limit is inclusive: 65536 bytes pass and 65537 do not. The index in the UTF-8 errors
    // counts bytes, so after "abc" it is 3. The byte ff cannot start a character and is invalid,
    // while e4 b8 begins a three-byte character that the file cuts short. The literal is split
    // before "def" because those letters are hex digits and would be read as part of the escape.
    const struct {
        std::string content;
        std::string expected;  // empty: accepted
    } cases[] = {
        {std::string(65536, 'a'), ""},
        {std::string(65537, 'a'), "error: custom /init prompt is too large: " + shown + " is 65537 bytes; maximum is 65536 bytes"},
        {" \n\t\r\n  ", "error: custom /init prompt is empty: " + shown},
        {"", "error: custom /init prompt is empty: " + shown},
        {"abc\xff" "def", "error: custom /init prompt must be UTF-8 (" + shown + "): invalid utf-8 sequence of 1 bytes from index 3"},
        {"abc\xe4\xb8", "error: custom /init prompt must be UTF-8 (" + shown + "): incomplete utf-8 byte sequence from index 3"},
    };
    for (const auto& c : cases) {
        write_text(prompt, c.content);
        const std::string got = outcome(configured("p.md"));
        // The accepted content is all letters, so trimming leaves it unchanged and it can be
        // compared as written.
        if (c.expected.empty()) EXPECT_EQ(got, std::string(kInitPromptEn) + kCustomHeading + c.content);
        else EXPECT_EQ(got, c.expected) << c.content.size();
    }
}

TEST_F(InitPromptTest, AFifoAsThePromptIsReadWithoutWaitingForAWriter) {
    const fs::path fifo = scratch / "cfg/fifo.md";
    // mkfifo does not create parent folders, and configured(), which writes into `cfg`, has not
    // run yet.
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A plain blocking open of a FIFO for reading would hang here, as no writer ever comes. A read
    // without a writer gets end of file at once, so the prompt counts as empty.
    EXPECT_EQ(outcome(configured("fifo.md")), "error: custom /init prompt is empty: " + fifo.string());
}

// Runs the command against a real agent, so the tests can look at what reached its inbox as well
// as at the reply.
class InitCommandTest : public harness::testing::HarnessFixture {
protected:
    void SetUp() override {
        // The base fixture is set up first, since the agent is made through it.
        HarnessFixture::SetUp();
        lead = make("lead");
    }
    std::string run(InitBinding binding) {
        harness::CommandHandle command = init_command(std::move(binding));
        // The argument is there to be disregarded: the deliveries checked below contain none of
        // these words.
        harness::CommandResult result = harness::testing::run_async(command->run(lead, "ignored words"));
        return result ? "reply: " + *result : "error: " + result.error().to_string();
    }
    harness::AgentRef lead;
    quorvel::testing::ScratchDir scratch;
};

TEST_F(InitCommandTest, TheRequestGoesToTheAgentBehindAVisibleInit) {
    EXPECT_EQ(run({std::nullopt, true, std::nullopt}), "reply: 正在读这个仓库,准备写它的说明文件。");
    // Taking the input also empties the inbox, which is why the second run below finds two entries
    // again and not four.
    std::vector<harness::InboxEntry> taken = harness::agent::take_step_input(*lead);
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(taken.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<harness::Delivery>(taken[0]));
    // The full request travels as a delivery, and the short `/init` after it is a message from the
    // person. The two kinds must not be swapped, or the long prompt would appear as something the
    // person typed.
    EXPECT_EQ(std::get<harness::Delivery>(taken[0]).text, kInitPromptZh);
    ASSERT_TRUE(std::holds_alternative<harness::InboxMessage>(taken[1]));
    EXPECT_EQ(std::get<harness::InboxMessage>(taken[1]).text, "/init");
    EXPECT_TRUE(std::holds_alternative<harness::FromPerson>(std::get<harness::InboxMessage>(taken[1]).sender));

    EXPECT_EQ(run({std::nullopt, false, std::nullopt}), "reply: Reading the repository to write its instruction file.");
    EXPECT_EQ(harness::agent::take_step_input(*lead).size(), 2u);

    // A custom prompt that cannot be used sends nothing.
    write_text(scratch / "config.toml", "init_prompt_file = \"gone.md\"\n");
    EXPECT_EQ(run({scratch / "config.toml", false, std::nullopt}),
              "error: failed to read custom /init prompt " + (scratch / "gone.md").string() +
                  ": No such file or directory (os error 2)");
    // The prompt text is settled before anything is sent, so a failure leaves no lone `/init` in
    // the inbox.
    EXPECT_FALSE(harness::agent::inbox_has_pending(*lead));
}

TEST_F(InitCommandTest, TheRowRegistersInitAndNeedsNoSeamButCommands) {
    auto commands = std::make_shared<harness::CommandRegistry>();
    // The one seam filled here. A mount that began to require another would fail this test.
    ASSERT_TRUE(plexus::service::fill<plexus::seams::Commands>(root, commands));
    // An empty binding is enough to mount; the configuration matters when the command runs.
    auto row = init_row({});
    EXPECT_EQ(row->id(), "init");
    EXPECT_EQ(row->description(), kInitRowDescription);
    ASSERT_TRUE(harness::testing::run_async(row->mount(root, {})));
    ASSERT_EQ(commands->commands.read()->size(), 1u);
    EXPECT_EQ(commands->commands.read()->front()->spec().name, "init");
}

}  // namespace
}  // namespace quorvel::coding::host_rows::init_row_test
