// The settled code's blocks: free stretches of the input first, in order,
// then memory of its own; and pages of free input handed back.
#include "zarvane/wasm/settled_code.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace zarvane::wasm {
namespace {

// Places `size` bytes of `fill` and checks that the code at the place's
// offset reads them back.
uint8_t* place_and_check(SettledCode& code, size_t size, uint8_t fill) {
  SettledCode::Place at = code.place(size, size);
  std::memset(at.data, fill, size);
  std::span<const uint8_t> back = code.code(at.offset, static_cast<uint32_t>(size));
  EXPECT_EQ(back.data(), at.data);
  return at.data;
}

TEST(SettledCode, TakesFreeStretchesInOrderThenMemoryOfItsOwn) {
  std::vector<uint8_t> input(64 * 1024);
  uint8_t* const base = input.data();
  auto in_input = [&](const uint8_t* p) { return p >= base && p < base + input.size(); };
  SettledCode code;
  code.set_input(input);
  code.free_input(0, 3000);
  code.free_input(3000, 6000);     // joins the first
  code.free_input(10000, 11000);   // too short to take code
  code.free_input(20000, 30000);
  EXPECT_EQ(place_and_check(code, 2500, 1), base);
  EXPECT_EQ(place_and_check(code, 2500, 2), base + 2500);
  EXPECT_EQ(place_and_check(code, 2000, 3), base + 20000);  // 1000 left of the first: given up
  uint8_t* own = place_and_check(code, 9000, 4);            // 8000 left: too few
  EXPECT_FALSE(in_input(own));
  EXPECT_GE(code.owned_bytes(), 9000u);
  // Input freed after that is taken again before the block's room, even
  // where it follows a stretch that holds code.
  code.free_input(30000, 40000);
  EXPECT_EQ(place_and_check(code, 5000, 5), base + 30000);
  EXPECT_EQ(place_and_check(code, 6000, 6), own + 9000);
  EXPECT_EQ(input[0], 1);
  EXPECT_EQ(input[4999], 2);
  EXPECT_EQ(input[21999], 3);
  EXPECT_EQ(input[34999], 5);
}

TEST(SettledCode, WithoutAnInputAllCodeIsItsOwn) {
  std::vector<uint8_t> input(64 * 1024, 7);
  SettledCode code;
  code.free_input(0, 60000);  // the input is not the code's to take
  EXPECT_NE(place_and_check(code, 100, 1), input.data());
  EXPECT_EQ(input[0], 7);
}

TEST(SettledCode, HandsBackFreeInputBeyondWhatTheNextBatchMayTake) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t size = size_t{8} << 20;
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* const base = static_cast<uint8_t*>(mapped);
  std::memset(base, 0xAA, size);
  auto resident = [&](size_t offset) {
    unsigned char in = 0;
    EXPECT_EQ(mincore(base + offset, page, &in), 0);
    return (in & 1) != 0;
  };
  SettledCode code;
  code.set_input({base, size});
  const uint32_t mib = 1 << 20;
  code.free_input(0, mib);
  code.free_input(mib + 100, static_cast<uint32_t>(size));
  EXPECT_EQ(place_and_check(code, 100, 1), base);
  // 8 MiB free and 100 bytes placed: the last stretch goes back, the
  // first stays for the next batch.
  code.trim(100);
  EXPECT_TRUE(resident(page));
  EXPECT_FALSE(resident(size - page));
  // A stretch handed back still takes code, in fresh pages; the one given
  // up for it goes back, but for its page that holds code.
  EXPECT_EQ(place_and_check(code, 4 * mib, 2), base + mib + 100);
  EXPECT_FALSE(resident(mib / 2));
  EXPECT_TRUE(resident(0));
  EXPECT_EQ(place_and_check(code, 4096, 3), base + 5 * mib + 100);
  EXPECT_TRUE(resident(size - page - 4 * mib));
  code.release_free();
  EXPECT_FALSE(resident(size - page));
  EXPECT_EQ(base[0], 1);
  EXPECT_EQ(base[mib], 0xAA) << "a byte outside the free stretches";
  EXPECT_EQ(base[5 * mib + 99], 2);
  EXPECT_EQ(base[5 * mib + 100], 3);
  munmap(mapped, size);
}

}  // namespace
}  // namespace zarvane::wasm
