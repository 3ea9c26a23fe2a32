// CGroup and CItem: the engine objects behind the host classes "dagroup"
// (one OPC group of a client) and "daitem" (one item of a group).
//
// Both live on the host thread: every operation here runs there and reaches
// the server only by posting a request to the client's server thread
// (request.h, group_requests.h) and waiting for it. The server thread's
// callback sink (callback_sink.h) reads the group's item map and writes the
// item caches while the host thread works; locks:
//   - the client's mutex guards its group map (opcda_client.h);
//   - a group's mutex guards its item map and completed-transaction queue;
//   - an item's mutex guards its cache (value, quality, time stamp).
// They are taken in that order, and none is held while waiting for the
// server thread.
//
// Host errors are raised with zekErrMsgIdAndTxt (a thrown HostError here);
// records and temporaries are held by owners on every path.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "converter.h"
#include "data_log.h"
#include "event_records.h"
#include "log_writer.h"
#include "group_requests.h"
#include "lifetime.h"
#include "qelobjsys.h"
#include "request.h"
#include "string_parser.h"

class COpcda;
class CGroup;

// The name the next log file gets in "index" mode: `name` itself when no
// such file exists, else the stem with the next number (name01.olf,
// name02.olf, ...; run007.olf gives run008.olf) that is free. The extension
// starts at the first "." after the last path separator.
std::string indexedLogFileName(const std::string& name);

class IItem : public qelobjsys::IPropertyClient {
 public:
  void setPropertyContainer(qelobjsys::PropertyContainer* c) override { container_ = c; }
  qelobjsys::PropertyContainer* getPropertyContainer() override { return container_; }

 protected:
  qelobjsys::PropertyContainer* container_ = nullptr;
};

class IGroup : public qelobjsys::IPropertyClient {
 public:
  void setPropertyContainer(qelobjsys::PropertyContainer* c) override { container_ = c; }
  qelobjsys::PropertyContainer* getPropertyContainer() override { return container_; }

 protected:
  qelobjsys::PropertyContainer* container_ = nullptr;
};

// ---------------------------------------------------------------------------

class CItem : public IItem, public CConverter, public CKvConversions {
 public:
  CItem();
  ~CItem() override;  // removes the item from the server and its group
  CItem(const CItem&) = delete;
  CItem& operator=(const CItem&) = delete;

  // Sets "ItemID", keeps the group and installs the checks of "Active" and
  // "DataType". Called once, right after creation.
  void addCheckFcns(const std::string& itemId, CGroup* group, RYInterface* self);
  CGroup* group() const { return group_; }
  void detachFromGroup() { group_ = nullptr; }
  RYInterface* self() const { return self_; }

  OPCHANDLE clientHandle() const { return clientHandle_; }
  void setClientHandle(OPCHANDLE h) { clientHandle_ = h; }
  OPCHANDLE serverHandle() const { return serverHandle_; }
  void setServerHandle(OPCHANDLE h) { serverHandle_ = h; }
  bool onServer() const { return onServer_; }
  void setOnServer(bool on) { onServer_ = on; }
  VARTYPE canonicalType() const { return canonical_; }
  void setCanonicalType(VARTYPE vt) { canonical_ = vt; }
  bool isConnected() const;

  std::string itemId() const;
  std::string dataTypeName() const;   // "DataType" text
  VARTYPE requestedType() const;      // of "DataType"
  bool isActive() const;
  // Property writers that send nothing to the server.
  void setActiveQuietly(bool active);
  void setDataTypeQuietly(const char* name);
  void setAccessRights(DWORD rights);
  void setCanonicalDataType(VARTYPE vt);
  void setParent(const vkArray_tag* groupHandle);
  void setOops(const vkArray_tag* array);

  // ---- The cache (any thread; under the item's lock) -----------------------

