// Data logging of a group: start, stop, wait, getdata, peekdata, flushdata
// on the host thread, and the logging branch of the data-change callback on
// the server thread.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "event_records.h"
#include "kvwin/files.h"
#include "lifetime.h"
#include "libzek.h"
#include "log_writer.h"
#include "opcda_client.h"
#include "opcda_group.h"
#include "qelzek.h"
#include "record_output.h"
#include "velmora_ids.h"

namespace {

// "Start", "Stop" and "RecordsAcquired" events: time, group name and
// RecordsAcquired. The record of a claimed event (see CGroup::stopLogging)
// tells the claim when its callback begins: not when its structure is made,
// since an interrupt may still come before the callback begins and leave the
// event queued.
class CRecAcquiredEventInfo : public CConverter, public qelobjsys::MCallbackEventInfo {
 public:
  CRecAcquiredEventInfo(const char* type, bool flag1, double eventTime, std::string groupName, double acquired,
                        std::weak_ptr<EventClaim> claim = {})
      : qelobjsys::MCallbackEventInfo(type, flag1, false),
        eventTime_(eventTime),
        groupName_(std::move(groupName)),
        acquired_(acquired),
        claim_(std::move(claim)) {}
  void callbackBegins() override {
    if (auto claim = claim_.lock()) claim->markDelivered();
  }
  vkArray toStruct() override {
    static const char* kFields[] = {"LocalEventTime", "GroupName", "RecordsAcquired"};
    vkArray s = vkCreateStructMatrix(1, 1, 3, kFields);
    vkSetFieldByNumber(s, 0, 0, serialToDateVector(eventTime_));
    vkSetFieldByNumber(s, 0, 1, vkCreateString(groupName_.c_str()));
    vkSetFieldByNumber(s, 0, 2, vkCreateDoubleScalar(acquired_));
    return s;
  }

 private:
  double eventTime_;
  std::string groupName_;
  double acquired_;
  std::weak_ptr<EventClaim> claim_;
};

// Complete once logging has stopped and the log file is written whole (or
// its writer is given up, see logFileSettled).
struct NotLogging : qelobjsys::IWaitCompleteFcn {
  explicit NotLogging(const CGroup* g) : group(g) {}
  bool isComplete() override { return !group->isLogging() && group->logFileSettled(); }
  const CGroup* group;
};

struct RecordsReady : qelobjsys::IWaitCompleteFcn {
  RecordsReady(const CGroup* g, double n) : group(g), n(n) {}
  bool isComplete() override { return group->recordsAvailable() >= n || !group->isLogging(); }
  const CGroup* group;
  double n;
};

// Anything of that name (a file, even one that cannot be read, a folder, a
// pipe) is taken: "index" never writes over it. Nothing is opened, which
// for a pipe would wait for its writer. A name whose status cannot be read
// counts as free: its open then fails.
bool fileExists(const std::string& name) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::symlink_status(name, error).type();
  return type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found;
}

}  // namespace

std::string indexedLogFileName(const std::string& name) {
  std::string copy = name;
  // The extension starts at the first "." of the file name (after the last
  // path separator), so "my.data.olf" numbers as "my01.data.olf" and
  // "data.v1/log" has none.
  const std::size_t slash = copy.find_last_of("/\\");
  std::size_t dot = copy.find('.', slash == std::string::npos ? 0 : slash + 1);
  if (dot == std::string::npos) {
    copy += ".olf";
    dot = copy.size() - 4;
  }
  const std::string base = copy.substr(0, dot), extension = copy.substr(dot);
  std::size_t runStart = base.size();
  while (runStart > 0 && runStart > (slash == std::string::npos ? 0 : slash + 1) &&
         std::isdigit(static_cast<unsigned char>(base[runStart - 1])))
    --runStart;
  const std::string stem = base.substr(0, runStart), run = base.substr(runStart);
  unsigned long long number = run.empty() ? 0 : std::strtoull(run.c_str(), nullptr, 10);
  const int width = run.empty() ? 2 : static_cast<int>(run.size());
  std::string candidate = name;
  while (fileExists(candidate)) {
    ++number;
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llu", width, number);
    candidate = stem + digits + extension;
  }
  return candidate;
}

double CGroup::recordsAvailable() const { return static_cast<double>(available_.load()); }

bool CGroup::logFileSettled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !writer_ || writer_->settled() || writer_->stalled();
}

void CGroup::waitForLogFile() {
  std::shared_ptr<DataLogWriter> writer;
  {
    std::lock_guard<std::mutex> lock(mu_);
    writer = writer_;
  }
  // Held by the wait: the script's SIGINT handler, run inside it, may
  // replace or drop the group's writer (see HostWait in lifetime.h).
  if (writer) writer->wait();
}

