// COPCException: message sources, the HRESULT it carries, sharing of the
// message between copies, and out of memory while building a message.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kvwin/fault.h"
#include "opcerror.h"
#include "opc_exception.h"

namespace {


// Label forms give the label, a colon and either the HRESULT's table name or its system text; an
// empty or null label leaves the bare name; an HRESULT alone gives its message text; text-only
// forms carry E_FAIL; two holders are joined with one space.
TEST(OPCException, MessagesByConstructor) {
  struct Case {
    const char* what;
    COPCException e;
    HRESULT hr;
    const char* message;
  } cases[] = {
      {"interface label + name", COPCException(E_NOINTERFACE, "IOPCCommon"), E_NOINTERFACE,
       "IOPCCommon: E_NOINTERFACE"},
      {"interface label + system text", COPCException(E_ACCESSDENIED, "IOPCServer"), E_ACCESSDENIED,
       "IOPCServer: Access is denied."},
      {"wide label", COPCException(OPC_E_BADRIGHTS, u"IOPCItemMgt"), OPC_E_BADRIGHTS,
       "IOPCItemMgt: OPC_E_BADRIGHTS"},
      {"empty label: name only", COPCException(E_INVALIDARG, ""), E_INVALIDARG, "E_INVALIDARG"},
      {"null label: name only", COPCException(E_INVALIDARG, static_cast<const char*>(nullptr)), E_INVALIDARG,
       "E_INVALIDARG"},
      {"label + IDispatch fallback", COPCException(static_cast<HRESULT>(0x80040250u), "IOPCServer"),
       static_cast<HRESULT>(0x80040250u), "IOPCServer: IDispatch error #80"},
      {"HRESULT: plug-in text", COPCException(OPC_E_UNKNOWNITEMID), OPC_E_UNKNOWNITEMID,
       "The ItemID is not in the server address space."},
      {"HRESULT: unknown code", COPCException(static_cast<HRESULT>(0x80991234u)),
       static_cast<HRESULT>(0x80991234u), "Unknown error 0x80991234"},
      {"narrow text", COPCException("Server is not connected."), E_FAIL, "Server is not connected."},
      {"wide text", COPCException(u"Grüße"), E_FAIL, "Grüße"},
      {"no message", COPCException(), E_FAIL, ""},
      {"null text", COPCException(static_cast<const char*>(nullptr)), E_FAIL, ""},
      {"two holders", COPCException(SharedBstr("Item"), SharedBstr(u"failed")), E_FAIL, "Item failed"},
  };
  // Every case checks both the carried HRESULT and the built message.
  for (auto& c : cases) {
    EXPECT_EQ(c.e.getHResult(), c.hr) << c.what;
    EXPECT_STREQ(c.e.getMessage(), c.message) << c.what;
  }
}

// Every text-only form carries a failure code, so a caller testing FAILED on getHResult never
// mistakes it for success.
TEST(OPCException, TextOnlyExceptionsNeverReadAsSuccess) {
  EXPECT_TRUE(FAILED(COPCException().getHResult()));
  EXPECT_TRUE(FAILED(COPCException("x").getHResult()));
  EXPECT_TRUE(FAILED(COPCException(u"x").getHResult()));
  EXPECT_TRUE(FAILED(COPCException(SharedBstr(), SharedBstr()).getHResult()));
}

// A copy shares the message holder, as the equal wide pointers show, and the text survives
// deleting the original; self-assignment keeps it as well.
TEST(OPCException, CopiesShareTheMessageAndOutliveTheOriginal) {
  auto first = std::make_unique<COPCException>(OPC_E_RANGE);
  const char* firstText = first->getMessage();
  EXPECT_STREQ(firstText, "The value was out of range.");
  COPCException copy(*first);
  EXPECT_EQ(copy.getMessageHolder().wide(), first->getMessageHolder().wide());
  COPCException assigned;
  assigned = *first;
  EXPECT_EQ(assigned.getHResult(), OPC_E_RANGE);
  first.reset();
  EXPECT_STREQ(copy.getMessage(), "The value was out of range.");
  EXPECT_STREQ(assigned.getMessage(), "The value was out of range.");

  COPCException& self = assigned;
  assigned = self;
  EXPECT_STREQ(assigned.getMessage(), "The value was out of range.");
}

// Thrown by value and caught by reference, the exception keeps its HRESULT and its label-prefixed
// text.
TEST(OPCException, CaughtByReferenceKeepsHresultAndText) {
  try {
    throw COPCException(OPC_E_INVALIDHANDLE, "IOPCSyncIO");
  } catch (COPCException& e) {
    EXPECT_EQ(e.getHResult(), OPC_E_INVALIDHANDLE);
    EXPECT_STREQ(e.getMessage(), "IOPCSyncIO: OPC_E_INVALIDHANDLE");
  }
}

// failureText gives the caller's fixed text only for E_FAIL; other codes get the table message or,
// outside the table, the system text.
TEST(OPCException, HandlerTextIsTheFixedTextOnlyForEFail) {
  const char* fixed = "Failed to set Active property for server item.";
  EXPECT_EQ(COPCException::failureText(E_FAIL, fixed), fixed);
  EXPECT_EQ(COPCException::failureText(OPC_E_INVALIDHANDLE, fixed), "The corresponding item handle was invalid");
  EXPECT_EQ(COPCException::failureText(E_ACCESSDENIED, fixed), "Access is denied.");
}

// With allocations made to fail by the fault hooks, building a message throws ComSupportError with
// E_OUTOFMEMORY instead of yielding an exception with an empty message; after Reset the same
// construction works.
TEST(OPCException, OutOfMemoryWhileBuildingTheMessageIsACOMError) {
  kvwin::fault::FailAllocations(1);
  try {
    COPCException e(OPC_E_UNKNOWNITEMID);
    ADD_FAILURE() << "no error for a failed allocation";
  } catch (const ComSupportError& err) {
    EXPECT_EQ(err.Error(), E_OUTOFMEMORY);
  }
  kvwin::fault::Reset();
  EXPECT_STREQ(COPCException(OPC_E_UNKNOWNITEMID).getMessage(), "The ItemID is not in the server address space.");
}

// A null holder reads as "" and copies to nullptr, while a holder made from "" is non-null with
// length 0; concatenation ignores the null part, and copy returns a new BSTR that the caller frees
// with SysFreeString.
TEST(SharedBstr, NullEmptyAndConcatenation) {
  SharedBstr null;
  EXPECT_TRUE(null.isNull());
  EXPECT_STREQ(null.narrow(), "");
  EXPECT_EQ(null.copy(), nullptr);
  SharedBstr empty("");
  EXPECT_FALSE(empty.isNull());
  EXPECT_EQ(empty.length(), 0u);
  SharedBstr joined = null + SharedBstr(u"ab") + empty;
  EXPECT_FALSE(joined.isNull());
  EXPECT_STREQ(joined.narrow(), "ab");
  BSTR copy = joined.copy();
  EXPECT_EQ(SysStringLen(copy), 2u);
  SysFreeString(copy);
  // Taking ownership of a BSTR.
  SharedBstr owned(SysAllocString(u"été"), false);
  EXPECT_STREQ(owned.narrow(), "été");
}

}  // namespace