  // Replaces value, quality (word and text) and time stamp (a local
  // FILETIME).
  void updateCache(const VARIANT& value, const std::string& qualityText, WORD quality, const FILETIME& localStamp);
  void setValue(const VARIANT& value);
  void setQualityText(const std::string& text);
  void setQuality(WORD quality);
  std::string qualityText() const;
  WORD quality() const;
  // The value as a host array (null while empty).
  vkArray valueArray() const;
  // The local time stamp as a date vector (null before any time stamp).
  vkArray timeStampArray() const;

  // ---- Server requests (host thread) ---------------------------------------

  // Adds the item to the server group; nothing while disconnected. Returns
  // the failure's pair (empty on success).
  ErrorPair addToServer(const std::string& itemId, VARTYPE requested, bool active);
  // Removes the item from the server group. Failures and a give-up are
  // reported as warnings: it runs from the destructor. kTimedOut or
  // kInterrupted when the wait for the server thread was given up, else
  // kSignalled (also when nothing was asked).
  [[nodiscard]] DWORD removeFromServer();
  // The checks of "Active" and "DataType": send the change to the server
  // (nothing while disconnected or while the item writes the property
  // itself); a refusal raises the request's error and keeps the old value.
  void setServerActive(bool active);
  void setServerDataType(const std::string& typeName);
  // The "DataType" check's refusal while the group logs (see
  // CGroup::refuseWhileLogging); nothing while the item writes the
  // property itself.
  void refuseWhileLogging(const char* property) const;
  // Reads "ScanRate" from the server (a failure warns).
  void readScanRate();

 private:
  template <class T>
  void postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId);

  CGroup* group_ = nullptr;
  RYInterface* self_ = nullptr;
  OPCHANDLE clientHandle_ = 0;
  OPCHANDLE serverHandle_ = 0xFFFFFFFFu;
  bool onServer_ = false;
  bool suppressActive_ = false;
  bool suppressDataType_ = false;
  VARTYPE canonical_ = VT_EMPTY;
  vkArray oops_ = nullptr;

  mutable std::mutex cacheMu_;
  VARIANT value_;                               // guarded by cacheMu_
  std::string qualityText_ = "Bad: Out of Service";  // guarded by cacheMu_
  WORD quality_ = 0x1C;                         // guarded by cacheMu_
  FILETIME stamp_{};                            // local; guarded by cacheMu_
  bool hasStamp_ = false;                       // guarded by cacheMu_
};

// ---------------------------------------------------------------------------

class CGroup : public IGroup, public CConverter, public CKvConversions, public CStringParser {
 public:
  CGroup();
  ~CGroup() override;
  CGroup(const CGroup&) = delete;
  CGroup& operator=(const CGroup&) = delete;

  // Sets "Name" (when given), keeps client and handles, installs the checks
  // and ends the applying of defaults.
  void attach(const std::string* name, COpcda* client, RYInterface* self);
  COpcda* client() const { return client_; }
  void detachFromClient() { client_ = nullptr; }
  RYInterface* self() const { return self_; }
  DWORD handle() const { return handle_; }
  void setHandle(DWORD h) { handle_ = h; }
  std::uint64_t serial() const { return serial_; }
  bool isConnected() const;
  bool onServer() const { return onServer_; }
  bool dataCallbackAvailable() const { return dataCallback_.load(); }
  bool isPublic() const;

  std::string name() const;
  void setParent(const vkArray_tag* clientHandle);
  void setChild(const vkArray_tag* itemHandles);
  void setOops(const vkArray_tag* array);
  const vkArray_tag* getOops() const { return oops_; }
  std::string logFileName() const;
  void setLogFileName(const std::string& name);
  bool isLogging() const { return logging_.load(); }
  // For the checks of the properties that are read-only while the group
  // logs ("Active", "Subscription", "UpdateRate", an item's "DataType"):
  // while it logs, raises the host's refusal "Korvane:property:readOnly"
  // ("Property 'X' is read-only whileLogging."), so the check sends nothing
  // to the server and the value is refused whatever the host's read-only
  // rule reads afterwards (logging may stop on the server thread in
  // between). Returns while the group does not log, or while the engine
  // itself writes the group's properties (applying defaults or server
  // state).
  void refuseWhileLogging(const char* property) const;

