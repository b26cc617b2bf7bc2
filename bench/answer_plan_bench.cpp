// Deciding an answer's framing and its connection's fate, as done once per answer.
#include <benchmark/benchmark.h>

#include "http/protocol/answer_plan.h"

namespace {
void BM_PlanSmallAnswer(benchmark::State& state) {
  AnswerFacts facts;
  facts.handlerDone = true;
  facts.buffered = 300;
  for (auto _ : state) {
    // Tells the compiler that the facts may have changed, so it cannot plan once and reuse the
    // result for every pass.
    benchmark::DoNotOptimize(facts);
    AnswerPlan plan = planAnswer(facts);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanSmallAnswer);

// An HTTP/1.0 client that asked for keep-alive, with its body marked too large; facts not set here
// keep their defaults.
void BM_PlanStreamedHttp10Answer(benchmark::State& state) {
  AnswerFacts facts;
  facts.http11 = false;
  facts.keepAliveAsked = true;
  facts.body = UnreadBody::TooLarge;
  for (auto _ : state) {
    benchmark::DoNotOptimize(facts);
    AnswerPlan plan = planAnswer(facts);
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanStreamedHttp10Answer);
}  // namespace
