/*
 * Checks the doubly linked list: element count, forward and back links, and the cursor
 * currtElement, which the Get calls move and which insertion and deletion update. ListFixture
 * initialises a fresh list for each test and clears it afterwards. Forward walks from firstElement
 * to the end, checking each prevElement, then lastElement and uintNbElements against what it saw.
 * The element data are addresses of the globals a to d, which the list never owns, so one pointer
 * may be added twice. The last test covers heap-created lists, the recursive mutex and allocation
 * failures.
 */
#include <gtest/gtest.h>

#include <vector>

#include "opcua_list.h"
#include "opcua_p_memory.h"

namespace {

// Addresses used as element data; their values are checked later to show the list leaves them
// untouched.
int a = 1, b = 2, c = 3, d = 4;

struct ListFixture : ::testing::Test
{
    OpcUa_List list{};
    void SetUp() override { ASSERT_EQ(OpcUa_List_Initialize(&list), OpcUa_Good); }
    void TearDown() override { OpcUa_List_Clear(&list); }

    // The data from first to last, checking the back links on the way.
    std::vector<void*> Forward()
    {
        std::vector<void*> out;
        OpcUa_ListElement* previous = nullptr;
        for (OpcUa_ListElement* e = list.firstElement; e != nullptr; e = e->nextElement)
        {
            EXPECT_EQ(e->prevElement, previous);
            out.push_back(e->data);
            previous = e;
        }
        EXPECT_EQ(list.lastElement, previous);
        EXPECT_EQ(list.uintNbElements, out.size());
        return out;
    }
};

} // namespace

TEST_F(ListFixture, AddingSetsTheCursorOnlyAtTheBack)
{
    // AddElement puts the element at the front and leaves the cursor as it was, which is null on
    // an empty list.
    ASSERT_EQ(OpcUa_List_AddElement(&list, &a), OpcUa_Good);
    EXPECT_EQ(list.currtElement, nullptr);
    EXPECT_EQ(list.firstElement, list.lastElement);
    OpcUa_List_Clear(&list);
    ASSERT_EQ(OpcUa_List_Initialize(&list), OpcUa_Good);
    // AddElementToEnd places the cursor on the first element of an empty list and keeps it there
    // on later appends.
    ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, &a), OpcUa_Good);
    EXPECT_EQ(list.currtElement, list.firstElement);
    EXPECT_EQ(list.lastElement, list.firstElement);
    ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, &b), OpcUa_Good);
    ASSERT_EQ(OpcUa_List_AddElement(&list, &c), OpcUa_Good);
    // c went to the front and a, b stayed in order behind it; the cursor is still on a.
    EXPECT_EQ(Forward(), (std::vector<void*>{&c, &a, &b}));
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &a);
    EXPECT_EQ(OpcUa_List_AddElement(&list, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_List_AddElement(nullptr, &a), OpcUa_BadInvalidArgument);
}

TEST_F(ListFixture, IterationAndCursorAtTheEnds)
{
    for (int* p : {&a, &b, &c}) ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, p), OpcUa_Good);
    // ResetCurrent moves the cursor to the first element; the loop ends when GetNextElement steps
    // past the last and leaves the cursor null.
    ASSERT_EQ(OpcUa_List_ResetCurrent(&list), OpcUa_Good);
    std::vector<void*> seen;
    for (void* p = OpcUa_List_GetCurrentElement(&list); p != nullptr; p = OpcUa_List_GetNextElement(&list))
    {
        seen.push_back(p);
    }
    EXPECT_EQ(seen, (std::vector<void*>{&a, &b, &c}));
    EXPECT_EQ(list.currtElement, nullptr);
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), nullptr);
    // With no cursor, both next and prev return null and leave the cursor null.
    EXPECT_EQ(OpcUa_List_GetNextElement(&list), nullptr);
    EXPECT_EQ(OpcUa_List_GetPrevElement(&list), nullptr);
    ASSERT_EQ(OpcUa_List_ResetCurrent(&list), OpcUa_Good);
    EXPECT_EQ(OpcUa_List_GetPrevElement(&list), nullptr); // at the front: stays
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &a);
    // GetElement moves the cursor to the match, so the next GetPrevElement returns b.
    EXPECT_EQ(OpcUa_List_GetElement(&list, &c), &c);
    EXPECT_EQ(OpcUa_List_GetPrevElement(&list), &b);
    // No match returns null but leaves the cursor on b.
    EXPECT_EQ(OpcUa_List_GetElement(&list, &d), nullptr);
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &b);
    OpcUa_UInt32 count = 0;
    ASSERT_EQ(OpcUa_List_GetNumberOfElements(&list, &count), OpcUa_Good);
    EXPECT_EQ(count, 3u);
}

