#include "net/network_manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "AppConfig/app_config.h"
#include "AppConfig/command_names.h"
#include "common/helpers.h"
#include "common/log.h"
#include "net/frame_reader.h"
#include "recorder/profile_record.h"
#include "recorder/raw_record.h"
#include "recorder/text_record.h"

namespace net {

using ProtocolExtension::InputPacketData;

namespace {

constexpr char kDiag[] = "Diag";

std::int64_t WholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Frames of packets written on the caller's thread are cut into this
// thread's buffer, reused from packet to packet; a buffer grown by an
// unusually large packet is given back.
constexpr std::size_t kKeptFrameBuffer = 256 * 1024;

common::ByteBuffer& ThreadFrameBuffer() {
  thread_local common::ByteBuffer buffer;
  if (buffer.capacity() > kKeptFrameBuffer) common::ByteBuffer().swap(buffer);
  buffer.clear();
  return buffer;
}

}  // namespace

NetworkManager::NetworkManager(common::IMasterAgent& master, std::string configPath,
                               Options options)
    : master_(master),
      configPath_(std::move(configPath)),
      clock_(options.clock),
      waitTable_(*options.waitTable),
      // The shared readers are held only weakly (sharedReaders_): their
      // readers hold this manager.
      options_([&] {
        Options kept = options;
        kept.readers = nullptr;
        return kept;
      }()),
      queue_(options.sendQueueMaxBytes),
      ownReaders_(options.readers ? nullptr
                                  : std::make_shared<ServerReaders>(options.maxServerReaders)),
      sharedReaders_(options.readers) {
  senderThread_ = std::jthread([this](std::stop_token stop) { SenderLoop(stop); });
  timerThread_ = std::jthread([this](std::stop_token stop) { AnswerTimerLoop(stop); });
}

NetworkManager::~NetworkManager() { Shutdown(); }

void NetworkManager::Shutdown() {
  std::vector<std::jthread> threads;
  {
    std::scoped_lock lock(lifeLock_);
    shutdown_ = true;
    for (std::jthread* t : {&senderThread_, &timerThread_}) threads.push_back(std::move(*t));
  }
  // Ends the stream of the current connection, which ends its reader once
  // the handler it may be in returns.
  Dispose();
  for (std::jthread& t : threads) t.request_stop();
  // A manager released on one of its own threads cannot join that thread;
  // the thread then ends on its own.
  for (std::jthread& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  // Readers on a shared ServerReaders hold this manager and are joined there
  // whenever their handlers return; only a manager's own are waited for.
  if (ownReaders_) ownReaders_->JoinAll();
  queue_.Clear();
}

// ---------------------------------------------------------------- state

std::shared_ptr<Connection> NetworkManager::connection() const {
  std::scoped_lock lock(connLock_);
  return tcpConnection;
}

bool NetworkManager::Publish(std::shared_ptr<Connection> conn) {
  const TimePoint::rep now = Now().time_since_epoch().count();
  {
    std::scoped_lock lock(connLock_);
    if (!halted_.load()) {
      tcpConnection.swap(conn);
      lastStateChanged_.store(now);
      networkState_.store(ManagerNetworkStateFaceChecked);
      return true;
    }
  }
  conn->Shutdown();
  return false;
}

void NetworkManager::Halt() {
  {
    // Under the lock connections are published under: one made meanwhile is
    // either cut below or refused by Publish.
    std::scoped_lock lock(connLock_);
    halted_.store(true);
  }
  Dispose();
}

bool NetworkManager::OpenSessionIfCurrent(Connection* conn) {
  const TimePoint::rep now = Now().time_since_epoch().count();
  std::scoped_lock lock(connLock_);
  if (conn != nullptr && conn != tcpConnection.get()) return false;
  if (conn != nullptr) conn->MarkSessionOpened();
  lastStateChanged_.store(now);
  networkState_.store(ManagerNetworkStateSessionOpened);
  return true;
}

std::chrono::steady_clock::time_point NetworkManager::lastStateChanged() const {
  return TimePoint(TimePoint::duration(lastStateChanged_.load()));
}

std::chrono::steady_clock::time_point NetworkManager::lastEcho() const {
  return TimePoint(TimePoint::duration(lastEcho_.load()));
}

void NetworkManager::SetConnectState(ManagerNetworkState state) {
  lastStateChanged_.store(Now().time_since_epoch().count());
  networkState_.store(state);
}

bool NetworkManager::IsEchoValid() {
  std::int32_t timeout = keepAliveTimeout_.load();
  if (timeout == 0) return true;
  // The server's keep-alives are read on the reader thread, which also
  // writes the replies: while it writes a long reply to a slow server they
  // wait unread. The server taking the reply's bytes shows it alive too.
  TimePoint last = lastEcho();
  if (std::shared_ptr<Connection> conn = connection()) {
    last = std::max(last, TimePoint(TimePoint::duration(conn->DrainedAt())));
  }
  return WholeMs(Now() - last) <= timeout;
}

void NetworkManager::Dispose(const std::shared_ptr<Connection>& conn) {
  // Taken before the lock: nothing that may wait runs while it is held.
  const TimePoint::rep now = Now().time_since_epoch().count();
  std::shared_ptr<Connection> old;
  std::deque<SendItem> lost;
  bool current = false;
  {
    std::scoped_lock lock(connLock_);
    if (conn == nullptr || conn == tcpConnection) {
      // The state first, then the connection, both under the lock a new
      // connection is published under: a connection made since can neither
      // be cleared here nor have its state overwritten.
      state_.store(ManagerStateUnknown);
      lastStateChanged_.store(now);
      networkState_.store(ManagerNetworkStateDisconnected);
      old.swap(tcpConnection);
      current = true;
      // Taken out under the same lock: what is queued for the next
      // connection (its session request first) comes after its publishing,
      // and a disposal that runs late must not drop it.
      lost = queue_.TakeAll();
    }
  }
  if (conn) conn->Shutdown();
  if (old) old->Shutdown();
  if (!current) return;
  // Records accepted while the session stood and not yet written are lost
  // with the connection; say so once rather than dropping them silently.
  if (!lost.empty()) {
    droppedNotSent_.fetch_add(lost.size());
    common::WriteAgentLog(kDiag, "{} queued records dropped, link down", lost.size());
  }
  // `old` is released here; a reader or writer still holding it keeps it
  // alive until it is done.
}

void NetworkManager::Close() {
  if (std::shared_ptr<Connection> conn = connection()) Dispose(conn);
}

// ---------------------------------------------------------------- connect

common::Status NetworkManager::connect() {
  if (halted_.load()) return common::Status::Error("link halted");
  std::shared_ptr<ServerReaders> readers = Readers();
  if (!readers) return common::Status::Error("link ended: no server readers");
  if (std::size_t running = readers->Running(); running >= readers->maxAlive()) {
    common::WriteAgentLog(kDiag, "server readers still busy ({}): not connecting", running);
    return common::Status::Errorf("server readers still busy ({})", running);
  }
  common::StatusOr<AppConfig::RefreshResult> loaded = AppConfig::RefreshConfiguration(configPath_);
  if (!loaded.ok()) {
    state_.store(ManagerStateInvalidConnectInfo);
    common::WriteAgentLog(common::AgentLogCodeDef_Comp_NetManager, "try to load conf file: {}",
                          configPath_);
    return loaded.status().Prefixed("try to load conf file");
  }
  std::shared_ptr<const AppConfig::Config> config = loaded->config;

  auto dialed =
      Connection::Dial(config->ServerAddress, config->ServerPort, options_.connectTimeout, *clock_);
  if (!dialed.ok()) {
    state_.store(ManagerStateInvalidServerInfo);
    SetConnectState(ManagerNetworkStateUnknown);
    common::WriteAgentLog(kDiag, "data server connection error: {}:{}\n", config->ServerAddress,
                          config->ServerPort);
    return dialed.status();
  }
  std::shared_ptr<Connection> conn = *dialed;

  common::Status faced = FaceCheck(*conn);
  if (!faced.ok()) {
    conn->Shutdown();
    state_.store(ManagerStateUnknown);
    SetConnectState(ManagerNetworkStateDisconnected);
    state_.store(ManagerStateFailedFaceCheck);
    return faced;
  }
  if (!Publish(conn)) return common::Status::Error("link halted");
  SessionRequest(*config, conn->LocalHost());
  return common::Status::Ok();
}

common::Status NetworkManager::FaceCheck(Connection& conn) {
  {
    std::scoped_lock lock(writeLock);
    common::Status written = conn.WriteAll(
        std::span(reinterpret_cast<const std::uint8_t*>(kBanner.data()), kBanner.size()),
        options_.sendTimeout);
    if (!written.ok()) {
      // The banner could not even be written: the connection is of no use.
      common::ProcessLog("failed to check data server preface");
      SetConnectState(ManagerNetworkStateUnknown);
      return written.Prefixed("failed to write data server");
    }
  }
  std::uint8_t answer[kBanner.size()];
  common::Status read = conn.ReadFullWithin(answer, options_.bannerTimeout);
  if (!read.ok() ||
      std::string_view(reinterpret_cast<const char*>(answer), sizeof answer) != kBanner) {
    common::ProcessLog("failed to check data server preface");
    SetConnectState(ManagerNetworkStateUnknown);
    return common::Status::Error("failed to check data server preface");
  }
  SetConnectState(ManagerNetworkStateFaceChecked);
  return common::Status::Ok();
}

void NetworkManager::StartServerReader() {
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return;
  // A reader on shared ServerReaders may outlive every other holder of the
  // manager (a faulted run's reader inside a handler), so it holds the
  // manager. The manager's own readers are joined by its Shutdown, which its
  // destructor runs at the latest.
  std::shared_ptr<NetworkManager> self;
  if (!ownReaders_) {
    self = weak_from_this().lock();
    if (!self) return;
  }
  std::shared_ptr<ServerReaders> readers = Readers();
  if (!readers) return;
  std::scoped_lock lock(lifeLock_);
  if (shutdown_) return;
  // The previous reader's connection was disposed before this one was made,
  // so it has ended or ends once its handler returns.
  readers->Start([this, self = std::move(self), conn = std::move(conn)] {
    ProcessEkvarServerMessageLoop(conn);
  });
}

std::size_t NetworkManager::ServerReadersRunning() {
  std::shared_ptr<ServerReaders> readers = Readers();
  return readers ? readers->Running() : 0;
}

void NetworkManager::AnswerTimerLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    bool pending = true;
    common::LogRecovery("AnswerTimer", [&] {
      waitTable_.Expire(Now());
      CheckMustGetResponse();
      pending = waitTable_.TimerCount() > 0 || MustGetResponseCount() > 0;
    });
    std::unique_lock lock(timerLock_);
    timerWake_.wait_for(lock, stop, pending ? kAnswerTimerTick : kAnswerTimerIdle,
                        [&] { return timerWoken_; });
    timerWoken_ = false;
  }
}

