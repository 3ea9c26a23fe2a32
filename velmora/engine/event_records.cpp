/*
 * Builds the host structures that the callback event records pass to user callbacks, and hands
 * events and warnings to the host's object system. Each record's toStruct takes the shared fields
 * (event time, transaction id, group name) from its first entry, or zero and empty text when it
 * has none. It then fills an Items structure array with one row per entry. makeEvent and
 * queueEvent wrap a record in an MCallbackEvent bound to the named callback property. HostWork
 * collects events and warnings and later runs them in the order added, and EventClaim decides
 * under its mutex whether its held event is queued or dropped.
 */
#include "event_records.h"

#include "qelzek.h"

namespace {

// Creates a rows-by-1 structure array with the fields in the given order; the field numbers the
// callers pass follow that order.
vkArray structOf(vkSize rows, std::initializer_list<const char*> fields) {
  std::vector<const char*> names(fields);
  return vkCreateStructMatrix(rows, 1, static_cast<int>(names.size()), names.data());
}

}  // namespace

CDataChangeEventInfo::CDataChangeEventInfo(std::vector<ValueEntry> entries, bool read)
    : qelobjsys::MCallbackEventInfo(read ? "ReadAsync" : "DataChange", read, false),
      entries_(std::move(entries)),
      read_(read) {}

vkArray CDataChangeEventInfo::toStruct() {
  // An empty entry list still gives a valid structure: time 0, TransID 0, an empty GroupName and
  // an Items array with zero rows.
  const ValueEntry* first = entries_.empty() ? nullptr : &entries_.front();
  vkArray s = read_ ? structOf(1, {"LocalEventTime", "TransID", "GroupName", "Items"})
                    : structOf(1, {"LocalEventTime", "GroupName", "Items"});
  // f tracks field positions because only ReadAsync has TransID. For DataChange, Items lands at
  // field 2; for ReadAsync, at field 3.
  int f = 0;
  vkSetFieldByNumber(s, 0, f++, serialToDateVector(first ? first->eventTime : 0));
  if (read_) vkSetFieldByNumber(s, 0, f++, vkCreateDoubleScalar(first ? first->transactionId : 0));
  vkSetFieldByNumber(s, 0, f++, vkCreateString(first ? first->groupName.c_str() : ""));
  vkArray items = structOf(entries_.size(), {"ItemID", "Value", "Quality", "TimeStamp"});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    ValueEntry& e = entries_[i];
    vkSetFieldByNumber(items, i, 0, vkCreateString(e.itemId.c_str()));
    vkArray value = variantToArray(&e.value, e.locale);
    // When variantToArray returns null, the row gets an empty 0-by-0 double, so every row still
    // has a Value.
    vkSetFieldByNumber(items, i, 1, value ? value : vkCreateDoubleMatrix(0, 0, vkREAL));
    vkSetFieldByNumber(items, i, 2, vkCreateString(e.qualityText.c_str()));
    vkSetFieldByNumber(items, i, 3, serialToDateVector(e.timeStamp));
  }
  vkSetFieldByNumber(s, 0, f, items);
  return s;
}

CWriteAsyncEvent::CWriteAsyncEvent(std::vector<WriteEntry> entries)
    : qelobjsys::MCallbackEventInfo("WriteAsync", true, false), entries_(std::move(entries)) {}

vkArray CWriteAsyncEvent::toStruct() {
  const WriteEntry* first = entries_.empty() ? nullptr : &entries_.front();
  vkArray s = structOf(1, {"LocalEventTime", "TransID", "GroupName", "Items"});
  vkSetFieldByNumber(s, 0, 0, serialToDateVector(first ? first->eventTime : 0));
  vkSetFieldByNumber(s, 0, 1, vkCreateDoubleScalar(first ? first->transactionId : 0));
  vkSetFieldByNumber(s, 0, 2, vkCreateString(first ? first->groupName.c_str() : ""));
  vkArray items = structOf(entries_.size(), {"ItemID"});
  for (std::size_t i = 0; i < entries_.size(); ++i)
    vkSetFieldByNumber(items, i, 0, vkCreateString(entries_[i].itemId.c_str()));
  vkSetFieldByNumber(s, 0, 3, items);
  return s;
}

CCancelAsyncEvent::CCancelAsyncEvent(DWORD transactionId, std::string groupName, double eventTime)
    : qelobjsys::MCallbackEventInfo("CancelAsync", true, false),
      transactionId_(transactionId),
      groupName_(std::move(groupName)),
      eventTime_(eventTime) {}

vkArray CCancelAsyncEvent::toStruct() {
  vkArray s = structOf(1, {"LocalEventTime", "TransID", "GroupName"});
  vkSetFieldByNumber(s, 0, 0, serialToDateVector(eventTime_));
  vkSetFieldByNumber(s, 0, 1, vkCreateDoubleScalar(transactionId_));
  vkSetFieldByNumber(s, 0, 2, vkCreateString(groupName_.c_str()));
  return s;
}

