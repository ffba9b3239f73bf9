#pragma once

// Room to parse one large parameter, shared by all connections. A connection
// keeps its own small parser for the common small message; a parameter
// longer than kKeepBufferBytes is parsed in a slot taken from here once it
// has arrived whole, and the slot is given back once the message is handled.
// A parser is the largest allocation of a message (more than ten times the
// parameter's length): the slots keep theirs between messages, so large
// messages stop costing a fresh one (and its page faults) each, and at most
// kParseSlots of them exist however many slaves send large messages. A slave
// waiting for a slot holds its parameter; nothing is dropped.

#include <simdjson.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"

namespace agent {

// How many large parameters may be read and parsed at once.
inline constexpr std::size_t kParseSlots = 4;
// What a slot keeps between messages: a parser (and repair buffer) for
// parameters up to this length. A slot that served a longer one is given back
// empty.
inline constexpr std::size_t kParseSlotKeepBytes = 1024u * 1024;

struct ParseSpace {
  explicit ParseSpace(std::size_t maxParamLength) : parser(maxParamLength) {}
  std::string repaired;  // the parameter rewritten when Python's JSON needed it
  simdjson::dom::parser parser;
};

class ParseSlots {
 public:
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&& other) noexcept;
    Loan& operator=(Loan&& other) noexcept;
    Loan(const Loan&) = delete;
    Loan& operator=(const Loan&) = delete;
    ~Loan() { Release(); }

    void Release();
    explicit operator bool() const { return space_ != nullptr; }
    ParseSpace& operator*() const { return *space_; }
    ParseSpace* operator->() const { return space_.get(); }

   private:
    friend class ParseSlots;
    Loan(ParseSlots* slots, std::unique_ptr<ParseSpace> space)
        : slots_(slots), space_(std::move(space)) {}
    ParseSlots* slots_ = nullptr;
    std::unique_ptr<ParseSpace> space_;
  };

  // `maxParamLength` is the longest parameter a slot's parser must take.
  ParseSlots(std::size_t slots, std::size_t keepBytes, std::size_t maxParamLength);
  ParseSlots(const ParseSlots&) = delete;
  ParseSlots& operator=(const ParseSlots&) = delete;

  // Waits for a free slot and takes it. Fails when `stop` is requested first
  // (the connection is being shut down).
  common::StatusOr<Loan> Take(std::stop_token stop = {});

  std::size_t available() const;
  // The number of requests waiting for a slot.
  std::size_t waiting() const;

 private:
  void Give(std::unique_ptr<ParseSpace> space);

  const std::size_t keepBytes_;
  const std::size_t maxParamLength_;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  // Free slots; null stands for a slot whose space is made on first use.
  std::vector<std::unique_ptr<ParseSpace>> free_;
  std::size_t waiting_ = 0;
};

}  // namespace agent
