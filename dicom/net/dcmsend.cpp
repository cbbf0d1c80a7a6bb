#include "dicom/net/dcmsend.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcuid.h"
#include "dcmtk/dcmdata/dcxfer.h"
#include "dcmtk/dcmnet/cond.h"
#include "dcmtk/dcmnet/dcmlayer.h"
#include "dcmtk/dcmnet/dcmtrans.h"
#include "dcmtk/dcmnet/dimse.h"
#include "dcmtk/dcmnet/scu.h"
#include "dcmtk/oflog/oflog.h"
#include "dcmtk/oflog/spi/logevent.h"
#include "dicom/dcmlib.h"

namespace dcmlib {

namespace {

// Collects the network module's error messages while a transfer runs,
// instead of printing them: the transfer reports through its result alone.
// The reasons of a rejected association are logged only as debug
// messages; Negotiating() lets those through while an association is
// negotiated.
class CollectedLog {
 public:
  CollectedLog()
      : logger_(OFLog::getLogger("dcmtk.dcmnet")),
        level_(logger_.getLogLevel()),
        additive_(logger_.getAdditivity()),
        appender_(new Collector) {
    collector_ = static_cast<Collector*>(appender_.get());
    logger_.setLogLevel(OFLogger::ERROR_LOG_LEVEL);
    logger_.setAdditivity(false);
    logger_.addAppender(appender_);
  }
  ~CollectedLog() {
    logger_.removeAppender(appender_);
    logger_.setAdditivity(additive_);
    logger_.setLogLevel(level_);
  }
  CollectedLog(const CollectedLog&) = delete;
  CollectedLog& operator=(const CollectedLog&) = delete;

  // Debug messages are looked at (and only a rejection kept) while
  // `negotiating`; else errors only.
  void Negotiating(bool negotiating) {
    logger_.setLogLevel(negotiating ? OFLogger::DEBUG_LOG_LEVEL
                                    : OFLogger::ERROR_LOG_LEVEL);
  }

  // True when the last rejection logged was a transient one ("Rejected
  // Transient"): the node may take an association later.
  bool RejectedTransient() const { return collector_->transient; }

  // The messages logged since the last call, joined on one line.
  std::string Take() {
    std::string text;
    for (const std::string& m : collector_->messages) {
      if (!text.empty()) text += "; ";
      text += m;
    }
    collector_->messages.clear();
    return text;
  }

 private:
  class Collector : public dcmtk::log4cplus::Appender {
   public:
    ~Collector() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> messages;
    bool transient = false;

   protected:
    void append(
        const dcmtk::log4cplus::spi::InternalLoggingEvent& event) override {
      // One line: the toolkit's multi-line dumps are joined by ", ".
      std::string line;
      for (char c : std::string(event.getMessage().c_str())) {
        if (c == '\n') {
          if (!line.empty() && line.back() != ' ') line += ", ";
        } else if (c != '\r') {
          line += c;
        }
      }
      while (!line.empty() && (line.back() == ' ' || line.back() == ','))
        line.pop_back();
      const bool rejection = line.compare(0, 20, "Association Rejected") == 0;
      if (event.getLogLevel() < OFLogger::ERROR_LOG_LEVEL && !rejection) return;
      if (rejection) {
        transient = line.find("Rejected Transient") != std::string::npos;
        const size_t start = line.find_first_not_of(":, ", 20);
        line = start == std::string::npos ? "" : line.substr(start);
      }
      if (!line.empty()) messages.push_back(line);
    }
  };

  OFLogger logger_;
  dcmtk::log4cplus::LogLevel level_;
  bool additive_;
  dcmtk::log4cplus::SharedAppenderPtr appender_;
  Collector* collector_;
};

// Bounds every wait of an association by the timeout, whatever the node
// does: the toolkit's own timeouts restart at every byte that comes, so a
// node that sends one byte a second would hold a read for ever.  While
// armed, the watchdog shuts the association's socket down once the
// deadline passes, which ends the read or write that waits with an error.
// The deadline is set again at every call of Arm(): before each step (the
// negotiation, each file, the release) and as our own bytes go out.
class Watchdog {
 public:
  explicit Watchdog(unsigned seconds)
      : timeout_(std::chrono::seconds(seconds)), thread_([this] { Watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A new association: no socket yet, nothing fired.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = -1;
    armed_ = false;
    fired_ = false;
  }
  // The association's socket, once connected; the wait for the node's
  // answer starts now.
  void Attach(int socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = socket;
    ArmLocked();
  }
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    ArmLocked();
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  // True when the socket was shut down for a wait that took too long.
  bool Fired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fired_;
  }