void CGroup::queueLoggingEvent(const char* type, const char* property, double eventTime, HostWork* later) {
  auto* info = new CRecAcquiredEventInfo(type, true, eventTime, name(), recordsAcquired());
  qelobjsys::MCallbackEvent* event = makeEvent(container_, property, self_, info, "dagroup", true, false);
  // A group being deleted has no place in the event log any more.
  const bool valid = self_ && self_->isValid();
  if (valid && client_) client_->appendEvent(info);
  if (later) {
    later->event(event);
    if (!valid) later->warning(velmora_ids::kStartInvalidObj, velmora_texts::kOneMoreObjects);
    return;
  }
  event->serviceEvent(true);
  if (!valid) qelzek::fcns::warn(velmora_ids::kStartInvalidObj, velmora_texts::kOneMoreObjects, false);
}

bool CGroup::openLogFile() {
  const std::string name = logFileName_;
  if (name.empty()) return false;
  const int mode = container_->getPropValueAsInt("LogToDiskMode");  // append 0, overwrite 1, index 2
  std::FILE* f = nullptr;
  if (mode == 2) {
    const std::string indexed = indexedLogFileName(name);
    f = _fsopen(indexed.c_str(), "w", _SH_DENYNO);
    if (f) setLogFileName(indexed);
  } else {
    // Never waits: a pipe nobody reads is a file that cannot be opened.
    f = _fsopen(name.c_str(), mode == 1 ? "w" : "a", _SH_DENYNO);
  }
  // A writer whose thread cannot be made has closed the file: the file is
  // then one that could not be opened.
  std::unique_ptr<DataLogWriter> writer = DataLogWriter::start(f);
  if (!writer) return false;
  std::lock_guard<std::mutex> lock(mu_);
  writer_ = std::move(writer);
  return true;
}

void CGroup::startLogging() {
  // The Stop of the last run, if the server thread ended it, comes before
  // whatever this start does. Its callback may start or stop logging
  // itself, or end the group: what it did came last and stands.
  {
    const std::uint64_t commands = runCommands_;
    const Lifetime::Watch self = life_.watch();
    if (raiseQueuedStop() && (self.ended() || runCommands_ != commands)) return;
  }
  if (isLogging()) raise(velmora_ids::kStartAlreadyLogging, velmora_texts::kGroupAlreadyLogging);
  if (container_->getPropValueAsInt("Active") == 0) raise(velmora_ids::kStartGroupInactive, velmora_texts::kGroupInactive);
  if (items().empty()) raise(velmora_ids::kStartEmptyGroup, velmora_texts::kGroupContainsNo);
  if (container_->getPropValueAsInt("Subscription") == 0) {
    container_->setPropValue("Subscription", "on", true);
    qelzek::fcns::warn(velmora_ids::kStartSubsEnabled, velmora_texts::kSubscriptionBeenSet, false);
  }
  // The file of the last run is written whole before another opens. A wait
  // for it may be running further up the stack (this start is then a
  // SIGINT handler's, inside a stop), which holds the writer too: it is
  // waited for here, and that wait then returns. The writer stays the
  // group's until it has ended, so that a start the handler makes inside
  // this wait waits for it as well.
  const std::uint64_t command = ++runCommands_;
  std::shared_ptr<DataLogWriter> last;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last = writer_;
  }
  if (last) {
    last->finish();
    last->wait();
    std::lock_guard<std::mutex> lock(mu_);
    if (writer_ == last) writer_.reset();
  }
  last.reset();
  // A stop waiting further up the stack for that file has not raised its
  // Stop event yet: it is raised here, before this run's Start, in the
  // order the two happened.
  raisePendingStop();
  // The script's SIGINT handler, run inside the wait, or the Stop callback
  // started or stopped logging itself (a stop also by a disconnect): what
  // it did came last and stands, and this start ends without undoing it.
  if (runCommands_ != command) return;
  flushData();
  acquired_ = 0;
  startTime_ = localNowSerial();
  const double toAcquire = container_->getPropValueAsDouble("RecordsToAcquire");
  const double fcnCount = container_->getPropValueAsDouble("RecordsAcquiredFcnCount");
  const int mode = container_->getPropValueAsInt("LoggingMode");  // memory 0, disk 1, disk&memory 2
  bool disk = false;
  if (mode == 1 || mode == 2) {
    disk = openLogFile();
    if (!disk && mode == 1) raise(velmora_ids::kStartOpenFileFailed, velmora_texts::kLogfileOpened);
    if (!disk) qelzek::fcns::warn(velmora_ids::kStartOpenFileFailed, velmora_texts::kLogfileOpened2, false);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    diskLogging_ = disk;
    memoryLogging_ = mode == 0 || mode == 2;
    recordsToAcquire_ = toAcquire;
    acquiredFcnCount_ = fcnCount;
  }
  logging_ = true;
  queueLoggingEvent("Start", "StartFcn", startTime_, nullptr);
}

