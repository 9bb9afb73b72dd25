// Where a module keeps the code of its settled bodies (module.h,
// settle_body): blocks that never move, counted through in order by 32-bit
// offsets, as the input's code is. A block is memory of its own, or a
// stretch of the module's input whose code nothing needs any more (the
// bodies there were settled): a pass that settles most bodies writes the
// new code over the old instead of beside it, in pages that are in memory
// already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zarvane::wasm {

class SettledCode {
 public:
  // The input bytes whose dead code may be taken and handed back to the
  // system; none (the default) when they are not the module's alone.
  void set_input(std::span<const uint8_t> input) { input_ = input; }

  // [begin, end) of the input holds no code anyone reads again. Stretches
  // come in increasing order; one that starts where the last ended joins
  // it, unless code went there already.
  void free_input(uint32_t begin, uint32_t end);

  struct Place {
    uint32_t offset;  // in the settled code
    uint8_t* data;
  };
  // Room for `size` bytes of code, in the first free stretch of the input
  // that holds them, else in a block of its own sized for `more` bytes (the
  // rest of the batch) at least.
  Place place(size_t size, size_t more);

  // After a batch that placed `placed` bytes: the free input beyond about
  // as much again goes back to the system (it stays free, and is taken as
  // fresh pages should code need it after all).
  void trim(size_t placed);
  // Once no more code is to be settled: all free input goes back.
  void release_free();

  std::span<const uint8_t> code(uint32_t offset, uint32_t size) const;
  // Memory of its own: the input's stretches are counted with the input.
  size_t owned_bytes() const { return owned_bytes_; }

 private:
  static constexpr uint32_t kNoBlock = UINT32_MAX;
  struct Stretch {
    uint32_t begin, end;  // what is free of it, in the input
    uint32_t block = kNoBlock;
    bool released = false;  // its pages went back
  };

  uint32_t add_block(uint8_t* data, size_t size);
  void release(uint32_t begin, uint32_t end);

  std::span<const uint8_t> input_;
  std::vector<Stretch> free_;
  size_t first_free_ = 0;  // the stretches before it are used up or given up
  // Blocks in order: where each begins in memory and in the offsets.
  std::vector<uint8_t*> data_;
  std::vector<uint32_t> starts_;
  size_t total_ = 0;  // offsets used by all blocks together
  // Blocks of its own; the last may take more.
  std::vector<std::unique_ptr<uint8_t[]>> owned_;
  uint32_t owned_block_ = kNoBlock;
  uint8_t* owned_next_ = nullptr;
  size_t owned_room_ = 0;
  size_t owned_bytes_ = 0;
};

}  // namespace zarvane::wasm
