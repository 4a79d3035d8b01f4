#include <benchmark/benchmark.h>

#include "kavro.h"
#include "runtime/runtime.h"

// A log line whose module is off must cost next to nothing: it sits on hot paths.
static void BM_LogPrintModuleOff(benchmark::State& state) {
  kavro::gEnablePreviewStatus = 0;
  for (auto _ : state) kavro::log_print(kavro::log_dbg, kavro::mod_live, "frame %d", 1);
}
BENCHMARK(BM_LogPrintModuleOff);

static void BM_LogPrintToFile(benchmark::State& state) {
  kavro::log_file_open("/dev/null");
  for (auto _ : state) kavro::log_print(kavro::log_info, kavro::mod_wrapper, "frame %d of %s", 1, "stream");
  kavro::log_file_close();
}
BENCHMARK(BM_LogPrintToFile);

// A round trip from a host thread to an io thread and back.
static void BM_RunOnIoThread(benchmark::State& state) {
  KavroInit();
  auto& ctx = kavro::io_pool_instance().context(0);
  int n = 0;
  for (auto _ : state) kavro::run_on_io_thread(ctx, [&] { ++n; });
  benchmark::DoNotOptimize(n);
  KavroRelease();
}
BENCHMARK(BM_RunOnIoThread);