void NetworkManager::WakeAnswerTimer() {
  {
    std::scoped_lock lock(timerLock_);
    timerWoken_ = true;
  }
  timerWake_.notify_one();
}

// ---------------------------------------------------------------- writing

common::Status NetworkManager::writePacket(std::span<const std::uint8_t> frames) {
  return WriteFrames(connection(), frames);
}

namespace {

// The length of the first group of whole frames in `frames`: as many as fit
// in `maxBytes`, at least one. Bytes that do not parse as a frame go whole.
std::size_t FirstGroup(std::span<const std::uint8_t> frames, std::size_t maxBytes) {
  std::size_t length = 0;
  while (frames.size() - length >= 4) {
    const std::uint8_t* at = frames.data() + length;
    const std::size_t frame = 4 + ((std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) |
                                   (std::size_t{at[2]} << 8) | std::size_t{at[3]});
    if (frame > frames.size() - length) return frames.size();
    if (length > 0 && length + frame > maxBytes) break;
    length += frame;
  }
  return length == 0 ? frames.size() : length;
}

}  // namespace

common::Status NetworkManager::WriteFrames(const std::shared_ptr<Connection>& conn,
                                           std::span<const std::uint8_t> frames) {
  if (frames.empty() || !conn) {
    common::WriteAgentLog(kDiag, "writePacket nil");
    return common::Status::Error("writePacket nil");
  }
  // Frames of one packet go in order from this thread; between two groups
  // the lock passes to whoever waits for it.
  while (!frames.empty()) {
    const std::size_t group = FirstGroup(frames, kMaxWriteGroupBytes);
    std::scoped_lock lock(writeLock);
    if (conn->IsShutdown()) {
      common::WriteAgentLog(kDiag, "writePacket nil");
      return common::Status::Error("writePacket nil");
    }
    common::Status written = conn->WriteAll(frames.first(group), options_.sendTimeout);
    if (!written.ok()) {
      Dispose(conn);
      return written;
    }
    frames = frames.subspan(group);
  }
  return common::Status::Ok();
}

