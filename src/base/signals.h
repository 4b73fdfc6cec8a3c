// Turning SIGINT and SIGTERM into the cancellation of a context.
#pragma once

#include <atomic>
#include <thread>

#include "base/context.h"

namespace korvo {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards) and cancels `ctx` when one of them arrives. Create
// it in main before any other thread. Destroying it stops the handling and
// unblocks the signals again.
class SignalCanceller {
 public:
  explicit SignalCanceller(Context ctx);
  ~SignalCanceller();
  SignalCanceller(const SignalCanceller&) = delete;
  SignalCanceller& operator=(const SignalCanceller&) = delete;

  // The signal that cancelled the context, or 0.
  int received() const { return received_.load(); }

 private:
  int signalFd_ = -1;
  int stopFd_ = -1;
  std::atomic<int> received_{0};
  std::jthread thread_;
};

}  // namespace korvo
