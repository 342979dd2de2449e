// qel_host: writes model-shaped weights, loads them through the library's
// file reader and decodes tokens with its products, attention, delta step
// and sampler, then reports tokens/s against the memory limit.
//
//   qel_host [demo]       three scaled-down shapes in turn, one short table
//   qel_host run          write a model's weights, decode, remove the file
//   qel_host write FILE   write a model's weights
//   qel_host decode FILE  load and decode the weights in FILE
// Run with --help for the options.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "decoder.h"
#include "error.h"
#include "loader.h"
#include "report.h"
#include "stream.h"
#include "weights.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// The defaults in this text are written by hand; a change to those in Options or parse has to be
// repeated here.
constexpr const char* kUsage = R"(usage:
  qel_host [demo] [--dir DIR] [decode options]
      writes, loads and decodes three scaled-down shapes in turn (dense bf16
      1 layer, moe mxfp4 2 layers, hybrid bf16 4 layers) and prints one table
  qel_host run [model options] [--dir DIR] [--keep] [decode options]
      the same for one model, with the detailed report
  qel_host write FILE [model options]
  qel_host decode FILE [decode options]

model options:
  --model dense|moe|hybrid   (dense)
  --format bf16|p12|mxfp4|mxfp4-ggml   (bf16; mxfp4 for moe)
  --layers N                 (1; 2 for moe, 4 for hybrid)
  --tiny                     the tiny test sizes of the shape
  --seed S                   weights and prompt (1)
decode options:
  --prompt P                 prompt positions (16)
  --tokens N                 generated tokens (32)
  --threads T                the library's threads argument (0: all processors)
  --temperature X --top-k K --top-p P   sampling (0.8, 40, 0.95)
  --print-tokens             print the generated tokens
  --no-rates                 skip the streaming, direct-read and first-touch rates
)";

// An empty format and a layer count of 0 mean "not given". parse replaces both before it returns,
// because their defaults depend on the model kind.
struct Options {
  std::string command = "demo";
  std::string file;
  std::string dir = ".";
  Kind kind = Kind::dense;
  std::optional<MatrixFormat> format;
  uint32_t layers = 0;
  bool tiny = false, keep = false, print_tokens = false, rates = true;
  uint64_t seed = 1, prompt = 16, tokens = 32, threads = 0;
  Sampling sampling;
};

[[noreturn]] void usage_error(const std::string& message) {
  throw HostError(message + " (qel_host --help shows the usage)");
}

// Accepts the text only if all of it is one decimal number. errno is cleared first, since strtoull
// sets it on overflow but does not reset it; end == text catches an empty value, and *end catches
// a tail as in "12x". A leading minus has its own test because strtoull would turn "-1" into the
// largest value.
uint64_t number(const std::string& flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    usage_error(flag + " needs a number, not '" + text + "'");
  }
  return v;
}

float real(const std::string& flag, const char* text) {
  char* end = nullptr;
  const float v = std::strtof(text, &end);
  if (end == text || *end != '\0') usage_error(flag + " needs a number, not '" + text + "'");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  // A first argument that starts with '-' is left for the option loop and the command stays demo,
  // so "qel_host --tiny" runs the demo with tiny shapes.
  if (i < argc && argv[i][0] != '-') o.command = argv[i++];
  if (o.command == "write" || o.command == "decode") {
    // Refusing a leading '-' reports a forgotten file name instead of taking the next option for
    // it.
    if (i >= argc || argv[i][0] == '-') usage_error(o.command + " needs a file name");
    o.file = argv[i++];
  } else if (o.command != "demo" && o.command != "run") {
    usage_error("unknown command '" + o.command + "'");
  }
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    // Moves i onto the value, so the loop's own ++i then steps to the next flag. Call it once per
    // option: a second call would consume another argument.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (flag == "--model") {
      const std::string v = value();
      if (!parse_kind(v, o.kind)) usage_error("unknown model '" + v + "'");
    } else if (flag == "--format") {
      const std::string v = value();
      MatrixFormat f;
      if (!parse_format(v, f)) usage_error("unknown format '" + v + "'");
      o.format = f;
    } else if (flag == "--layers") {
      o.layers = static_cast<uint32_t>(number(flag, value()));
      if (o.layers < 1 || o.layers > 1024) usage_error("--layers takes 1 to 1024");
    } else if (flag == "--tiny") {
      o.tiny = true;
    } else if (flag == "--seed") {
      o.seed = number(flag, value());
    } else if (flag == "--dir") {
      o.dir = value();
    } else if (flag == "--keep") {
      o.keep = true;
    } else if (flag == "--prompt") {
      o.prompt = number(flag, value());
      if (o.prompt < 1) usage_error("--prompt takes at least 1");
    } else if (flag == "--tokens") {
      o.tokens = number(flag, value());
      if (o.tokens < 1) usage_error("--tokens takes at least 1");
    } else if (flag == "--threads") {
      o.threads = number(flag, value());
    } else if (flag == "--temperature") {
      o.sampling.temperature = real(flag, value());
    } else if (flag == "--top-k") {
      o.sampling.top_k = static_cast<int32_t>(number(flag, value()));
    } else if (flag == "--top-p") {
      o.sampling.top_p = real(flag, value());
    } else if (flag == "--print-tokens") {
      o.print_tokens = true;
    } else if (flag == "--no-rates") {
      o.rates = false;
    } else {
      usage_error("unknown option '" + flag + "'");
    }
  }
  // One seed drives the weights, the prompt and the sampling.
  o.sampling.seed = o.seed;
  // The kind is final only after the loop. Settling the format here lets --format and --model come
  // in either order.
  if (!o.format) o.format = default_format(o.kind);
  if (!format_fits(o.kind, *o.format)) {
    usage_error(std::string("a ") + kind_name(o.kind) + " model cannot hold " +
                format_name(*o.format) + " matrices");
  }
  // As with the format, this waits for the final kind: 1 layer for dense, 2 for moe, 4 for hybrid.
  if (o.layers == 0) o.layers = o.kind == Kind::dense ? 1 : o.kind == Kind::moe ? 2 : 4;
  return o;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Below this the weights fit in the caches of large processors, and memory
