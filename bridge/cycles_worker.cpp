// capture_cycles read on a thread of its own.
#include "bridge/cycles_worker.h"

namespace bridge {

CyclesWorker::CyclesWorker(std::unique_ptr<CyclesReader> reader) : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
  thread_ = std::thread(serve, shared_);
}

CyclesWorker::~CyclesWorker() {
  bool busy;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    busy = shared_->busy;
  }
  shared_->wake.notify_all();
  // Not busy: the thread sees `stop` before any request and ends at once. Busy: it may be inside a
  // read that takes its time; it keeps its share of the state and ends after it.
  if (busy) thread_.detach();
  else thread_.join();
}

void CyclesWorker::serve(std::shared_ptr<Shared> shared) {
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return shared->asked || shared->stop; });
    if (shared->stop) return;
    shared->asked = false;
    shared->busy = true;
    lock.unlock();
    Result r;
    r.cycles = shared->reader->read(r.why);
    lock.lock();
    shared->result = std::move(r);
    shared->busy = false;
  }
}

bool CyclesWorker::start() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->busy || shared_->asked) return false;
    shared_->result.reset();
    shared_->asked = true;
  }
  shared_->wake.notify_all();
  return true;
}

std::optional<CyclesQuery::Result> CyclesWorker::take() {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  std::optional<Result> r = std::move(shared_->result);
  shared_->result.reset();
  return r;
}

}  // namespace bridge
