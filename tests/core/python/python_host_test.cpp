#include "core/python/python_host.h"

#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace holdra {
namespace {

using Outcome = PythonRunResult::Outcome;
using testing::TempDir;

// Module files in these tests are "ENC:" + source; the run's decrypt strips it.
std::string encrypted(const std::string& source) { return "ENC:" + source; }

std::string strip_prefix(const std::string& token) {
  if (token.rfind("ENC:", 0) != 0) throw HoldraError("not a token of ours");
  return token.substr(4);
}

struct Calls {
  std::vector<std::pair<std::string, json>> seen;
};

PythonRun make_run(const TempDir& dir, Calls* calls = nullptr) {
  PythonRun run;
  run.main_path = dir / "main.py";
  run.module_dirs = {dir.path()};
  run.decrypt = strip_prefix;
  run.api_values = {{"action", {{"id", 7}, {"parameters", "p=1"}}}, {"execution_path", dir.path().string()},
                    {"config", {{"invid", "u-1"}}}};
  run.call = [calls](const std::string& name, const json& args) -> json {
    if (calls) calls->seen.emplace_back(name, args);
    if (name == "run_command") return {{"exit_code", 0}, {"stdout", "hi\n"}, {"stderr", ""}};
    if (name == "fail") throw HoldraError("the agent refused");
    return nullptr;
  };
  return run;
}

const char* kRunner = R"(
class ServerActionRunner:
    def __init__(self, deployment_api):
        self.api = deployment_api
    def run(self):
)";

std::string runner(const std::string& body) { return std::string(kRunner) + body; }

TEST(PythonHost, RunsTheEntryAndGivesItsFourValues) {
  TempDir dir;
  dir.write("main.py", encrypted(runner("        return 0, 'done', '', None\n")));
  const auto result = PythonHost::instance().run(make_run(dir));
  ASSERT_EQ(result.outcome, Outcome::returned) << result.trace;
  EXPECT_EQ(result.value, json::parse(R"([0, "done", "", null])"));
}

TEST(PythonHost, StartsIsolatedWithoutSignalHandlers) {
  auto& host = PythonHost::instance();
  EXPECT_EQ(host.evaluate("sys.flags.isolated"), "1");
  EXPECT_EQ(host.evaluate("sys.flags.no_user_site"), "1");
  EXPECT_EQ(host.evaluate("sys.flags.ignore_environment"), "1");
  // The process's signal dispositions stay the agent's, also once a script
  // imported the signal module.
  host.evaluate("__import__('subprocess')");
  for (int signal_number : {SIGINT, SIGTERM, SIGPIPE}) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(signal_number, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << signal_number;
  }
  EXPECT_EQ(host.evaluate("sys.version_info[:2]"), "(3, 11)");
}

TEST(PythonHost, ProvidesTheInterfacesOfOlderScripts) {
  auto& host = PythonHost::instance();
  for (const char* check : {"collections.Mapping is collections.abc.Mapping",
                            "collections.Iterable is collections.abc.Iterable",
                            "time.clock is time.perf_counter", "base64.encodestring(b'a') == b'YQ==\\n'",
                            "base64.decodestring(b'YQ==') == b'a'", "threading.Thread.isAlive is threading.Thread.is_alive"})
    EXPECT_EQ(host.evaluate(check), "True") << check;
}

// The host survives each way a script can end badly, and the next run works.
TEST(PythonHost, SurvivesScriptsThatEndBadly) {
  struct Case {
    const char* what;
    std::string body;
    Outcome outcome;
    const char* in_trace;
    const char* in_stderr;
  };
  const std::vector<Case> cases = {
      {"raises", "        raise ValueError('broken script')\n", Outcome::raised, "ValueError: broken script", ""},
      {"writes to stderr", "        import sys\n        sys.stderr.write('warned\\n')\n        return 1, '', '', 0\n",
       Outcome::returned, "", "warned"},
      {"calls sys.exit", "        import sys\n        sys.exit(3)\n", Outcome::raised, "SystemExit: 3", ""},
      {"loops past its limit", "        while True:\n            pass\n", Outcome::timed_out, "ScriptTimeout", ""},
      {"swallows exceptions past its limit",
       "        while True:\n            try:\n                sum(range(1000))\n            except Exception:\n"
       "                pass\n",
       Outcome::timed_out, "ScriptTimeout", ""},
      {"breaks in construction", "        pass\n    x = undefined_name\n", Outcome::raised, "", ""},
  };
  auto& host = PythonHost::instance();
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("main.py", encrypted(runner(c.body)));
    PythonRun run = make_run(dir);
    run.time_limit = std::chrono::milliseconds{300};
    const auto result = host.run(run);
    EXPECT_EQ(result.outcome, c.outcome) << c.what << "\n" << result.trace;
    EXPECT_NE(result.trace.find(c.in_trace), std::string::npos) << c.what << "\n" << result.trace;
    EXPECT_NE(result.captured_stderr.find(c.in_stderr), std::string::npos) << c.what;
    EXPECT_EQ(host.evaluate("sys.stdout is sys.__stdout__ and sys.stderr is sys.__stderr__"), "True") << c.what;
    EXPECT_EQ(host.evaluate("'task_module' in sys.modules"), "False") << c.what;
    EXPECT_EQ(host.evaluate("any(type(f).__name__ == 'EncryptedMetaPathFinder' for f in sys.meta_path)"), "False")
        << c.what;

    TempDir next;
    next.write("main.py", encrypted(runner("        return 0, 'after', '', 0\n")));
    EXPECT_EQ(host.run(make_run(next)).outcome, Outcome::returned) << "after: " << c.what;
  }
}

