// OpcUa_List: a doubly linked list of untyped data pointers with a cursor
// and a mutex of its own. The list owns its elements, never the data.
//
// No operation locks by itself: callers that share a list bracket each use
// (a whole iteration included, since the cursor is shared state) with
// OpcUa_List_Enter and OpcUa_List_Leave. Iteration: ResetCurrent, then
// GetCurrentElement, then GetNextElement until NULL; to remove while
// iterating, DeleteCurrentElement and go on with GetCurrentElement.
#pragma once

#include "opcua_mutex.h"
#include "opcua_statuscodes.h"

struct OpcUa_ListElement
{
    OpcUa_ListElement* nextElement;
    OpcUa_ListElement* prevElement;
    OpcUa_Void*        data;
};

struct OpcUa_List
{
    OpcUa_ListElement* firstElement;  // NULL when empty
    OpcUa_ListElement* lastElement;   // NULL when empty
    OpcUa_ListElement* currtElement;  // the cursor; NULL when unset or past the end
    OpcUa_UInt32       uintNbElements;
    OpcUa_Mutex        pMutex;        // NULL after clear
};

// A new heap list into *ppList (NULL on failure). BadInvalidArgument,
// BadOutOfMemory, the mutex failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_Create(OpcUa_List** ppList);
// Creates the mutex (its failure returned, the list untouched), then empties
// the list. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_Initialize(OpcUa_List* pList);
// Frees every element (not the data), empties the list, deletes the mutex.
// NULL is ignored.
OpcUa_Void OpcUa_List_Clear(OpcUa_List* pList);
// Clear, free, *ppList NULL. NULL is ignored.
OpcUa_Void OpcUa_List_Delete(OpcUa_List** ppList);

// Lock / unlock the list's mutex (recursive); NULL list or no mutex: nothing.
OpcUa_Void OpcUa_List_Enter(OpcUa_List* pList);
OpcUa_Void OpcUa_List_Leave(OpcUa_List* pList);

// New element in front; the cursor does not move. BadInvalidArgument for a
// NULL list or data; BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_AddElement(OpcUa_List* pList, OpcUa_Void* data);
// New element at the back; an unset cursor moves to it.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_AddElementToEnd(OpcUa_List* pList, OpcUa_Void* data);
// New element before the cursor element, linked both ways; it becomes the
// cursor. Without a cursor the element is appended at the back (and becomes
// the cursor).
[[nodiscard]] OpcUa_StatusCode OpcUa_List_InsertElement(OpcUa_List* pList, OpcUa_Void* data);

// Cursor := first element. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_ResetCurrent(OpcUa_List* pList);
// Data of the cursor element; NULL when unset.
OpcUa_Void* OpcUa_List_GetCurrentElement(OpcUa_List* pList);
// Advances the cursor and returns its data; past the end the cursor becomes
// unset and NULL is returned; an unset cursor gives NULL.
OpcUa_Void* OpcUa_List_GetNextElement(OpcUa_List* pList);
// Steps the cursor back and returns its data; at the front the cursor stays
// and NULL is returned; an unset cursor gives NULL.
OpcUa_Void* OpcUa_List_GetPrevElement(OpcUa_List* pList);
// Finds the first element holding exactly this pointer; it becomes the
// cursor and its data is returned; NULL when none (cursor unchanged).
OpcUa_Void* OpcUa_List_GetElement(OpcUa_List* pList, OpcUa_Void* data);

// Unlinks and frees the cursor element; the cursor moves to its successor
// (unset at the end). No cursor: nothing.
OpcUa_Void OpcUa_List_DeleteCurrentElement(OpcUa_List* pList);
// Deletes the element holding this pointer: the cursor element when it holds
// it (the cursor moves on), else the first from the front (the cursor stays).
// BadNotFound when none; BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_DeleteElement(OpcUa_List* pList, OpcUa_Void* data);
// Number of elements. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_List_GetNumberOfElements(OpcUa_List* pList, OpcUa_UInt32* pCount);
// Removes the first element and returns its data (NULL when empty); the
// cursor ends on the new first element.
OpcUa_Void* OpcUa_List_RemoveFirstElement(OpcUa_List* pList);

// One element: allocate (zeroed; BadOutOfMemory), zero, zero, zero+free+NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_ListElement_Create(OpcUa_ListElement** ppElement);
OpcUa_Void OpcUa_ListElement_Initialize(OpcUa_ListElement* pElement);
OpcUa_Void OpcUa_ListElement_Clear(OpcUa_ListElement* pElement);
OpcUa_Void OpcUa_ListElement_Delete(OpcUa_ListElement** ppElement);
