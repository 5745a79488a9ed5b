// What an update costs besides the download: verifying a release archive's signature (both
// minisign forms) and unpacking it into a fresh directory.

#include <benchmark/benchmark.h>

#include <random>

#include "update/install.h"
#include "update/minisign.h"
#include "update/testing/tar_writer.h"
#include "update/testing/test_support.h"

namespace norvane::update {
namespace {

using namespace testing;

// The fixed seed gives every run the same bytes; random content keeps gzip from shrinking the
// data.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void verify(benchmark::State& state, bool legacy) {
  TempDir dir;
  const KeyPair key = make_key_pair(dir.path, "bench");
  // range(0) is in MiB: shifting 64 left by 20 gives 67108864 bytes.
  const std::string data = random_bytes(static_cast<std::size_t>(state.range(0)) << 20);
  write_file(dir.path / "archive", data);
  // Key generation and signing happen before the timed loop, so only verify_minisign is measured.
  const std::string sig = sign_file(key, dir.path / "archive", legacy);
  const PublicKey pub = parse_public_key(key.public_base64()).value();
  const auto bytes = bytes_of(data);
  for (auto _ : state) {
    auto s = verify_minisign(pub, sig, bytes);
    // A failed verify marks the run as failed instead of timing an error path.
    if (!s) state.SkipWithError(s.error().c_str());
  }
  // Throughput counts the signed plaintext bytes once per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_VerifyPrehashed(benchmark::State& state) {
  verify(state, false);
}
void BM_VerifyLegacy(benchmark::State& state) {
  verify(state, true);
}
BENCHMARK(BM_VerifyPrehashed)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLegacy)->Arg(64)->Unit(benchmark::kMillisecond);

// An install tree with one program of `range(0)` MiB (random, so gzip cannot shrink it).
void BM_Unpack(benchmark::State& state) {
  auto tree = install_tree("0.2.0");
  tree.push_back({TarEntry::kFile, "bin/norvane-big",
                  random_bytes(static_cast<std::size_t>(state.range(0)) << 20), 0755});
  const auto archive = make_tar_gz(tree);
  TempDir dir;
  int round = 0;
  for (auto _ : state) {
    // Each iteration unpacks into a new empty numbered directory.
    const auto dest = dir.path / std::to_string(round++);
    std::filesystem::create_directory(dest);
    auto s = unpack_archive(archive, dest);
    if (!s) state.SkipWithError(s.error().c_str());
    // Removal runs with the timer paused, so only unpacking is measured.
    state.PauseTiming();
    std::filesystem::remove_all(dest);
    state.ResumeTiming();
  }
  // Throughput here counts the compressed archive size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * archive.size()));
}
BENCHMARK(BM_Unpack)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvane::update

BENCHMARK_MAIN();
