// The picture transfer engine: the queue of pictures the user chose, one picture at a time read, decoded and
// scaled, turned into the rows of a bottom-up 24-bit bitmap, optionally doubled by the digital zoom, published as
// the current picture and announced to the data source; and the row copier of memory transfers. Window thread.
#pragma once

#include "acquisition_interface.h"

#include <gui.h>

#include <cstdint>
#include <vector>

class CStatusPanel;

// What the main view shares with the engine: the camera object ids (a picture index is a position here), the
// view's window (disabled while a batch runs) and the digital zoom switch.
extern std::vector<uint32_t> gObjectIdList;
extern HWND gViewWindow;
extern bool gDigitalZoom;

// The queue and the batch.
extern std::vector<int32_t> gTransferQueue;
extern bool gFirstPicture;  // set before the first call of a batch; the first picture published is announced

// The current picture.
extern MImageInfo gImageInfo;

int TransferNextImage(HWND parent);
void PublishCurrentImage(BITMAPINFOHEADER* header);
int32_t CopyBufferRows(uint8_t* dest, int32_t maxRows);
int AllocTransferBuffers(uint32_t bytes);
void FreeTransferBuffers();
void ShowStringMessage(UINT stringId);
// Rows of the current picture handed out so far by the row copier.
int32_t RowsDelivered();
void AddRowsDelivered(int32_t rows);
// Ends a running batch: the panel goes, the queue is emptied.
void EndTransferBatch();
// Whether a batch is running with more pictures to come.
bool BatchRunning();
// The status panel while a batch runs (null otherwise).
CStatusPanel* StatusPanel();

// Tells the data source through its registered callback; nothing without one.
void NotifySource(uint16_t code);
