/*
 * Drives an emulated board through a serial stream that the board owns and the rig watches through
 * a raw pointer. boot() has to come first: it sets greeting_end_, the offset that run_until,
 * replies and reply_times count from, and until then greeting bytes count as replies.
 */
#include "tests/e2e/board_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace e2e {

namespace {

// Longest stretch of emulated time one run_for covers while waiting for bytes.
constexpr Picos kSlice = 20 * kMillis;

std::unique_ptr<sim::Board> make_board(sim::MemoryStream *&serial,
                                       std::unique_ptr<sim::InputSource> inputs) {
  if (!std::filesystem::exists(PRAVOLIN_FIRMWARE_ELF)) {
    throw std::runtime_error(std::string("no firmware image at ") + PRAVOLIN_FIRMWARE_ELF +
                             "; build it with `make firmware`");
  }
  auto stream = std::make_unique<sim::MemoryStream>();
  serial = stream.get();
  sim::BoardConfig config;
  config.elf_path = PRAVOLIN_FIRMWARE_ELF;
  config.serial = std::move(stream);
  config.inputs = std::move(inputs);
  config.speed = sim::Speed::Fast;
  config.track_stack = true;
  return std::make_unique<sim::Board>(std::move(config));
}

}  // namespace

// serial_ must stay declared before board_: make_board sets it while board_ is initialised, and a
// later nullptr initialiser would wipe it.
Rig::Rig(std::unique_ptr<sim::InputSource> inputs)
    : board_(make_board(serial_, std::move(inputs))) {
  // One entry per transmitted byte keeps times_ index for index with sent(), so greeting_end_ cuts
  // both.
  board_->on_line_tx([this](std::uint8_t, Picos t) { times_.push_back(t); });
}

void Rig::boot() {
  ASSERT_TRUE(run_until(kGreeting.size(), 100 * kMillis))
      << "no greeting within 100 ms of reset; got " << serial_->sent().size() << " bytes";
  // Five more frame times let surplus bytes show up and fail the exact comparison.
  run_for(5 * kFrame);
  ASSERT_EQ(serial_->sent(), kGreeting);
  greeting_end_ = kGreeting.size();
}

void Rig::send(const Bytes &bytes) { serial_->push_input(bytes); }

bool Rig::run_until(std::size_t count, Picos limit) {
  const Picos deadline = board_->now() + limit;
  while (serial_->sent().size() - greeting_end_ < count && board_->now() < deadline) {
    // The count is checked only between slices, so more than `count` bytes may have arrived. The
    // last slice is cut to the deadline.
    const sim::RunResult r = board_->run_for(std::min(kSlice, deadline - board_->now()));
    if (r.reason == sim::StopReason::FirmwareStopped) {
      ADD_FAILURE() << "firmware stopped: " << r.message;
      return false;
    }
  }
  return serial_->sent().size() - greeting_end_ >= count;
}

void Rig::run_for(Picos duration) {
  const sim::RunResult r = board_->run_for(duration);
  if (r.reason == sim::StopReason::FirmwareStopped) ADD_FAILURE() << "firmware stopped: " << r.message;
}

Bytes Rig::replies() const {
  const Bytes &all = serial_->sent();
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(greeting_end_), all.end());
}

std::vector<Picos> Rig::reply_times() const {
  return std::vector<Picos>(times_.begin() + static_cast<std::ptrdiff_t>(greeting_end_),
                            times_.end());
}

Bytes Rig::symbol_bytes(const std::string &name, std::uint32_t expected_size) const {
  const auto [address, size] = board_->symbol(name);
  // A mismatch doesn't stop the test, so the read below still asks for the size the caller
  // indexes.
  EXPECT_EQ(size, expected_size) << "size of `" << name << "`";
  return board_->read_memory(address, expected_size);
}

std::int32_t Rig::log_count() const {
  const Bytes b = symbol_bytes("index", 4);
  // Little-endian: 2C 01 00 00 gives 0x2C + 0x100 = 300. The top byte is widened first because
  // shifting 0x80 or more by 24 would overflow int.
  return static_cast<std::int32_t>(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
}

}  // namespace e2e
