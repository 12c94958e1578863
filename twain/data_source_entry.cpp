// The data source's entry point DS_Entry, which the source manager calls with each triplet of an application:
// the TWAIN states 3 to 7, the control operations, the hand-over of capability and image operations, and the
// acquisition library's notifications turned into transfer-ready and close requests to the application.
#include "capability_containers.h"
#include "data_source.h"

#include <gui.h>
#include <win32/loader.h>

#include <cstring>

// Routes a triplet by group and then by data argument type to a handler, which tests the message
// and, for most operations, the state before it acts. The state, both identities and the interface
// window live in Source(), so one call decides what the next may do. Opening, enabling, a ready
// picture and ending a transfer move the state up or down, and closing resets it. The opposite
// direction starts in Notify, which the acquisition library calls once OpenDataSource has
// registered it. Failures leave through Refuse, whose condition code waits for a DAT_STATUS query.
#define DATA_SOURCE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Both stay null until the first message to the application. The entry points into the loaded
// module, so the two must be cleared together.
HMODULE managerModule = nullptr;
DSMENTRYPROC managerEntry = nullptr;

// The source manager's entry, imported by its ordinal.
DSMENTRYPROC SourceManager() {
  // A failed load or lookup is not remembered: the pointer stays null and the next message tries
  // again.
  if (managerEntry == nullptr) {
    if (managerModule == nullptr) managerModule = LoadLibraryA("TWAIN_32");
    if (managerModule != nullptr) {
      managerEntry = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(managerModule, reinterpret_cast<LPCSTR>(1)));
    }
  }
  return managerEntry;
}

// Here the source is the origin and the application the destination, the reverse of DS_Entry. When
// the manager cannot be reached, the message is dropped without an error.
void TellApplication(TW_UINT16 message) {
  DataSourceState& source = Source();
  if (DSMENTRYPROC entry = SourceManager()) {
    entry(&source.self, &source.application, DG_CONTROL, DAT_NULL, message, nullptr);
  }
}

// Both bounds are inclusive; the test relies on the state constants being numbered in order.
bool InStates(TW_UINT16 low, TW_UINT16 high) { return Source().state >= low && Source().state <= high; }

// ---- DAT_IDENTITY ---------------------------------------------------------------------------------------------

TW_UINT16 OpenDataSource(pTW_IDENTITY origin, pTW_IDENTITY identity) {
  DataSourceState& source = Source();
  AcquisitionLibrary& library = Acquisition();
  // A nonzero application Id marks the source as taken. DS_Entry turns away other applications
  // earlier, so this meets a second opening by the connected one.
  if (source.application.Id != 0) return Refuse(TWCC_MAXCONNECTIONS);
  if (!library.bound) return Refuse(TWCC_OPERATIONERROR);

  const TW_IDENTITY previousSelf = source.self;
  source.application = *origin;
  source.self = *identity;
  if (library.InitScanner(0, 1) == MRESULT_FAILURE) {
    // A refused opening leaves the source as unconnected as it found it.
    source.self = previousSelf;
    source.application = TW_IDENTITY{};
    return TWRC_FAILURE;
  }
  // The name passed is the one in the source's own copy of the identity, which outlives this call,
  // not the one in the caller's structure.
  library.SetParameter(MPARAM_APP_NAME, reinterpret_cast<intptr_t>(source.application.ProductName));
  library.SetParameter(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&Notify));
  source.state = kStateOpen;
  ResetCapabilities();
  PullSettingsFromUi();
  return TWRC_SUCCESS;
}

TW_UINT16 CloseDataSource() {
  DataSourceState& source = Source();
  AcquisitionLibrary& library = Acquisition();
  // Comes first so that a refusal changes nothing: the source keeps its state and connection, and
  // the application can ask to close again.
  if (library.TerminateUI() == MRESULT_FAILURE) return Refuse(TWCC_OPERATIONERROR);
  library.SetParameter(MPARAM_NOTIFY, 0);
  source.state = kStateLoaded;
  source.self.Id = 0;
  // Zeroing the Id along with the return to kStateLoaded is what lets Identity and OpenDataSource
  // accept the next opening.
  source.application = TW_IDENTITY{};
  source.uiWindow = nullptr;
  FreeCapabilities();
  return TWRC_SUCCESS;
}

TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 message, pTW_IDENTITY identity) {
  switch (message) {
    case MSG_GET:
      *identity = Source().self;
      return TWRC_SUCCESS;
    case MSG_OPENDS:
      // A second opening meets the connected application first.
      if (Source().application.Id == 0 && Source().state != kStateLoaded) return Refuse(TWCC_OPERATIONERROR);
      return OpenDataSource(origin, identity);
    case MSG_CLOSEDS:
      // Closing is accepted from any open state, so an application need not disable the interface
      // first.
      if (!InStates(kStateOpen, kStateTransferring)) return Refuse(TWCC_OPERATIONERROR);
      return CloseDataSource();
    default:
      return Refuse(TWCC_OPERATIONERROR);
  }
}

// ---- DAT_EVENT, DAT_PENDINGXFERS ------------------------------------------------------------------------------

TW_UINT16 ProcessEvent(TW_UINT16 message, pTW_EVENT event) {
  if (message != MSG_PROCESSEVENT) return Refuse(TWCC_BADPROTOCOL);
  if (!InStates(kStateEnabled, kStateTransferring)) return Refuse(TWCC_SEQERROR);
  // The event never carries a message back: transfer-ready and close requests travel through
  // TellApplication instead.
  event->TWMessage = MSG_NULL;
  const DataSourceState& source = Source();
  // With no visible interface uiWindow is null, so the event goes back as not consumed without
  // asking the library.
  if (source.uiWindow != nullptr && event->pEvent != nullptr && Acquisition().ProcDialogMessage(event->pEvent) != 0) {
    return TWRC_DSEVENT;
  }
  return TWRC_NOTDSEVENT;
}

// Ends the picture in hand: the next one of the batch is ready, or the batch is over.
TW_UINT16 EndTransfer(pTW_PENDINGXFERS pending) {
  DataSourceState& source = Source();
  if (Acquisition().IsScanning() != 0) {
    pending->Count = static_cast<TW_UINT16>(-1);
    source.state = kStateXferReady;
  } else {
    pending->Count = 0;
    source.state = kStateEnabled;
  }
  return TWRC_SUCCESS;
}