void NetworkManager::SendKeepAlive() { (void)writePacket(kKeepAliveFrame); }

common::Status NetworkManager::SendToServer(const InputPacketData& p, bool afterSession,
                                            bool traceLog, std::shared_ptr<Connection> target) {
  common::Status result = common::Status::Error("not sent");
  common::LogRecovery("SendToServer", [&] {
    std::shared_ptr<Connection> conn = target ? std::move(target) : connection();
    if (afterSession && !(IsSessionEstablished() && conn && conn->SessionOpened())) {
      result = common::Status::Error("no session");
      return;
    }
    common::ByteBuffer& frames = ThreadFrameBuffer();
    p.GetPacketContents(frames);
    if (frames.empty()) {
      result = common::Status::Ok();
      return;
    }
    if (p.NeedResponseCheck) {
      waitTable_.AddResponsePacket(p, Now());
      WakeAnswerTimer();
    }
    if (traceLog) {
      for (std::span<const std::uint8_t> frame : ProtocolExtension::SplitFrames(frames)) {
        common::WriteAgentLog(kDiag, "SendToServer: {}, arrayKey = {:x}, requestKey = {:x}",
                              common::HexEncodeToString(frame),
                              static_cast<std::uint32_t>(p.ArrayKey), p.RequestKey);
      }
    }
    result = WriteFrames(conn, frames);
  });
  return result;
}

