// The doubly linked circular list embedded in nearly every record. A list is a head
// link plus the links of its entries; an empty list is a head pointing to itself.
#pragma once

#include <Base.h>

struct ListLink {
  ListLink *ForwardLink;
  ListLink *BackLink;
};
typedef ListLink LIST_ENTRY;

// A list is valid only when walking ForwardLink returns to the head within this many
// steps; a ring that misses the head is reported rather than followed forever.
#define LIST_WALK_LIMIT 1000000u

#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead) {&(ListHead), &(ListHead)}

extern "C" {
ListLink *EFIAPI ListInit(ListLink *Head);
BOOLEAN EFIAPI InternalBaseLibIsListValid(CONST ListLink *Head);
BOOLEAN EFIAPI IsListEmpty(CONST ListLink *Head);
ListLink *EFIAPI GetFirstNode(CONST ListLink *Head);
ListLink *EFIAPI ListNext(CONST ListLink *Head, CONST ListLink *Link);
ListLink *EFIAPI ListPrevious(CONST ListLink *Head, CONST ListLink *Link);
BOOLEAN EFIAPI ListIsHead(CONST ListLink *Head, CONST ListLink *Link);
ListLink *EFIAPI ListAppend(ListLink *Head, ListLink *Link);
ListLink *EFIAPI ListPrepend(ListLink *Head, ListLink *Link);
ListLink *EFIAPI ListUnlink(ListLink *Link);
ListLink *EFIAPI ListExchangeNodes(ListLink *First, ListLink *Second);
}
