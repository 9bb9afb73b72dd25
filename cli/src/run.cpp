// The run driver: each step starts only when the one before succeeded, and a
// failure becomes an error chain with the step's context.
#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <system_error>

#include "error_chain.h"
#include "logging.h"
#include "output_file.h"
#include "zarvane/processor/utf8.h"
#include "zarvane/wasm/memory.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::cli {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// The whole input, in a buffer that is not cleared before it is read into
// (for tens of megabytes that would cost as much as the reading).
struct InputBytes {
  std::shared_ptr<uint8_t[]> data;
  size_t size = 0;
};

// Everything up to the end of the stream. The buffer starts at `capacity`
// bytes and doubles whenever it fills.
Result<InputBytes, std::error_code> read_to_end(int fd, size_t capacity) {
  capacity = capacity < 1024 ? 1024 : capacity;
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[capacity]);
  wasm::advise_huge_pages(buffer.get(), capacity);
  size_t size = 0;
  for (;;) {
    if (size == capacity) {
      std::shared_ptr<uint8_t[]> bigger(new uint8_t[capacity * 2]);
      wasm::advise_huge_pages(bigger.get(), capacity * 2);
      std::memcpy(bigger.get(), buffer.get(), size);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    ssize_t n = ::read(fd, buffer.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  return InputBytes{std::move(buffer), size};
}

Result<InputBytes, std::error_code> read_input(const std::string& path) {
  if (path == "-") return read_to_end(STDIN_FILENO, 1024);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(last_error());
  struct stat st;
  // One byte beyond the size, so that reaching the end needs no second buffer.
  size_t capacity = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 1024;
  Result<InputBytes, std::error_code> bytes = read_to_end(fd, capacity);
  ::close(fd);
  return bytes;
}

// A path in a message: as typed, with bytes that are not UTF-8 replaced.
std::string quoted_path(const std::string& path) { return "`" + to_utf8_lossy(path) + "`"; }

Result<void, ErrorChain> run_steps(const Cli& cli) {
  Result<InputBytes, std::error_code> input = read_input(cli.input);
  if (!input)
    return fail(ErrorChain::from_os_error("failed reading input module from " + quoted_path(cli.input), input.error()));

  Processor processor = make_processor(cli);

  std::vector<uint8_t> output;
  {
    // The module lives only until it has been written to bytes.
    std::span<const uint8_t> bytes(input->data.get(), input->size);
    Result<wasm::WasmModule, wasm::WasmError> module = wasm::read_module(std::move(input->data), bytes);
    if (!module) {
      ProcessingError error = ProcessingError::Wasm{std::move(module).error()};
      return fail(ErrorChain::from_error("failed processing module", error));
    }
    Result<void, ProcessingError> processed = processor.process(*module);
    if (!processed) return fail(ErrorChain::from_error("failed processing module", processed.error()));
    output = wasm::write_module(*module);
  }

  if (cli.output) {
    Result<void, std::error_code> written = write_output_file(*cli.output, output);
    if (!written)
      return fail(
          ErrorChain::from_os_error("failed writing module to file " + quoted_path(*cli.output), written.error()));
  } else {
    Result<void, std::error_code> written = write_all(STDOUT_FILENO, output);
    if (!written) return fail(ErrorChain::from_os_error("failed writing module to standard output", written.error()));
  }
  return {};
}

void write_text(int fd, const std::string& text) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // Nothing is left to report a failure to.
  (void)write_all(fd, bytes).ok();
}

}  // namespace

Processor make_processor(const Cli& cli) {
  Processor processor;
  processor.table_export_name = cli.export_table;
  processor.slots = cli.slots;
  if (cli.drop_fn)
    processor.drop_hook = DropHook{cli.drop_fn->module, cli.drop_fn->name};
  else
    processor.drop_hook.reset();
  return processor;
}

int run(const std::vector<std::string>& args) {
  Result<Cli, EarlyExit> parsed = parse_command_line(args);
  if (!parsed) {
    const EarlyExit& exit = parsed.error();
    write_text(STDOUT_FILENO, exit.out);
    write_text(STDERR_FILENO, exit.err);
    return exit.status;
  }
  const Cli& cli = *parsed;

  if (!install_logging()) {
    write_text(STDERR_FILENO, "Unable to install global subscriber\n");
    return 101;
  }

  Result<void, ErrorChain> result = run_steps(cli);
  if (!result) {
    write_text(STDERR_FILENO, result.error().report());
    return 1;
  }
  return 0;
}

}  // namespace zarvane::cli