void CGroup::stopLogging(HostWork* later) {
  // A stop on the host thread, even of a group that does not log, ends a
  // start waiting further up the stack (see startLogging).
  if (!later) ++runCommands_;
  std::shared_ptr<DataLogWriter> writer;
  std::shared_ptr<EventClaim> claim;
  std::string groupName;
  const bool valid = self_ && self_->isValid();
  if (later) groupName = name();
  {
    // The state change happens under the lock, so a stop on the server
    // thread (RecordsToAcquire) and one on the host thread at the same
    // moment finish the file once and raise one stop event.
    std::lock_guard<std::mutex> lock(mu_);
    if (!logging_.exchange(false)) return;
    if (writer_) writer_->finish();
    writer = writer_;
    diskLogging_ = false;
    if (later) {
      // The server thread's Stop event is queued to the host, where a start
      // made before it runs would pass it with its Start, raised at once.
      // So it is the group's to claim (raiseQueuedStop), and enters the
      // event log, under the lock that ends the run: a start that finds the
      // group stopped finds its Stop too.
      const double stopTime = localNowSerial(), acquired = recordsAcquired();
      if (valid && client_) {
        auto* logged = new CRecAcquiredEventInfo("Stop", true, stopTime, groupName, acquired);
        client_->appendEvent(logged);
      }
      claim = std::make_shared<EventClaim>();
      auto* record = new CRecAcquiredEventInfo("Stop", true, stopTime, groupName, acquired, claim);
      claim->hold(makeEvent(container_, "StopFcn", self_, record, "dagroup", true, false), record);
      queuedStop_ = claim;
    }
  }
  if (later) {
    // The server thread never waits on the disk: the writer ends on its
    // own, and a wait for the group's logging also waits for it.
    later->event(std::move(claim));
    if (!valid) later->warning(velmora_ids::kStartInvalidObj, velmora_texts::kOneMoreObjects);
    return;
  }
  // The host thread's stop returns with the file written whole, or given
  // up on (see DataLogWriter::wait), and then raises its Stop event. The
  // wait holds the writer: the script's SIGINT handler, run inside it, may
  // start a new run with a new writer (see HostWait in lifetime.h). That
  // start raises this stop's event before its own Start, and this stop then
  // ends with the run standing.
  stopEventPending_ = true;
  if (writer) writer->wait();
  writer.reset();
  raisePendingStop();
}

bool CGroup::raiseQueuedStop() {
  std::shared_ptr<EventClaim> claim;
  {
    std::lock_guard<std::mutex> lock(mu_);
    claim.swap(queuedStop_);
  }
  if (!claim) return false;
  switch (claim->claim()) {
    case EventClaim::State::kOpen: break;  // it never reaches the queue
    case EventClaim::State::kQueued:
      // Its callback has begun (this start may be made inside it): done.
      if (claim->delivered()) return false;
      // Still queued, or its callback is being prepared further up the
      // stack (this start is then made by code the preparation runs): taken
      // out, or dropped there, and raised here instead. (One that ran while
      // StopFcn held nothing is raised again, for what StopFcn holds now.)
      qelobjsys::MCallbackEvent::flushEvents(self_, "Stop", true);
      break;
    case EventClaim::State::kClaimed: return false;
  }
  makeEvent(container_, "StopFcn", self_, claim->record(), "dagroup", true, false)->serviceEvent(true);
  return true;
}

void CGroup::raisePendingStop() {
  if (!stopEventPending_) return;
  stopEventPending_ = false;
  queueLoggingEvent("Stop", "StopFcn", localNowSerial(), nullptr);
}

void CGroup::waitLogging(double timeoutSeconds) {
  double remaining = timeoutSeconds - (localNowSerial() - startTime_) * 86400;
  if (!(remaining > 0)) remaining = 0;
  if (std::isnan(timeoutSeconds)) remaining = 0;
  NotLogging done(this);
  switch (qelobjsys::fcns::waitAndProcessEvents(&done, remaining, self_)) {
    case qelobjsys::fcns::WAIT_COMPLETE:
      // A file whose write hangs is given up on here, with its warning.
      waitForLogFile();
      return;
    case qelobjsys::fcns::WAIT_TIMEOUT:
      // Logging may have stopped with only its file still being written.
      if (!isLogging()) raise(velmora_ids::kFunctionTimeout, velmora_texts::kWaitLogFileIncomplete);
      raise(velmora_ids::kFunctionTimeout, velmora_texts::kWaitReachedIts);
    case qelobjsys::fcns::WAIT_INTERRUPTED: raise(velmora_ids::kFunctionCtrlC, velmora_texts::kCtrlC);
    default: raise(velmora_ids::kStartInvalidObj, velmora_texts::kOneMoreObjects);
  }
}

