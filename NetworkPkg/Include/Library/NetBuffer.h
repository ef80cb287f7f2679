// Network buffers: a packet is a list of windows onto data blocks that live in a
// reference-counted vector several packets may share, so that headers are added in
// front, fragments cut out and packets cloned without copying data.
#pragma once

#include <Library/BaseLib.h>
#include <Uefi.h>

#include <stddef.h>

#define NET_BUF_SIGNATURE 0x6675626E     // "nbuf"
#define NET_VECTOR_SIGNATURE 0x6365766E  // "nvec"
#define NET_QUE_SIGNATURE 0x7571626E     // "nbqu"
#define NET_VECTOR_OWN_FIRST 0x01        // Flag: the vector frees its first block itself
#define NET_PROTO_DATA 64

typedef VOID(EFIAPI *NET_VECTOR_EXT_FREE)(VOID *Argument);

struct NetBufferBlock {
  UINT32 Len;
  UINT8 *Bulk;
};

struct NetBufferVector {
  UINT32 Signature;
  INTN RefCnt;
  NET_VECTOR_EXT_FREE Free;
  VOID *Arg;
  UINT32 Flag;
  UINT32 Len;
  UINT32 BlockNum;
  NetBufferBlock Block[1];
};
static_assert(offsetof(NetBufferVector, Block) == 48 && sizeof(NetBufferBlock) == 16);

struct NetBufferBlockOp {
  UINT8 *BlockHead;
  UINT8 *BlockTail;
  UINT8 *Head;
  UINT8 *Tail;
  UINT32 Size;
};
static_assert(sizeof(NetBufferBlockOp) == 40);

struct NetBuffer {
  UINT32 Signature;
  INTN RefCnt;
  ListLink List;
  VOID *Ip;   // the IPv4 header the IPv4 driver parsed
  VOID *Tcp;  // a second protocol header
  VOID *Eth;  // never set or copied here
  UINT8 ProtoData[NET_PROTO_DATA];
  NetBufferVector *Vector;
  UINT32 BlockOpNum;
  UINT32 TotalSize;
  NetBufferBlockOp BlockOp[1];
};
static_assert(offsetof(NetBuffer, ProtoData) == 56 && offsetof(NetBuffer, BlockOp) == 136);

struct NetFragment {
  UINT32 Len;
  UINT8 *Bulk;
};

struct NetBufferQueue {
  UINT32 Signature;
  INTN RefCnt;
  ListLink List;
  ListLink BufList;
  UINT32 BufSize;
  UINT32 BufNum;
};

// Bytes of the records for a number of windows and blocks.
#define NET_BUF_SIZE(BlockOpNum) (offsetof(NetBuffer, BlockOp) + (BlockOpNum) * sizeof(NetBufferBlockOp))
#define NET_VECTOR_SIZE(BlockNum) (offsetof(NetBufferVector, Block) + (BlockNum) * sizeof(NetBufferBlock))

extern "C" {
NetBuffer *EFIAPI PacketBufferAllocHeaders(UINT32 BlockNum, UINT32 BlockOpNum);
NetBuffer *EFIAPI PacketBufferAlloc(UINT32 Len);
VOID EFIAPI PacketBufferFree(NetBuffer *Nbuf);
VOID EFIAPI NetVectorFree(NetBufferVector *Vector);
VOID EFIAPI PacketBufferFragmentFree(VOID *Argument);
VOID EFIAPI PacketBufferFreeList(ListLink *Head);
// The release after an IPsec service replaced the data: never calls the free callback.
VOID EFIAPI PacketBufferIpSecFree(NetBuffer *Nbuf);

VOID EFIAPI PacketBufferSetBlockOp(NetBuffer *Nbuf, UINT32 Index, UINT8 *Bulk, UINT32 Len);
VOID EFIAPI PacketBufferSetBlock(NetBuffer *Nbuf, UINT32 Index, UINT8 *Bulk, UINT32 Len);
VOID EFIAPI PacketBufferReserveHead(NetBuffer *Nbuf, UINT32 Len);
UINT8 *EFIAPI PacketBufferReserveSpace(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead);
NetBuffer *EFIAPI PacketBufferFromFragments(NetFragment *ExtFragment, UINT32 ExtNum, UINT32 HeadSpace,
                                            UINT32 HeadLen, NET_VECTOR_EXT_FREE ExtFree, VOID *Arg);
NetBuffer *EFIAPI PacketBufferFromList(ListLink *BufList, NET_VECTOR_EXT_FREE ExtFree, VOID *Arg);
NetBuffer *EFIAPI PacketBufferClone(NetBuffer *Nbuf);
NetBuffer *EFIAPI PacketBufferDuplicate(NetBuffer *Nbuf, UINT32 HeadSpace);
NetBuffer *EFIAPI PacketBufferGetFragment(NetBuffer *Nbuf, UINT32 Offset, UINT32 Len, UINT32 HeadSpace);

UINT8 *EFIAPI PacketBufferBytePointer(NetBuffer *Nbuf, UINT32 Offset, UINT32 *Index);
UINT32 EFIAPI PacketBufferCopyOut(NetBuffer *Nbuf, UINT32 Len, UINT8 *Dest);
UINT32 EFIAPI PacketBufferTrim(NetBuffer *Nbuf, UINT32 Len, BOOLEAN FromHead);
VOID EFIAPI PacketBufferTrimBlockOp(NetBufferBlockOp *BlockOp, UINT32 Len, BOOLEAN FromHead);
EFI_STATUS EFIAPI PacketBufferToFragments(NetBuffer *Nbuf, NetFragment *ExtFragment, UINT32 *ExtNum);
UINT16 EFIAPI NetBytesChecksum(CONST UINT8 *Bytes, UINT32 Len);
UINT16 EFIAPI PacketBufferChecksum(NetBuffer *Nbuf);

VOID EFIAPI PacketQueueInit(NetBufferQueue *Queue);
VOID EFIAPI PacketQueueAppend(NetBufferQueue *Queue, NetBuffer *Nbuf);
UINT32 EFIAPI PacketQueueCopyOut(NetBufferQueue *Queue, UINT32 Len, UINT8 *Dest);
VOID EFIAPI PacketQueueFlush(NetBufferQueue *Queue);
}
