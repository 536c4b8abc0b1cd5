// The debug port's reading of capture_cycles on a thread of its own, so that a port that is slow to
// connect or to answer never holds the bridge's loop: the loop asks, goes on serving the client, and
// takes the answer when it has come.
#ifndef BRIDGE_CYCLES_WORKER_H
#define BRIDGE_CYCLES_WORKER_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "bridge/debug_port.h"
#include "bridge/ports.h"

namespace bridge {

// bridge::DebugPort as a CyclesReader.
class DebugPortReader : public CyclesReader {
 public:
  DebugPortReader(std::string endpoint, std::uint32_t address, CycleBounds bounds)
      : port_(std::move(endpoint), address, bounds) {}
  std::optional<std::uint32_t> read(std::string &why) override { return port_.read(why); }

 private:
  DebugPort port_;
};

class CyclesWorker : public CyclesQuery {
 public:
  explicit CyclesWorker(std::unique_ptr<CyclesReader> reader);
  // A reading still under way is left to end on its own (the thread is let go, not waited for).
  ~CyclesWorker() override;
  CyclesWorker(const CyclesWorker &) = delete;
  CyclesWorker &operator=(const CyclesWorker &) = delete;

  bool start() override;
  std::optional<Result> take() override;

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool asked = false, busy = false, stop = false;
    std::optional<Result> result;
    std::unique_ptr<CyclesReader> reader;
  };
  static void serve(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace bridge

#endif  // BRIDGE_CYCLES_WORKER_H
