/*
 * Receives the OPC server's COM callbacks (data changes, read, write and cancel completions,
 * shutdown) and turns them into host events. Each value or completion callback reaches its client
 * through link_->withClient and its group through client->withGroup, copies what it needs under
 * the group's mutex, and only after that lock is released queues error events, log records and the
 * callback event into a HostWork. Completions share the transactions registry: only pending
 * transactions are answered, and cancels remove them. Every exception is swallowed and S_OK
 * returned, so nothing crosses back into the server.
 */
#include "callback_sink.h"

#include <vector>

#include "event_records.h"
#include "opc_exception.h"
#include "opcda_client.h"
#include "opcda_group.h"
#include "qelzek.h"
#include "server_thread.h"
#include "transactions.h"
#include "velmora_ids.h"

namespace {

// Error text for failed items of read and write completions, used instead of the message of the
// server's error code.
constexpr const char* kVendorError = "Vendor specific error has occurred";

// Logs the event of a callback and hands it to `later`.
void logAndLater(COpcda* client, qelobjsys::PropertyContainer* container, const char* property, RYInterface* owner,
                 qelobjsys::MCallbackEventInfo* info, const char* className, HostWork& later) {
  // The event info is recorded in the client's event log before the event is handed on.
  qelobjsys::MCallbackEvent* event = makeEvent(container, property, owner, info, className, true, false);
  client->appendEvent(info);
  later.event(event);
}

// The error event of a callback on the client's "ErrorFcn", logged.
void queueErrors(COpcda* client, std::vector<ErrorEntry> errors, HostWork& later) {
  // A callback whose items all succeeded queues no ErrorFcn event.
  if (errors.empty()) return;
  logAndLater(client, client->getPropertyContainer(), "ErrorFcn", client->registryHandle(),
              new CErrorEvent(std::move(errors)), "opcda", later);
}

}  // namespace

// The callback keeps a shared hold on the link, so the link outlives any callback still running.
COPCDataCallback::COPCDataCallback(std::shared_ptr<ServerLink> link) : link_(std::move(link)) {}

HRESULT COPCDataCallback::QueryInterface(REFIID riid, void** ppv) {
  // A null out pointer is refused; otherwise *ppv is cleared first so a refused interface leaves
  // it null.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown is answered with the IOPCShutdown base, so identity queries always give the same
  // pointer.
  if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IOPCShutdown)) {
    *ppv = static_cast<IOPCShutdown*>(this);
  } else if (IsEqualGUID(riid, IID_IOPCDataCallback)) {
    *ppv = static_cast<IOPCDataCallback*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // Each successful query adds a reference that the caller must release.
  AddRef();
  return S_OK;
}