bool NetworkManager::Enqueue(InputPacketData packet, bool afterSession, bool traceLog,
                             std::shared_ptr<Connection> target) {
  if (afterSession && !IsSessionEstablished()) return false;
  if (!queue_.Push(SendItem{std::move(packet), afterSession, traceLog, std::move(target)})) {
    NoteQueueFull();
    return false;
  }
  return true;
}

void NetworkManager::NoteQueueFull() {
  droppedQueueFull_.fetch_add(1);
  common::WriteAgentLog(kDiag, "send queue full ({} bytes): record dropped",
                        options_.sendQueueMaxBytes);
}

namespace {

// Records queued one after another are cut together, up to this many body
// bytes, and leave in writes of kMaxWriteGroupBytes: a few system calls and
// wake-ups of the server per batch rather than one per record. Kept under
// the reused frame buffer's size.
constexpr std::size_t kBatchBytes = 192 * 1024;

// A record as EnqueueRecord queues it: after the session, to the current
// connection, not traced, no answer awaited.
bool Batchable(const SendItem& item) {
  return item.afterSession && !item.traceLog && !item.target && !item.packet.NeedResponseCheck &&
         item.packet.Type == ProtocolExtension::PacketType_Request;
}

}  // namespace

common::Status NetworkManager::SendRecordBatch(std::span<const SendItem> batch) {
  std::shared_ptr<Connection> conn = connection();
  if (!(IsSessionEstablished() && conn && conn->SessionOpened())) {
    return common::Status::Error("no session");
  }
  common::ByteBuffer& frames = ThreadFrameBuffer();
  // One reservation for the whole batch, so that appending packet after
  // packet never moves the bytes already cut.
  std::size_t need = 0;
  for (const SendItem& item : batch) {
    std::size_t body = item.packet.GetData().size();
    need += body + 9 * (body / ProtocolExtension::MAX_PACKET_SIZE + 2) + 12;
  }
  frames.reserve(need);
  for (const SendItem& item : batch) item.packet.GetPacketContents(frames);
  if (frames.empty()) return common::Status::Ok();
  return WriteFrames(conn, frames);
}

