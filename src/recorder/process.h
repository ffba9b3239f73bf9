#pragma once

// The collection pass: once a pass of the link loop, while the session with
// the data server is up, it fills one realtime record with host memory, the
// slaves' CPU and resident memory, the transaction arrival rate and the change
// of uncollectable objects, and sends raw records of the database
// connections (kind 13), the running transactions (kind 5) and the garbage-
// collector totals (kinds 18 and 17). It reaches the slaves only through the
// master of `proxy` and sends only through `proxy`.
//
// Threads: Initialize and Process run on the link thread alone (there is never
// more than one); the state kept between passes is that thread's.
// GetProcessUsedMemory may be called from any thread.

#include <cstdint>

#include "common/interfaces.h"
#include "platform/proc_stats.h"

namespace recorder {

// One collection pass. Each of its five collectors runs inside its own fault
// guard: a failure ends that collector only, and the realtime record is sent
// with the entries added so far.
void Process(common::IEkvarCommunicator& proxy);
// The same pass reading host memory and process usage from `usage`.
void Process(common::IEkvarCommunicator& proxy, platform::UsageReader& usage);

// Called at the start of every link thread, before its first pass: the slaves'
// process usage is read on every pass from then on.
void Initialize();

// The master process's own resident memory in KiB; 0 when it cannot be read.
std::uint64_t GetProcessUsedMemory();
std::uint64_t GetProcessUsedMemory(platform::UsageReader& usage);

}  // namespace recorder