ULONG COPCDataCallback::Release() {
  // The count is returned from a local because the object may already be deleted.
  ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT COPCDataCallback::ShutdownRequest(LPCWSTR reason) {
  // The reason is copied into a BSTR because the server's string lives only for this call; a null
  // reason becomes empty.
  BSTR copy = SysAllocString(reason ? reason : u"");
  // If the copy cannot be made, the shutdown notice is dropped and the server still gets S_OK.
  if (!copy) return S_OK;
  // A posted copy is owned by the message's receiver; it is freed here only when posting fails,
  // and the error code is read before the free can change it.
  if (!link_->postRaw(msg::kShutdown, 0, reinterpret_cast<LPARAM>(copy))) {
    const DWORD error = GetLastError();
    SysFreeString(copy);
    // Queued for the host thread: nothing is raised inside a COM call.
    qelzek::fcns::warn(velmora_ids::kShutdownFailed, CStringParser::lastErrorText(error).c_str());
  }
  return S_OK;
}

HRESULT COPCDataCallback::onValues(bool read, DWORD transactionId, OPCHANDLE hGroup, DWORD count,
                                   OPCHANDLE* hClientItems, VARIANT* values, WORD* qualities, FILETIME* timeStamps,
                                   HRESULT* errors) {
  // Copied out under the client's and the group's locks, handed to the host
  // (and to the log file's writer) once they are released.
  HostWork later;
  try {
    link_->withClient([&](COpcda* client) {
      client->withGroup(hGroup, [&](CGroup* group) {
        qelobjsys::PropertyContainer* gc = group->getPropertyContainer();
        const double eventTime = CConverter::localNowSerial();
        const std::string groupName = group->name();
        // Read completions always build value entries; data changes do so only when the group's
        // DataChangeFcn can run. Reads and data changes with a nonzero transaction id (refresh
        // answers) are checked against the pending transactions.
        const bool callable = read || qelobjsys::MCallbackEvent::isExecutable(gc->getProperty("DataChangeFcn"));
        const bool filtered = read || transactionId != 0;
        std::vector<ValueEntry> good;
        std::vector<ErrorEntry> bad;
        // Only data changes are written to the group's log.
        const bool logging = !read && group->isLogging();
        RecordSetPtr logged = logging ? std::make_shared<RecordSet>() : nullptr;
        {
          std::lock_guard<std::mutex> lock(group->lock());
          // A completion or refresh answer is delivered only while its
          // transaction is pending (a late one after a time-out is not).
          if (filtered && !transactions::known(transactionId)) return;
          // A refresh answer is marked completed before its items are processed; a read completion
          // only after them.
          if (filtered && !read) group->pushCompletedLocked(transactionId);
          // A null handle array processes no items, and handles the group does not know are
          // skipped.
          for (DWORD i = 0; i < count && hClientItems; ++i) {
            CItem* item = group->findItemLocked(hClientItems[i]);
            if (!item) continue;
            const HRESULT e = errors ? errors[i] : S_OK;
            // A failed item gives an error entry and leaves the item's cache untouched.
            if (FAILED(e)) {
              bad.push_back({transactionId, groupName, item->itemId(),
                             read ? std::string(kVendorError) : COPCException::messageOf(e), e, eventTime});
              continue;
            }
            // The server's arrays are [in]: converted on copies.
            FILETIME utc = timeStamps ? timeStamps[i] : FILETIME{};
            FILETIME local = utc;
            if (!CConverter::fileTimeToLocal(utc, &local)) local = utc;
            const WORD quality = qualities ? qualities[i] : 0;
            const std::string text = CStringParser::qualityText(quality).narrow();
            // Without a values array the item's value is an empty VARIANT.
            VARIANT empty;
            VariantInit(&empty);
            const VARIANT& value = values ? values[i] : empty;
            if (callable) {
              ValueEntry entry;
              entry.eventTime = eventTime;
              entry.transactionId = transactionId;
              entry.groupName = groupName;
              entry.itemId = item->itemId();
              // A copy of the value, so the entry outlives the server's array.
              VariantCopy(&entry.value, &value);
              entry.qualityText = text;
              entry.quality = quality;
              entry.timeStamp = CConverter::fileTimeToSerial(local);
              entry.locale = read ? 0 : localeIndexToLcid(COpcda::getLocaleIndex());
              good.push_back(std::move(entry));
            }
            if (logging) {
              auto r = std::make_unique<LoggedRecord>();
              r->eventTime = eventTime;
              r->transactionId = transactionId;
              r->groupName = groupName;
              r->itemId = item->itemId();
              VariantCopy(&r->value, &value);
              r->qualityText = text;
              r->timeStamp = CConverter::fileTimeToSerial(local);
              logged->push_back(std::move(r));
            }
            // The cache is updated for every successful item, whether or not an event or log
            // record is made.
            item->updateCache(value, text, quality, local);
          }
          if (read) group->pushCompletedLocked(transactionId);
        }
        // These run after the group lock is released: errors first, then log records, then the
        // value event.
        queueErrors(client, std::move(bad), later);
        if (logged) group->logRecords(std::move(logged), later);
        // With no good entries, no value event is made, though errors and log records are still
        // queued.
        if (good.empty()) return;
        // Read completions are recorded in the client's event log; data change events are queued
        // without being recorded there.
        if (read) {
          logAndLater(client, gc, "ReadAsyncFcn", group->self(), new CReadAsyncEventInfo(std::move(good)), "dagroup",
                      later);
        } else {
          later.event(makeEvent(gc, "DataChangeFcn", group->self(), new CDataChangeEventInfo(std::move(good)),
                                "dagroup", false, false));
        }
      });
    });
  } catch (...) {
    // Nothing reaches the server.
  }
  // The server always gets S_OK, even when the group is unknown or the transaction is not pending.
  return S_OK;
}

HRESULT COPCDataCallback::OnDataChange(DWORD transactionId, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count,
                                       OPCHANDLE* hClientItems, VARIANT* values, WORD* qualities,
                                       FILETIME* timeStamps, HRESULT* errors) {
  return onValues(false, transactionId, hGroup, count, hClientItems, values, qualities, timeStamps, errors);
}

HRESULT COPCDataCallback::OnReadComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT, HRESULT, DWORD count,
                                         OPCHANDLE* hClientItems, VARIANT* values, WORD* qualities,
                                         FILETIME* timeStamps, HRESULT* errors) {
  return onValues(true, transactionId, hGroup, count, hClientItems, values, qualities, timeStamps, errors);
}