// rates say nothing about the decode.
constexpr uint64_t kMemoryBoundBytes = uint64_t{64} << 20;

// The streaming read needs over 1 GiB: the loaded weights themselves when
// they are that large, else a buffer of its own.
double stream_rate(const WeightFile& file) {
  constexpr size_t kGiB = size_t{1} << 30;
  // 1 GiB plus a sixteenth, 1140850688 bytes, which is just past the size needed.
  constexpr size_t kStreamBytes = kGiB + kGiB / 16;
  const PageBuffer& arena = file.arena();
  if (arena.size() > kGiB) return streaming_read_rate(arena.data(), arena.size());
  // Static, so the buffer is built on the first call and reused by the second measurement of a
  // decode and by later models of the demo. The memset touches its pages beforehand, which keeps
  // page faults out of the measured time.
  static PageBuffer own = [] {
    PageBuffer b(kStreamBytes);
    std::memset(b.data(), 1, b.size());
    return b;
  }();
  return streaming_read_rate(own.data(), own.size());
}

// The prompt: pseudo-random tokens from the seed.
std::vector<int32_t> prompt_tokens(uint64_t count, uint64_t vocab, uint64_t seed) {
  std::vector<int32_t> t(count);
  uint64_t x = seed;
  for (auto& token : t) {
    // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so the token
    // is taken from the top 31 bits; the same seed gives the same prompt.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    token = static_cast<int32_t>((x >> 33) % vocab);
  }
  return t;
}

// Loads `path` and decodes: the prompt one position per step, the last one
// giving the first token, then one step per further token.
RunResult decode(const std::string& path, const Options& o) {
  RunResult r;
  WeightFile file = load_weights(path, r.load);
  r.shape = file.shape;
  r.format = file.format;
  r.threads = o.threads;
  r.prompt = o.prompt;
  r.tokens = o.tokens;
  // Both conditions must hold: for a small arena the rates are not measured and keep the values
  // RunResult starts with.
  const bool rates = o.rates && file.arena().size() >= kMemoryBoundBytes;
  if (rates) {
    // This reads into the arena the decoder works from, so it has to be over before the first
    // step.
    r.direct_rate = direct_read_rate(file);
    r.first_touch_rate = first_touch_rate(kMemoryBoundBytes);
  }
  const double stream_before = rates ? stream_rate(file) : 0;

  Profile profile;
  // The last generated token is not fed back, so one position fewer than prompt plus tokens is
  // used: 16 and 32 give 47.
  Decoder decoder(file, o.prompt + o.tokens - 1, o.threads, profile);
  const std::vector<int32_t> prompt = prompt_tokens(o.prompt, file.shape.vocab, o.seed);
  auto start = Clock::now();
  // Covers all prompt positions but the last. With a prompt of one token it does nothing, and the
  // timed loop below starts at position 0.
  for (uint64_t pos = 0; pos + 1 < o.prompt; ++pos) decoder.step(prompt[pos], pos, false, o.sampling);
  r.prompt_seconds = since(start);

  // Drops what the prompt steps recorded, so that the profile covers the same steps as
  // token_seconds.
  profile.reset();
  int32_t token = prompt.back();
  double bytes = 0;
  start = Clock::now();
  // Begins at the last prompt position, whose step yields the first new token. With a prompt of 16
  // and 32 tokens, pos runs from 15 to 46, which is 32 steps.
  for (uint64_t pos = o.prompt - 1; pos < o.prompt - 1 + o.tokens; ++pos) {
    token = decoder.step(token, pos, true, o.sampling);
    r.generated.push_back(token);
    // The bytes are summed step by step because they are asked for by position; the report gets
    // their mean.
    bytes += decoder.step_bytes(pos, true);
  }
  r.token_seconds = since(start);
  r.profile = profile;
  r.bytes_per_token = bytes / static_cast<double>(o.tokens);
  // The mean of one measurement before the decode and one after it, so a memory rate that drifts
  // during the run is not judged from one end alone.
  if (rates) r.stream_rate = 0.5 * (stream_before + stream_rate(file));
  return r;
}

