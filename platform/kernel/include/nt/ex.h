// Executive support: pool allocation by tag and non-paged lookaside lists. Every allocation is accounted by
// tag (platform/pool.h), and failures can be injected by tag.
#pragma once

#include <nt/basetypes.h>
#include <nt/ke.h>

typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
} POOL_TYPE;

// A pool tag from its four characters in memory order: POOL_TAG('v','U','S','B') == 0x42535576.
#define POOL_TAG(a, b, c, d) \
  ((ULONG)(UCHAR)(a) | ((ULONG)(UCHAR)(b) << 8) | ((ULONG)(UCHAR)(c) << 16) | ((ULONG)(UCHAR)(d) << 24))

// Odd pool types are paged: PASSIVE_LEVEL only (fails loudly otherwise). Blocks are 8-byte aligned and not
// zeroed. NULL when the pool is exhausted (or a failure is injected for the tag).
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Untagged allocation: accounted under the tag "None".
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Freeing a block that is not a live pool block, or with the wrong tag, fails loudly.
NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

typedef PVOID NTAPI ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef VOID NTAPI FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;

// A non-paged lookaside list. Entries may be taken and returned at DISPATCH_LEVEL. Deleting the list while
// entries are out fails loudly. The fields belong to the kernel.
typedef struct _NPAGED_LOOKASIDE_LIST {
  ULONG Magic;
  ULONG Tag;
  ULONG Size;
  USHORT Depth;
  USHORT Flags;
  volatile LONG Outstanding;
  ULONG TotalAllocates;
  ULONG AllocateMisses;
  PALLOCATE_FUNCTION Allocate;
  PFREE_FUNCTION Free;
  PVOID KernelState;
  ULONG Reserved[6];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST, PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

static_assert(sizeof(NPAGED_LOOKASIDE_LIST) == 64);

NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
                                                       PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free,
                                                       ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
