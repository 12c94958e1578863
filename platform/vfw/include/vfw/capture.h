// The video capture driver model: the messages a capture driver answers, their records and results.
#pragma once

#include <vfw/driver.h>

#include <cstddef>

typedef DWORD FOURCC;
// Puts the first character in the lowest byte, so 'v', 'i', 'd', 'c' gives 0x63646976. The BYTE
// casts stop a negative char from spreading into the higher bytes, and the DWORD casts keep the
// shift by 24 out of a signed int.
#define VFW_FOURCC(a, b, c, d) \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

// Messages of a capture driver.
#define DVM_FORMAT 0x1002
#define DVM_DIALOG 0x4064
#define DVM_FRAME 0x40C8
#define DVM_STREAM_ADDBUFFER 0x412C
#define DVM_STREAM_FINI 0x412D
#define DVM_STREAM_GETERROR 0x412E
#define DVM_STREAM_GETPOSITION 0x412F
#define DVM_STREAM_INIT 0x4130
#define DVM_STREAM_PREPAREHEADER 0x4131
#define DVM_STREAM_RESET 0x4132
#define DVM_STREAM_START 0x4133
#define DVM_STREAM_STOP 0x4134
#define DVM_STREAM_UNPREPAREHEADER 0x4135
// Messages the camera's driver does not answer (each has its own value; they are answered DV_ERR_NOTSUPPORTED).
#define DVM_GETERRORTEXT 0x4000
// 0x4000 and 0x4001 are also the library's callback open and close messages; the forwarder tells
// them apart by the handle's id and the tag in lParam2.
#define DVM_GETVIDEOAPIVER 0x4001
#define DVM_PALETTE 0x4065
#define DVM_SRC_RECT 0x4066
#define DVM_DST_RECT 0x4067
#define DVM_UPDATE 0x4068
#define DVM_CONFIGURESTORAGE 0x4069

// Channels.
#define VIDEO_EXTERNALIN 0x0001
#define VIDEO_EXTERNALOUT 0x0002
#define VIDEO_IN 0x0004
#define VIDEO_OUT 0x0008

// Dialog flags.
#define VIDEO_DLG_QUERY 0x0010

// Configure flags of DVM_FORMAT.
#define VIDEO_CONFIGURE_QUERYSIZE 0x0001
#define VIDEO_CONFIGURE_CURRENT 0x0010
#define VIDEO_CONFIGURE_SET 0x1000
#define VIDEO_CONFIGURE_GET 0x2000
#define VIDEO_CONFIGURE_QUERY 0x8000

// Video header flags.
#define VHDR_DONE 0x00000001
#define VHDR_PREPARED 0x00000002
#define VHDR_INQUEUE 0x00000004
#define VHDR_KEYFRAME 0x00000008

// Results.
#define DV_ERR_OK 0
#define DV_ERR_NONSPECIFIC 1
#define DV_ERR_BADFORMAT 2
#define DV_ERR_STILLPLAYING 3
#define DV_ERR_UNPREPARED 4
#define DV_ERR_SYNC 5
#define DV_ERR_TOOMANYCHANNELS 6
#define DV_ERR_NOTDETECTED 7
#define DV_ERR_BADINSTALL 8
#define DV_ERR_CREATEPALETTE 9
#define DV_ERR_SIZEFIELD 10
#define DV_ERR_PARAM1 11
#define DV_ERR_PARAM2 12
#define DV_ERR_CONFIG1 13
#define DV_ERR_CONFIG2 14
#define DV_ERR_FLAGS 15
// The 13 is part of the name only; the value is 16.
#define DV_ERR_13 16
#define DV_ERR_NOTSUPPORTED 17
#define DV_ERR_NOMEM 18
#define DV_ERR_ALLOCATED 19

// Messages a capture driver's client gets through its stream callback.
#define MM_DRVM_OPEN 0x3D0
#define MM_DRVM_CLOSE 0x3D1
#define MM_DRVM_DATA 0x3D2
// Not the next number after DATA, so the forwarder maps callback messages through a table: adding
// 3 to MM_DRVM_OPEN would give 0x3D3.
#define MM_DRVM_ERROR 0x3D5

// Callback kinds of VIDEO_STREAM_INIT_PARMS.dwFlags.
#define CALLBACK_TYPEMASK 0x00070000
#define CALLBACK_NULL 0x00000000
#define CALLBACK_WINDOW 0x00010000
// Shares bit 0x00010000 with CALLBACK_WINDOW, so compare the masked flags for equality instead of
// testing a bit.
#define CALLBACK_FUNCTION 0x00030000

// A function callback of a stream.
typedef void(CALLBACK* VIDEO_STREAM_CALLBACK)(HANDLE video, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                               DWORD_PTR param2);

typedef struct videohdr_tag {
  LPBYTE lpData;
  DWORD dwBufferLength;
  DWORD dwBytesUsed;
  DWORD dwTimeCaptured;
  DWORD_PTR dwUser;
  DWORD dwFlags;
  DWORD_PTR dwReserved[4];
} VIDEOHDR, *PVIDEOHDR, *LPVIDEOHDR;
// Six 4-byte fields and four reserved words of 4 bytes make 40, so this builds only where pointers
// and DWORD_PTR are 4 bytes wide.
static_assert(sizeof(VIDEOHDR) == 40 && offsetof(VIDEOHDR, dwFlags) == 20);

typedef struct tag_video_open_parms {
  DWORD dwSize;
  FOURCC fccType;
  FOURCC fccComp;
  DWORD dwVersion;
  DWORD dwFlags;
  DWORD dwError;
  LPVOID pV1Reserved;
  LPVOID pV2Reserved;
  DWORD dnDevNode;
} VIDEO_OPEN_PARMS, *LPVIDEO_OPEN_PARMS;
static_assert(sizeof(VIDEO_OPEN_PARMS) == 36 && offsetof(VIDEO_OPEN_PARMS, dwFlags) == 16 &&
              offsetof(VIDEO_OPEN_PARMS, dwError) == 20);

// The forwarder's callback record starts with these 20 bytes and has the message parameter right
// after them, so adding or moving a field breaks the exchange with the library.
typedef struct tag_video_stream_init_parms {
  DWORD dwMicroSecPerFrame;
  // Taken as a function address when dwFlags says CALLBACK_FUNCTION; with zero here the forwarder
  // makes no call.
  DWORD_PTR dwCallback;
  // Handed back to the callback unchanged, as hVideo is.
  DWORD_PTR dwCallbackInst;
  DWORD dwFlags;
  HANDLE hVideo;
} VIDEO_STREAM_INIT_PARMS, *LPVIDEO_STREAM_INIT_PARMS;
static_assert(sizeof(VIDEO_STREAM_INIT_PARMS) == 20);

typedef struct tag_video_configure_parms {
  LPDWORD lpdwReturn;
  LPVOID lpData1;
  DWORD dwSize1;
  LPVOID lpData2;
  DWORD dwSize2;
} VIDEOCONFIGPARMS, *LPVIDEOCONFIGPARMS;
static_assert(sizeof(VIDEOCONFIGPARMS) == 20);
