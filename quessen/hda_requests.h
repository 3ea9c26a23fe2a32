// The request records the host thread posts to a client's worker, one per
// message, and the completion handshake that decides who frees a record.
//
// Ownership: the host thread allocates a record and keeps it until the
// worker has finished it and the wait has ended normally; then it reads the
// results and deletes the record. When the host gives up waiting (time-out,
// interrupt, or an error raised while waiting), it calls giveUp(); whichever
// of the two sides comes second (the worker finishing, the host giving up)
// deletes the record, so it is freed exactly once and never under the
// worker. Every record frees in its destructor all the task memory the
// server handed out into it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "hda_convert.h"
#include "kvwin/win32.h"
#include "opchda.h"

namespace quessen {

// Messages of the worker's loop (wParam: the request, or 0).
enum HdaMessage : UINT {
  kMsgConnect = WM_USER + 1,
  kMsgDisconnect = WM_USER + 2,
  kMsgStatus = WM_USER + 3,
  kMsgAttributes = WM_USER + 4,
  kMsgAggregates = WM_USER + 5,
  kMsgServerList = WM_USER + 6,
  kMsgBrowse = WM_USER + 7,
  kMsgReadRaw = WM_USER + 8,
  kMsgReadAtTime = WM_USER + 9,
  kMsgReadProcessed = WM_USER + 10,
  kMsgReadModified = WM_USER + 11,
  kMsgReadAttribute = WM_USER + 12,
  kMsgQuit = WM_USER + 13,
};

class HdaRequest {
 public:
  virtual ~HdaRequest() = default;
  HRESULT result = S_OK;

  // Worker: the request is done and will not be touched again.
  void finish() {
    if (state_.fetch_or(kFinished, std::memory_order_acq_rel) & kGivenUp) delete this;
  }
  // Host: it stops waiting and will not touch the request again.
  void giveUp() {
    if (state_.fetch_or(kGivenUp, std::memory_order_acq_rel) & kFinished) delete this;
  }

 private:
  static constexpr int kFinished = 1;
  static constexpr int kGivenUp = 2;
  std::atomic<int> state_{0};
};

// Frees a task-memory array of task-memory texts.
void freeTexts(LPWSTR* texts, DWORD count);
// Clears and frees the arrays of server records.
void freeItems(OPCHDA_ITEM* items, DWORD count);
void freeModifiedItems(OPCHDA_MODIFIEDITEM* items, DWORD count);
void freeAttributes(OPCHDA_ATTRIBUTE* items, DWORD count);

struct ConnectRequest : HdaRequest {
  std::u16string host;
  std::u16string serverId;
};

struct StatusRequest : HdaRequest {
  OPCHDA_SERVERSTATUS status{};
  WORD major = 0, minor = 0, build = 0;
  DWORD maxReturnValues = 0;
  FILETIME* currentTime = nullptr;
  FILETIME* startTime = nullptr;
  LPWSTR statusText = nullptr;
  LPWSTR vendorInfo = nullptr;
  ~StatusRequest() override;
};

struct AttributesRequest : HdaRequest {
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* names = nullptr;
  LPWSTR* descriptions = nullptr;
  VARTYPE* dataTypes = nullptr;
  ~AttributesRequest() override;
};

struct AggregatesRequest : HdaRequest {
  DWORD count = 0;
  DWORD* ids = nullptr;
  LPWSTR* names = nullptr;
  LPWSTR* descriptions = nullptr;
  ~AggregatesRequest() override;
};

struct ServerListRequest : HdaRequest {
  struct Entry {
    std::u16string progId;
    std::u16string description;
  };
  std::u16string host;
  std::vector<Entry> servers;
};

struct BrowseRequest : HdaRequest {
  std::u16string startNode;
  std::u16string failingNode;
  int levels = 0;  // 0: no limit (up to the depth cap); below 0: the top level only
  std::unique_ptr<BrowseNode> root;
};

// What the five reads share: the item ids, the server's per-item errors of
// the handle look-up and of the read, and the two HRESULTs.
struct ReadRequestBase : HdaRequest {
  std::vector<std::u16string> itemIds;
  HRESULT handleResult = S_OK;
  HRESULT* handleErrors = nullptr;
  HRESULT readResult = S_OK;
  HRESULT* readErrors = nullptr;
  OPCHDA_TIME start{};
  OPCHDA_TIME end{};
  ~ReadRequestBase() override;
};

struct ReadRawRequest : ReadRequestBase {
  BOOL bounds = FALSE;
  OPCHDA_ITEM* values = nullptr;
  ~ReadRawRequest() override { freeItems(values, static_cast<DWORD>(itemIds.size())); }
};

struct ReadAtTimeRequest : ReadRequestBase {
  std::vector<FILETIME> timestamps;
  OPCHDA_ITEM* values = nullptr;
  ~ReadAtTimeRequest() override { freeItems(values, static_cast<DWORD>(itemIds.size())); }
};

struct ReadProcessedRequest : ReadRequestBase {
  LONG intervalSeconds = 0;
  DWORD aggregate = 0;
  OPCHDA_ITEM* values = nullptr;
  ~ReadProcessedRequest() override { freeItems(values, static_cast<DWORD>(itemIds.size())); }
};

struct ReadModifiedRequest : ReadRequestBase {
  OPCHDA_MODIFIEDITEM* values = nullptr;
  ~ReadModifiedRequest() override { freeModifiedItems(values, static_cast<DWORD>(itemIds.size())); }
};

struct ReadAttributeRequest : ReadRequestBase {
  DWORD attributeId = 0;
  OPCHDA_ATTRIBUTE* values = nullptr;
  ~ReadAttributeRequest() override { freeAttributes(values, 1); }
};

}  // namespace quessen
