// Cost of the bearer-token check on a protected request: a full check
// (HMAC and two JSON decodings) against a repeat of a verified token.
#include <benchmark/benchmark.h>

#include <chrono>

#include "http/token.hpp"

namespace {

const std::string kSecret = "bench-secret-of-a-sensible-length-000000";

void BM_ParseToken(benchmark::State& state) {
  std::string token = auth::GenerateToken(1, "admin", kSecret, std::chrono::hours(24));
  for (auto _ : state) benchmark::DoNotOptimize(auth::ParseToken(token, kSecret));
}
BENCHMARK(BM_ParseToken)->Unit(benchmark::kNanosecond);

void BM_TokenVerifierRepeat(benchmark::State& state) {
  auth::TokenVerifier v(kSecret);
  std::string token = auth::GenerateToken(1, "admin", kSecret, std::chrono::hours(24));
  v.Verify(token);
  for (auto _ : state) benchmark::DoNotOptimize(v.Verify(token));
}
BENCHMARK(BM_TokenVerifierRepeat)->Unit(benchmark::kNanosecond);

}  // namespace
