// The bridge's message send: send<R> beside a call through an implementation looked up once
// (the fastest a caller can do) and beside the runtime's own objc_msg_lookup and call, the way
// compiled Objective-C sends.
//
//   build/bin/bridge_bench [--quick] [Google Benchmark's options]
#include "objc/bridge.h"
#include "table.h"

#include <benchmark/benchmark.h>
#include <objc/message.h>

using namespace bm::objc;
using namespace bm::objc::literals;

namespace {

// Every benchmark here ends in this body, which only adds one, so the time measured is mostly
// dispatch. Each loop feeds the result into its next call, so the calls form a chain. main builds
// a class around it, runs the three loops on one instance and compares their times.
long nextValue(id, SEL, long value) { return value + 1; }

id object;

void viaSend(benchmark::State &state) {
  long value = 0;
  for (auto _ : state) {
    value = send<long>(object, "next:"_sel, value);
    benchmark::DoNotOptimize(value);
  }
}

void viaCachedIMP(benchmark::State &state) {
  // Looked up before the loop, so no iteration pays for it; object must already be set.
  const IMP imp = class_getMethodImplementation(object_getClass(object), "next:"_sel);
  long value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(imp);
    value = callIMP<long>(imp, object, "next:"_sel, value);
    benchmark::DoNotOptimize(value);
  }
}

void viaMsgLookup(benchmark::State &state) {
  long value = 0;
  for (auto _ : state) {
    // Unlike the cached case, the lookup is repeated in every iteration.
    value = callIMP<long>(objc_msg_lookup(object, "next:"_sel), object, "next:"_sel, value);
    benchmark::DoNotOptimize(value);
  }
}

} // namespace

int main(int argc, char **argv) {
  const bool quick = bm::bench::takeQuick(argc, argv);
  // In "q@:q" the method returns a 64-bit integer and takes self, the selector and another such
  // integer, matching nextValue where long is 64 bits.
  Class counter = ClassBuilder("BenchCounter", objc_getClass("NSObject"))
                      .method("next:", "q@:q", nextValue)
                      .registerClass();
  // This owned reference lasts until the release at the end of main.
  object = send<id>(send<id>(counter, "alloc"_sel), "init"_sel);
  benchmark::RegisterBenchmark("send", viaSend);
  benchmark::RegisterBenchmark("cached", viaCachedIMP);
  benchmark::RegisterBenchmark("lookup", viaMsgLookup);
  auto ns = bm::bench::runBenchmarks(argc, argv, quick);
  using namespace bm::bench;
  // For example, 2.2 ns against 2.0 ns gives 1.1, within the limit.
  const double ratio = ns["send"] / ns["cached"];
  row("bridge: send<R>", amount(ns["send"], "ns"), amount(ns["cached"], "ns") + " cached IMP",
      times(ratio), "<= 1.2x", verdict(ratio <= 1.2), spread(ns["send"], "ns"));
  row("bridge: objc_msg_lookup and call", amount(ns["lookup"], "ns"),
      amount(ns["cached"], "ns") + " cached IMP", times(ns["lookup"] / ns["cached"]), "-", "-",
      spread(ns["lookup"], "ns"));
  send(object, "release"_sel);
  return 0;
}
