// The debug client on the emulated cameras through the loaded library: status texts, the driver's version and
// the flag functions, cameras listed and opened, raw commands, alternate selection and a transfer, the
// catalogue's descriptors, and device handles closed once.
#include <cstring>
#include <vector>

#include <qdc518/properties.h>

#include "transport_library.h"

namespace transport_library {
namespace {

class Debug : public OnCameras {
 protected:
  Debug() : OnCameras(2) {}
};

TEST_F(Debug, StatusTextsAndTheVersion) {
  char text[64] = {};
  EXPECT_EQ(lib.QDCDebug_GetStatusText(0x3003, text, sizeof text), QDCDEBUG_STATUS_UNKNOWN_CODE);
  EXPECT_EQ(lib.QDCDebug_GetStatusText(0, text, 5), QDCDEBUG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(lib.QDCDebug_GetStatusText(0, text, 24), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_STREQ(text, "QDCDEBUG_STATUS_SUCCESS");
  EXPECT_EQ(lib.QDCDebug_GetStatusText(0, nullptr, 24), QDCDEBUG_STATUS_BAD_PARAMETER);

  short version = 0;
  int second = -1;
  char five[5] = {};
  EXPECT_EQ(lib.QDCDebug_GetVersion(&version, &second, five, sizeof five), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(version, 81);
  EXPECT_EQ(second, 0);
  EXPECT_STREQ(five, "0-81");
  version = 0;
  EXPECT_EQ(lib.QDCDebug_GetVersion(&version, nullptr, five, 4), QDCDEBUG_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(version, 81) << "written before the text was refused";
  EXPECT_EQ(lib.QDCDebug_GetConnectionString(), QDCDEBUG_STATUS_NOT_IMPLEMENTED);
}

TEST_F(Debug, TheFlagFunctionsAnswerThatTheDriverHasNone) {
  char name[32] = "untouched";
  EXPECT_EQ(lib.QDCDebug_GetFlagName(3, 0, name, sizeof name), QDCDEBUG_STATUS_RELEASE_DRIVER);
  EXPECT_EQ(name[0], '\0') << "cleared first";
  EXPECT_EQ(lib.QDCDebug_GetFlagName(4, 0, nullptr, 0), QDCDEBUG_STATUS_RELEASE_DRIVER);
  EXPECT_EQ(lib.QDCDebug_GetFlagName(5, 0, name, sizeof name), QDCDEBUG_STATUS_RELEASE_DRIVER) << "asked the driver";
  EXPECT_EQ(lib.QDCDebug_GetFlagName(5, 0, nullptr, 0), QDCDEBUG_STATUS_SUCCESS) << "nothing to ask";
  EXPECT_EQ(lib.QDCDebug_GetFlagBlockName(6, name, sizeof name), QDCDEBUG_STATUS_RELEASE_DRIVER);
  EXPECT_EQ(lib.QDCDebug_GetFlagBlockName(6, nullptr, 0), QDCDEBUG_STATUS_BAD_PARAMETER);
  int value = 7;
  EXPECT_EQ(lib.QDCDebug_GetFlagInfo(5, 1, &value), QDCDEBUG_STATUS_RELEASE_DRIVER);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(lib.QDCDebug_SetFlagInfo(5, 1, 1), QDCDEBUG_STATUS_RELEASE_DRIVER);
  EXPECT_EQ(lib.QDCDebug_SetFlagInfo(0, 1, 1), QDCDEBUG_STATUS_RELEASE_DRIVER);
}

TEST_F(Debug, CamerasAreListedOpenedAndClosedOnce) {
  int list[1] = {};
  int count = 0;
  EXPECT_EQ(lib.QDCDebug_EnumDevices(list, 1, &count), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(count, 2) << "both cameras counted";
  EXPECT_EQ(list[0], 1) << "only as many listed as there is room for";
  EXPECT_EQ(lib.QDCDebug_EnumDevices(list, 1, nullptr), QDCDEBUG_STATUS_BAD_PARAMETER);

  HANDLE device = nullptr;
  EXPECT_EQ(lib.QDCDebug_OpenDevice(256, &device), QDCDEBUG_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCDebug_OpenDevice(0, &device), QDCDEBUG_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCDebug_OpenDevice(9, &device), QDCDEBUG_STATUS_DEVICE_NOT_FOUND);
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  ASSERT_EQ(lib.QDCDebug_OpenDevice(2, &device), QDCDEBUG_STATUS_SUCCESS);
  int vendor = 0, product = 0;
  EXPECT_EQ(lib.QDCDebug_DeviceIDGet(device, &vendor, &product), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(vendor, 0xF518);
  EXPECT_EQ(product, 0x0518);
  EXPECT_EQ(lib.QDCDebug_DeviceIDGet(INVALID_HANDLE_VALUE, &vendor, &product), QDCDEBUG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(lib.QDCDebug_CloseDevice(&device), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(lib.QDCDebug_CloseDevice(&device), QDCDEBUG_STATUS_INVALID_HANDLE) << "INVALID_HANDLE_VALUE is refused";
}

TEST_F(Debug, RawCommandsAlternatesAndATransferReachTheCamera) {
  HANDLE device = nullptr;
  ASSERT_EQ(lib.QDCDebug_OpenDevice(1, &device), QDCDEBUG_STATUS_SUCCESS);
  uint8_t info[22] = {};
  EXPECT_EQ(lib.QDCDebug_USB_Command(device, 1, 0x84, 0, info, sizeof info), QDCDEBUG_STATUS_SUCCESS);
  const auto expected = camera_->camera_info();
  EXPECT_EQ(std::memcmp(info, expected.data(), sizeof info), 0);
  uint8_t written[2] = {0x5A, 0xA5};
  EXPECT_EQ(lib.QDCDebug_Command(device, 0, 0x01, 0x3004, written, 2), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(camera_->register_value(qdcemu::Bank::IData, 0x31), 0xA5);
  uint8_t four[4] = {};
  EXPECT_EQ(lib.QDCDebug_USB_Command(device, 1, 0x80, 0, four, 4), QDCDEBUG_STATUS_OPERATION_FAILED)
      << "a short reply";

  EXPECT_EQ(lib.QDCDebug_USB_Set_Interface(device, 0, 1), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(camera_->alternate(), 1);
  const qdcemu::StoredObject picture = camera_->objects().at(0);
  uint8_t open[4] = {0, 0, 0, static_cast<uint8_t>(picture.id)};
  open[0] = static_cast<uint8_t>(picture.id >> 24);
  open[1] = static_cast<uint8_t>(picture.id >> 16);
  open[2] = static_cast<uint8_t>(picture.id >> 8);
  uint8_t read[8] = {open[0], open[1], open[2], open[3], 0, 0, 0, 64};
  EXPECT_EQ(lib.QDCDebug_USB_Command(device, 0, 0x03, 0, open, 4), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCDebug_USB_Command(device, 0, 0x05, 0x0008, read, 8), QDCDEBUG_STATUS_SUCCESS);
  uint8_t data[64] = {};
  EXPECT_EQ(lib.QDCDebug_USB_Transfer(device, 0x82, data, sizeof data, 1000), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(data, picture.data.image.data(), sizeof data), 0);
  EXPECT_EQ(lib.QDCDebug_USB_Transfer(device, 0x02, data, sizeof data, 1000), QDCDEBUG_STATUS_OPERATION_FAILED);
  EXPECT_EQ(lib.QDCDebug_USB_Set_Interface(device, 0, 0), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCDebug_USB_Transfer(INVALID_HANDLE_VALUE, 0x82, data, sizeof data, 1000),
            QDCDEBUG_STATUS_INVALID_HANDLE);
  EXPECT_EQ(lib.QDCDebug_CloseDevice(&device), QDCDEBUG_STATUS_SUCCESS);
}

TEST_F(Debug, TheCataloguesDescriptorsOnAHandleOrTheFirstCamera) {
  uint8_t descriptor[QDCDEBUG_DESCRIPTOR_SIZE] = {};
  ASSERT_EQ(lib.QDCDebug_GetPropertyDescriptor(INVALID_HANDLE_VALUE, 14, descriptor), QDCDEBUG_STATUS_SUCCESS);
  PropertyDescriptor property{};
  std::memcpy(&property, descriptor, sizeof property);
  EXPECT_STREQ(property.Name, "Brightness");
  EXPECT_EQ(lib.QDCDebug_GetPropertyDescriptor(INVALID_HANDLE_VALUE, 24, descriptor),
            QDCDEBUG_STATUS_OPERATION_FAILED);
  EXPECT_EQ(lib.QDCDebug_GetPropertyDescriptor(INVALID_HANDLE_VALUE, 0, nullptr), QDCDEBUG_STATUS_BAD_PARAMETER);

  HANDLE device = nullptr;
  ASSERT_EQ(lib.QDCDebug_OpenDevice(1, &device), QDCDEBUG_STATUS_SUCCESS);
  int32_t range[3] = {};
  EXPECT_EQ(lib.QDCDebug_GetPropertyInformation(device, 14, range, sizeof range), QDCDEBUG_STATUS_SUCCESS);
  EXPECT_EQ(range[0], 0);
  EXPECT_EQ(range[1], 10000);
  EXPECT_EQ(range[2], 100);
  EXPECT_EQ(lib.QDCDebug_GetPropertyInformation(device, 0, range, sizeof range), QDCDEBUG_STATUS_OPERATION_FAILED);
  ASSERT_EQ(lib.QDCDebug_GetNotificationDescriptor(device, 37, descriptor), QDCDEBUG_STATUS_SUCCESS);
  NotificationDescriptor notification{};
  std::memcpy(&notification, descriptor, sizeof notification);
  EXPECT_EQ(notification.Id, 48u);
  EXPECT_STREQ(notification.Name, "Lighting Conditions OK");
  EXPECT_EQ(lib.QDCDebug_CloseDevice(&device), QDCDEBUG_STATUS_SUCCESS);
}

}  // namespace
}  // namespace transport_library