TEST(PythonHost, CapturesPrintedOutputPerRun) {
  TempDir dir;
  dir.write("main.py", encrypted(runner("        print('one line')\n        return 0, '', '', 0\n")));
  auto& host = PythonHost::instance();
  EXPECT_EQ(host.run(make_run(dir)).captured_stdout, "one line\n");
  TempDir quiet;
  quiet.write("main.py", encrypted(runner("        return 0, '', '', 0\n")));
  EXPECT_EQ(host.run(make_run(quiet)).captured_stdout, "");
}

TEST(PythonHost, ImportsEncryptedHelpersAndPackagesFromTheRunFolder) {
  TempDir dir;
  dir.write("helper.py", encrypted("VALUE = 'from helper'\n"));
  dir.write("tools/__init__.py", encrypted("NAME = 'tools'\n"));
  dir.write("tools/inner.py", encrypted("from helper import VALUE\nTEXT = VALUE + ' via inner'\n"));
  dir.write("main.py", encrypted("import helper\nimport tools\nfrom tools import inner\n" +
                                 runner("        return 0, inner.TEXT + '/' + tools.NAME, '', 0\n")));
  const auto result = PythonHost::instance().run(make_run(dir));
  ASSERT_EQ(result.outcome, Outcome::returned) << result.trace;
  EXPECT_EQ(result.value[1], "from helper via inner/tools");
  auto& host = PythonHost::instance();
  for (const char* name : {"helper", "tools", "tools.inner", "task_module"})
    EXPECT_EQ(host.evaluate(std::string("'") + name + "' in sys.modules"), "False") << name;
}

TEST(PythonHost, TwoRunsWithHelpersOfTheSameNameEachGetTheirOwn) {
  TempDir first;
  TempDir second;
  for (const auto* dir : {&first, &second}) {
    const std::string tag = dir == &first ? "first" : "second";
    dir->write("common.py", encrypted("TAG = '" + tag + "'\n"));
    dir->write("main.py", encrypted("import common\n" + runner("        return 0, common.TAG, '', 0\n")));
  }
  auto& host = PythonHost::instance();
  EXPECT_EQ(host.run(make_run(first)).value[1], "first");
  EXPECT_EQ(host.run(make_run(second)).value[1], "second");
}

TEST(PythonHost, AModuleThatDoesNotDecryptIsAnImportError) {
  TempDir dir;
  dir.write("helper.py", "plain text, not a token");
  dir.write("main.py", encrypted("import helper\n" + runner("        return 0, '', '', 0\n")));
  const auto result = PythonHost::instance().run(make_run(dir));
  EXPECT_EQ(result.outcome, Outcome::raised);
  EXPECT_NE(result.trace.find("ImportError: Error while importing module"), std::string::npos) << result.trace;
}

