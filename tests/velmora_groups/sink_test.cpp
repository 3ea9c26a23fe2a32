// The transaction map, the event records and the callback sink's own rules:
// ids rising across groups, entries touched only by their owner, records
// building their structures and freeing their values once, and callbacks
// that find no client or group changing nothing and returning S_OK.
#include <gtest/gtest.h>

#include <memory>

#include "callback_sink.h"
#include "event_records.h"
#include "server_thread.h"
#include "transactions.h"

namespace {

TEST(Transactions, IdsRiseAndEntriesBelongToTheirGroup) {
  const DWORD a = transactions::next();
  const DWORD b = transactions::next();
  EXPECT_EQ(b, a + 1);
  transactions::insert(a, 1);
  transactions::insert(b, 2);
  EXPECT_TRUE(transactions::setCancelId(a, 77));
  EXPECT_FALSE(transactions::setCancelId(b + 1000, 5));  // nothing inserted
  EXPECT_FALSE(transactions::known(b + 1000));
  DWORD cancelId = 0;
  EXPECT_TRUE(transactions::cancelIdOf(a, 1, &cancelId));
  EXPECT_EQ(cancelId, 77u);
  EXPECT_FALSE(transactions::cancelIdOf(a, 2, &cancelId));  // another group's
  transactions::eraseOwner(1);
  EXPECT_FALSE(transactions::known(a));
  EXPECT_TRUE(transactions::known(b));
  EXPECT_EQ(transactions::ofOwner(2).size(), 1u);
  EXPECT_TRUE(transactions::erase(b));
  EXPECT_FALSE(transactions::erase(b));
}

// GCC 12 warns falsely (-Wrestrict) on the inlined copy of a C string into a std::string.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
ValueEntry entry(const char* item, double value) {
  ValueEntry e;
  e.groupName = "G";
  e.itemId = item;
  e.transactionId = 9;
  e.value.vt = VT_BSTR;
  e.value.bstrVal = SysAllocString(u"text");
  (void)value;
  e.qualityText = "Good: Non-specific";
  e.timeStamp = 739000.5;
  e.eventTime = 739000.5;
  return e;
}
#pragma GCC diagnostic pop

TEST(Records, BuildTheirStructuresAndFreeTheirValuesOnce) {
  std::vector<ValueEntry> values;
  values.push_back(entry("A", 1));
  values.push_back(entry("B", 2));
  auto* read = new CReadAsyncEventInfo(std::move(values));
  read->retain();
  vkArray s = read->toStruct();
  EXPECT_EQ(vkGetFieldNumber(s, "TransID"), 1);
  EXPECT_EQ(vkGetScalar(vkGetFieldByNumber(s, 0, 1)), 9.0);
  EXPECT_EQ(vkGetNumberOfElements(vkGetFieldByNumber(s, 0, 3)), 2u);
  vkDestroyArray(s);
  EXPECT_EQ(read->getEventType(), "ReadAsync");
  read->release();  // frees both values once (ASan checks)

  std::vector<WriteEntry> writes{{3, "G", "A", 1}, {3, "G", "B", 1}, {3, "G", "C", 1}};
  auto* write = new CWriteAsyncEvent(std::move(writes));
  write->retain();
  s = write->toStruct();
  const vkArray_tag* items = vkGetFieldByNumber(s, 0, 3);
  EXPECT_EQ(vkGetNumberOfElements(items), 3u);
  EXPECT_EQ(vkGetNumberOfFields(items), 1);
  vkDestroyArray(s);
  write->release();

  auto* shutdown = new CShutDownEvent("bye", 739000.5);
  shutdown->retain();
  s = shutdown->toStruct();
  EXPECT_EQ(vkGetFieldNumber(s, "Reason"), 1);
  vkDestroyArray(s);
  shutdown->release();
}

TEST(Sink, AnswersEveryCallWithSOkAndTouchesNothingWithoutAClient) {
  auto link = std::make_shared<ServerLink>(nullptr);
  auto* sink = new COPCDataCallback(link);
  void* p = nullptr;
  EXPECT_EQ(sink->QueryInterface(IID_IOPCDataCallback, &p), S_OK);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(sink->QueryInterface(IID_IOPCServer, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  OPCHANDLE handles[1] = {1};
  VARIANT values[1];
  VariantInit(&values[0]);
  WORD qualities[1] = {0xC0};
  FILETIME stamps[1] = {};
  HRESULT errors[1] = {S_OK};
  EXPECT_EQ(sink->OnDataChange(0, 1, S_OK, S_OK, 1, handles, values, qualities, stamps, errors), S_OK);
  EXPECT_EQ(sink->OnReadComplete(5, 1, S_OK, S_OK, 1, handles, values, qualities, stamps, errors), S_OK);
  EXPECT_EQ(sink->OnWriteComplete(5, 1, S_OK, 1, handles, errors), S_OK);
  EXPECT_EQ(sink->OnCancelComplete(5, 1), S_OK);
  // The server's [in] time stamps are never converted in place.
  EXPECT_EQ(stamps[0].dwLowDateTime, 0u);
  // A notice that cannot be posted (no thread) is a queued warning.
  EXPECT_EQ(sink->ShutdownRequest(u"going"), S_OK);
  sink->Release();
}

}  // namespace
