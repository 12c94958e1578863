// The data source's module-wide state and the entries its parts offer one another: the TWAIN state and the two
// identities, the bound acquisition library, the capability negotiation and the image operations. There is one
// source per process and everything runs on the application's thread, so none of it is locked.
#pragma once

#include <twain/twain.h>

// The acquisition library's own definition of the interface it is driven through.
#include "acquisition_interface.h"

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
  MISSCANNING_PROC IsScanning = nullptr;
  MINITSCANNER_PROC InitScanner = nullptr;
  MGETBUFFERIMAGE_PROC GetBufferImage = nullptr;
  MGETDIBHANDLE_PROC GetDIBHandle = nullptr;
  MGETFILENAME_PROC GetFileName = nullptr;
  MSETFILENAME_PROC SetFileName = nullptr;
  MGETFILE_PROC GetFile = nullptr;
  MGETIMAGEINFO_PROC GetImageInfo = nullptr;
  MABORT_PROC Abort = nullptr;
  MSHOWUI_PROC ShowUI = nullptr;
  MGETUI_PROC GetUI = nullptr;
  MTERMINATEUI_PROC TerminateUI = nullptr;
  MSCANFRAME_PROC ScanFrame = nullptr;
  MSETPARAMETER_PROC SetParameter = nullptr;
  MGETPARAMETER_PROC GetParameter = nullptr;
  MGETIMAGEWIDTH_PROC GetImageWidth = nullptr;
  MGETPALETTE8_PROC GetPalette8 = nullptr;
  MPROCDIALOGMESSAGE_PROC ProcDialogMessage = nullptr;
  MXFERNEXTIMAGE_PROC XferNextImage = nullptr;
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