  // ---- Data logging (group_logging.cpp) -------------------------------------
  //
  // The host thread starts, waits, takes records and stops; the server
  // thread's sink logs each data change (logRecords) and may stop at
  // "RecordsToAcquire". The logging flag and the counters are atomic (the
  // host's wait predicates read them); the record list, the log file and
  // the disk and memory flags are guarded by the group lock.

  // Starts logging; raises the start errors. Waits for the last run's log
  // file first: a stop (also a disconnect's) that the script's SIGINT
  // handler makes inside that wait ends this start without logging, and a
  // start made there takes it over. Inside a host-thread stop's wait, it
  // raises that stop's Stop event before its own Start; so too the Stop
  // event of a run the server thread ended whose callback has not begun,
  // before anything else (see raiseQueuedStop).
  void startLogging();
  // Stops logging and raises the Stop event. On the host thread (`later`
  // null) the log file is written whole and closed (or, on Ctrl-C or a
  // hung write, given up with a warning: DataLogWriter::wait) and the event
  // serviced at once (by a start made inside the wait, before its Start);
  // from the server thread the writer finishes the file on its own and the
  // event joins `later` through the group's claim (a start on the host
  // thread may raise it first). Idempotent.
  void stopLogging(HostWork* later = nullptr);
  // True when no log file is open, its writer has closed it or been given
  // up, or a write of it hangs (waitForLogFile then gives up at once).
  bool logFileSettled() const;
  // Waits for the log file's writer to end (DataLogWriter::wait). Host
  // thread.
  void waitForLogFile();
  // Waits until logging stops and its log file is written, at most
  // `timeoutSeconds` from the start; a time-out after logging stopped says
  // that the file is not yet complete.
  void waitLogging(double timeoutSeconds);
  // The first n records (n > 2147483647: those available) as outputs;
  // `type` "struct", "cell" or a numeric type name. Removes them.
  std::vector<vkArray> getData(int outputs, double n, const std::string& type);
  // The last n records as a structure array; nothing removed.
  vkArray peekData(double n);
  // Discards every record.
  void flushData();
  double recordsAvailable() const;
  double recordsAcquired() const { return static_cast<double>(acquired_.load()); }
  // The sink's branch for one data change (server thread, outside the group
  // lock): the set to the log file's writer and to the record list, the
  // count, the "RecordsAcquiredFcn" event and the stop at
  // "RecordsToAcquire". Never waits on the disk; events join `later`.
  void logRecords(RecordSetPtr set, HostWork& later);

  // ---- Items ---------------------------------------------------------------

  // Enters the item under the next client handle (1, 2, 3, ...; never
  // reused) and returns the handle.
  OPCHANDLE addItem(CItem* item, RYInterface* itemInterface);
  // Takes the item out of the maps (under the lock): the sink no longer
  // sees it.
  void removeItem(OPCHANDLE clientHandle);
  // The items in client-handle order (host thread).
  std::vector<CItem*> items() const;
  std::vector<RYInterface*> itemInterfaces() const;

  // ---- For the callback sink (server thread) -------------------------------

  std::mutex& lock() const { return mu_; }
  CItem* findItemLocked(OPCHANDLE clientHandle) const;
  void pushCompletedLocked(DWORD transactionId) { completed_.push_back(transactionId); }

  // ---- Server group operations (host thread) -------------------------------

