// Doubly linked circular lists.
#include <Library/BaseLib.h>

extern "C" {

ListLink *EFIAPI ListInit(ListLink *Head) {
  ASSERT(Head != NULL);
  Head->ForwardLink = Head;
  Head->BackLink = Head;
  return Head;
}

BOOLEAN EFIAPI InternalBaseLibIsListValid(CONST ListLink *Head) {
  ASSERT(Head != NULL);
  ASSERT(Head->ForwardLink != NULL);
  ASSERT(Head->BackLink != NULL);
  // The ring must lead back to the head in fewer than LIST_WALK_LIMIT steps.
  CONST ListLink *Link = Head;
  for (UINTN Steps = 1; Steps < LIST_WALK_LIMIT; Steps++) {
    Link = Link->ForwardLink;
    if (Link == Head) {
      return TRUE;
    }
    if (Link == NULL) {
      return FALSE;
    }
  }
  return FALSE;
}

BOOLEAN EFIAPI IsListEmpty(CONST ListLink *Head) {
  ASSERT(InternalBaseLibIsListValid(Head));
  return (BOOLEAN)(Head->ForwardLink == Head);
}

ListLink *EFIAPI GetFirstNode(CONST ListLink *Head) {
  ASSERT(InternalBaseLibIsListValid(Head));
  return Head->ForwardLink;
}

ListLink *EFIAPI ListNext(CONST ListLink *Head, CONST ListLink *Link) {
  ASSERT(InternalBaseLibIsListValid(Head));
  ASSERT(Link != NULL);
  return Link->ForwardLink;
}

ListLink *EFIAPI ListPrevious(CONST ListLink *Head, CONST ListLink *Link) {
  ASSERT(InternalBaseLibIsListValid(Head));
  ASSERT(Link != NULL);
  return Link->BackLink;
}

BOOLEAN EFIAPI ListIsHead(CONST ListLink *Head, CONST ListLink *Link) {
  ASSERT(InternalBaseLibIsListValid(Head));
  return (BOOLEAN)(Head == Link);
}

ListLink *EFIAPI ListAppend(ListLink *Head, ListLink *Link) {
  ASSERT(InternalBaseLibIsListValid(Head));
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Link->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
  return Head;
}

ListLink *EFIAPI ListPrepend(ListLink *Head, ListLink *Link) {
  ASSERT(InternalBaseLibIsListValid(Head));
  Link->ForwardLink = Head->ForwardLink;
  Link->BackLink = Head;
  Link->ForwardLink->BackLink = Link;
  Head->ForwardLink = Link;
  return Head;
}

ListLink *EFIAPI ListUnlink(ListLink *Link) {
  ASSERT(!IsListEmpty(Link));
  ListLink *Next = Link->ForwardLink;
  Next->BackLink = Link->BackLink;
  Link->BackLink->ForwardLink = Next;
  return Next;
}

ListLink *EFIAPI ListExchangeNodes(ListLink *First, ListLink *Second) {
  if (First == Second) {
    return Second;
  }
  ASSERT(InternalBaseLibIsListValid(First));

  // Take the first link out; Next remembers its old place.
  ListLink *Next = ListUnlink(First);

  // The first link directly followed the second: put it back just before the second.
  if (Second->ForwardLink == Next) {
    ListAppend(Second, First);
    return Second;
  }

  // Otherwise the first link goes directly after the second...
  ListPrepend(Second, First);
  if (Second == Next) {
    // ...which already swaps them when the second directly followed the first.
    return Second;
  }

  // ...and the second moves to the first link's old place.
  ListUnlink(Second);
  ListAppend(Next, Second);
  return Second;
}

}  // extern "C"
