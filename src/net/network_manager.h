#pragma once

// The data-server link: one TCP connection with the data server, the banner
// exchange, the session, the writer with its lock, the server reader thread
// and the two waiting lists of answer tracking. NetworkManager is the
// IEkvarCommunicator that the rest of the system sends through.
//
// Ownership and threads: a NetworkManager is shared (the link loop that made
// it, the master and, on the link's shared ServerReaders, its server readers
// hold it). It owns two threads,
// stopped and joined by Shutdown() or the destructor: the sender worker that
// writes records handed over by other threads (instead of a thread per
// packet), and the answer timer that fires the answer time-outs near their
// deadlines whatever the link loop is doing. The server reader of each
// connection runs on a ServerReaders (server_readers.h), given in the
// options so that it outlives the manager, or the manager's own: a reader
// whose handler is stuck never holds up the link thread, neither when the
// next connection is made nor when a faulted run of the link is replaced.
// Only the link loop calls connect(). Every other operation may be called
// from any thread.
//
// Locks, in the order they nest: respQueueLock before writeLock;
// checkResponsePacketLock (in the response-wait table) is taken alone.
// writeLock serves its waiters in turn and is held for one group of whole
// frames of at most kMaxWriteGroupBytes, so keep-alives and other senders
// slip in between the frames of a long reply. The connection is published,
// after its banner exchange, and cleared whole together with the link state
// (connLock_ guards the swap and the state that goes with it): a disposal
// names the connection it means and never touches a newer one, and a thread
// takes its own reference, so a disposal never destroys the connection under
// a reader or writer. A packet that needs the session is written only to a
// connection whose own session answer opened it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "AppConfig/config.h"
#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/typed_value.h"
#include "base/status.h"
#include "common/interfaces.h"
#include "net/connection.h"
#include "net/fair_mutex.h"
#include "net/response_wait.h"
#include "net/send_queue.h"
#include "net/server_readers.h"
#include "platform/clock.h"