  // Creates the group on the server (nothing while disconnected) and adds
  // its items again; an item the server refuses is destroyed. Returns the
  // first failure's pair (empty on success).
  ErrorPair createServerGroup(const std::string* name);
  // Mirrors a public group of the server (kAddPublicGroup) and lists its items.
  ErrorPair addPublicGroup(const std::string& name, std::vector<ServerItem>* items);
  // Clones `source` on the server under this group's name (kCloneGroup) and lists
  // the clone's items.
  ErrorPair cloneGroup(CGroup* source, std::vector<ServerItem>* items);
  // Lists the items of the server group (kEnumerateItems).
  ErrorPair enumerateServerItems(std::vector<ServerItem>* items);
  // Sets the client handles of items the server listed (kSetClientHandles).
  ErrorPair setServerClientHandles(const std::vector<OPCHANDLE>& serverHandles,
                                   const std::vector<OPCHANDLE>& clientHandles);
  void makePublic();
  // Removes the group from the server; warnings only (never raises once
  // posted; a give-up is quiet). kTimedOut or kInterrupted when the wait
  // for the server thread was given up, else kSignalled (also when nothing
  // was asked).
  [[nodiscard]] DWORD removeServerGroup();
  // Copies the callbacks and logging settings of `source` ("clonegroup").
  void copyProperties(CGroup* source);

  // The checks: send a change to the server (nothing while disconnected or
  // applying defaults).
  void setServerActive(bool active);
  void setServerDeadband(double percent);
  void setServerTimeBias(LONG minutes);
  void setServerUpdateRate(double seconds);
  void setServerGroupName(const std::string& name);
  void setServerSubscription(bool on);

  // The disconnect clean-up, run by the client's disconnect while its
  // server thread still serves, after it has stopped the group's logging
  // (the Stop callback may destroy the group: stopLogging, then look the
  // group up again): cancels the group's pending transactions, removes its
  // items and then the group from the server (a public group and its items
  // stay there), and forgets the server group (forgetServerGroup, whose
  // Stop callback may destroy the group and its client: nothing of either
  // is touched after it). Never raises: failures are warnings.
  // `serverAnswers` false: the server thread gave no answer to an earlier
  // request of the clean-up, so nothing is asked of it; a request given up
  // here clears it, and one given up to Ctrl-C also sets `interrupted`.
  void onDisconnect(bool& serverAnswers, bool& interrupted);
  // After the connection ended (a disconnect or a server shutdown): the
  // server group is gone. Drops the group's transactions, marks it and its
  // items as not on the server and then stops logging (a Stop callback that
  // started logging again; it may destroy the group); no server request.
  void forgetServerGroup();

  // ---- Reads and writes (host thread) --------------------------------------

  // `items` empty: every item of the group.
  vkArray read(const std::vector<CItem*>& items, bool fromCache);
  void write(const std::vector<CItem*>& items, std::vector<VARIANT>& values);
  DWORD readAsync(const std::vector<CItem*>& items);
  DWORD writeAsync(const std::vector<CItem*>& items, std::vector<VARIANT>& values);
  void refresh(bool fromCache);
  // `ids` empty: every pending transaction of this group.
  void cancelAsync(const std::vector<DWORD>& ids);
  // One VARIANT per item from a cell array, in each item's "DataType";
  // refuses a value count that differs from the item count.
  static std::vector<VARIANT> packWriteValues(const vkArray_tag* values, const std::vector<CItem*>& items);

  // The texts of one read, write or refresh request: its family
  // ("opc:read"), the text of a failed call, and the first line of the item
  // message when every item or only some failed (null: per-item results are
  // the caller's).
  struct IoTexts {
    const char* family;
    const char* failText;
    const char* allFailed;
    const char* someFailed;
  };