 private:
  void ArmLocked() {
    QuickAck();
    armed_ = true;
    deadline_ = std::chrono::steady_clock::now() + timeout_;
    wake_.notify_all();
  }
  // Our acknowledgements go at once while the next answer is awaited: a
  // node whose own writes wait for them (Nagle's algorithm on its side,
  // answering in two writes) would otherwise wait for our delayed
  // acknowledgement at every message.  The kernel leaves this mode on its
  // own, so it is set again before every wait.
  void QuickAck() {
    const int on = 1;
    if (socket_ >= 0)
      setsockopt(socket_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
  }
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        wake_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      wake_.wait_until(lock, deadline);
      if (!stop_ && armed_ && deadline_ == deadline &&
          std::chrono::steady_clock::now() >= deadline && socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
        fired_ = true;
        armed_ = false;
      }
    }
  }

  const std::chrono::steady_clock::duration timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  bool fired_ = false;
  int socket_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  std::thread thread_;  // last: started once the rest is set up
};

// The transport of our associations: plain TCP with TCP_NODELAY set,
// whatever the toolkit's default.  A DIMSE message ends in a small packet
// that Nagle's algorithm would hold back until the node's delayed
// acknowledgement of the one before, some 40 ms for every file.  The
// socket is handed to the watchdog.
class NoDelayLayer : public DcmTransportLayer {
 public:
  explicit NoDelayLayer(Watchdog& watchdog) : watchdog_(watchdog) {}
  DcmTransportConnection* createConnection(DcmNativeSocketType socket,
                                           OFBool) override {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    watchdog_.Attach(socket);
    return new DcmTCPConnection(socket);
  }

 private:
  Watchdog& watchdog_;
};

// The toolkit's client, with the watchdog's deadline moved on as long as
// our own bytes go out (a large file takes the time it takes to send; the
// node's answer must then come within the timeout).
class WatchedSCU : public DcmSCU {
 public:
  explicit WatchedSCU(Watchdog& watchdog) : watchdog_(watchdog) {}

  // Our transport layer, set up like a secure one: the toolkit hands it
  // every connected socket.  After initNetwork().
  OFCondition UseLayer(DcmTransportLayer& layer) {
    return useSecureConnection(&layer);
  }

 protected:
  void notifySENDProgress(const unsigned long) override { watchdog_.Arm(); }
  void notifyRECEIVEProgress(const unsigned long) override {}