void NetworkManager::SenderLoop(std::stop_token stop) {
  std::vector<SendItem> batch;
  while (!stop.stop_requested()) {
    common::LogRecovery("SendToServer", [&] {
      batch.clear();
      if (!queue_.PopBatch(stop, kBatchBytes, Batchable, batch)) return;
      common::Status sent;
      const std::size_t records = batch.size();
      if (records == 1 && !Batchable(batch.front())) {
        SendItem& item = batch.front();
        sent = SendToServer(item.packet, item.afterSession, item.traceLog, std::move(item.target));
      } else {
        sent = SendRecordBatch(batch);
      }
      batch.clear();
      if (!sent.ok()) {
        // Accepted while the session stood, lost with the connection: one
        // line per record, as each was counted.
        droppedNotSent_.fetch_add(records);
        for (std::size_t i = 0; i < records; ++i) {
          common::WriteAgentLog(kDiag, "record not sent, link down: {}", sent.message());
        }
      }
    });
  }
}

void NetworkManager::EnqueueRecord(common::IRawRecord* record, common::SubCommandKey subKey) {
  if (!IsSessionEstablished()) return;
  std::optional<InputPacketData> packet =
      ProtocolExtension::InputPacketDataFromRawRecord(record, subKey);
  if (packet) Enqueue(std::move(*packet), true, false);
}

// ------------------------------------------------- IEkvarCommunicator sends

void NetworkManager::SendRawRecord(std::unique_ptr<common::IRawRecord> record) {
  EnqueueRecord(record.get(), AppConfig::SubCommandAgentDataPutRawRecord);
}

void NetworkManager::SendRealtimeRecord(std::unique_ptr<common::IRealtimeObjectRecord> record) {
  if (!record || !IsSessionEstablished()) return;
  InputPacketData packet = ProtocolExtension::InputPacketDataCreateForRequest(
      AppConfig::CommandAgentDataPut, AppConfig::SubCommandAgentDataPutRecord,
      ProtocolExtension::InputPacketDefaultTimeOut);
  common::ByteBuffer bytes = record->ToBytes();
  packet.Write(bytes);
  Enqueue(std::move(packet), true, false);
}

void NetworkManager::SendProfile(common::ProfileData data) {
  if (!IsSessionEstablished()) return;
  // A profile that cannot be encoded was already written to the process log.
  auto record = recorder::CreateProfileListRecord(data);
  if (record.ok()) EnqueueRecord(&*record, AppConfig::SubCommandAgentDataPutRawRecord);
}

namespace {

recorder::RawRecord PointRecord(const common::ZorivPointData& data) {
  recorder::RawRecord record = recorder::CreateRawRecord(common::RootRawDataType_TRANSACTION);
  recorder::RawRecord body = recorder::CreateRawRecordFromZorivData(data);
  record.WriteListRecord(&body);
  return record;
}

}  // namespace

void NetworkManager::SendZorivPoint(const common::ZorivPointData& data) {
  if (!IsSessionEstablished()) return;
  recorder::RawRecord record = PointRecord(data);
  EnqueueRecord(&record, AppConfig::SubCommandAgentDataPutRawRecord);
}