 private:
  // A new request of the family for `items`' server handles; raises the
  // family's nomemory and internalerror.
  std::unique_ptr<IoRequest> newIoRequest(const IoTexts& t, const std::vector<CItem*>& items);
  // Posts `r` as `message` and waits for it, with the transaction id
  // `transaction` (0: none) entered in the transaction map meanwhile.
  // Raises the family's errors (posting, time-out and interrupt, a failed
  // call) and, with item message texts, the failed items: a warning when
  // some failed, the error when all did. A transaction that cannot complete
  // is taken out of the map. On return the caller owns `r` with its result
  // (empty once an item message was issued).
  void runIo(UINT message, std::unique_ptr<IoRequest>& r, const std::vector<CItem*>& items, const IoTexts& t,
             DWORD transaction);
  template <class T>
  void postAndWait(UINT message, std::unique_ptr<T>& record, const char* internalErrorId);
  void applyState(const GroupState& s, bool setActive);
  void setGroupState(std::unique_ptr<GroupRequest> r, const char* family, const char* failText);
  void purge();
  // Posts the cancel of `ids` (empty: every pending transaction of this
  // group) and waits for it; kSignalled, kTimedOut or kInterrupted (the
  // record is then the server thread's and the transactions stay). Raises
  // the request's nomemory and internalerror errors.
  DWORD postCancel(const std::vector<DWORD>& ids);
  std::vector<OPCHANDLE> serverHandlesOf(const std::vector<CItem*>& items) const;
  std::string itemMessage(const IoRequest& r, const std::vector<CItem*>& items, const char* allFailed,
                          const char* someFailed, bool* allFailedOut) const;

  COpcda* client_ = nullptr;
  RYInterface* self_ = nullptr;
  DWORD handle_ = 0;
  const std::uint64_t serial_;
  bool onServer_ = false;
  bool havePublicState_ = false;
  bool applyingDefaults_ = true;
  std::atomic<bool> dataCallback_{true};
  std::string logFileName_;
  vkArray oops_ = nullptr;

  mutable std::mutex mu_;
  std::map<OPCHANDLE, CItem*> items_;            // guarded by mu_
  std::map<OPCHANDLE, RYInterface*> itemItfs_;   // guarded by mu_
  std::deque<DWORD> completed_;                  // guarded by mu_
  OPCHANDLE nextItem_ = 1;

  // Data logging.
  // The Start and Stop events (see stopLogging), entered in the client's
  // event log while the group's handle is valid.
  void queueLoggingEvent(const char* type, const char* property, double eventTime, HostWork* later);
  bool openLogFile();
  // Raises the Stop event of a host-thread stop whose wait for its log file
  // has not raised it yet (see stopLogging); nothing otherwise.
  void raisePendingStop();
  // Raises the Stop event of a run the server thread ended, unless its
  // callback has begun already: at once, ahead of the host's queue, once
  // (see EventClaim). True when raised. Host thread.
  bool raiseQueuedStop();
  std::atomic<bool> logging_{false};
  // The starts and host-thread stops so far: a start that waits for the
  // last run's file tells from it that the wait's handler started or
  // stopped logging itself. Host thread.
  std::uint64_t runCommands_ = 0;
  // A host-thread stop waits for its file with its Stop event still to
  // raise. Host thread.
  bool stopEventPending_ = false;
  // The Stop event of the run the server thread ended last, still the
  // group's to claim.
  std::shared_ptr<EventClaim> queuedStop_;  // guarded by mu_
  // Ends when the group is destroyed: a callback run at once may reset.
  Lifetime life_;
  std::atomic<long long> acquired_{0};
  std::atomic<long long> available_{0};
  double startTime_ = 0;             // host thread
  double recordsToAcquire_ = 0;      // fixed while logging
  double acquiredFcnCount_ = 0;      // fixed while logging
  std::deque<RecordSetPtr> records_;  // guarded by mu_
  // The open log file's writer; replaced and dropped on the host thread.
  // Shared with a host-thread wait for it, which a SIGINT handler run
  // inside that wait may outlive as the group's writer.
  std::shared_ptr<DataLogWriter> writer_;  // guarded by mu_
  bool diskLogging_ = false;          // guarded by mu_
  bool memoryLogging_ = false;        // guarded by mu_
};
