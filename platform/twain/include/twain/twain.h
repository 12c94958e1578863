// TWAIN 1.5 as an application, the source manager and a data source speak it: the types, the triplets' codes,
// the records (packed to 2 bytes, as the protocol lays them out) and the entry points.
#pragma once

#include <win32/types.h>

#include <cstddef>
#include <cstdint>

// Fixes the binary interface between an application, the source manager and a data source. Each
// call carries a triplet (a data group, a data type and a message) with a pointer to the record
// that the data type names. The result is a return code; details of a failure are asked for
// separately as a TW_STATUS. Capabilities travel in containers of varying length, reached through
// a handle. Since the records pass between separately built modules, their layout must not change,
// and the assertions after them stop the build if it does.
typedef int8_t TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
// Two bytes wide, unlike the platform's four-byte BOOL, so the two can't be exchanged through
// pointers.
typedef uint16_t TW_BOOL;
typedef HANDLE TW_HANDLE;
typedef void* TW_MEMREF;
// 32 characters and a terminator make 33 bytes, rounded up to an even 34; the 64 and 128 sizes
// follow the same pattern.
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

// The value is Whole + Frac / 65536, with Frac always counting upwards: 1.5 is {1, 32768} and
// -1.25 is {-2, 49152}.
typedef struct {
  TW_INT16 Whole;
  TW_UINT16 Frac;
} TW_FIX32, *pTW_FIX32;

typedef struct {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
} TW_FRAME, *pTW_FRAME;

typedef struct {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
} TW_VERSION, *pTW_VERSION;

// The version takes 8 + 34 = 42 bytes, so ProtocolMajor is at 4 + 42 = 46 and SupportedGroups at
// 50. Four-byte alignment would move that to 52 and shift every name after it.
typedef struct {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
} TW_IDENTITY, *pTW_IDENTITY;

typedef struct {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
} TW_USERINTERFACE, *pTW_USERINTERFACE;

// Four bytes of pointer and two of message make 6; normal alignment would pad it to 8.
typedef struct {
  TW_MEMREF pEvent;  // the application's MSG
  TW_UINT16 TWMessage;
} TW_EVENT, *pTW_EVENT;

typedef struct {
  TW_UINT16 Count;
  TW_UINT32 Reserved;
} TW_PENDINGXFERS, *pTW_PENDINGXFERS;

typedef struct {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
} TW_SETUPMEMXFER, *pTW_SETUPMEMXFER;

typedef struct {
  TW_STR255 FileName;
  TW_UINT16 Format;
  TW_INT16 VRefNum;
} TW_SETUPFILEXFER, *pTW_SETUPFILEXFER;

// ConType, one of the TWON_ kinds, tells which container record hContainer refers to. It must be
// looked at before the memory is read as any of them.
typedef struct {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  TW_HANDLE hContainer;
} TW_CAPABILITY, *pTW_CAPABILITY;

typedef struct {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  // Eight entries whatever SamplesPerPixel says, which keeps BitsPerPixel at offset 18 + 16 = 34.
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
} TW_IMAGEINFO, *pTW_IMAGEINFO;

typedef struct {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
} TW_IMAGELAYOUT, *pTW_IMAGELAYOUT;

// Flags says both who owns the memory and whether TheMem is a pointer or a handle, so it must be
// read before TheMem is used.
typedef struct {
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
} TW_MEMORY, *pTW_MEMORY;

typedef struct {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  // Embedded, not pointed to: 2 + 6 x 4 = 26 bytes come before it and its own 12 make 38.
  TW_MEMORY Memory;
} TW_IMAGEMEMXFER, *pTW_IMAGEMEMXFER;

typedef struct {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
} TW_ELEMENT8, *pTW_ELEMENT8;

typedef struct {
  TW_UINT16 NumColors;
  TW_UINT16 PaletteType;
  // The table has its full 256 entries even when NumColors is smaller: 4 + 256 x 4 = 1028 bytes.
  TW_ELEMENT8 Colors[256];
} TW_PALETTE8, *pTW_PALETTE8;

typedef struct {
  TW_UINT16 ConditionCode;
  TW_UINT16 Reserved;
} TW_STATUS, *pTW_STATUS;

// Capability containers. The item lists run on past the record: a container of n items of s bytes takes
// the record's fixed part plus n x s bytes.
typedef struct {
  TW_UINT16 ItemType;
  // Smaller items still occupy all four bytes, so the record is 6 bytes long for any item type
  // that fits.
  TW_UINT32 Item;
} TW_ONEVALUE, *pTW_ONEVALUE;

// Three TW_UINT16 items take 6 + 3 x 2 = 12 bytes. Count from the offset of ItemList, not from
// sizeof, which includes the one placeholder item and its padding.
typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  TW_UINT8 ItemList[1];
} TW_ARRAY, *pTW_ARRAY;

typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  // Both indexes are positions in ItemList counted from 0, not values, and so must stay below
  // NumItems.
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
} TW_ENUMERATION, *pTW_ENUMERATION;

// Holds no list: the five values are 32 bits each whatever ItemType says, 2 + 5 x 4 = 22 bytes.
typedef struct {
  TW_UINT16 ItemType;
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
} TW_RANGE, *pTW_RANGE;

