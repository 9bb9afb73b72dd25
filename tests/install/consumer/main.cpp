// Reads a guest module, processes it and prints the size of the result.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "zarvane/processor/processor.h"
#include "zarvane/wasm/reader.h"
#include "zarvane/wasm/writer.h"

int main(int argc, char** argv) {
  // Status 2 marks a wrong argument count; status 1 marks a module that could not be read or
  // processed.
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto module = zarvane::wasm::read_module(std::move(bytes));
  if (!module) {
    std::fprintf(stderr, "%s\n", module.error().message().c_str());
    return 1;
  }
  auto processed = zarvane::Processor().process(*module);
  if (!processed) {
    std::fprintf(stderr, "%s\n", processed.error().message().c_str());
    return 1;
  }
  // The pass changes the module in place, so the same object is written out here.
  std::printf("processed: %zu bytes\n", zarvane::wasm::write_module(*module).size());
  return 0;
}