namespace net {

// Connection state; drives the link loop and gates sending.
enum ManagerNetworkState : std::int32_t {
  ManagerNetworkStateUnknown = 0,
  ManagerNetworkStateDisconnected = 1,
  ManagerNetworkStateFaceChecked = 2,
  ManagerNetworkStateSessionOpened = 3,
};

// Diagnostic state; the link sets 0, 1, 6 and 7 only.
enum ManagerState : std::int32_t {
  ManagerStateUnknown = 0,
  ManagerStateInvalidConnectInfo = 1,
  ManagerStateNotEnabled = 2,
  ManagerStateInvalidInstanceId = 3,
  ManagerStateZeroInstanceId = 4,
  ManagerStateInstanceIdZeroOrMinus = 5,
  ManagerStateInvalidServerInfo = 6,
  ManagerStateFailedFaceCheck = 7,
  ManagerStateIssueSessionRequest = 8,
  ManagerStateExceptionOccurred = 9,
};

inline constexpr std::string_view kBanner = "Talvoren5Protocol";
inline constexpr std::int64_t DefaultRetryConnectionTimeInterval = 4000;
// Milliseconds the session may take to open after the banner exchange; also
// the bound on waiting for the server's banner.
inline constexpr std::int64_t CheckSocketDuration = 4000;
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
// How long a write to the data server may go without moving a byte before
// the connection counts as broken (a data server that stopped reading). A
// slow but live server gets a long reply whole, however long it takes.
inline constexpr std::chrono::milliseconds kFrameSendTimeout{5000};
// The most bytes of whole frames written under one hold of writeLock (at
// least one frame): the wait a long reply puts on a keep-alive or a slave's
// answer is one group, not the whole reply.
inline constexpr std::size_t kMaxWriteGroupBytes = 64 * 1024;
// How often the answer timer looks for answer time-outs that are due while
// any is pending: they fire at most this late, whatever the link loop is
// doing. With none pending it sleeps until one is added (or kAnswerTimerIdle
// passes, for entries another link put into the process-wide table).
inline constexpr std::chrono::milliseconds kAnswerTimerTick{50};
inline constexpr std::chrono::milliseconds kAnswerTimerIdle{1000};
// The keep-alive frame: N = 1, flag 1.
inline constexpr std::uint8_t kKeepAliveFrame[] = {0x00, 0x00, 0x00, 0x01, 0x01};

// One entry of the must-get-response queue.
struct ResponseQueueItem {
  common::CommandKey cmdKey = 0;
  common::SubCommandKey subKey = 0;
  std::int32_t sentCount = 0;
  std::chrono::steady_clock::time_point timeout;
  std::int64_t version = 0;
};

class NetworkManager final : public common::IEkvarCommunicator,
                             public std::enable_shared_from_this<NetworkManager> {
 public:
  struct Options {
    const platform::Clock* clock = &platform::SystemClock();
    ResponseWaitTable* waitTable = &ProcessResponseWaitTable();
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    std::chrono::milliseconds sendTimeout = kFrameSendTimeout;
    std::chrono::milliseconds bannerTimeout{CheckSocketDuration};
    std::size_t sendQueueMaxBytes = kSendQueueMaxBytes;
    // Where the server readers run, shared by the managers of successive
    // runs of the link and owned by whoever gave it: the manager keeps only
    // a weak reference, since its readers hold the manager, and starts no
    // reader once it is gone. Shutdown leaves the readers to it. None: the
    // manager makes its own, bounded by maxServerReaders, and Shutdown joins
    // its readers.
    std::shared_ptr<ServerReaders> readers;
    std::size_t maxServerReaders = kMaxServerReaders;
  };

  // A server request other than a response or keep-alive, read on the
  // server reader thread. Returns the reply to send, or none.
  using RequestHandler = std::function<std::optional<ProtocolExtension::InputPacketData>(
      const ProtocolExtension::InputPacketData& request, common::IMasterAgent& master)>;

  // `master` must outlive the manager.
  NetworkManager(common::IMasterAgent& master, std::string configPath, Options options);
  NetworkManager(common::IMasterAgent& master, std::string configPath)
      : NetworkManager(master, std::move(configPath), Options{}) {}
  ~NetworkManager() override;
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // Disposes the connection and stops and joins the manager's threads;
  // never waits for a server reader on a shared ServerReaders (its reader
  // may be inside a handler that does not return). Idempotent; afterwards
  // nothing is sent any more and no reader is started.
  void Shutdown();

  // Cuts the current connection and makes no connection from now on
  // (connect() refuses, and a connection made meanwhile is cut instead of
  // published), so that every write to the data server ends at once and none
  // begins: the process's way out. The manager's threads run on. Any thread;
  // idempotent.
  void Halt();
  bool Halted() const { return halted_.load(); }

  // --- IEkvarCommunicator, in slot order.
  void DecrementMustGetResponse(std::uint32_t requestId) override;
  common::IMasterAgent* GetMaster() override { return &master_; }
  void QueueMustGetResponse(const common::RequestInfo& mustResponsePacket,
                            std::int32_t responseCount) override;
  bool RemoveMustGetResponse(std::uint32_t requestId) override;
  void SendProfile(common::ProfileData data) override;
  void SendRawRecord(std::unique_ptr<common::IRawRecord> record) override;
  void SendRealtimeRecord(std::unique_ptr<common::IRealtimeObjectRecord> record) override;
  void SendSlaveResponse(std::uint32_t requestId, common::CommandResultType status,
                         std::shared_ptr<const common::TYPE> param, bool traceLog) override;
  bool SendText(common::TextRecordType recordType, std::int32_t hash,
                const std::string& text) override;
  void SendWarning(std::int32_t warningType, std::int64_t txid, std::int32_t oid) override;
  void SendZorivPoint(const common::ZorivPointData& data) override;
  // Both records enter the send queue in one step, or neither does (one
  // line for the two when the queue has no room). A profile that cannot be
  // encoded is the failure returned, and its point is not sent.
  common::Status SendTransaction(common::ProfileData profile,
                                 const std::optional<common::ZorivPointData>& point) override;

  // --- Connection (link thread).

  // Loads the configuration, dials, exchanges the banner and issues the
  // session request. Ok when a connection with an exchanged banner exists.
  // Refused, without dialing, while the bound of server readers still run.
  common::Status connect();
  // The banner exchange on the freshly opened connection, before it is
  // published to the senders (nothing else may reach the server first).
  common::Status FaceCheck(Connection& conn);
  // Starts the server reader for the current connection (after connect) at
  // once; the previous reader is never waited for here. On shared
  // ServerReaders the reader holds the manager, which must then be owned by
  // a shared_ptr.
  void StartServerReader();
  // Server reader threads that have not ended yet, of every manager that
  // shares this one's ServerReaders.
  std::size_t ServerReadersRunning();

  // --- Writing (any thread).

  // Writes whole frames (one or more, back to back), in groups of at most
  // kMaxWriteGroupBytes under writeLock each, in order. Each write gives up
  // when no byte has moved for the send time-out. A write error disposes the
  // connection.
  common::Status writePacket(std::span<const std::uint8_t> frames);
  void SendKeepAlive();
  // Cuts the packet into frames and writes them in one write to `target`
  // (null: the current connection). With `afterSession`, nothing is written
  // unless the session of that very connection is open, so a packet gated
  // on one session never reaches the next connection.
  common::Status SendToServer(const ProtocolExtension::InputPacketData& p, bool afterSession,
                              bool traceLog, std::shared_ptr<Connection> target = nullptr);
  // Counts and logs a record the send queue had no room for.
  void NoteQueueFull();
  // Hands a packet to the sender worker; a packet that does not fit in the
  // queue is dropped and counted. False when dropped.
  bool Enqueue(ProtocolExtension::InputPacketData packet, bool afterSession, bool traceLog,
               std::shared_ptr<Connection> target = nullptr);

  // --- State.
  // Whether the server's keep-alive is current: keepAliveTimeout is 0, or
  // at most that many milliseconds passed since its last keep-alive (or the
  // session's opening) or since it last took bytes of a write that waited
  // for it.
  bool IsEchoValid();
  // Ends `conn` (null: the current connection). When it is the current one,
  // the link state is reset and the connection cleared in one step under
  // the lock that publishes connections; an older connection is only ended,
  // so a late disposal never touches a connection made since.
  void Dispose(const std::shared_ptr<Connection>& conn = nullptr);
  void Close();
  void SetConnectState(ManagerNetworkState state);
  bool IsSessionEstablished() const {
    return networkState_.load() == ManagerNetworkStateSessionOpened;
  }
  bool IsConnected() const { return connection() != nullptr; }
  ManagerNetworkState networkState() const { return networkState_.load(); }
  ManagerState state() const { return state_.load(); }
  std::int32_t keepAliveTimeout() const { return keepAliveTimeout_.load(); }
  std::chrono::steady_clock::time_point lastStateChanged() const;
  std::chrono::steady_clock::time_point lastEcho() const;
  const std::string& configPath() const { return configPath_; }
  std::shared_ptr<Connection> connection() const;

  // --- Answer tracking.
  std::unique_ptr<ProtocolExtension::InputPacketData> GetResponsePacket(std::uint32_t key);
  void CheckMustGetResponse();
  std::size_t MustGetResponseCount();

  // --- Session.
  void SessionRequest(const AppConfig::Config& config, const std::string& localAddress);
  // Handles the answer to the session request (server reader thread). A
  // failure is a fault of the answer: the reader logs it and disposes.
  // `conn` is the connection the answer came on (null: not known); an
  // answer on a connection that is no longer current is ignored.
  common::Status OnSessionResponse(const ProtocolExtension::InputPacketData& packet,
                                   Connection* conn = nullptr);

  // --- Server reader.

  // Routes one packet read from the server: a request to the request
  // handler, a response to its waiting request (the session answer), a
  // keep-alive to lastEcho. A failure is a fault of the server's data.
  // `conn` is the connection it came on (null: the current one); a reply
  // goes to that connection only.
  common::Status HandleServerPacket(const ProtocolExtension::InputPacketData& p,
                                    const std::shared_ptr<Connection>& conn = nullptr);
  // Reads and routes packets of `conn` until it ends or is disposed.
  void ProcessEkvarServerMessageLoop(const std::shared_ptr<Connection>& conn);
  // Replaces how server requests are handled (default: logged and dropped).
  // Call before the first connect.
  void SetRequestHandler(RequestHandler handler) { requestHandler_ = std::move(handler); }

  // --- Counters, for tests and diagnostics.
  std::uint64_t DroppedQueueFull() const { return droppedQueueFull_.load(); }
  std::uint64_t DroppedNotSent() const { return droppedNotSent_.load(); }
  SendQueue& sendQueue() { return queue_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint Now() const { return clock_->MonotonicNow(); }
  // Publishes `conn` with the state of an exchanged banner; false (and
  // `conn` cut) once the manager is halted.
  bool Publish(std::shared_ptr<Connection> conn);
  // Opens the session of `conn` (null: the current one) if it is still the
  // current connection; false when it is not.
  bool OpenSessionIfCurrent(Connection* conn);
  // Writes whole frames to `conn` under writeLock, group by group; a write
  // error disposes it.
  common::Status WriteFrames(const std::shared_ptr<Connection>& conn,
                             std::span<const std::uint8_t> frames);
  void SenderLoop(std::stop_token stop);
  void AnswerTimerLoop(std::stop_token stop);
  // Wakes the answer timer: an answer time-out was added.
  void WakeAnswerTimer();
  // Writes the frames of records queued back to back in one write, while
  // the session stands on the current connection.
  common::Status SendRecordBatch(std::span<const SendItem> batch);
  void EnqueueRecord(common::IRawRecord* record, common::SubCommandKey subKey);
  void SessionSuccess(const ProtocolExtension::TMAP& tmap, std::optional<std::int16_t> assignedId);
  void SessionFailed(const ProtocolExtension::TMAP& tmap, std::optional<std::int16_t> assignedId,
                     const std::string& dataServerVersion);

  common::IMasterAgent& master_;
  const std::string configPath_;
  const platform::Clock* clock_;
  ResponseWaitTable& waitTable_;
  const Options options_;

  FairMutex writeLock;
  std::mutex respQueueLock;
  std::unordered_map<std::uint32_t, ResponseQueueItem> queueResponse;  // under respQueueLock

  mutable std::mutex connLock_;
  std::shared_ptr<Connection> tcpConnection;  // under connLock_
  std::atomic<bool> halted_{false};           // set under connLock_
  // Written under connLock_ where they go with the connection (publish,
  // disposal, session opening); read without it.

  std::atomic<std::int32_t> keepAliveTimeout_{0};
  std::atomic<ManagerState> state_{ManagerStateUnknown};
  std::atomic<ManagerNetworkState> networkState_{ManagerNetworkStateUnknown};
  std::atomic<TimePoint::rep> lastEcho_{0};
  std::atomic<TimePoint::rep> lastStateChanged_{0};

  RequestHandler requestHandler_;
  SendQueue queue_;
  std::atomic<std::uint64_t> droppedQueueFull_{0};
  std::atomic<std::uint64_t> droppedNotSent_{0};

  // Where the readers run: the manager's own, or a shared one (ownReaders_
  // null), which may be gone.
  std::shared_ptr<ServerReaders> Readers() const {
    return ownReaders_ ? ownReaders_ : sharedReaders_.lock();
  }
  const std::shared_ptr<ServerReaders> ownReaders_;
  const std::weak_ptr<ServerReaders> sharedReaders_;
  std::mutex lifeLock_;    // guards starting readers against Shutdown
  bool shutdown_ = false;  // under lifeLock_
  std::mutex timerLock_;
  std::condition_variable_any timerWake_;
  bool timerWoken_ = false;  // under timerLock_
  std::jthread senderThread_;
  std::jthread timerThread_;
};

}  // namespace net
