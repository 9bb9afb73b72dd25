// Benchmark tool for the module toolkit, driven by bench/run-toolkit-bench.
//
//   measure FILE [RUNS]       in-process read+validate and write times, best
//                             of RUNS, as key=value pairs on one line
//   roundtrip IN OUT          read, validate and write one module (the work
//                             of a zarvane-cli run on a module without the
//                             "__externrefs" section)
//   repeat-code K IN OUT      a synthetic module whose function and code
//                             sections hold every local function K times
//                             (the copies are appended, so no index
//                             changes): K times the code, the rest as it was
//   gc-types GROUPS OUT       a generated module of GROUPS recursion groups
//                             in subtype chains 63 deep, with code that
//                             casts down them (gc_module.h)
//   records MODE IN OUT       IN with an "__externrefs" section: `empty`, or
//                             `work` (records.h)
//   spawn RUNS CMD ARGS...    runs a command RUNS times with its output
//                             discarded; prints the best wall time in
//                             seconds, the largest peak RSS in KiB and the
//                             exit status of the last run
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gc_module.h"
#include "records.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::optional<std::vector<uint8_t>> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return std::nullopt;
  return bytes;
}

bool write_file(const char* path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

int measure(const char* path, int runs) {
  auto bytes = read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  double best_read = 1e30, best_write = 1e30;
  size_t output_size = 0, module_bytes = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<uint8_t> copy = *bytes;
    auto t0 = Clock::now();
    auto module = zarvane::wasm::read_module(std::move(copy));
    double read = seconds_since(t0);
    if (!module.ok()) {
      std::printf("error=%s\n", module.error().message().c_str());
      return 0;
    }
    best_read = std::min(best_read, read);
    module_bytes = module->memory_bytes();
    t0 = Clock::now();
    std::vector<uint8_t> out = zarvane::wasm::write_module(*module);
    best_write = std::min(best_write, seconds_since(t0));
    output_size = out.size();
  }
  std::printf("size=%zu read_s=%.6f write_s=%.6f output_size=%zu module_bytes=%zu\n", bytes->size(), best_read,
              best_write, output_size, module_bytes);
  return 0;
}

int roundtrip(const char* in, const char* out) {
  auto bytes = read_file(in);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s\n", in);
    return 1;
  }
  auto module = zarvane::wasm::read_module(std::move(*bytes));
  if (!module.ok()) {
    std::fprintf(stderr, "%s\n", module.error().message().c_str());
    return 1;
  }
  std::vector<uint8_t> written = zarvane::wasm::write_module(*module);
  return write_file(out, written) ? 0 : 1;
}

// Minimal section walking for repeat-code: the input is a module our reader
// accepts, so only the framing is checked.
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;
  bool u32(uint32_t& v) {
    v = 0;
    for (int shift = 0; shift < 35 && p < end; shift += 7) {
      uint8_t b = *p++;
      v |= static_cast<uint32_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
};

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}

int repeat_code(int k, const char* in, const char* out_path) {
  auto bytes = read_file(in);
  if (!bytes || bytes->size() < 8) {
    std::fprintf(stderr, "cannot read %s\n", in);
    return 1;
  }
  std::vector<uint8_t> out(bytes->begin(), bytes->begin() + 8);
  Cursor c{bytes->data() + 8, bytes->data() + bytes->size()};
  while (c.p < c.end) {
    uint8_t id = *c.p++;
    uint32_t size = 0;
    if (!c.u32(size) || size > static_cast<size_t>(c.end - c.p)) {
      std::fprintf(stderr, "bad section framing\n");
      return 1;
    }
    const uint8_t* payload = c.p;
    c.p += size;
    if (id != 3 && id != 10) {
      out.push_back(id);
      put_u32(out, size);
      out.insert(out.end(), payload, payload + size);
      continue;
    }
    // Function section (3) and code section (10): a count, then the
    // entries, which are repeated as a whole.
    Cursor s{payload, payload + size};
    uint32_t count = 0;
    if (!s.u32(count)) return 1;
    std::vector<uint8_t> section;
    put_u32(section, count * static_cast<uint32_t>(k));
    for (int i = 0; i < k; ++i) section.insert(section.end(), s.p, s.end);
    out.push_back(id);
    put_u32(out, static_cast<uint32_t>(section.size()));
    out.insert(out.end(), section.begin(), section.end());
  }
  return write_file(out_path, out) ? 0 : 1;
}

int spawn(int runs, char** argv) {
  double best = 1e30;
  long peak_kb = 0;
  int status = 0;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp(argv[0], argv);
      _exit(127);
    }
    int st = 0;
    struct rusage usage {};
    if (wait4(pid, &st, 0, &usage) < 0) {
      std::perror("wait4");
      return 1;
    }
    best = std::min(best, seconds_since(t0));
    peak_kb = std::max(peak_kb, usage.ru_maxrss);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (status != 0) break;
  }
  std::printf("%.6f %ld %d\n", best, peak_kb, status);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: zarvane_bench_toolkit measure FILE [RUNS]\n"
               "       zarvane_bench_toolkit roundtrip IN OUT\n"
               "       zarvane_bench_toolkit repeat-code K IN OUT\n"
               "       zarvane_bench_toolkit gc-types GROUPS OUT\n"
               "       zarvane_bench_toolkit records empty|work IN OUT\n"
               "       zarvane_bench_toolkit spawn RUNS CMD [ARGS...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "measure" && (argc == 3 || argc == 4)) return measure(argv[2], argc == 4 ? std::atoi(argv[3]) : 5);
  if (cmd == "roundtrip" && argc == 4) return roundtrip(argv[2], argv[3]);
  if (cmd == "repeat-code" && argc == 5) return repeat_code(std::atoi(argv[2]), argv[3], argv[4]);
  if (cmd == "gc-types" && argc == 4)
    return write_file(argv[3], zarvane::bench::gc_types_module(static_cast<uint32_t>(std::atoi(argv[2])))) ? 0 : 1;
  if (cmd == "records" && argc == 5) {
    auto in = read_file(argv[3]);
    auto out = in ? zarvane::bench::with_records(*in, argv[2]) : std::nullopt;
    return out && write_file(argv[4], *out) ? 0 : 1;
  }
  if (cmd == "spawn" && argc >= 4) return spawn(std::max(1, std::atoi(argv[2])), argv + 3);
  return usage();
}