 private:
  Watchdog& watchdog_;
};

// The longest "host:port" an association can carry (the toolkit's field
// for it holds 63 characters and the terminating zero).
constexpr size_t kMaxAddressLength = 63;

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsHostText(const std::string& s) {
  if (s.empty() || s.size() > 255) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_'))
      return false;
  return true;
}

// What the association needs to know of one file.
struct FileFacts {
  bool ok = false;
  std::string sopClass, sopInstance, xfer;
  bool convertible = false;  // not encapsulated: converts without a codec
};

FileFacts ReadFacts(const std::string& path, std::string& reason) {
  FileFacts facts;
  DcmFileFormat file;
  std::string name = path;
  const OFCondition status = LoadDcmFile(&name[0], file);
  if (status.bad()) {
    reason = status.text();
    return facts;
  }
  DcmDataset* ds = file.getDataset();
  OFString sopClass, sopInstance;
  ds->findAndGetOFString(DCM_SOPClassUID, sopClass);
  ds->findAndGetOFString(DCM_SOPInstanceUID, sopInstance);
  if (sopClass.empty()) {
    reason = path + ": no SOP Class UID";
    return facts;
  }
  if (sopInstance.empty()) {
    reason = path + ": no SOP Instance UID";
    return facts;
  }
  const DcmXfer xfer(ds->getOriginalXfer());
  if (xfer.getXfer() == EXS_Unknown) {
    reason = path + ": unknown transfer syntax";
    return facts;
  }
  facts.ok = true;
  facts.sopClass = sopClass.c_str();
  facts.sopInstance = sopInstance.c_str();
  facts.xfer = xfer.getXferID();
  facts.convertible = xfer.isNotEncapsulated();
  return facts;
}

// The transfer syntaxes proposed for files of one syntax: their own, then
// the two little-endian ones when the files can be converted.
OFList<OFString> ProposedSyntaxes(const FileFacts& facts) {
  OFList<OFString> syntaxes;
  syntaxes.push_back(facts.xfer.c_str());
  if (facts.convertible)
    for (const char* other : {UID_LittleEndianExplicitTransferSyntax,
                              UID_LittleEndianImplicitTransferSyntax})
      if (facts.xfer != other) syntaxes.push_back(other);
  return syntaxes;
}

// The accepted presentation context for a file: one in its own syntax,
// else, when it converts, one in a little-endian syntax; 0 when none.
T_ASC_PresentationContextID ContextFor(DcmSCU& scu, const FileFacts& facts) {
  T_ASC_PresentationContextID id =
      scu.findPresentationContextID(facts.sopClass.c_str(), facts.xfer.c_str());
  if (id != 0 || !facts.convertible) return id;
  for (const char* other : {UID_LittleEndianExplicitTransferSyntax,
                            UID_LittleEndianImplicitTransferSyntax}) {
    id = scu.findPresentationContextID(facts.sopClass.c_str(), other);
    if (id != 0) return id;
  }
  return 0;
}

// How an association failed, which decides whether another is tried.
enum class Fault {
  kNone,
  kTransient,  // refused connection, lost or aborted association, a
               // rejection the node calls transient, files refused for want
               // of resources: a new association may do better
  kTimeout,    // no answer within the timeout: the node had its time
  kPermanent,  // a rejection the node calls permanent
};

// The reason of a failed network call: the condition, a timeout named as
// such, and what the toolkit logged about it (the node's rejection or
// abort with its source and reason).  `fault` says how it failed.
std::string NetworkReason(const OFCondition& status, unsigned timeout,
                          CollectedLog& log, Watchdog& watchdog, Fault& fault) {
  std::string text;
  fault = Fault::kTransient;
  if (watchdog.Fired() || status == DIMSE_NODATAAVAILABLE ||
      status == DUL_READTIMEOUT) {
    text = "no answer within " + std::to_string(timeout) +
           (timeout == 1 ? " second" : " seconds");
    fault = Fault::kTimeout;
    log.Take();
    return text;
  }
  if (status == DUL_ASSOCIATIONREJECTED) {
    text = "association refused";
    if (!log.RejectedTransient()) fault = Fault::kPermanent;
  } else {
    text = status.text();
  }
  const std::string logged = log.Take();
  if (logged.find(text) != std::string::npos)
    text = logged;
  else if (!logged.empty())
    text += " (" + logged + ")";
  return text;
}

std::string SopClassName(const std::string& uid) {
  const char* name = dcmFindNameOfUID(uid.c_str(), nullptr);
  return name ? std::string(name) : uid;
}

std::string XferName(const std::string& uid) {
  const DcmXfer xfer(uid.c_str());
  return xfer.getXfer() == EXS_Unknown ? uid : xfer.getXferName();
}

// One association: negotiates it for the pending files, sends each and
// records its result.  Returns false, with the reason and how it failed,
// when the association could not be made or ended before every pending
// file was sent (those stay pending).
bool SendOnAssociation(const std::vector<size_t>& pending,
                       const std::vector<FileFacts>& facts,
                       const DicomNode& node, const SendSettings& settings,
                       SendResult& result, CollectedLog& log,
                       Watchdog& watchdog, std::string& reason, Fault& fault) {
  fault = Fault::kNone;
  watchdog.Reset();
  NoDelayLayer layer(watchdog);
  WatchedSCU scu(watchdog);
  scu.setAETitle(settings.callingAETitle.c_str());
  scu.setPeerAETitle(node.aeTitle.c_str());
  scu.setPeerHostName(node.host.c_str());
  scu.setPeerPort(static_cast<Uint16>(node.port));
  const unsigned timeout = settings.timeoutSeconds;
  scu.setConnectionTimeout(static_cast<Sint32>(timeout));
  scu.setACSETimeout(timeout);
  scu.setDIMSETimeout(timeout);
  scu.setDIMSEBlockingMode(DIMSE_NONBLOCKING);
  scu.setDatasetConversionMode(OFTrue);
  // Progress notes move the watchdog's deadline on while a file goes out.
  scu.setProgressNotificationMode(OFTrue);

  // One presentation context per SOP class and transfer syntax.
  std::map<std::pair<std::string, std::string>, bool> proposed;
  for (size_t k : pending) {
    const auto key = std::make_pair(facts[k].sopClass, facts[k].xfer);
    if (proposed.count(key)) continue;
    proposed[key] = true;
    if (proposed.size() > 128) {
      reason =
          "the files hold more than 128 combinations of SOP class and "
          "transfer syntax, more than one association can propose";
      fault = Fault::kPermanent;
      return false;
    }
    scu.addPresentationContext(facts[k].sopClass.c_str(),
                               ProposedSyntaxes(facts[k]));
  }

  OFCondition status = scu.initNetwork();
  if (status.good()) status = scu.UseLayer(layer);
  log.Negotiating(true);
  if (status.good()) status = scu.negotiateAssociation();
  log.Negotiating(false);
  watchdog.Disarm();
  if (status.bad()) {
    reason = NetworkReason(status, timeout, log, watchdog, fault);
    return false;
  }

  for (size_t n = 0; n < pending.size(); ++n) {
    const size_t k = pending[n];
    StoredFile& file = result.files[k];
    const T_ASC_PresentationContextID id = ContextFor(scu, facts[k]);
    if (id == 0) {
      file.reason = "the node accepted no presentation context for " +
                    SopClassName(facts[k].sopClass) + " in " +
                    XferName(facts[k].xfer);
      if (settings.sent) settings.sent(k, file);
      continue;
    }
    Uint16 response = 0;
    watchdog.Arm();
    status = scu.sendSTORERequest(id, OFFilename(file.path.c_str()), nullptr,
                                  response);
    watchdog.Disarm();
    if (status.bad()) {
      // No response: whether the node kept the file is unknown, so it is
      // not counted, and the association cannot be trusted further.
      file.reason = NetworkReason(status, timeout, log, watchdog, fault);
      if (settings.sent) settings.sent(k, file);
      reason = "association lost after " + std::to_string(n) + " of " +
               std::to_string(pending.size()) + " files: " + file.reason;
      if (scu.isConnected()) scu.abortAssociation();
      log.Take();
      return false;
    }
    file.answered = true;
    file.status = response;
    if (DICOM_SUCCESS_STATUS(response) || DICOM_WARNING_STATUS(response)) {
      file.stored = true;
      file.reason.clear();
      ++result.stored;
    } else {
      file.reason = "refused by the node, status " + DescribeStatus(response);
    }
    if (settings.sent) settings.sent(k, file);
  }
  // Every file has its answer; a failed release changes none of them.
  watchdog.Arm();
  scu.releaseAssociation();
  watchdog.Disarm();
  log.Take();
  return true;
}

// A status that refuses a file for want of resources (0xA7xx): the one
// refusal that may pass on another association.
bool OutOfResources(unsigned status) { return (status & 0xff00u) == 0xa700u; }

}  // namespace

