#include "core/base/process.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/errors.h"
#include "support/temp_dir.h"

namespace holdra {
namespace {

using namespace std::chrono_literals;

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool has_unreaped_child() {
  errno = 0;
  return !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

TEST(ExecuteCommand, ExitCodeAndBothStreams) {
  const CommandCase cases[] = {
      {"true", {"true"}, 0, "", ""},
      {"exit code and both streams", {"sh", "-c", "echo out; echo err >&2; exit 3"}, 3, "out\n", "err\n"},
      {"arguments are not shell text", {"echo", "a;b $HOME `id`"}, 0, "a;b $HOME `id`\n", ""},
      {"child sees LANG", {"printenv", "LANG"}, 0, "en_US.utf8\n", ""},
      {"stdin is empty", {"cat"}, 0, "", ""},
      {"killed by a signal", {"sh", "-c", "kill -9 $$"}, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = execute_command(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(ExecuteCommand, OtherEnvironmentPassesThrough) {
  ::setenv("HOLDRA_PROCESS_TEST", "kept", 1);
  auto r = execute_command({"printenv", "HOLDRA_PROCESS_TEST"});
  ::unsetenv("HOLDRA_PROCESS_TEST");
  EXPECT_EQ(r.out, "kept\n");
}

TEST(ExecuteCommand, OptionsSetEnvironmentAndReportTheEndingSignal) {
  ::setenv("HOLDRA_PROCESS_TEST", "inherited", 1);
  CommandOptions options;
  options.environment = {{"HOLDRA_PROCESS_TEST", "replaced"}, {"HOLDRA_PROCESS_NEW", "added"}};
  auto r = execute_command({"sh", "-c", "printenv HOLDRA_PROCESS_TEST HOLDRA_PROCESS_NEW LANG"}, options);
  ::unsetenv("HOLDRA_PROCESS_TEST");
  EXPECT_EQ(r.out, "replaced\nadded\nen_US.utf8\n");
  EXPECT_EQ(r.term_signal, 0);

  auto killed = execute_command({"sh", "-c", "kill -TERM $$"}, CommandOptions{});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.term_signal, SIGTERM);

  auto limited = host_command_runner().run_with({"sleep", "30"}, CommandOptions{200ms, {}});
  EXPECT_TRUE(limited.timed_out);
}

TEST(ExecuteCommand, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard error is filled first: a reader that waits on standard output alone would hang.
  auto r = execute_shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 2500000 /dev/zero | tr '\\0' o");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.size(), 3000000u);
  EXPECT_EQ(r.out.size(), 2500000u);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
}

TEST(ExecuteCommand, TimeLimitKillsTheChildAndWhatItStarted) {
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"plain child", {"sleep", "30"}},
      {"grandchild keeps the pipes open", {"sh", "-c", "echo partial; sleep 30 & sleep 30"}},
      {"child closed its output", {"sh", "-c", "exec >&- 2>&-; sleep 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = execute_command(c.args, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_FALSE(has_unreaped_child());
  }
}

TEST(ExecuteCommand, FinishedWithinTheLimitIsNotTimedOut) {
  auto r = execute_command({"sh", "-c", "echo done"}, 60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(ExecuteCommand, ProgramThatCannotStartThrows) {
  testing::TempDir dir;
  dir.write("plain.txt", "not a program");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string in_message;
  } cases[] = {
      {"not found", {"holdra-no-such-program"}, "holdra-no-such-program"},
      {"not executable", {(dir / "plain.txt").string()}, "plain.txt"},
      {"nothing given", {}, "no program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      execute_command(c.args);
      ADD_FAILURE() << "no error";
    } catch (const HoldraError& e) {
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
    }
  }
}

TEST(ExecuteCommand, LeavesNoDescriptorsAndNoChildren) {
  auto before = open_fd_count();
  execute_command({"sh", "-c", "echo x; echo y >&2"});
  execute_command({"sleep", "30"}, 50ms);
  EXPECT_THROW(execute_command({"holdra-no-such-program"}), HoldraError);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(has_unreaped_child());
}

TEST(ExecuteShell, RunsAPipeline) {
  auto r = execute_shell("echo abc | tr a-c x-z");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "xyz\n");
}

TEST(HostCommandRunner, RunsForReal) {
  auto& runner = host_command_runner();
  EXPECT_EQ(runner.run({"echo", "hi"}).out, "hi\n");
  EXPECT_EQ(runner.run_shell("echo hi | tr h H").out, "Hi\n");
  EXPECT_EQ(execute_and_get_output({"printf", "a\\0b"}), std::string("a\0b", 3));
}

TEST(ExecutePipeline, EachStageFeedsTheNextWithoutAShell) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> stages;
    std::optional<std::string> input;
    int exit_code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"one stage", {{"printf", "a b\nc d\n"}}, std::nullopt, 0, "a b\nc d\n"},
      {"filters", {{"printf", "a b\nc d\n"}, {"grep", "c"}, {"awk", "{print $2}"}}, std::nullopt, 0, "d\n"},
      {"no shell between", {{"printf", "%s\n", "$HOME;*"}, {"cat"}}, std::nullopt, 0, "$HOME;*\n"},
      {"input to the first", {{"sed", "s/x/y/"}, {"tr", "y", "z"}}, "axb\n", 0, "azb\n"},
      {"the last one's status", {{"printf", "a\n"}, {"grep", "b"}}, std::nullopt, 1, ""},
      {"a failing first stage", {{"false"}, {"cat"}}, std::nullopt, 0, ""},
      {"large input", {{"wc", "-c"}}, std::string(1 << 20, 'x'), 0, "1048576\n"},
      {"a stage that stops reading", {{"head", "-c", "1"}}, std::string(1 << 20, 'x'), 0, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = execute_pipeline(c.stages, CommandOptions{}, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(c.out, r.out);
  }
}

TEST(ExecutePipeline, VariablesReachTheChildrenAloneAndErrorsAreGathered) {
  CommandOptions options;
  options.environment = {{"HOLDRA_PIPELINE_TEST", "0"}};
  const auto r = execute_pipeline({{"sh", "-c", "echo $HOLDRA_PIPELINE_TEST; echo one >&2"},
                                   {"sh", "-c", "cat; printenv HOLDRA_PIPELINE_TEST; echo two >&2"}},
                                  options);
  EXPECT_EQ(r.out, "0\n0\n");
  EXPECT_NE(r.err.find("one"), std::string::npos);
  EXPECT_NE(r.err.find("two"), std::string::npos);
  EXPECT_EQ(std::getenv("HOLDRA_PIPELINE_TEST"), nullptr);
}

TEST(ExecutePipeline, ATimeLimitOrAMissingProgramEndsEveryStageAndLeavesNothing) {
  auto before = open_fd_count();
  CommandOptions limited;
  limited.timeout = 100ms;
  const auto r = execute_pipeline({{"sleep", "30"}, {"cat"}}, limited);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THROW(execute_pipeline({{"sleep", "30"}, {"holdra-no-such-program"}}, CommandOptions{}), HoldraError);
  EXPECT_THROW(execute_pipeline({}, CommandOptions{}), HoldraError);
  EXPECT_THROW(execute_pipeline({{"echo"}, {}}, CommandOptions{}), HoldraError);
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_FALSE(has_unreaped_child());
}

}  // namespace
}  // namespace holdra
