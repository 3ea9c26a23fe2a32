/*
 * Implements a doubly linked list with one shared cursor. Add, insert and delete keep first, last,
 * cursor and count consistent, and every removal goes through Unlink. The get functions move the
 * cursor for iteration. The list owns its heap nodes but never frees the data pointers they hold.
 * Initialize must run before Enter and Leave, since it creates their mutex; Clear releases both
 * nodes and mutex.
 */
#include "opcua_list.h"

#include "opcua_memory.h"

OpcUa_StatusCode OpcUa_ListElement_Create(OpcUa_ListElement** ppElement)
{
    OpcUa_ReturnErrorIfArgumentNull(ppElement);
    *ppElement = static_cast<OpcUa_ListElement*>(OpcUa_Memory_Alloc(sizeof(OpcUa_ListElement)));
    OpcUa_ReturnErrorIfAllocFailed(*ppElement);
    // A fresh element starts with no links and no data, so it is not yet part of any list.
    OpcUa_ListElement_Initialize(*ppElement);
    return OpcUa_Good;
}

OpcUa_Void OpcUa_ListElement_Initialize(OpcUa_ListElement* pElement)
{
    if (pElement != nullptr)
    {
        pElement->nextElement = nullptr;
        pElement->prevElement = nullptr;
        pElement->data = nullptr;
    }
}

OpcUa_Void OpcUa_ListElement_Clear(OpcUa_ListElement* pElement)
{
    // Only resets the three pointers; the data pointed to is not freed.
    OpcUa_ListElement_Initialize(pElement);
}

OpcUa_Void OpcUa_ListElement_Delete(OpcUa_ListElement** ppElement)
{
    if (ppElement == nullptr || *ppElement == nullptr)
    {
        return;
    }
    OpcUa_ListElement_Clear(*ppElement);
    OpcUa_Memory_Free(*ppElement);
    *ppElement = nullptr;
}

namespace {

// Resets fields only and frees no nodes, so callers either free the nodes first or use it on fresh
// memory.
void Empty(OpcUa_List* l)
{
    l->firstElement = nullptr;
    l->lastElement = nullptr;
    l->currtElement = nullptr;
    l->uintNbElements = 0;
}

OpcUa_StatusCode NewElement(OpcUa_List* pList, OpcUa_Void* data, OpcUa_ListElement** ppElement)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    // NULL data is refused, which keeps NULL free to mean "none" or "end of list" in the getters.
    OpcUa_ReturnErrorIfArgumentNull(data);
    OpcUa_ReturnErrorIfBad(OpcUa_ListElement_Create(ppElement));
    (*ppElement)->data = data;
    return OpcUa_Good;
}

// Unlinks and frees `e`; returns its successor.
OpcUa_ListElement* Unlink(OpcUa_List* l, OpcUa_ListElement* e)
{
    // The successor is saved first because e is freed below.
    OpcUa_ListElement* next = e->nextElement;
    if (e->prevElement != nullptr) e->prevElement->nextElement = e->nextElement;
    if (e->nextElement != nullptr) e->nextElement->prevElement = e->prevElement;
    if (l->firstElement == e) l->firstElement = e->nextElement;
    if (l->lastElement == e) l->lastElement = e->prevElement;
    // The cursor moves to the successor, so deleting while iterating goes on with
    // GetCurrentElement. Deleting the last element leaves the cursor unset.
    if (l->currtElement == e) l->currtElement = next;
    OpcUa_ListElement_Delete(&e);
    --l->uintNbElements;
    return next;
}

} // namespace

OpcUa_StatusCode OpcUa_List_Create(OpcUa_List** ppList)
{
    OpcUa_ReturnErrorIfArgumentNull(ppList);
    *ppList = static_cast<OpcUa_List*>(OpcUa_Memory_Alloc(sizeof(OpcUa_List)));
    OpcUa_ReturnErrorIfAllocFailed(*ppList);
    // Fields are reset and the mutex set to NULL before Initialize, so List_Delete on failure sees
    // an empty list rather than uninitialised memory.
    Empty(*ppList);
    (*ppList)->pMutex = nullptr;
    OpcUa_StatusCode status = OpcUa_List_Initialize(*ppList);
    if (OpcUa_IsBad(status))
    {
        OpcUa_List_Delete(ppList);
    }
    return status;
}

