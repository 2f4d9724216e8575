// Digest throughput over 1 MiB buffers, and the cost of one short HMAC as request signing uses it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/sha.h"

namespace {

const std::vector<unsigned char>& mebibyte() {
  static const std::vector<unsigned char> buffer = [] {
    std::vector<unsigned char> b(1 << 20);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
  }();
  return buffer;
}

template <class Hash>
void BM_Digest1MiB(benchmark::State& state) {
  const auto& buffer = mebibyte();
  Hash h;
  for (auto _ : state) {
    h.add(buffer.data(), buffer.size());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(h.hex_digest());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK_TEMPLATE(BM_Digest1MiB, SHA256);
BENCHMARK_TEMPLATE(BM_Digest1MiB, SHA1);

void BM_Sha256OneShot1MiB(benchmark::State& state) {
  const auto& buffer = mebibyte();
  for (auto _ : state) {
    SHA256 h;
    h.add(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(h.hex_digest());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}
BENCHMARK(BM_Sha256OneShot1MiB);

void BM_HmacSha256Short(benchmark::State& state) {
  const std::string key(32, 'k');
  const std::string data = "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
                           "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59";
  for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256(key, data, HmacOutput::hex));
}
BENCHMARK(BM_HmacSha256Short);

}  // namespace
