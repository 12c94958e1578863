// Device I/O control codes of the camera's device interface, shared by the driver and the camera library.
// Every code is buffered, any access, on the unknown device type: 0x00220000 + function number x 4.
#pragma once

#include <cstdint>

constexpr uint32_t QDC_DEVICE_TYPE = 0x22;  // FILE_DEVICE_UNKNOWN

// The code of one function number, formed as the platform's CTL_CODE does (method buffered, any access).
constexpr uint32_t QdcControlCode(uint32_t function) { return (QDC_DEVICE_TYPE << 16) | (function << 2); }

// The function number of a code of this driver, or -1 when the code is not buffered/any-access on the unknown
// device type (then it belongs to no family).
constexpr int32_t QdcFunctionNumber(uint32_t code) {
  return (code & 0xFFFFC003u) == (QDC_DEVICE_TYPE << 16) ? static_cast<int32_t>((code >> 2) & 0xFFFu) : -1;
}

// Camera transport family, function numbers 0x000-0x007.
constexpr uint32_t IOCTL_CTI_GET_VERSION = QdcControlCode(0x000);
constexpr uint32_t IOCTL_CTI_OPEN = QdcControlCode(0x001);
constexpr uint32_t IOCTL_CTI_CLOSE = QdcControlCode(0x002);
constexpr uint32_t IOCTL_CTI_LOCK = QdcControlCode(0x003);
constexpr uint32_t IOCTL_CTI_UNLOCK = QdcControlCode(0x004);
constexpr uint32_t IOCTL_CTI_ABORT = QdcControlCode(0x005);
constexpr uint32_t IOCTL_CTI_ABORT_SINGLE = QdcControlCode(0x006);
constexpr uint32_t IOCTL_CTI_TRANSACTION = QdcControlCode(0x007);

// Debug family, function numbers 0x100-0x10B.
constexpr uint32_t IOCTL_DBG_GET_VERSION = QdcControlCode(0x100);
constexpr uint32_t IOCTL_DBG_GET_FLAG = QdcControlCode(0x101);
constexpr uint32_t IOCTL_DBG_SET_FLAG = QdcControlCode(0x102);
constexpr uint32_t IOCTL_DBG_GET_FLAG_NAME = QdcControlCode(0x103);
constexpr uint32_t IOCTL_DBG_GET_FLAG_BLOCK_NAME = QdcControlCode(0x104);
constexpr uint32_t IOCTL_DBG_SET_INTERFACE = QdcControlCode(0x105);
constexpr uint32_t IOCTL_DBG_COMMAND = QdcControlCode(0x106);
constexpr uint32_t IOCTL_DBG_TRANSFER = QdcControlCode(0x107);
constexpr uint32_t IOCTL_DBG_GET_ID = QdcControlCode(0x108);
constexpr uint32_t IOCTL_DBG_GET_PROPERTY_DESC = QdcControlCode(0x109);
constexpr uint32_t IOCTL_DBG_GET_PROPERTY_INFO = QdcControlCode(0x10A);
constexpr uint32_t IOCTL_DBG_GET_NOTIFICATION_DESC = QdcControlCode(0x10B);

// Video for Windows family, function numbers 0x200-0x209.
constexpr uint32_t IOCTL_VFW_GET_VERSION = QdcControlCode(0x200);
constexpr uint32_t IOCTL_VFW_STREAM_OPEN = QdcControlCode(0x201);
constexpr uint32_t IOCTL_VFW_STREAM_CLOSE = QdcControlCode(0x202);
constexpr uint32_t IOCTL_VFW_GET_STATE = QdcControlCode(0x203);
constexpr uint32_t IOCTL_VFW_SET_STATE = QdcControlCode(0x204);
constexpr uint32_t IOCTL_VFW_GET_STREAM_INFO = QdcControlCode(0x205);
constexpr uint32_t IOCTL_VFW_PROPOSE_FORMAT = QdcControlCode(0x206);
constexpr uint32_t IOCTL_VFW_SET_FORMAT = QdcControlCode(0x207);
constexpr uint32_t IOCTL_VFW_GET_PNP_ID = QdcControlCode(0x208);
constexpr uint32_t IOCTL_VFW_READ_FRAME = QdcControlCode(0x209);

// Video property family, function numbers 0x300-0x307.
constexpr uint32_t IOCTL_VPI_GET_VERSION = QdcControlCode(0x300);
constexpr uint32_t IOCTL_VPI_GET_PNP_ID = QdcControlCode(0x301);
constexpr uint32_t IOCTL_VPI_GET_PROPERTY = QdcControlCode(0x302);
constexpr uint32_t IOCTL_VPI_SET_PROPERTY = QdcControlCode(0x303);
constexpr uint32_t IOCTL_VPI_SET_NOTIFY = QdcControlCode(0x304);
constexpr uint32_t IOCTL_VPI_CLEAR_NOTIFY = QdcControlCode(0x305);
constexpr uint32_t IOCTL_VPI_DEFAULT_PROPERTY = QdcControlCode(0x306);
constexpr uint32_t IOCTL_VPI_ABORT_VFW = QdcControlCode(0x307);

// Still image (PTP) family, function numbers 0x400-0x408.
constexpr uint32_t IOCTL_PTP_GET_VERSION = QdcControlCode(0x400);
constexpr uint32_t IOCTL_PTP_OPEN = QdcControlCode(0x401);
constexpr uint32_t IOCTL_PTP_CLOSE = QdcControlCode(0x402);
constexpr uint32_t IOCTL_PTP_LOCK = QdcControlCode(0x403);
constexpr uint32_t IOCTL_PTP_UNLOCK = QdcControlCode(0x404);
constexpr uint32_t IOCTL_PTP_TRANSFER = QdcControlCode(0x405);
constexpr uint32_t IOCTL_PTP_COMMAND = QdcControlCode(0x406);
constexpr uint32_t IOCTL_PTP_WAIT_EVENT = QdcControlCode(0x407);
constexpr uint32_t IOCTL_PTP_OPEN_WIA = QdcControlCode(0x408);

static_assert(IOCTL_CTI_GET_VERSION == 0x220000 && IOCTL_CTI_TRANSACTION == 0x22001C);
static_assert(IOCTL_DBG_GET_VERSION == 0x220400 && IOCTL_DBG_GET_NOTIFICATION_DESC == 0x22042C);
static_assert(IOCTL_VFW_GET_VERSION == 0x220800 && IOCTL_VFW_READ_FRAME == 0x220824);
static_assert(IOCTL_VPI_GET_VERSION == 0x220C00 && IOCTL_VPI_ABORT_VFW == 0x220C1C);
static_assert(IOCTL_PTP_GET_VERSION == 0x221000 && IOCTL_PTP_OPEN_WIA == 0x221020);
static_assert(QdcFunctionNumber(IOCTL_PTP_OPEN_WIA) == 0x408 && QdcFunctionNumber(0x220001) == -1);
