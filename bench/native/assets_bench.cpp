// Serving the embedded page: one benchmark per asset (table lookup plus
// Brotli decode, as the app scheme does on every request), and the whole
// table in one pass. The counters carry the stored and decoded sizes.
#include <benchmark/benchmark.h>

#include <string>

#include "assets/assets.hpp"

namespace {

void serve_one_asset(benchmark::State& state, std::string key) {
  const auto* entry = quarlo::assets::find(key);
  if (entry == nullptr) {
    state.SkipWithError("asset missing from the table");
    return;
  }
  for (auto _ : state) {
    auto bytes = quarlo::assets::lookup(key);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["stored_bytes"] = static_cast<double>(entry->stored.size());
  state.counters["decoded_bytes"] = static_cast<double>(entry->decoded_size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry->decoded_size));
}

void serve_every_asset(benchmark::State& state) {
  double stored = 0;
  double decoded = 0;
  for (const auto& entry : quarlo::assets::asset_table()) {
    stored += static_cast<double>(entry.stored.size());
    decoded += static_cast<double>(entry.decoded_size);
  }
  for (auto _ : state) {
    for (const auto& entry : quarlo::assets::asset_table()) {
      auto bytes = quarlo::assets::lookup(entry.key);
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.counters["assets"] = static_cast<double>(quarlo::assets::asset_table().size());
  state.counters["stored_bytes"] = stored;
  state.counters["decoded_bytes"] = decoded;
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& entry : quarlo::assets::asset_table()) {
    benchmark::RegisterBenchmark(("serve_asset" + std::string(entry.key)).c_str(), serve_one_asset,
                                 std::string(entry.key));
  }
  benchmark::RegisterBenchmark("serve_every_asset", serve_every_asset);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
