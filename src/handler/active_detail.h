#pragma once

// The detail of one running transaction (command 500/20). Only the slaves know
// their running transactions, so the request goes to every slave and the
// must-get-response queue collects the answers: the first slave that knows
// the transaction answers with its detail, the others answer empty, and the
// queue answers empty when none knows it or when the 2-second deadline
// passes. The dispatcher itself never answers this command.
//
// The request side runs on the server reader thread; the answer map is built
// on the answering slave's connection thread from the record it is given.
// Nothing is kept here: a request's only state is its queue entry.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ByteOrder/byte_order.h"
#include "base/status.h"
#include "common/interfaces.h"
#include "common/records.h"
#include "handler/handler.h"

namespace handler {

// How long the queue waits for the slaves' answers.
inline constexpr std::int32_t kActiveDetailTimeoutSeconds = 2;

// The decoded parameters of a detail request; 0 when the request lacks them.
struct ActiveServiceDetailInput {
  std::int32_t Thread = 0;    // "thread", decoded only
  std::int64_t Txid = 0;      // "txid", the transaction asked for
  std::int32_t Priority = 0;  // "priority", decoded only

  // Reads the value of the entry `key` from `buffer`, which is positioned at
  // the value's type code. The code is not checked: "txid" takes the next 8
  // bytes (0 when fewer remain), "thread" and "priority" the next 4 (0 and a
  // log line when fewer remain). Any other key's value is decoded and
  // dropped, so that the next key is read at its place; a value that does
  // not decode is an error, after which the buffer's position is of no use.
  common::Status SetValue(std::string_view key, ByteOrder::Reader& buffer);
};

// The parameters of a request body: one map in its wire form (32, entry count,
// then per entry a 1-byte-length key and a tagged value). A body that is not
// a map gives the zero record; reading stops at the first value that does not
// decode and keeps what was read before it.
ActiveServiceDetailInput GetActiveServiceDetailInput(std::span<const std::uint8_t> body);

// Forwards "active_detail" {"txid", "request_id", "prevent_call_stack"} to
// every slave, with the must-get-response entry {request's key, its command
// pair, 2 seconds}, which the master queues before the first slave is
// written to and which ends up counting the slaves reached (0 too), so that
// an answer given while the forward still runs is counted. Writes nothing
// into `result`; returns the forward's result.
bool ActiveServiceDetail(common::ByteBuffer& result,
                         const ProtocolExtension::InputPacketData& request,
                         const ActiveServiceDetailInput& input, common::IMasterAgent& master);

// Command 500/20: the parameters decoded from the request's body, then the
// forward above. Always Later.
Answer ActiveServiceDetail(common::ByteBuffer& result,
                           const ProtocolExtension::InputPacketData& request,
                           common::IMasterAgent& master);

// The answer map of a slave's detail: 18 entries, 20 while an SQL statement
// runs ("sqlHash" and "sqlCurTime" only when SqlHash is not 0). RequestId and
// Login are not written.
std::unique_ptr<common::TYPE> ActiveServiceDetailFromSlave(
    const common::ActiveServiceDetail& detail);

}  // namespace handler