std::vector<vkArray> CGroup::getData(int outputs, double n, const std::string& type) {
  if (!(n >= 1)) raise(velmora_ids::kGetDataInvalidArg, velmora_texts::kNumberRecordsMust);
  if (n > 2147483647.0) n = recordsAvailable();
  VARTYPE vt = VT_EMPTY;
  vkClassID classId = vkDOUBLE_CLASS;
  const bool asStruct = _stricmp(type.c_str(), "struct") == 0;
  if (!asStruct && _stricmp(type.c_str(), "cell") != 0) {
    vt = CConverter::typeNameToVarType(type.c_str(), false);
    if (vt == VT_UNKNOWN || vt == VT_EMPTY) raise(velmora_ids::kGetDataInvalidDataType, velmora_texts::kInvalidDatatype);
    classId = CConverter::typeNameToClassId(type.c_str());
  }
  RecordsReady ready(this, n);
  switch (qelobjsys::fcns::waitAndProcessEvents(&ready, std::numeric_limits<double>::infinity(), self_)) {
    case qelobjsys::fcns::WAIT_COMPLETE:
    case qelobjsys::fcns::WAIT_TIMEOUT: break;
    case qelobjsys::fcns::WAIT_INTERRUPTED: raise(velmora_ids::kFunctionCtrlC, velmora_texts::kCtrlC);
    default: raise(velmora_ids::kStartInvalidObj, velmora_texts::kOneMoreObjects);
  }
  const double available = recordsAvailable();
  if (available == 0)
    raise(velmora_ids::kGetDataNoRecordsAvailable, velmora_texts::kGroupLoggingNo);
  if (available < n) {
    qelzek::fcns::warn(velmora_ids::kGetDataEarlyStop, velmora_texts::kLoggingTaskStopped,
                       false);
    n = available;
  }
  const auto count = static_cast<std::size_t>(n);
  std::vector<RecordSetPtr> sets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sets.assign(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  COPCLogging logging(sets);
  std::vector<vkArray> out;
  if (asStruct) {
    out.push_back(logging.toEventStructs(count));
  } else {
    try {
      out = logging.toMatrices(count, outputs < 1 ? 1 : std::min(outputs, 5), vt, classId);
    } catch (const COPCLogging::Error& e) {
      raise(e.id.c_str(), e.what());
    }
  }
  // The outputs are made: only now are the records taken off the list.
  std::lock_guard<std::mutex> lock(mu_);
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(count));
  available_ -= static_cast<long long>(count);
  return out;
}

vkArray CGroup::peekData(double n) {
  if (!(n >= 0)) raise(velmora_ids::kPeekDataInvalidArg, velmora_texts::kNumberRecordsMustPositive);
  const double available = recordsAvailable();
  if (available < n) {
    qelzek::fcns::warn(velmora_ids::kPeekDataRecInsufficient,
                       velmora_texts::kRequestedNumberRecords, false);
    n = available;
  }
  std::vector<RecordSetPtr> sets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sets.assign(records_.begin(), records_.end());
  }
  return COPCLogging(sets).toLastEventStructs(static_cast<std::size_t>(n));
}

void CGroup::flushData() {
  std::deque<RecordSetPtr> gone;
  {
    std::lock_guard<std::mutex> lock(mu_);
    gone.swap(records_);
    available_ = 0;
  }
}

void CGroup::logRecords(RecordSetPtr set, HostWork& later) {
  if (!set || set->empty()) return;
  double toAcquire, fcnCount;
  long long acquired;
  {
    // Under the lock the set only joins the file's queue and the record
    // list, in the same order; the writer's thread writes it.
    std::lock_guard<std::mutex> lock(mu_);
    if (!logging_) return;
    toAcquire = recordsToAcquire_;
    fcnCount = acquiredFcnCount_;
    // A full queue loses the set, and the file each set after it.
    if (diskLogging_ && writer_ && writer_->append(set) == DataLogWriter::Queued::kDroppedReport)
      later.warning(velmora_ids::kLoggingDiskWriteFailed, velmora_texts::kDataWrittenLog);
    if (memoryLogging_ && toAcquire != 0) {
      records_.push_back(set);
      ++available_;
    }
    acquired = ++acquired_;
  }
  if (fcnCount > 0 && std::fmod(static_cast<double>(acquired), fcnCount) == 0 &&
      qelobjsys::MCallbackEvent::isExecutable(container_->getProperty("RecordsAcquiredFcn")))
    later.event(makeEvent(container_, "RecordsAcquiredFcn", self_,
                          new CRecAcquiredEventInfo("RecordsAcquired", false, set->front()->eventTime, name(),
                                                    static_cast<double>(acquired)),
                          "dagroup", false, false));
  if (static_cast<double>(acquired) == toAcquire) stopLogging(&later);
}