HRESULT COPCDataCallback::OnWriteComplete(DWORD transactionId, OPCHANDLE hGroup, HRESULT, DWORD count,
                                          OPCHANDLE* hClientItems, HRESULT* errors) {
  HostWork later;
  try {
    link_->withClient([&](COpcda* client) {
      client->withGroup(hGroup, [&](CGroup* group) {
        const double eventTime = CConverter::localNowSerial();
        const std::string groupName = group->name();
        std::vector<WriteEntry> good;
        std::vector<ErrorEntry> bad;
        {
          std::lock_guard<std::mutex> lock(group->lock());
          // A write completion is answered only while its transaction is pending.
          if (!transactions::known(transactionId)) return;
          for (DWORD i = 0; i < count && hClientItems; ++i) {
            CItem* item = group->findItemLocked(hClientItems[i]);
            if (!item) continue;
            const HRESULT e = errors ? errors[i] : S_OK;
            // Failed writes always carry the vendor text, not the message of the code.
            if (FAILED(e)) bad.push_back({transactionId, groupName, item->itemId(), kVendorError, e, eventTime});
            else good.push_back({transactionId, groupName, item->itemId(), eventTime});
          }
          group->pushCompletedLocked(transactionId);
        }
        queueErrors(client, std::move(bad), later);
        if (good.empty()) return;
        logAndLater(client, group->getPropertyContainer(), "WriteAsyncFcn", group->self(),
                    new CWriteAsyncEvent(std::move(good)), "dagroup", later);
      });
    });
  } catch (...) {
  }
  return S_OK;
}

HRESULT COPCDataCallback::OnCancelComplete(DWORD transactionId, OPCHANDLE hGroup) {
  HostWork later;
  try {
    link_->withClient([&](COpcda* client) {
      client->withGroup(hGroup, [&](CGroup* group) {
        const double eventTime = CConverter::localNowSerial();
        {
          std::lock_guard<std::mutex> lock(group->lock());
          // Once erased, a later read or write completion for this transaction fails the pending
          // check and is dropped; the cancel event is queued whether or not it was pending.
          transactions::erase(transactionId);
        }
        logAndLater(client, group->getPropertyContainer(), "CancelAsyncFcn", group->self(),
                    new CCancelAsyncEvent(transactionId, group->name(), eventTime), "dagroup", later);
      });
    });
  } catch (...) {
  }
  return S_OK;
}