TW_UINT16 PendingTransfers(TW_UINT16 message, pTW_PENDINGXFERS pending) {
  switch (message) {
    case MSG_GET:
      if (!InStates(kStateOpen, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      pending->Count = static_cast<TW_UINT16>(-1);  // as many as the user chooses
      return TWRC_SUCCESS;
    case MSG_ENDXFER:
      if (!InStates(kStateXferReady, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      return EndTransfer(pending);
    case MSG_RESET:
      if (Source().state != kStateXferReady) return Refuse(TWCC_SEQERROR);
      return EndTransfer(pending);
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}

// ---- DAT_SETUPMEMXFER, DAT_SETUPFILEXFER ----------------------------------------------------------------------

constexpr TW_UINT32 kMinimumBuffer = 16384;
constexpr TW_UINT32 kPreferredBuffer = 65535;

TW_UINT16 SetupMemoryTransfer(TW_UINT16 message, pTW_SETUPMEMXFER setup) {
  if (message != MSG_GET && message != MSG_GETCURRENT && message != MSG_GETDEFAULT) return Refuse(TWCC_BADPROTOCOL);
  if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
  setup->MinBufSize = kMinimumBuffer;
  // In state 4 no picture is ready whose width could be used, so fixed figures are answered.
  if (Source().state == kStateOpen) {
    setup->MaxBufSize = TWON_DONTCARE32;
    setup->Preferred = kPreferredBuffer;
    return TWRC_SUCCESS;
  }
  // Whole rows of the picture: the most that fit in the preferred size.
  const int width = Acquisition().GetImageWidth();
  // The integer division must come before the multiplication. A width of 2000 gives 65535 / 2000 =
  // 32 rows and 64000 bytes. Widths of zero or less would break the division and widths above
  // 65535 would give 0, so both take the full size. The result is never below 32768, hence always
  // above MinBufSize.
  const TW_UINT32 preferred =
      (width <= 0 || static_cast<TW_UINT32>(width) > kPreferredBuffer)
          ? kPreferredBuffer
          : kPreferredBuffer / static_cast<TW_UINT32>(width) * static_cast<TW_UINT32>(width);
  setup->Preferred = preferred;
  setup->MaxBufSize = preferred;
  return TWRC_SUCCESS;
}

TW_UINT16 SetupFileTransfer(TW_UINT16 message, pTW_SETUPFILEXFER setup) {
  AcquisitionLibrary& library = Acquisition();
  switch (message) {
    case MSG_GET:
    case MSG_GETDEFAULT:
      if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
      setup->Format = CurrentFileFormat();
      if (library.GetFileName(setup->FileName) != 0) return Refuse(TWCC_BADPROTOCOL);
      return TWRC_SUCCESS;
    case MSG_SET: {
      if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
      TW_STR255 name;  // the application's text, terminated whatever it sent
      // Copies the whole field except its last byte without looking for a terminator; sizeof
      // counts the full array because name is a local array, not a pointer.
      std::memcpy(name, setup->FileName, sizeof name - 1);
      name[sizeof name - 1] = '\0';
      library.SetFileName(name);
      return TWRC_SUCCESS;
    }
    case MSG_RESET:
      if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
      library.GetFileName(setup->FileName);
      return TWRC_SUCCESS;
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}

// ---- DAT_USERINTERFACE, DAT_XFERGROUP -------------------------------------------------------------------------

TW_UINT16 UserInterface(TW_UINT16 message, pTW_USERINTERFACE ui) {
  DataSourceState& source = Source();
  AcquisitionLibrary& library = Acquisition();
  switch (message) {
    case MSG_ENABLEDS:
      if (source.state != kStateOpen) return Refuse(TWCC_SEQERROR);
      ui->ModalUI = FALSE;
      // Disabling unregistered the callback; every enabling registers it again.
      library.SetParameter(MPARAM_NOTIFY, reinterpret_cast<intptr_t>(&Notify));
      if (library.ShowUI(ui->ShowUI ? 1 : 0, static_cast<int32_t>(reinterpret_cast<intptr_t>(ui->hParent))) ==
          MRESULT_FAILURE) {
        return Refuse(TWCC_OPERATIONERROR);
      }
      source.state = kStateEnabled;
      // A null window records that the interface is hidden, which is what ProcessEvent tests.
      source.uiWindow = ui->ShowUI ? reinterpret_cast<HWND>(static_cast<intptr_t>(library.GetUI())) : nullptr;
      return TWRC_SUCCESS;
    case MSG_DISABLEDS:
      if (!InStates(kStateEnabled, kStateTransferring)) return Refuse(TWCC_SEQERROR);
      // State and window are cleared before the library takes the interface down, so an event
      // arriving meanwhile is refused rather than handed to a closing window.
      source.state = kStateOpen;
      source.uiWindow = nullptr;
      library.TerminateUI();
      return TWRC_SUCCESS;
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TransferGroup(TW_UINT16 message, TW_UINT32* group) {
  switch (message) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_RESET:
      if (!InStates(kStateOpen, kStateXferReady)) return Refuse(TWCC_SEQERROR);
      *group = DG_IMAGE;
      return TWRC_SUCCESS;
    case MSG_SET:
      return TWRC_SUCCESS;  // only images are transferred; nothing to change
    default:
      return Refuse(TWCC_BADPROTOCOL);
  }
}

// The data argument type alone fixes what data is cast to. DS_Entry has already refused a null
// pointer, so the handlers don't test for one.
TW_UINT16 ControlEntry(pTW_IDENTITY origin, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
  switch (dat) {
    case DAT_CAPABILITY: return CapabilityEntry(message, static_cast<pTW_CAPABILITY>(data));
    case DAT_EVENT: return ProcessEvent(message, static_cast<pTW_EVENT>(data));
    case DAT_IDENTITY: return Identity(origin, message, static_cast<pTW_IDENTITY>(data));
    case DAT_PENDINGXFERS: return PendingTransfers(message, static_cast<pTW_PENDINGXFERS>(data));
    case DAT_SETUPMEMXFER: return SetupMemoryTransfer(message, static_cast<pTW_SETUPMEMXFER>(data));
    case DAT_SETUPFILEXFER: return SetupFileTransfer(message, static_cast<pTW_SETUPFILEXFER>(data));
    case DAT_STATUS:
      if (message != MSG_GET) return Refuse(TWCC_BADPROTOCOL);
      // The code can be read once: this call succeeds, so DS_Entry resets it afterwards and a
      // second query answers TWCC_SUCCESS.
      static_cast<pTW_STATUS>(data)->ConditionCode = ConditionCode();
      static_cast<pTW_STATUS>(data)->Reserved = 0;
      return TWRC_SUCCESS;
    case DAT_USERINTERFACE: return UserInterface(message, static_cast<pTW_USERINTERFACE>(data));
    case DAT_XFERGROUP: return TransferGroup(message, static_cast<TW_UINT32*>(data));
    default: return Refuse(TWCC_BADPROTOCOL);
  }
}

}  // namespace

TW_UINT16 Refuse(TW_UINT16 conditionCode) {
  SetConditionCode(conditionCode);
  return TWRC_FAILURE;
}

uint16_t WINAPI Notify(uint16_t code) {
  switch (code) {
    case MNOTIFY_XFERREADY:
      // Set before the application is told, so that a transfer it requests in response already
      // finds state 6.
      Source().state = kStateXferReady;
      TellApplication(MSG_XFERREADY);
      return 0;
    case MNOTIFY_CLOSEDSREQ:
      TellApplication(MSG_CLOSEDSREQ);
      return 0;
    case MNOTIFY_SETTINGS_CHANGED:
      PullSettingsFromUi();
      return 0;
    default:
      return 1;
  }
}

void ReleaseSourceManager() {
  if (managerModule != nullptr) FreeLibrary(managerModule);
  managerModule = nullptr;
  managerEntry = nullptr;
}

DATA_SOURCE_EXPORT TW_UINT16 TWAIN_API DS_Entry(pTW_IDENTITY origin, TW_UINT32 group, TW_UINT16 dat,
                                                TW_UINT16 message, TW_MEMREF data) {
  const TW_IDENTITY& application = Source().application;
  // Before an opening the Id is 0 and any origin passes; afterwards a null or different origin is
  // refused before its request is looked at.
  if (application.Id != 0 && (origin == nullptr || origin->Id != application.Id)) return Refuse(TWCC_BADDEST);
  // Every operation reads or fills the application's structure.
  if (origin == nullptr || data == nullptr) return Refuse(TWCC_BADVALUE);

  TW_UINT16 result;
  switch (group) {
    case DG_CONTROL: result = ControlEntry(origin, dat, message, data); break;
    case DG_IMAGE: result = ImageEntry(dat, message, data); break;
    default: result = Refuse(TWCC_BADPROTOCOL); break;
  }
  // Tests for failure rather than success because answers such as TWRC_NOTDSEVENT also count as
  // handled; an event passed through therefore clears an unread condition code.
  if (result != TWRC_FAILURE) SetConditionCode(TWCC_SUCCESS);
  return result;
}
