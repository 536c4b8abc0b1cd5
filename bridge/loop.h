// The bridge's poll loop: a thin driver that owns the real ports, the clock and the log, and hands
// every event to the Session, which decides.
#ifndef BRIDGE_LOOP_H
#define BRIDGE_LOOP_H

#include <atomic>
#include <memory>
#include <string>

#include "bridge/client.h"
#include "bridge/cycles_worker.h"
#include "bridge/device.h"
#include "bridge/lines.h"
#include "bridge/session.h"

namespace bridge {

class Loop {
 public:
  // Makes the client port; throws std::runtime_error (one line) when it cannot.
  explicit Loop(const SessionConfig &config);
  const std::string &client_path() const { return client_.path(); }
  // Serve until `stop` turns true. Throws std::runtime_error (one line) when another program holds
  // the device at the start.
  void run(const std::atomic<bool> &stop);

 private:
  struct SystemClock : TimeSource {
    Time now() const override { return Clock::now(); }
  };
  // Lines on stderr, each prefixed with the program's name.
  struct StderrSink : LineSink {
    void line(const std::string &text) override;
  };

  SystemClock clock_;
  StderrSink sink_;
  Lines lines_;
  ClientPort client_;
  DevicePort device_;
  std::unique_ptr<CyclesWorker> worker_;
  Session session_;
};

}  // namespace bridge

#endif  // BRIDGE_LOOP_H
