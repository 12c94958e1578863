// The stream request front end's per-device area of the DeviceExtension: the queue of waiting SRBs, the
// companion's entries, the pools of internal SRBs and stream objects, and the serialisation of SRB handling.
#pragma once

#include <qdc518/stream_bind.h>

#include "interface_modules.h"
#include "ksutility.h"

// The private block each SRB carries in the first word of its SRBExtension while the front end holds it.
struct SRBIFPrivateBlock {
  PVOID Link;  // next SRB of a queue (the SRB queues link through this word)
  PVOID Context;
  PSRBIF_COMPLETION Completion;
};
static_assert(sizeof(SRBIFPrivateBlock) == 12);

struct SRBIFArea {
  KSUtilitySRBQueue Queue;  // non-data SRBs waiting while another is dispatched
  volatile LONG Busy;       // non-data SRBs admitted to the dispatcher and not yet finished
  // The companion's entries, as the binding handed them over (all NULL while unbound).
  COMPANION_DEVICE_NOTIFICATION* volatile DeviceCompletion;
  COMPANION_STREAM_NOTIFICATION* volatile StreamCompletion;
  COMPANION_REGISTER_FILTER* volatile RegisterFilter;
  COMPANION_QUERY_MASTER_CLOCK* volatile QueryMasterClock;
  PHW_RECEIVE_STREAM_DATA_SRB volatile ReceivePacket;
  KSUtilityEmptyBufferQueue Pool;   // spare internal SRBs, nodes {SRB, 76}
  KSPIN_LOCK StreamObjectLock;      // guards the stream-object list
  PHW_STREAM_OBJECT StreamObjects;  // internal stream objects, linked through Reserved[0]
  KSUtilityExcluder Excluder;       // serialises every SRB's handling
  // Clear while and after the module is taken down, and before its first bring-up: new SRBs are cancelled.
  // (The reverse of a "terminating" flag, so that a zeroed area refuses SRBs.)
  volatile LONG Accepting;
  // The Excluder lets a waiter through after 1.2 s. What a handler touches (the stream's contexts, the frame
  // layer's state) is therefore also held under this mutex, which a read that got past the Excluder, or the
  // tear-down, still waits for.
  KMUTEX HandlingLock;
  BOOLEAN Prepared;  // Excluder and mutex initialised (once per device)
  // The private block of a close that finds the small-block list empty: a close must always reach the stream,
  // since its sender forgets the stream object whatever the answer. One close at a time holds it; another close
  // that needs it waits until it is given back (a close is answered within its dispatch).
  SRBIFPrivateBlock CloseBlock;
  volatile LONG CloseBlockTaken;
  KEVENT CloseBlockReturned;
};