OpcUa_StatusCode OpcUa_List_Initialize(OpcUa_List* pList)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    OpcUa_Mutex mutex = nullptr;
    // The mutex is created before the list is touched, so on failure pList keeps its previous
    // contents.
    OpcUa_ReturnErrorIfBad(OpcUa_Mutex_Create(&mutex));
    Empty(pList);
    pList->pMutex = mutex;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_List_Clear(OpcUa_List* pList)
{
    if (pList == nullptr)
    {
        return;
    }
    OpcUa_ListElement* e = pList->firstElement;
    while (e != nullptr)
    {
        // The successor is read before the node is freed.
        OpcUa_ListElement* next = e->nextElement;
        OpcUa_ListElement_Delete(&e);
        e = next;
    }
    Empty(pList);
    // After Clear the mutex is gone, so Initialize is needed before the list is locked again.
    OpcUa_Mutex_Delete(&pList->pMutex);
}

OpcUa_Void OpcUa_List_Delete(OpcUa_List** ppList)
{
    if (ppList == nullptr || *ppList == nullptr)
    {
        return;
    }
    OpcUa_List_Clear(*ppList);
    OpcUa_Memory_Free(*ppList);
    *ppList = nullptr;
}

OpcUa_Void OpcUa_List_Enter(OpcUa_List* pList)
{
    if (pList != nullptr)
    {
        OpcUa_Mutex_Lock(pList->pMutex);
    }
}

OpcUa_Void OpcUa_List_Leave(OpcUa_List* pList)
{
    if (pList != nullptr)
    {
        OpcUa_Mutex_Unlock(pList->pMutex);
    }
}

