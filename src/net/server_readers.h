#pragma once

// The server reader threads of the data-server link. Each connection gets
// one, which reads the server's packets and runs each command's handler on
// its own thread. A reader ends when its connection ends, but only once the
// handler it is in returns, which may be never (a hung network mount, an
// agent that does not answer). So nothing that makes or drops a connection,
// or restarts the link after a fault, waits for a reader here: a reaper
// thread joins each reader in the background once it has ended.
//
// One ServerReaders may serve the link's successive managers (the runs of
// the link thread), so that readers left over from a faulted run still count
// against the bound on readers alive at once; the link then makes no new
// connection while the bound is reached.
//
// Thread-safe. A reader's body may hold what it uses (its manager) and
// release it on its own thread; ServerReaders may even be destroyed there.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace net {

// Server readers alive at once: the current connection's and those of
// dropped connections whose handler has not returned yet. At the bound no
// new connection is made until one of them ends, so handlers stuck for good
// cannot pile up threads and descriptors.
inline constexpr std::size_t kMaxServerReaders = 8;

class ServerReaders {
 public:
  explicit ServerReaders(std::size_t maxAlive = kMaxServerReaders);
  // Stops the reaper and joins every reader: their connections must have
  // been ended, and a reader inside a handler is waited for.
  ~ServerReaders();
  ServerReaders(const ServerReaders&) = delete;
  ServerReaders& operator=(const ServerReaders&) = delete;

  std::size_t maxAlive() const { return maxAlive_; }
  // Whether maxAlive readers are still running.
  bool AtBound() { return Running() >= maxAlive_; }

  // Starts a reader thread running `body`, which is released on that thread
  // before the reader counts as ended.
  void Start(std::function<void()> body);
  // Readers that have not ended yet.
  std::size_t Running();
  // Waits for every reader to end and joins it, but for the calling thread
  // when it is a reader itself: that one is let go to end on its own.
  void JoinAll();

 private:
  struct Reader {
    std::shared_ptr<bool> ended;  // set under State::mutex as the reader's last step
    std::jthread thread;
  };
  // Shared with the reader threads, so that a reader reports its end even
  // when this object was destroyed on that reader.
  struct State {
    std::mutex mutex;
    std::condition_variable_any changed;  // a reader ended, or one was started
    std::vector<Reader> readers;          // under mutex
  };

  void ReaperLoop(std::stop_token stop);

  const std::size_t maxAlive_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::jthread reaper_;
};

}  // namespace net
