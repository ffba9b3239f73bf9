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
      options_(options),
      queue_(options.sendQueueMaxBytes) {
  senderThread_ = std::jthread([this](std::stop_token stop) { SenderLoop(stop); });
}

NetworkManager::~NetworkManager() { Shutdown(); }

void NetworkManager::Shutdown() {
  std::jthread reader, sender;
  {
    std::scoped_lock lock(threadsLock_);
    shutdown_ = true;
    reader = std::move(readerThread_);
    sender = std::move(senderThread_);
  }
  Dispose();
  sender.request_stop();
  reader.request_stop();
  // A manager released on one of its own threads cannot join that thread;
  // the thread then ends on its own (its connection is closed).
  for (std::jthread* t : {&sender, &reader}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  queue_.Clear();
}

// ---------------------------------------------------------------- state

std::shared_ptr<Connection> NetworkManager::connection() const {
  std::scoped_lock lock(connLock_);
  return tcpConnection;
}

void NetworkManager::Publish(std::shared_ptr<Connection> conn) {
  std::scoped_lock lock(connLock_);
  tcpConnection.swap(conn);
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
  return WholeMs(Now() - lastEcho()) <= timeout;
}

void NetworkManager::Dispose() {
  std::shared_ptr<Connection> old;
  {
    std::scoped_lock lock(connLock_);
    old.swap(tcpConnection);
  }
  if (old) old->Shutdown();
  // Records accepted while the session stood and not yet written are lost
  // with the connection; say so once rather than dropping them silently.
  if (std::size_t lost = queue_.Clear(); lost > 0) {
    droppedNotSent_.fetch_add(lost);
    common::WriteAgentLog(kDiag, "{} queued records dropped, link down", lost);
  }
  state_.store(ManagerStateUnknown);
  lastStateChanged_.store(Now().time_since_epoch().count());
  networkState_.store(ManagerNetworkStateDisconnected);
  // `old` is released here; a reader or writer still holding it keeps it
  // alive until it is done.
}

void NetworkManager::DisposeIfCurrent(const std::shared_ptr<Connection>& conn) {
  {
    std::scoped_lock lock(connLock_);
    if (tcpConnection != conn) {
      conn->Shutdown();
      return;
    }
  }
  Dispose();
}

void NetworkManager::Close() {
  if (connection()) Dispose();
}

// ---------------------------------------------------------------- connect

common::Status NetworkManager::connect() {
  common::StatusOr<AppConfig::RefreshResult> loaded = AppConfig::RefreshConfiguration(configPath_);
  if (!loaded.ok()) {
    state_.store(ManagerStateInvalidConnectInfo);
    common::WriteAgentLog(common::AgentLogCodeDef_Comp_NetManager, "try to load conf file: {}",
                          configPath_);
    return loaded.status().Prefixed("try to load conf file");
  }
  std::shared_ptr<const AppConfig::Config> config = loaded->config;

  auto dialed =
      Connection::Dial(config->ServerAddress, config->ServerPort, options_.connectTimeout);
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
  Publish(conn);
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

void NetworkManager::JoinReader() {
  std::jthread old;
  {
    std::scoped_lock lock(threadsLock_);
    old = std::move(readerThread_);
  }
  if (old.joinable()) {
    old.request_stop();
    old.join();
  }
}

void NetworkManager::StartServerReader() {
  std::shared_ptr<Connection> conn = connection();
  if (!conn) return;
  // The previous reader's connection was disposed before this one was made,
  // so it has ended or is about to.
  JoinReader();
  std::scoped_lock lock(threadsLock_);
  if (shutdown_) return;
  readerThread_ =
      std::jthread([this, conn](std::stop_token) { ProcessEkvarServerMessageLoop(conn); });
}

// ---------------------------------------------------------------- writing

common::Status NetworkManager::writePacket(std::span<const std::uint8_t> frames) {
  return WriteFrames(connection(), frames);
}

common::Status NetworkManager::WriteFrames(const std::shared_ptr<Connection>& conn,
                                           std::span<const std::uint8_t> frames) {
  std::scoped_lock lock(writeLock);
  if (frames.empty() || !conn || conn->IsShutdown()) {
    common::WriteAgentLog(kDiag, "writePacket nil");
    return common::Status::Error("writePacket nil");
  }
  common::Status written = conn->WriteAll(frames, options_.sendTimeout);
  if (!written.ok()) DisposeIfCurrent(conn);
  return written;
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
    if (p.NeedResponseCheck) waitTable_.AddResponsePacket(p, Now());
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

// Records queued one after another leave in one write of up to this many
// body bytes: a system call and a wake-up of the server per batch rather
// than per record. Kept under the reused frame buffer's size.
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
  std::scoped_lock lock(respQueueLock);
  queueResponse.insert_or_assign(
      mustResponsePacket.RequestKey,
      ResponseQueueItem{mustResponsePacket.CmdKey, mustResponsePacket.SubKey, responseCount,
                        deadline, version});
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

void NetworkManager::RemoveMustGetResponse(std::uint32_t requestId) {
  std::scoped_lock lock(respQueueLock);
  queueResponse.erase(requestId);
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
    SendSlaveResponse(key, common::CommandResultSuccessWithNoInfo, nullptr, false);
    common::WriteAgentLog(kDiag, "lost response: {}, {}, {} (version: {})\n", key, item.cmdKey,
                          static_cast<int>(item.subKey), item.version);
    if (master_.GetSlaveListVersion() != item.version &&
        item.cmdKey == AppConfig::CommandActiveService &&
        item.subKey == AppConfig::SubCommandActiveServiceDetail) {
      master_.SetPreventCallstack(true);
    }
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

common::Status NetworkManager::HandleServerPacket(const InputPacketData& p, Connection* conn) {
  switch (p.Type) {
    case ProtocolExtension::PacketType_Request: {
      if (!requestHandler_) {
        auto [cmd, sub] = AppConfig::GetCommandName(p.CmdKey, p.SubKey);
        common::WriteAgentLog(kDiag, "server request dropped: {}:{}", cmd, sub);
        return common::Status::Ok();
      }
      std::optional<InputPacketData> reply = requestHandler_(p, master_);
      if (reply) (void)SendToServer(*reply, true, p.TraceLog);
      return common::Status::Ok();
    }
    case ProtocolExtension::PacketType_Response: {
      std::unique_ptr<InputPacketData> waiting = GetResponsePacket(p.RequestKey);
      if (waiting && waiting->IsSessionResponse()) return OnSessionResponse(p, conn);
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
          DisposeIfCurrent(conn);
          ended = true;
          return;
        }
        common::Status handled = HandleServerPacket(*p, conn.get());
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
  if (!fault.ok() || !ended) DisposeIfCurrent(conn);
}

}  // namespace net