std::string NodeText(const DicomNode& node) {
  return node.aeTitle + "@" + node.host + ":" + std::to_string(node.port);
}

bool CheckAETitle(const std::string& title, std::string& reason) {
  if (title.empty() || title.size() > 16) {
    reason = "an AE title has 1 to 16 characters";
    return false;
  }
  if (title.find_first_not_of(' ') == std::string::npos) {
    reason = "an AE title must not be only spaces";
    return false;
  }
  for (unsigned char c : title)
    if (c == '\\' || c < 0x20 || c > 0x7e) {
      reason =
          "an AE title is of printable ASCII characters, without a backslash";
      return false;
    }
  return true;
}

bool ParseDicomNode(const std::string& typed, DicomNode& node,
                    std::string& reason) {
  // A URL's scheme: letters, then letters, digits, '+', '-' or '.', and
  // "://"; case does not matter.  Only dicom:// (DIMSE) is taken.
  std::string text = typed;
  const size_t end = typed.find("://");
  if (end != std::string::npos && end > 0 &&
      std::isalpha(static_cast<unsigned char>(typed[0])) &&
      typed.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTU"
                              "VWXYZ0123456789+-.") >= end) {
    std::string scheme = typed.substr(0, end);
    for (char& c : scheme)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "dicom") {
      reason = "only dicom:// URLs are taken (C-STORE over plain TCP), not " +
               scheme + "://";
      return false;
    }
    text = typed.substr(end + 3);
  }
  const size_t at = text.rfind('@');
  const size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) {
    reason = "expected AET@host:port or dicom://AET@host:port";
    return false;
  }
  DicomNode parsed;
  parsed.aeTitle = text.substr(0, at);
  parsed.host = text.substr(at + 1, colon - at - 1);
  const std::string port = text.substr(colon + 1);
  if (!CheckAETitle(parsed.aeTitle, reason)) return false;
  if (!IsHostText(parsed.host)) {
    reason =
        "the host must be a name or an IPv4 address (letters, digits, '.', "
        "'-', '_')";
    return false;
  }
  if (!IsDigits(port) || port.size() > 5 || std::stoul(port) < 1 ||
      std::stoul(port) > 65535) {
    reason = "the port must be a whole number from 1 to 65535";
    return false;
  }
  parsed.port = static_cast<unsigned>(std::stoul(port));
  // The association carries the node's address as "host:port" in a field
  // of 64 bytes; a longer one would be cut, and another host called.
  const size_t address =
      parsed.host.size() + 1 + std::to_string(parsed.port).size();
  if (address > kMaxAddressLength) {
    reason = "the host and port, as host:port, must be at most " +
             std::to_string(kMaxAddressLength) + " characters (" +
             std::to_string(address) + " given)";
    return false;
  }
  node = parsed;
  return true;
}