common::Status NetworkManager::SendTransaction(common::ProfileData profile,
                                               const std::optional<common::ZorivPointData>& point) {
  // The profile is encoded first even without a session: one that cannot be
  // encoded is the message's failure whatever the link's state.
  common::StatusOr<recorder::RawRecord> profileRecord = recorder::CreateProfileListRecord(profile);
  if (!profileRecord.ok()) return profileRecord.status();
  if (!IsSessionEstablished()) return common::Status::Ok();
  std::array<SendItem, 2> items;
  std::size_t count = 0;
  auto add = [&](common::IRawRecord* record) {
    std::optional<InputPacketData> packet = ProtocolExtension::InputPacketDataFromRawRecord(
        record, AppConfig::SubCommandAgentDataPutRawRecord);
    if (packet) items[count++].packet = std::move(*packet);
  };
  add(&*profileRecord);
  if (point) {
    recorder::RawRecord record = PointRecord(*point);
    add(&record);
  }
  if (!queue_.PushAll(std::span(items.data(), count))) {
    droppedQueueFull_.fetch_add(count);
    common::WriteAgentLog(kDiag, "send queue full ({} bytes): {} records of a transaction dropped",
                          options_.sendQueueMaxBytes, count);
  }
  return common::Status::Ok();
}

bool NetworkManager::SendText(common::TextRecordType recordType, std::int32_t hash,
                              const std::string& text) {
  if (!IsSessionEstablished()) return false;
  recorder::RawRecord record = recorder::CreateRawRecordFromText(recordType, hash, text);
  std::optional<InputPacketData> packet = ProtocolExtension::InputPacketDataFromRawRecord(
      &record, AppConfig::SubCommandAgentDataPutRecord);
  if (!packet) return false;
  return SendToServer(*packet, true, false).ok();
}

void NetworkManager::SendWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid) {
  if (!IsSessionEstablished()) return;
  recorder::RawRecord record = recorder::CreateRawRecordFromWarning(warningType, txid, oid);
  std::optional<InputPacketData> packet = ProtocolExtension::InputPacketDataFromRawRecord(
      &record, AppConfig::SubCommandAgentDataPutRecord);
  if (packet) (void)SendToServer(*packet, true, false);
}

void NetworkManager::SendSlaveResponse(std::uint32_t requestId, common::CommandResultType status,
                                       std::shared_ptr<const common::TYPE> param, bool traceLog) {
  InputPacketData packet = ProtocolExtension::InputPacketDataCreateForResponse(
      requestId, status, ProtocolExtension::InputPacketDefaultTimeOut);
  if (param) packet.WriteType(*param);
  (void)SendToServer(packet, true, traceLog);
}

// ------------------------------------------------------ must-get-response

void NetworkManager::QueueMustGetResponse(const common::RequestInfo& mustResponsePacket,
                                          std::int32_t responseCount) {
  const TimePoint deadline = Now() + std::chrono::seconds(mustResponsePacket.TimeoutSeconds);
  const std::int64_t version = master_.GetSlaveListVersion();
  {
    std::scoped_lock lock(respQueueLock);
    queueResponse.insert_or_assign(
        mustResponsePacket.RequestKey,
        ResponseQueueItem{mustResponsePacket.CmdKey, mustResponsePacket.SubKey, responseCount,
                          deadline, version});
  }
  WakeAnswerTimer();
}

void NetworkManager::DecrementMustGetResponse(std::uint32_t requestId) {
  std::scoped_lock lock(respQueueLock);
  auto it = queueResponse.find(requestId);
  if (it == queueResponse.end()) return;
  it->second.sentCount -= 1;
  if (it->second.sentCount < 1) {
    queueResponse.erase(it);
    SendSlaveResponse(requestId, common::CommandResultSuccessWithNoInfo, nullptr, false);
  }
}

bool NetworkManager::RemoveMustGetResponse(std::uint32_t requestId) {
  std::scoped_lock lock(respQueueLock);
  return queueResponse.erase(requestId) > 0;
}

