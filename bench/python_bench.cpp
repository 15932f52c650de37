// One script run of the embedded host (a main module importing a helper, both
// encrypted by a stand-in), and the resident memory after each hundred runs:
// "rss_growth_kb" is what a hundred runs added once the first hundred warmed
// the caches (it should stay near zero).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <unistd.h>

#include "core/python/python_host.h"
#include "support/temp_dir.h"

namespace {

long resident_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

holdra::PythonRun make_run(const holdra::testing::TempDir& dir) {
  holdra::PythonRun run;
  run.main_path = dir / "main.py";
  run.module_dirs = {dir.path()};
  run.decrypt = [](const std::string& token) { return token.substr(4); };
  run.call = [](const std::string&, const holdra::json&) { return holdra::json(nullptr); };
  return run;
}

void BM_ScriptRun(benchmark::State& state) {
  holdra::testing::TempDir dir;
  dir.write("helper.py", "ENC:DATA = list(range(10000))\n");
  dir.write("main.py",
            "ENC:import helper\nclass ServerActionRunner:\n    def __init__(self, deployment_api):\n"
            "        self.api = deployment_api\n    def run(self):\n        self.api.log.info('x')\n"
            "        print('y' * 1000)\n        return 0, str(len(helper.DATA)), '', 0\n");
  auto& host = holdra::PythonHost::instance();
  const auto run = make_run(dir);
  for (int i = 0; i < 100; ++i) host.run(run);
  const long before = resident_kb();
  for (int i = 0; i < 100; ++i) host.run(run);
  state.counters["rss_growth_kb"] = static_cast<double>(resident_kb() - before);
  for (auto _ : state) benchmark::DoNotOptimize(host.run(run));
  state.counters["rss_kb"] = static_cast<double>(resident_kb());
}
BENCHMARK(BM_ScriptRun)->Unit(benchmark::kMillisecond);

}  // namespace