OpcUa_StatusCode OpcUa_List_AddElement(OpcUa_List* pList, OpcUa_Void* data)
{
    OpcUa_ListElement* e = nullptr;
    OpcUa_ReturnErrorIfBad(NewElement(pList, data, &e));
    // The old first element becomes second; on an empty list the new element is also the last. The
    // cursor is not set even on an empty list, unlike AddElementToEnd.
    e->nextElement = pList->firstElement;
    if (pList->firstElement != nullptr)
    {
        pList->firstElement->prevElement = e;
    }
    pList->firstElement = e;
    if (pList->lastElement == nullptr)
    {
        pList->lastElement = e;
    }
    ++pList->uintNbElements;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_List_AddElementToEnd(OpcUa_List* pList, OpcUa_Void* data)
{
    OpcUa_ListElement* e = nullptr;
    OpcUa_ReturnErrorIfBad(NewElement(pList, data, &e));
    e->prevElement = pList->lastElement;
    if (pList->lastElement != nullptr)
    {
        pList->lastElement->nextElement = e;
    }
    if (pList->firstElement == nullptr)
    {
        pList->firstElement = e;
    }
    // An unset cursor (empty list, or iteration run past the end) lands on the new element, so
    // GetCurrentElement then returns the new data.
    if (pList->currtElement == nullptr)
    {
        pList->currtElement = e;
    }
    pList->lastElement = e;
    ++pList->uintNbElements;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_List_InsertElement(OpcUa_List* pList, OpcUa_Void* data)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    OpcUa_ListElement* cursor = pList->currtElement;
    if (cursor == nullptr)
    {
        // Nothing to insert before: append, so the element is reachable and
        // counted exactly once.
        return OpcUa_List_AddElementToEnd(pList, data);
    }
    OpcUa_ListElement* e = nullptr;
    OpcUa_ReturnErrorIfBad(NewElement(pList, data, &e));
    // The new element takes the cursor's place between cursor->prev and the cursor. For example,
    // A,B,C with the cursor on B becomes A,X,B,C with the cursor on X. lastElement never changes
    // here because the new element always has a successor.
    e->prevElement = cursor->prevElement;
    e->nextElement = cursor;
    if (cursor->prevElement != nullptr)
    {
        cursor->prevElement->nextElement = e;
    }
    cursor->prevElement = e;
    if (pList->firstElement == cursor)
    {
        pList->firstElement = e;
    }
    pList->currtElement = e;
    ++pList->uintNbElements;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_List_ResetCurrent(OpcUa_List* pList)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    // On an empty list the cursor stays unset.
    pList->currtElement = pList->firstElement;
    return OpcUa_Good;
}

OpcUa_Void* OpcUa_List_GetCurrentElement(OpcUa_List* pList)
{
    return pList != nullptr && pList->currtElement != nullptr ? pList->currtElement->data : nullptr;
}

OpcUa_Void* OpcUa_List_GetNextElement(OpcUa_List* pList)
{
    if (pList == nullptr || pList->currtElement == nullptr)
    {
        return nullptr;
    }
    // Past the end currtElement becomes NULL, so GetCurrentElement returns NULL as well.
    pList->currtElement = pList->currtElement->nextElement;
    return OpcUa_List_GetCurrentElement(pList);
}

OpcUa_Void* OpcUa_List_GetPrevElement(OpcUa_List* pList)
{
    // At the front nothing moves, so the NULL result does not tell the front apart from an unset
    // cursor.
    if (pList == nullptr || pList->currtElement == nullptr || pList->currtElement->prevElement == nullptr)
    {
        return nullptr;
    }
    pList->currtElement = pList->currtElement->prevElement;
    return pList->currtElement->data;
}

OpcUa_Void* OpcUa_List_GetElement(OpcUa_List* pList, OpcUa_Void* data)
{
    if (pList == nullptr)
    {
        return nullptr;
    }
    // Matching is by pointer identity, not by content.
    for (OpcUa_ListElement* e = pList->firstElement; e != nullptr; e = e->nextElement)
    {
        if (e->data == data)
        {
            pList->currtElement = e;
            return data;
        }
    }
    return nullptr;
}

OpcUa_Void OpcUa_List_DeleteCurrentElement(OpcUa_List* pList)
{
    if (pList != nullptr && pList->currtElement != nullptr)
    {
        Unlink(pList, pList->currtElement);
    }
}

OpcUa_StatusCode OpcUa_List_DeleteElement(OpcUa_List* pList, OpcUa_Void* data)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    // The cursor element is preferred over an earlier duplicate. For example, in A,X,B,X with the
    // cursor on the second X, that second X is removed.
    if (pList->currtElement != nullptr && pList->currtElement->data == data)
    {
        Unlink(pList, pList->currtElement);
        return OpcUa_Good;
    }
    for (OpcUa_ListElement* e = pList->firstElement; e != nullptr; e = e->nextElement)
    {
        if (e->data == data)
        {
            Unlink(pList, e); // not the cursor element: the cursor stays
            return OpcUa_Good;
        }
    }
    return OpcUa_BadNotFound;
}

OpcUa_StatusCode OpcUa_List_GetNumberOfElements(OpcUa_List* pList, OpcUa_UInt32* pCount)
{
    OpcUa_ReturnErrorIfArgumentNull(pList);
    OpcUa_ReturnErrorIfArgumentNull(pCount);
    *pCount = pList->uintNbElements;
    return OpcUa_Good;
}

OpcUa_Void* OpcUa_List_RemoveFirstElement(OpcUa_List* pList)
{
    if (pList == nullptr || pList->firstElement == nullptr)
    {
        return nullptr;
    }
    OpcUa_Void* data = pList->firstElement->data;
    // Unlink moves the cursor only when it was on the first element. The assignment after it puts
    // the cursor on the new first element in every case, or NULL when the list is now empty.
    Unlink(pList, pList->firstElement);
    pList->currtElement = pList->firstElement;
    return data;
}
