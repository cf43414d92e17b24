// Runs a libFuzzer target without libFuzzer: every seed as it is, then a fixed number of
// deterministic mutations of the seeds. Used where the target cannot be built with clang's
// -fsanitize=fuzzer, so that the sanitizers still see the target on hostile input in every test
// run.
//
//   driver <iterations> <seed file>...
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// Tokens that steer a JSON reader into its less travelled paths.
constexpr std::string_view kTokens[] = {
    "{",        "}",
    "[",        "]",
    "\"",       ",",
    ":",        "null",
    "true",     "1e999",
    "-0",       "\\u0000",
    "\\ud800",  "\xff",
    "\xc3\xa9", "0.5",
    "\"\":",    "{\"a\":",
    "..",       "/",
    "\n",       "18446744073709551616",
    "@sha256:",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = pick(s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:  // a random byte
        s.insert(at, 1, static_cast<char>(rng() % 256));
        break;
      case 2:  // drop a range
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
        break;
      case 3:  // repeat a range
        if (!s.empty()) {
          std::size_t from = pick(s.size());
          s.insert(at, s.substr(from, 1 + pick(64)));
        }
        break;
      case 4:  // a token
        s.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      default:  // cut the end
        s.resize(pick(s.size() + 1));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <iterations> <seed file>...\n", argv[0]);
    return 2;
  }
  const long iterations = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> seeds = {""};
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read seed %s\n", argv[i]);
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  for (const std::string& seed : seeds) run(seed);
  std::mt19937_64 rng(20240601);
  for (long i = 0; i < iterations; ++i) {
    std::string input = seeds[rng() % seeds.size()];
    // Mutations build on each other now and then, to wander further from the seeds.
    for (int depth = 1 + static_cast<int>(rng() % 3); depth > 0; --depth)
      input = mutate(input, rng);
    run(input);
  }
  std::printf("%ld mutated inputs and %zu seeds ran clean\n", iterations, seeds.size());
  return 0;
}