#pragma pack(pop)

// Besides the packing, these checks hold handles and pointers to four bytes: with eight,
// TW_USERINTERFACE would be 12 bytes and not 8.
static_assert(sizeof(TW_FIX32) == 4 && sizeof(TW_FRAME) == 16 && sizeof(TW_STR32) == 34);
static_assert(sizeof(TW_IDENTITY) == 156 && offsetof(TW_IDENTITY, ProtocolMajor) == 46 &&
              offsetof(TW_IDENTITY, Manufacturer) == 54 && offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_USERINTERFACE) == 8 && sizeof(TW_EVENT) == 6 && sizeof(TW_PENDINGXFERS) == 6);
static_assert(sizeof(TW_SETUPMEMXFER) == 12 && sizeof(TW_SETUPFILEXFER) == 260 && sizeof(TW_CAPABILITY) == 8);
static_assert(sizeof(TW_IMAGEINFO) == 42 && offsetof(TW_IMAGEINFO, BitsPerPixel) == 34);
static_assert(sizeof(TW_IMAGELAYOUT) == 28 && sizeof(TW_IMAGEMEMXFER) == 38 && offsetof(TW_IMAGEMEMXFER, Memory) == 26);
static_assert(sizeof(TW_PALETTE8) == 1028 && sizeof(TW_STATUS) == 4);
static_assert(sizeof(TW_ONEVALUE) == 6 && offsetof(TW_ARRAY, ItemList) == 6 && offsetof(TW_ENUMERATION, ItemList) == 14 &&
              sizeof(TW_RANGE) == 22);

// Data groups.
#define DG_CONTROL 0x0001
// The groups are single bits, so SupportedGroups can hold several at once.
#define DG_IMAGE 0x0002

// Data argument types.
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000A
// Data types of the image group start at 0x0100; those of the control group lie below.
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_PALETTE8 0x010A

// Messages.
#define MSG_NULL 0x0000
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
// This and the next message go the other way, from the source to the application, which finds them
// in TWMessage after MSG_PROCESSEVENT.
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701

// Return codes.
#define TWRC_SUCCESS 0
// The code alone gives no reason; the caller fetches the condition code with DAT_STATUS.
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
// The two answers to MSG_PROCESSEVENT: the source has used the message, or the application must
// dispatch it itself.
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
// The success answer of a finished image transfer, so testing for TWRC_SUCCESS alone would take it
// for a failure.
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7

// Condition codes.
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15

// Container kinds.
#define TWON_ARRAY 3
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
// Stands for "not specified" in a 16-bit field; the next one does so in a 32-bit field.
#define TWON_DONTCARE16 0xFFFF
#define TWON_DONTCARE32 0xFFFFFFFFu

// Item types.
#define TWTY_INT8 0x0000
// The item type decides the step through an ItemList: 2 bytes here, 4 for TWTY_FIX32, 16 for
// TWTY_FRAME, 34 for TWTY_STR32.
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000A
#define TWTY_STR128 0x000B
#define TWTY_STR255 0x000C

// Capabilities.
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_SUPPORTEDCAPS 0x1005
#define ICAP_BRIGHTNESS 0x1101
#define ICAP_CONTRAST 0x1103
#define ICAP_IMAGEFILEFORMAT 0x110C
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_PIXELFLAVOR 0x111F
#define ICAP_XSCALING 0x1124
#define ICAP_YSCALING 0x1125
#define ICAP_BITDEPTH 0x112B

// Capability values.
#define TWCP_NONE 0
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWPT_PALETTE 3
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
#define TWUN_PIXELS 5
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWFF_TIFF 0
#define TWFF_BMP 2
// Says what a pixel value of 0 means: black for chocolate, white for vanilla. Mixing them up gives
// a negative image.
#define TWPF_CHOCOLATE 0
#define TWPF_VANILLA 1

// Identity values.
#define TWLG_USA 13
#define TWCY_USA 1
// In spite of the prefix these two are not container kinds but the protocol version, 1.5, for
// TW_IDENTITY.
#define TWON_PROTOCOLMAJOR 1
#define TWON_PROTOCOLMINOR 5
#define DG_CONTROL_AND_IMAGE (DG_CONTROL | DG_IMAGE)

// Memory flags of TW_MEMORY.
#define TWMF_APPOWNS 0x0001
// One owner flag is combined with pointer or handle: a buffer of the application's given by
// pointer is 0x0001 | 0x0008 = 0x0009.
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010

// The entry points: the source manager's "DSM_Entry" (also its ordinal 1) and a source's "DS_Entry".
#define TWAIN_API __attribute__((stdcall))
// Under stdcall the called function removes the arguments from the stack, so both sides must agree
// on the convention and on the six parameters.
typedef TW_UINT16(TWAIN_API* DSMENTRYPROC)(pTW_IDENTITY origin, pTW_IDENTITY destination, TW_UINT32 group,
                                           TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data);
// One parameter fewer than the manager's entry: the call has already reached its source, so no
// destination is passed.
typedef TW_UINT16(TWAIN_API* DSENTRYPROC)(pTW_IDENTITY origin, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message,
                                          TW_MEMREF data);