TEST_F(ListFixture, InsertLinksBothWaysAndAppendsWithoutCursor)
{
    // InsertElement puts the new element before the cursor and moves the cursor onto it; on an
    // empty list it becomes the only element.
    ASSERT_EQ(OpcUa_List_InsertElement(&list, &a), OpcUa_Good); // empty list
    EXPECT_EQ(Forward(), (std::vector<void*>{&a}));
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &a);
    ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, &b), OpcUa_Good);
    ASSERT_EQ(OpcUa_List_GetElement(&list, &b), &b);
    ASSERT_EQ(OpcUa_List_InsertElement(&list, &c), OpcUa_Good); // before b
    EXPECT_EQ(Forward(), (std::vector<void*>{&a, &c, &b}));
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &c);
    EXPECT_EQ(OpcUa_List_GetPrevElement(&list), &a);
    // The cursor is now on a, the first element, so d goes to the front and firstElement must
    // change.
    ASSERT_EQ(OpcUa_List_InsertElement(&list, &d), OpcUa_Good); // before the first
    EXPECT_EQ(Forward(), (std::vector<void*>{&d, &a, &c, &b}));
    // Stepping past the last element clears the cursor, which makes the insert append; a then
    // appears twice.
    while (OpcUa_List_GetNextElement(&list) != nullptr) {}
    ASSERT_EQ(OpcUa_List_InsertElement(&list, &a), OpcUa_Good); // no cursor: appended
    EXPECT_EQ(Forward(), (std::vector<void*>{&d, &a, &c, &b, &a}));
}

TEST_F(ListFixture, DeletingElements)
{
    ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, &a), OpcUa_Good);
    // Removing the only element must reset first, last, cursor and count together.
    OpcUa_List_DeleteCurrentElement(&list); // the only element
    EXPECT_EQ(list.firstElement, nullptr);
    EXPECT_EQ(list.lastElement, nullptr);
    EXPECT_EQ(list.currtElement, nullptr);
    EXPECT_EQ(list.uintNbElements, 0u);
    OpcUa_List_DeleteCurrentElement(&list); // no cursor: nothing

    for (int* p : {&a, &b, &a, &c}) ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, p), OpcUa_Good);
    ASSERT_EQ(OpcUa_List_GetElement(&list, &c), &c);
    // The search runs from the front and removes only the first match.
    ASSERT_EQ(OpcUa_List_DeleteElement(&list, &a), OpcUa_Good); // the first a from the front
    EXPECT_EQ(Forward(), (std::vector<void*>{&b, &a, &c}));
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &c); // cursor kept
    // c is the last element, so the cursor moving past it ends at null.
    ASSERT_EQ(OpcUa_List_DeleteElement(&list, &c), OpcUa_Good); // the cursor's: moves on
    EXPECT_EQ(list.currtElement, nullptr);
    EXPECT_EQ(OpcUa_List_DeleteElement(&list, &d), OpcUa_BadNotFound);

    // Removing while iterating.
    ASSERT_EQ(OpcUa_List_ResetCurrent(&list), OpcUa_Good);
    // DeleteCurrentElement moves the cursor to the following element, so this loop empties the
    // list.
    while (OpcUa_List_GetCurrentElement(&list) != nullptr)
    {
        OpcUa_List_DeleteCurrentElement(&list);
    }
    EXPECT_TRUE(Forward().empty());

    for (int* p : {&a, &b}) ASSERT_EQ(OpcUa_List_AddElementToEnd(&list, p), OpcUa_Good);
    // The cursor was on a, so removing the first element returns a and moves the cursor to b; an
    // empty list gives null.
    EXPECT_EQ(OpcUa_List_RemoveFirstElement(&list), &a);
    EXPECT_EQ(OpcUa_List_GetCurrentElement(&list), &b);
    EXPECT_EQ(OpcUa_List_RemoveFirstElement(&list), &b);
    EXPECT_EQ(OpcUa_List_RemoveFirstElement(&list), nullptr);
}

TEST(List, CreateClearAndDelete)
{
    OpcUa_List* list = nullptr;
    // Create allocates the record and its mutex. Clear destroys the mutex but keeps the record,
    // which Delete then frees before nulling the pointer.
    ASSERT_EQ(OpcUa_List_Create(&list), OpcUa_Good);
    ASSERT_EQ(OpcUa_List_AddElementToEnd(list, &a), OpcUa_Good);
    OpcUa_List_Enter(list);
    OpcUa_List_Enter(list); // recursive
    OpcUa_List_Leave(list);
    OpcUa_List_Leave(list);
    OpcUa_List_Clear(list);
    EXPECT_EQ(list->pMutex, nullptr);
    EXPECT_EQ(a, 1); // the data stay untouched
    // With the mutex gone, Enter and Leave do nothing.
    OpcUa_List_Enter(list); // no mutex: nothing
    OpcUa_List_Leave(list);
    OpcUa_List_Delete(&list);
    EXPECT_EQ(list, nullptr);
    OpcUa_List_Delete(&list);

    // Whichever allocation fails, the out pointer must stay null so that no half-built list
    // escapes.
    for (OpcUa_UInt32 n = 1; n <= 2; ++n) // the record, then the mutex
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        EXPECT_EQ(OpcUa_List_Create(&list), OpcUa_BadOutOfMemory);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(list, nullptr);
    }
    OpcUa_List l{};
    OpcUa_P_Memory_SetFailingAllocation(1);
    // Initialize allocates too and must fail with BadOutOfMemory; a later call on the same record
    // then succeeds.
    EXPECT_EQ(OpcUa_List_Initialize(&l), OpcUa_BadOutOfMemory);
    OpcUa_P_Memory_SetFailingAllocation(0);
    ASSERT_EQ(OpcUa_List_Initialize(&l), OpcUa_Good);
    OpcUa_P_Memory_SetFailingAllocation(1);
    // The element cannot be allocated, so the list stays empty with a count of 0.
    EXPECT_EQ(OpcUa_List_AddElement(&l, &a), OpcUa_BadOutOfMemory);
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(l.uintNbElements, 0u);
    OpcUa_List_Clear(&l);
}
