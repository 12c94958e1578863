// The emulated camera on the bus: what the driver will see of it through URBs.
#include <gtest/gtest.h>

#include <qdcemu/camera.h>

#include <ntkernel.h>

#include "harness.h"

namespace usbtest {
namespace {

// Plugs an emulated camera into port 1 and keeps a shared pointer to it, so a test can compare
// what the URBs report with the camera's own state.
class CameraOnBus : public BusTest {
 protected:
  void plug_camera(qdcemu::Options o = {}) {
    camera = std::make_shared<qdcemu::Camera>(o);
    ASSERT_EQ(bus->plug(1, camera), STATUS_SUCCESS);
    // The "driver" reads the configuration descriptor through URBs, head first.
    uint8_t head[9];
    // The nine-byte head is read first because it carries the total length, which sizes the buffer
    // for the second read.
    Urb h = descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, head, sizeof head);
    auto c = submit(pdo(), h.get());
    ASSERT_TRUE(c->wait());
    ASSERT_EQ(h->UrbHeader.Status, USBD_STATUS_SUCCESS);
    // Bytes 2 and 3 hold the total length, low byte first: 0x20 and 0x01 give 0x120, or 288 bytes.
    config_copy[1].resize(head[2] | (head[3] << 8));
    Urb all = descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, config_copy[1].data(),
                         static_cast<ULONG>(config_copy[1].size()));
    auto c2 = submit(pdo(), all.get());
    ASSERT_TRUE(c2->wait());
    // A short read would leave zeros at the end of the copy, so the full length is required.
    ASSERT_EQ(all->UrbControlDescriptorRequest.TransferBufferLength, config_copy[1].size());
  }
  std::shared_ptr<qdcemu::Camera> camera;
};

TEST_F(CameraOnBus, EnumeratesRegistersAndAlternates) {
  plug_camera();
  EXPECT_EQ(arrivals.at(0).hardware_id, "USB\\VID_F518&PID_0518");

  uint8_t id[3] = {};
  // The value parameter packs the register number into the high byte and the bank into the low
  // byte.
  Urb r = vendor(true, qdcemu::request::kReadRegisters, id, sizeof id,
                 static_cast<uint16_t>(qdcemu::reg::kAsicId << 8 | static_cast<uint8_t>(qdcemu::Bank::Asic)));
  auto c = submit(pdo(), r.get());
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(r->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(r->UrbControlVendorClassRequest.TransferBufferLength, 3u);
  EXPECT_EQ(id[0], 0x05);
  EXPECT_EQ(id[1], 0x18);

  for (uint8_t a = 0; a < qdcemu::kAlternateCount; ++a) {
    ASSERT_EQ(select_alternate(a), USBD_STATUS_SUCCESS) << int(a);
    EXPECT_EQ(camera->configuration(), 1);
    EXPECT_EQ(camera->alternate(), a);
    // Alternates 0 and 1 have no isochronous pipe; those from 2 up do.
    EXPECT_EQ(pipe(qdcemu::kEndpointIsoIn) != nullptr, a >= 2) << int(a);
  }
  // Video is not running: the isochronous endpoint answers zero-length packets, one per frame, all good.
  std::vector<uint8_t> buf(8 * 1023);
  // The loop leaves the last alternate selected, so the pipe exists. Eight packets of 1023 bytes
  // fill the 8184-byte buffer exactly.
  Urb u = iso(pipe(qdcemu::kEndpointIsoIn), 8, 1023, buf.data());
  auto ic = submit(pdo(), u.get());
  ASSERT_TRUE(ic->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  for (ULONG p = 0; p < 8; ++p) EXPECT_EQ(u->UrbIsochronousTransfer.IsoPacket[p].Status, USBD_STATUS_SUCCESS);

  // The bus's refusal keeps the camera where it is.
  bus->refuse_alternates(1, 6);
  // With 6 given to refuse_alternates, setting 7 is refused while 5 still goes through. The camera
  // meanwhile stays on 7, where the loop left it.
  EXPECT_EQ(select_alternate(7), USBD_STATUS_NO_BANDWIDTH);
  EXPECT_EQ(camera->alternate(), 7);
  EXPECT_EQ(select_alternate(5), USBD_STATUS_SUCCESS);
  EXPECT_EQ(camera->alternate(), 5);
}

TEST_F(CameraOnBus, InterfaceOneLayoutAndPortCycle) {
  qdcemu::Options o;
  o.layout = qdcemu::InterfaceLayout::Interface1Only;
  plug_camera(o);
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_copy[1].data());
  // The -1 arguments match anything, so this looks for interface 0 with any setting, and the
  // layout has none.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, -1, -1, -1, -1), nullptr);
  ASSERT_NE(USBD_ParseConfigurationDescriptorEx(cfg, cfg, 1, -1, -1, -1, -1), nullptr);
  ASSERT_EQ(select_alternate(4), USBD_STATUS_SUCCESS);
  EXPECT_EQ(bus->alternate(1, 1), 4);

  auto c = send(pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  // The cycle request completes before the port has come back, so the test must let the bus settle
  // before it counts enumerations.
  ASSERT_TRUE(bus->settle());
  EXPECT_EQ(bus->enumerations(1), 2u);
  // Nothing selects a configuration after the second enumeration, so the reset camera still
  // reports 0.
  EXPECT_EQ(camera->configuration(), 0) << "the cycle reset the camera";
  EXPECT_EQ(arrivals.at(1).instance_id, arrivals.at(0).instance_id);
}

}  // namespace
}  // namespace usbtest
