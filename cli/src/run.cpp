// The run driver: each step starts only when the one before succeeded, and a
// failure becomes an error chain with the step's context.
#include "run.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "descriptor_io.h"
#include "descriptor_sink.h"
#include "error_chain.h"
#include "input.h"
#include "logging.h"
#include "output_file.h"
#include "zarvane/processor/utf8.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/threads.h"
#include "zarvane/wasm/writer.h"

namespace zarvane::cli {

namespace {

// A path in a message: as typed, with bytes that are not UTF-8 replaced.
std::string quoted_path(const std::string& path) { return "`" + to_utf8_lossy(path) + "`"; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZARVANE_SANITIZED 1
#endif
#endif

// The module once its output is written: the process ends right after,
// and the system takes its memory back at once, while freeing it block by
// block (a tree for every changed function, allocated on several threads)
// took a tenth of a run that changes 100,000 functions. Under the
// sanitizers it is freed as usual, so that they see every free.
void leave_to_exit(wasm::WasmModule& module) {
#ifdef ZARVANE_SANITIZED
  (void)module;
#else
  static wasm::WasmModule* kept = nullptr;
  kept = new wasm::WasmModule(std::move(module));
  (void)kept;
#endif
}

Result<void, ErrorChain> run_steps(const Cli& cli, std::string& context) {
  context = "failed reading input module from " + quoted_path(cli.input);
  Result<InputBytes, std::string> input = read_input(cli.input, wasm::ReaderLimits::kMaxModuleSize);
  if (!input) return fail(ErrorChain(context, {input.error()}));

  Processor processor = make_processor(cli);

  context = "failed processing module";
  std::span<const uint8_t> bytes(input->data.get(), input->size);
  // The input is the module's alone from here on.
  wasm::ReadOptions read_options;
  read_options.release_input = true;
  Result<wasm::WasmModule, wasm::WasmError> module = wasm::read_module(std::move(input->data), bytes, read_options);
  if (!module) {
    ProcessingError error = ProcessingError::Wasm{std::move(module).error()};
    return fail(ErrorChain::from_error(context, error));
  }
  Result<void, ProcessingError> processed = processor.process(*module);
  if (!processed) return fail(ErrorChain::from_error(context, processed.error()));

  // The writer streams the output, handing over bytes from the module and
  // its input as it goes: both live until the last byte is written, and no
  // copy of the whole output is made.
  ProduceOutput produce = [&](wasm::ByteSink& sink) { return wasm::write_module(*module, sink); };
  if (cli.output) {
    context = "failed writing module to file " + quoted_path(*cli.output);
    Result<void, std::vector<std::string>> written = write_output_file(*cli.output, produce);
    if (!written) return fail(ErrorChain(context, std::move(written).error()));
  } else {
    context = "failed writing module to standard output";
    Result<void, std::error_code> written = write_produced(STDOUT_FILENO, produce);
    if (!written) return fail(ErrorChain::from_os_error(context, written.error()));
  }
  leave_to_exit(*module);
  return {};
}

// The run's steps; running out of memory anywhere in them is a failure of
// the step that was running, reported like any other.
Result<void, ErrorChain> run_guarded(const Cli& cli) {
  std::string context;
  try {
    return run_steps(cli, context);
  } catch (const std::bad_alloc&) {
    return fail(ErrorChain(context, {"out of memory"}));
  } catch (const std::length_error&) {
    return fail(ErrorChain(context, {"out of memory"}));
  }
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

  // The thread count: the option, else the variable, else the cores.
  std::optional<uint32_t> threads = cli.threads;
  if (!threads) {
    if (const char* env = std::getenv("ZARVANE_THREADS"); env && *env) {
      Result<uint32_t, std::string> n = parse_thread_count(env);
      if (!n) {
        write_text(STDERR_FILENO, "error: invalid value '" + to_utf8_lossy(env) + "' for ZARVANE_THREADS: " +
                                      n.error() + "\n");
        return 2;
      }
      threads = *n;
    }
  }
  wasm::set_thread_count(threads.value_or(0));
  // On one thread, blocks of a quarter MiB and more get pages of their
  // own, which go back to the system when freed. By default the C library
  // raises that bound to the largest block freed so far: the pass frees
  // large blocks early, and later ones then come from the shared heap,
  // which keeps every page it grew to (a MiB more at the peak of a large
  // module). With more threads the default stands: there every hand-back
  // interrupts all of them, and their per-task blocks come and go often.
  if (wasm::thread_count() == 1) mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  if (!install_logging()) {
    write_text(STDERR_FILENO, "Unable to install global subscriber\n");
    return 101;
  }

  Result<void, ErrorChain> result = run_guarded(cli);
  if (!result) {
    write_text(STDERR_FILENO, result.error().report());
    return 1;
  }
  return 0;
}

}  // namespace zarvane::cli
