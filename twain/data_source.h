// The data source's module-wide state and the entries its parts offer one another: the TWAIN state and the two
// identities, the bound acquisition library, the capability negotiation and the image operations. There is one
// source per process and everything runs on the application's thread, so none of it is locked.
#pragma once

#include "acquisition_interface.h"

#include <twain/twain.h>

// The TWAIN states the source moves through.
enum : TW_UINT16 {
  kStateLoaded = 3,      // loaded, not open
  kStateOpen = 4,        // opened by an application
  kStateEnabled = 5,     // user interface enabled
  kStateXferReady = 6,   // a picture is ready
  kStateTransferring = 7 // a transfer is in progress or done
};

struct DataSourceState {
  TW_UINT16 state = kStateLoaded;
  TW_IDENTITY self{};         // the source's own identity; Id set by the source manager at MSG_OPENDS
  TW_IDENTITY application{};  // the connected application; Id 0 while none is
  HWND uiWindow = nullptr;    // the acquisition window's frame while a visible interface is enabled
  MImageInfo image{};         // the picture as the last DAT_IMAGEINFO described it
};
DataSourceState& Source();

// The acquisition library's functions, bound by name from the library beside the source.
struct AcquisitionLibrary {
  HMODULE module = nullptr;
  bool bound = false;  // every function below was found
  MIsScanningProc IsScanning = nullptr;
  MInitScannerProc InitScanner = nullptr;
  MGetBufferImageProc GetBufferImage = nullptr;
  MGetDIBHandleProc GetDIBHandle = nullptr;
  MGetFileNameProc GetFileName = nullptr;
  MSetFileNameProc SetFileName = nullptr;
  MGetFileProc GetFile = nullptr;
  MGetImageInfoProc GetImageInfo = nullptr;
  MAbortProc Abort = nullptr;
  MShowUIProc ShowUI = nullptr;
  MGetUIProc GetUI = nullptr;
  MTerminateUIProc TerminateUI = nullptr;
  MScanFrameProc ScanFrame = nullptr;
  MSetParameterProc SetParameter = nullptr;
  MGetParameterProc GetParameter = nullptr;
  MGetImageWidthProc GetImageWidth = nullptr;
  MGetPalette8Proc GetPalette8 = nullptr;
  MProcDialogMessageProc ProcDialogMessage = nullptr;
  MXferNextImageProc XferNextImage = nullptr;
};
AcquisitionLibrary& Acquisition();

// Sets the condition code and answers TWRC_FAILURE.
TW_UINT16 Refuse(TW_UINT16 conditionCode);

// ---- Identity, settings file and the acquisition library (the module's attach and detach) --------------------
int InitDataSource(HINSTANCE module);
void TermDataSource();
void SaveIdentitySettings();
// Lets go of the source manager the notifications go through.
void ReleaseSourceManager();
int BindAcquisitionLibrary(HINSTANCE module);

// ---- Capability negotiation ------------------------------------------------------------------------------------
TW_UINT16 CapabilityEntry(TW_UINT16 message, pTW_CAPABILITY capability);
void ResetCapabilities();
void FreeCapabilities();
void PullSettingsFromUi();
void ResetAllCapabilities();
// The file format the application negotiated (ICAP_IMAGEFILEFORMAT's current item; TWFF_BMP by default).
TW_UINT16 CurrentFileFormat();

// ---- Image operations -----------------------------------------------------------------------------------------
TW_UINT16 ImageEntry(TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data);

// ---- Notifications from the acquisition library ----------------------------------------------------------------
uint16_t WINAPI Notify(uint16_t code);
