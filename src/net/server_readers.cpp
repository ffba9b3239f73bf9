#include "net/server_readers.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/log.h"

namespace net {

namespace {

// Joins `t`, or detaches it when it is the calling thread: a reader that
// released the last hold on its owner ends on its own.
void JoinUnlessSelf(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

ServerReaders::ServerReaders(std::size_t maxAlive) : maxAlive_(maxAlive) {
  reaper_ = std::jthread([this](std::stop_token stop) { ReaperLoop(stop); });
}

ServerReaders::~ServerReaders() {
  reaper_.request_stop();
  JoinUnlessSelf(reaper_);
  JoinAll();
}

void ServerReaders::Start(std::function<void()> body) {
  {
    std::scoped_lock lock(state_->mutex);
    Reader& reader = state_->readers.emplace_back();
    reader.ended = std::make_shared<bool>(false);
    reader.thread =
        std::jthread([state = state_, ended = reader.ended, body = std::move(body)]() mutable {
          common::LogRecovery("ServerReader", [&] { body(); });
          // What the body held goes before the end is reported: an ended reader
          // holds nothing any more.
          common::LogRecovery("ServerReader", [&] { body = nullptr; });
          {
            std::scoped_lock lock(state->mutex);
            *ended = true;
          }
          state->changed.notify_all();
        });
  }
  state_->changed.notify_all();
}

std::size_t ServerReaders::Running() {
  std::scoped_lock lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->readers.begin(), state_->readers.end(),
                                                [](const Reader& r) { return !*r.ended; }));
}

void ServerReaders::JoinAll() {
  std::vector<Reader> all;
  {
    std::scoped_lock lock(state_->mutex);
    all.swap(state_->readers);
  }
  for (Reader& r : all) JoinUnlessSelf(r.thread);
}

void ServerReaders::ReaperLoop(std::stop_token stop) {
  auto ended = [](const Reader& r) { return *r.ended; };
  while (!stop.stop_requested()) {
    common::LogRecovery("ReaperLoop", [&] {
      std::vector<Reader> done;
      {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, stop, [&] {
          return std::any_of(state_->readers.begin(), state_->readers.end(), ended);
        });
        if (stop.stop_requested()) return;
        auto first_done = std::stable_partition(state_->readers.begin(), state_->readers.end(),
                                                [&](const Reader& r) { return !ended(r); });
        done.assign(std::make_move_iterator(first_done),
                    std::make_move_iterator(state_->readers.end()));
        state_->readers.erase(first_done, state_->readers.end());
      }
      // Each has finished its work; joining only collects the thread.
      for (Reader& r : done) JoinUnlessSelf(r.thread);
    });
  }
}

}  // namespace net