void NetworkManager::CheckMustGetResponse() {
  std::scoped_lock lock(respQueueLock);
  const TimePoint now = Now();
  for (auto it = queueResponse.begin(); it != queueResponse.end();) {
    const std::uint32_t key = it->first;
    const ResponseQueueItem item = it->second;
    if (WholeMs(item.timeout - now) >= 0) {
      ++it;
      continue;
    }
    it = queueResponse.erase(it);
    // Set before the answer goes: a request the server sends once it has
    // the answer is forwarded with the flag.
    if (master_.GetSlaveListVersion() != item.version &&
        item.cmdKey == AppConfig::CommandActiveService &&
        item.subKey == AppConfig::SubCommandActiveServiceDetail) {
      master_.SetPreventCallstack(true);
    }
    SendSlaveResponse(key, common::CommandResultSuccessWithNoInfo, nullptr, false);
    common::WriteAgentLog(kDiag, "lost response: {}, {}, {} (version: {})\n", key, item.cmdKey,
                          static_cast<int>(item.subKey), item.version);
  }
}

std::size_t NetworkManager::MustGetResponseCount() {
  std::scoped_lock lock(respQueueLock);
  return queueResponse.size();
}

std::unique_ptr<InputPacketData> NetworkManager::GetResponsePacket(std::uint32_t key) {
  return waitTable_.GetResponsePacket(key);
}

// ---------------------------------------------------------- server reader

common::Status NetworkManager::HandleServerPacket(const InputPacketData& p,
                                                  const std::shared_ptr<Connection>& conn) {
  switch (p.Type) {
    case ProtocolExtension::PacketType_Request: {
      if (!requestHandler_) {
        auto [cmd, sub] = AppConfig::GetCommandName(p.CmdKey, p.SubKey);
        common::WriteAgentLog(kDiag, "server request dropped: {}:{}", cmd, sub);
        return common::Status::Ok();
      }
      std::optional<InputPacketData> reply = requestHandler_(p, master_);
      // The answer goes to the connection the request came on: a reader
      // whose handler outlived its connection sends nothing to a newer one.
      if (reply) (void)SendToServer(*reply, true, p.TraceLog, conn);
      return common::Status::Ok();
    }
    case ProtocolExtension::PacketType_Response: {
      std::unique_ptr<InputPacketData> waiting = GetResponsePacket(p.RequestKey);
      if (waiting && waiting->IsSessionResponse()) return OnSessionResponse(p, conn.get());
      return common::Status::Ok();
    }
    case ProtocolExtension::PacketType_Echo:
      lastEcho_.store(Now().time_since_epoch().count());
      return common::Status::Ok();
    default:
      return common::Status::Ok();
  }
}

void NetworkManager::ProcessEkvarServerMessageLoop(const std::shared_ptr<Connection>& conn) {
  common::Status fault = common::Status::Ok();
  bool ended = false;  // stays false when the guard caught a fault
  common::LogRecovery("ProcessEkvarServerMessageLoop", [&] {
    try {
      common::WriteAgentLog(kDiag, "processing server message");
      PacketReader reader(*conn);
      for (;;) {
        if (conn->IsShutdown()) {
          common::WriteAgentLog(kDiag, "dispose process server message");
          ended = true;
          return;
        }
        common::StatusOr<ReadResult> read = ToObject(reader);
        if (!read.ok()) {
          fault = read.status();
          ended = true;
          return;
        }
        if (read->hasMorePacket) continue;
        std::unique_ptr<InputPacketData> p = std::move(read->protocolPacket);
        if (!p) {
          common::WriteAgentLog(kDiag, "Unmarshal-ToObject: p == nil (connection might be closed)");
          // Nothing more can arrive on this connection: drop it now rather
          // than let senders write into a stream the server has left.
          Dispose(conn);
          ended = true;
          return;
        }
        common::Status handled = HandleServerPacket(*p, conn);
        if (!handled.ok()) {
          fault = handled;
          ended = true;
          return;
        }
      }
    } catch (const std::exception& e) {
      // A fault of a handler or of the data: reported like a broken frame.
      fault = common::Status::Error(e.what());
      ended = true;
    }
  });
  if (!fault.ok()) {
    common::WriteAgentLog(kDiag, "NetworkManager.ProcessServerMessageLoop: failed - {}",
                          fault.message());
  }
  if (!fault.ok() || !ended) Dispose(conn);
}

}  // namespace net
