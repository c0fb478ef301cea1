// What an IPC body of many small objects costs the bridge, for bodies of growing length: the
// fitted complexity should stay linear (a body is read, checked for nesting and parsed once).
// Processor time in a test would compare two sizes on a machine whose caches and heap make a large
// body's objects dearer than a small one's; here the benchmark library repeats each size and fits
// the curve.
#include <benchmark/benchmark.h>

#include <httplib.h>

#include "bridge/http_bridge.hpp"
#include "commands/catalogue.hpp"
#include "support/ipc.hpp"

namespace {

using namespace corvalen;

std::string body_of(std::size_t objects) {
  std::string s = "{\"x\":[";
  for (std::size_t i = 0; i < objects; ++i) s += i ? ",{}" : "{}";
  return s + "]}";
}

void BM_IpcBodyOfObjects(benchmark::State& state) {
  Catalogue catalogue;
  catalogue.add("get_settings", CommandKind::Task, [](CommandCall&) -> CommandOutcome { return nullptr; });
  test::TestApp app;
  bridge::BridgeOptions o;
  o.token = "t0ken";
  o.catalogue = &catalogue;
  bridge::HttpBridge bridge(app, o);
  if (!bridge.start()) {
    state.SkipWithError("the bridge did not start");
    return;
  }
  httplib::Client c("127.0.0.1", bridge.port());
  c.set_read_timeout(120, 0);
  const std::string body = body_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = c.Post("/ipc/get_settings", {{"Authorization", "Bearer t0ken"}}, body, "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("the request was refused");
      break;
    }
  }
  state.SetComplexityN(state.range(0));
  bridge.stop();
}
BENCHMARK(BM_IpcBodyOfObjects)->RangeMultiplier(4)->Range(25'000, 1'600'000)->Complexity()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