std::string DescribeStatus(unsigned status) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%04X", status & 0xffffu);
  const Uint16 s = static_cast<Uint16>(status);
  const char* kind = DICOM_SUCCESS_STATUS(s)   ? "success"
                     : DICOM_WARNING_STATUS(s) ? "warning"
                     : DICOM_FAILURE_STATUS(s) ? "failure"
                                               : "not a C-STORE status";
  return std::string(hex) + " (" + kind + ")";
}

bool StoreFiles(const std::vector<std::string>& paths, const DicomNode& node,
                const SendSettings& settings, SendResult& result,
                std::string& reason) {
  result = SendResult();
  reason.clear();
  CollectedLog log;
  std::vector<FileFacts> facts(paths.size());
  std::vector<size_t> pending;
  size_t unreadable = 0;
  for (size_t k = 0; k < paths.size(); ++k) {
    StoredFile file;
    file.path = paths[k];
    facts[k] = ReadFacts(paths[k], file.reason);
    file.sopClassUID = facts[k].sopClass;
    file.sopInstanceUID = facts[k].sopInstance;
    result.files.push_back(file);
    if (facts[k].ok)
      pending.push_back(k);
    else
      ++unreadable;
  }
  log.Take();

  Watchdog watchdog(settings.timeoutSeconds);
  for (int a = 1; a <= settings.associations && !pending.empty(); ++a) {
    if (a > 1 && settings.retryPauseSeconds > 0)
      std::this_thread::sleep_for(
          std::chrono::duration<double>(settings.retryPauseSeconds * (a - 1)));
    std::string why;
    Fault fault = Fault::kNone;
    result.associations = a;
    for (size_t k : pending) {
      result.files[k].association = a;
      result.files[k].answered = false;
      result.files[k].reason.clear();
    }
    const bool whole = SendOnAssociation(pending, facts, node, settings, result,
                                         log, watchdog, why, fault);
    std::vector<size_t> left;
    for (size_t k : pending)
      if (!result.files[k].stored) left.push_back(k);
    if (!whole) {
      // Files never reached on this association carry its reason.
      for (size_t k : left)
        if (result.files[k].reason.empty()) result.files[k].reason = why;
    } else if (!left.empty()) {
      why = std::to_string(left.size()) + " of " +
            std::to_string(pending.size()) + " files refused by the node";
      fault = Fault::kPermanent;
      for (size_t k : left)
        if (OutOfResources(result.files[k].status)) fault = Fault::kTransient;
    }
    pending.swap(left);
    if (pending.empty()) break;
    result.failures.push_back(why);
    reason = why;
    if (fault != Fault::kTransient) break;
    if (a < settings.associations && settings.retrying)
      settings.retrying(a, pending.size(), why);
  }
  if (unreadable > 0 && reason.empty())
    reason = std::to_string(unreadable) + " of " +
             std::to_string(paths.size()) + " files could not be read";
  return result.stored == paths.size();
}

}  // namespace dcmlib