// Builds a name from kind, format, layers and the tiny mark. The seed is not part of it, so runs
// that differ only in their seed use the same path.
std::string weights_path(const Options& o, const ModelShape& shape, MatrixFormat format) {
  const std::string name = std::string("qel_host-") + kind_name(shape.kind) + "-" +
                           format_name(format) + "-" + std::to_string(shape.layers) +
                           (shape.tiny ? "-tiny" : "") + ".weights";
  return (std::filesystem::path(o.dir) / name).string();
}

// Writes, decodes and (unless kept) removes the weights of one model.
RunResult run(const Options& o, Kind kind, MatrixFormat format, uint32_t layers) {
  const ModelShape shape = make_shape(kind, layers, o.tiny);
  const std::string path = weights_path(o, shape, format);
  std::fprintf(stderr, "qel_host: writing %s\n", path.c_str());
  // Takes the processor count, not --threads, which goes to the decoder alone.
  const WriteStats written = write_weights(path, shape, format, o.seed, processor_count());
  std::fprintf(stderr, "qel_host: decoding %s\n", model_label(shape, format).c_str());
  RunResult r;
  try {
    r = decode(path, o);
  } catch (...) {
    // A failed decode removes the file as a successful one does, and the same exception then goes
    // on to main.
    if (!o.keep) std::filesystem::remove(path);
    throw;
  }
  if (!o.keep) std::filesystem::remove(path);
  // Filled in after decode, whose result replaces the whole of r.
  r.file_bytes = written.bytes;
  r.write_seconds = written.seconds;
  return r;
}

void print_tokens(const RunResult& r) {
  std::printf("tokens:");
  for (int32_t t : r.generated) std::printf(" %d", t);
  std::printf("\n");
}

int main_checked(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.command == "write") {
    const ModelShape shape = make_shape(o.kind, o.layers, o.tiny);
    const WriteStats w = write_weights(o.file, shape, *o.format, o.seed, processor_count());
    std::printf("%s: %s, %.2f GB in %.1f s\n", o.file.c_str(), model_label(shape, *o.format).c_str(),
                w.bytes * 1e-9, w.seconds);
    return 0;
  }
  std::vector<RunResult> results;
  // Kind, format and layers come from the file here, so the model options have no effect, but
  // --seed still chooses the prompt and the sampling.
  if (o.command == "decode") {
    results.push_back(decode(o.file, o));
    print_report(results.back());
  } else if (o.command == "run") {
    results.push_back(run(o, o.kind, *o.format, o.layers));
    print_report(results.back());
  } else {
    // The demo fixes kind, format and layers itself; --tiny, --seed, --dir, --keep and the decode
    // options still apply. Each model is written, decoded and, unless kept, removed before the
    // next, so the disk need hold only one at a time.
    results.push_back(run(o, Kind::dense, MatrixFormat::bf16, 1));
    results.push_back(run(o, Kind::moe, MatrixFormat::mxfp4, 2));
    results.push_back(run(o, Kind::hybrid, MatrixFormat::bf16, 4));
    print_table(results);
  }
  // Printed after the report or table, so the token lists do not break it up.
  if (o.print_tokens) {
    for (const RunResult& r : results) print_tokens(r);
  }
  return 0;
}

}  // namespace
}  // namespace host

// Catches std::exception and not just HostError, so a failed allocation or a file system error
// also ends in one line on stderr and status 1. --help does not come back here: parse exits with
// 0.
int main(int argc, char** argv) {
  try {
    return host::main_checked(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qel_host: %s\n", e.what());
    return 1;
  }
}