TEST(PythonHost, ToolCallsReachTheAgentAndItsErrorsReachTheScript) {
  TempDir dir;
  dir.write("main.py", encrypted(runner(R"(        api = self.api
        api.log.info('hello %s', 'there')
        api.notify(3, 'going')
        code, out, err = api.command_runner.run_command(['echo', 'hi'], timeout=5)
        try:
            __import__('_holdra').call('fail', '{}')
            failed = ''
        except RuntimeError as e:
            failed = str(e)
        return code, out + '|' + failed + '|' + api.action.parameters + '|' + api.config.invid, '', 0
)")));
  Calls calls;
  const auto result = PythonHost::instance().run(make_run(dir, &calls));
  ASSERT_EQ(result.outcome, Outcome::returned) << result.trace;
  EXPECT_EQ(result.value[1], "hi\n|the agent refused|p=1|u-1");
  ASSERT_GE(calls.seen.size(), 3u);
  EXPECT_EQ(calls.seen[0].first, "log");
  EXPECT_EQ(calls.seen[0].second, json::parse(R"({"level": "INFO", "message": "hello there"})"));
  EXPECT_EQ(calls.seen[1].first, "notify");
  EXPECT_EQ(calls.seen[1].second["status"], 3);
  EXPECT_EQ(calls.seen[2].first, "run_command");
  EXPECT_EQ(calls.seen[2].second, json::parse(R"({"command": ["echo", "hi"], "timeout": 5, "shell": false})"));
}

TEST(PythonHost, PlainModulesLoadWithoutDecryption) {
  TempDir dir;
  dir.write("main.py", runner("        return 5, '', '', 0\n"));
  PythonRun run = make_run(dir);
  run.encrypted = false;
  run.decrypt = nullptr;
  EXPECT_EQ(PythonHost::instance().run(run).value[0], 5);
}

// A hundred runs leave no modules and no growing number of live objects.
TEST(PythonHost, AHundredRunsLeaveNothingBehind) {
  TempDir dir;
  dir.write("helper.py", encrypted("DATA = list(range(1000))\n"));
  dir.write("main.py", encrypted("import helper\n" + runner("        print('x' * 1000)\n"
                                                            "        return 0, str(len(helper.DATA)), '', 0\n")));
  auto& host = PythonHost::instance();
  for (int i = 0; i < 5; ++i) host.run(make_run(dir));  // caches warm up
  host.evaluate("globals().__setitem__('_modules_before', set(sys.modules) | {'gc'})");
  const long objects_before = std::stol(host.evaluate("__import__('gc').collect() * 0 + len(__import__('gc').get_objects())"));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(host.run(make_run(dir)).outcome, Outcome::returned);
  const std::string new_modules = host.evaluate("sorted(set(sys.modules) - _modules_before)");
  const long objects_after = std::stol(host.evaluate("__import__('gc').collect() * 0 + len(__import__('gc').get_objects())"));
  EXPECT_EQ(new_modules, "[]");
  EXPECT_LT(objects_after - objects_before, 200);
}

// A remote task's run: its module from memory, run() with the task's keywords.
PythonRun task_run(const std::string& source, const json& params, Calls* calls = nullptr) {
  PythonRun run;
  run.main_source = source;
  run.entry = PythonRun::Entry::task_function;
  run.encrypted = false;
  run.api_values = {{"config", {{"invid", "u-1"}}},
                    {"task_data", {{"pk", 9}, {"name", "probe"}, {"params", params}}},
                    {"params", params}};
  run.call = [calls](const std::string& name, const json& args) -> json {
    if (calls) calls->seen.emplace_back(name, args);
    if (name == "api_headers") return {{"Accept", "application/json"}};
    if (name == "run_doctor") return {{"service", true}};
    return nullptr;
  };
  return run;
}

TEST(PythonHostTask, CallsRunWithTheTaskKeywords) {
  struct Case {
    const char* what;
    std::string source;
    json params;
    Outcome outcome;
    std::string printed;  // standard output
    int runs;             // how often the body ran (the module prints "ran" each time)
    const char* in_trace;
  };
  const std::string counts = "import sys\n";
  const std::vector<Case> cases = {
      {"every keyword",
       "def run(config, task_data, get_headers_method, run_doctor, **params):\n"
       "    print('ran', config.invid, task_data['pk'], get_headers_method()['Accept'], sorted(params),\n"
       "          run_doctor()['service'])\n",
       {{"a", 1}, {"b", "x"}}, Outcome::returned, "ran u-1 9 application/json ['a', 'b'] True\n", 1, ""},
      {"params null",
       "def run(**kwargs):\n    print('ran', sorted(kwargs))\n", nullptr, Outcome::returned,
       "ran ['config', 'get_headers_method', 'run_doctor', 'task_data']\n", 1, ""},
      {"an older module without get_headers_method",
       "def run(config, task_data, run_doctor, a):\n    print('ran', a)\n", {{"a", 2}}, Outcome::returned,
       "ran 2\n", 1, ""},
      {"a TypeError inside run() runs it once",
       "def run(config, task_data, get_headers_method, run_doctor):\n    print('ran')\n"
       "    raise TypeError('inside the task')\n",
       nullptr, Outcome::raised, "ran\n", 1, "TypeError: inside the task"},
      {"a TypeError inside an older module runs it once",
       "def run(config, task_data, run_doctor):\n    print('ran')\n    len(5)\n", nullptr, Outcome::raised,
       "ran\n", 1, "TypeError"},
      {"arguments that fit neither form",
       "def run(config):\n    print('ran')\n", nullptr, Outcome::raised, "", 0, "TypeError"},
      {"a parameter named like a fixed keyword",
       "def run(**kwargs):\n    print('ran')\n", {{"config", 1}}, Outcome::raised, "", 0,
       "multiple values for keyword argument 'config'"},
      {"params that are not an object",
       "def run(**kwargs):\n    print('ran')\n", json::array({1}), Outcome::raised, "", 0, "not an object"},
      {"no run()", "x = 1\n", nullptr, Outcome::raised, "", 0, "AttributeError"},
      {"a syntax error", "def run(:\n", nullptr, Outcome::raised, "", 0, "SyntaxError"},
      {"the return value comes back",
       "def run(**kwargs):\n    print('ran')\n    return {'answer': 42}\n", nullptr, Outcome::returned, "ran\n", 1,
       ""},
  };
  auto& host = PythonHost::instance();
  for (const auto& c : cases) {
    const auto result = host.run(task_run(counts + c.source, c.params));
    EXPECT_EQ(result.outcome, c.outcome) << c.what << "\n" << result.trace;
    EXPECT_EQ(result.captured_stdout, c.printed) << c.what;
    std::size_t runs = 0;
    for (std::size_t at = result.captured_stdout.find("ran"); at != std::string::npos;
         at = result.captured_stdout.find("ran", at + 1))
      ++runs;
    EXPECT_EQ(runs, static_cast<std::size_t>(c.runs)) << c.what;
    EXPECT_NE(result.trace.find(c.in_trace), std::string::npos) << c.what << "\n" << result.trace;
    EXPECT_EQ(host.evaluate("'task_module' in sys.modules"), "False") << c.what;
    EXPECT_EQ(host.evaluate("sys.stdout is sys.__stdout__ and sys.stderr is sys.__stderr__"), "True") << c.what;
  }
}

TEST(PythonHostTask, RunsFromMemoryUnderItsModuleNameAndCapturesBothStreams) {
  Calls calls;
  const auto result = PythonHost::instance().run(task_run(
      "import sys\n"
      "def run(get_headers_method, **kwargs):\n"
      "    get_headers_method({'X-Extra': '1'})\n"
      "    print(__name__, __file__ if '__file__' in globals() else 'no file', sys.modules[__name__].__name__)\n"
      "    sys.stderr.write('warned\\n')\n",
      nullptr, &calls));
  ASSERT_EQ(result.outcome, Outcome::returned) << result.trace;
  EXPECT_EQ(result.captured_stdout, "task_module no file task_module\n");
  EXPECT_EQ(result.captured_stderr, "warned\n");
  ASSERT_EQ(calls.seen.size(), 1u);
  EXPECT_EQ(calls.seen[0].first, "api_headers");
  EXPECT_EQ(calls.seen[0].second, json::parse(R"({"extra_headers": {"X-Extra": "1"}})"));
}

TEST(PythonHostTask, ASourceWithItsOwnEncodingDeclarationCompilesAsAFileWould) {
  const std::string latin1 = "# -*- coding: latin-1 -*-\ndef run(**kwargs):\n    print(len('\xe9t\xe9'))\n";
  const auto result = PythonHost::instance().run(task_run(latin1, nullptr));
  ASSERT_EQ(result.outcome, Outcome::returned) << result.trace;
  EXPECT_EQ(result.captured_stdout, "3\n");
}

// 3.11's own deprecations stay silent for the task's module (Python's default
// warning filters show DeprecationWarning only for __main__), so they do not
// fail a task through its standard error; a warning the module raises itself does.
TEST(PythonHostTask, TheStandardLibrarysDeprecationsDoNotReachStandardError) {
  auto& host = PythonHost::instance();
  const auto quiet = host.run(task_run(
      "import imp, asyncio, locale, re, ssl\n"
      "def run(**kwargs):\n"
      "    asyncio.get_event_loop()\n"
      "    locale.getdefaultlocale()\n"
      "    re.compile('\\d+')\n"
      "    ssl.SSLContext(ssl.PROTOCOL_TLS)\n",
      nullptr));
  ASSERT_EQ(quiet.outcome, Outcome::returned) << quiet.trace;
  EXPECT_EQ(quiet.captured_stderr, "");
  const auto warned = host.run(task_run("import warnings\ndef run(**kwargs):\n    warnings.warn('careful')\n", nullptr));
  ASSERT_EQ(warned.outcome, Outcome::returned) << warned.trace;
  EXPECT_NE(warned.captured_stderr.find("UserWarning: careful"), std::string::npos) << warned.captured_stderr;
}

}  // namespace
}  // namespace holdra