CErrorEvent::CErrorEvent(std::vector<ErrorEntry> entries)
    : qelobjsys::MCallbackEventInfo("Error", true, false), entries_(std::move(entries)) {}

vkArray CErrorEvent::toStruct() {
  const ErrorEntry* first = entries_.empty() ? nullptr : &entries_.front();
  vkArray s = structOf(1, {"LocalEventTime", "TransID", "GroupName", "Items"});
  vkSetFieldByNumber(s, 0, 0, serialToDateVector(first ? first->eventTime : 0));
  vkSetFieldByNumber(s, 0, 1, vkCreateDoubleScalar(first ? first->transactionId : 0));
  vkSetFieldByNumber(s, 0, 2, vkCreateString(first ? first->groupName.c_str() : ""));
  vkArray items = structOf(entries_.size(), {"ItemID", "ErrorMessage"});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    vkSetFieldByNumber(items, i, 0, vkCreateString(entries_[i].itemId.c_str()));
    vkSetFieldByNumber(items, i, 1, vkCreateString(entries_[i].message.c_str()));
  }
  vkSetFieldByNumber(s, 0, 3, items);
  return s;
}

CShutDownEvent::CShutDownEvent(std::string reason, double eventTime)
    : qelobjsys::MCallbackEventInfo("ShutDown", true, false), reason_(std::move(reason)), eventTime_(eventTime) {}

vkArray CShutDownEvent::toStruct() {
  vkArray s = structOf(1, {"LocalEventTime", "Reason"});
  vkSetFieldByNumber(s, 0, 0, qelzek::fcns::time::createTimeArray(eventTime_));
  vkSetFieldByNumber(s, 0, 1, vkCreateString(reason_.c_str()));
  return s;
}

qelobjsys::MCallbackEvent* makeEvent(qelobjsys::PropertyContainer* container, const char* property,
                                     RYInterface* owner, qelobjsys::MCallbackEventInfo* info, const char* className,
                                     bool flag1, bool flag2) {
  // Without a container, the event is made with a null callback property.
  qelobjsys::Property* callback = container ? container->getProperty(property) : nullptr;
  return new qelobjsys::MCallbackEvent(callback, owner, info, className, flag1, flag2);
}

void queueEvent(qelobjsys::PropertyContainer* container, const char* property, RYInterface* owner,
                qelobjsys::MCallbackEventInfo* info, const char* className, bool flag1, bool flag2, bool atOnce) {
  // The made event goes straight to serviceEvent, so no caller ever holds it.
  makeEvent(container, property, owner, info, className, flag1, flag2)->serviceEvent(atOnce);
}

void EventClaim::queue() {
  std::lock_guard<std::mutex> lock(mu_);
  // Only an open claim queues its event. After queuing or claiming this does nothing, so the event
  // is serviced at most once.
  if (state_ != State::kOpen) return;
  state_ = State::kQueued;
  qelobjsys::MCallbackEvent* event = event_;
  event_ = nullptr;
  // serviceEvent runs while mu_ is held. A claim() that arrives during queuing waits for it to
  // finish and then sees kQueued.
  if (event) event->serviceEvent(false);
}

EventClaim::State EventClaim::claim() {
  qelobjsys::MCallbackEvent* unqueued;
  State was;
  {
    std::lock_guard<std::mutex> lock(mu_);
    was = state_;
    // Every claim sets kClaimed, so a later queue() does nothing and a second claim() returns
    // kClaimed.
    state_ = State::kClaimed;
    unqueued = event_;
    event_ = nullptr;
  }
  // Freed with no lock held: its record may be the last reference.
  delete unqueued;
  return was;
}

void HostWork::event(qelobjsys::MCallbackEvent* made) { work_.push_back({made, nullptr, {}, {}}); }

void HostWork::event(std::shared_ptr<EventClaim> claim) { work_.push_back({nullptr, std::move(claim), {}, {}}); }

void HostWork::warning(std::string id, std::string text) {
  work_.push_back({nullptr, nullptr, std::move(id), std::move(text)});
}

void HostWork::run() {
  std::vector<Item> work;
  // Swapping empties work_ before anything runs. Items added while this loop works are kept for
  // the next run() or the destructor.
  work.swap(work_);
  for (Item& w : work) {
    // Each item is exactly one of three kinds, tested in this order: a made event, a claim, or
    // else a warning.
    if (w.event) w.event->serviceEvent(false);
    else if (w.claim) w.claim->queue();
    else qelzek::fcns::warn(w.id.c_str(), w.text.c_str(), false);
  }
}
