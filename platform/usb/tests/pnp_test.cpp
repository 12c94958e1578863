// Plug and play with the bus: enumeration and identity, the PDO at the bottom of the stack (capabilities, power,
// wait-wake), unplugging with requests in flight, cycling the port.
#include <gtest/gtest.h>

#include <ntkernel.h>
#include <platform/pool.h>

#include <cstring>

#include "harness.h"

namespace usbtest {
namespace {

using Plug = BusTest;

// The cast is needed because 0x80000011 does not fit a positive signed 32-bit value. Its top two
// bits are 10, warning severity, so NT_SUCCESS is false for it.
constexpr NTSTATUS kStatusDeviceBusy = static_cast<NTSTATUS>(0x80000011L);

TEST_F(Plug, ArrivalReportsTheIdentityAndThePdo) {
  plug();
  ASSERT_EQ(arrivals.size(), 1u);
  EXPECT_EQ(arrivals[0].hardware_id, "USB\\VID_1234&PID_0518");
  // A result of 0 from rfind with position 0 means the string starts with this prefix; what
  // follows the second backslash is left open here.
  EXPECT_EQ(arrivals[0].instance_id.rfind("USB\\VID_1234&PID_0518\\", 0), 0u);
  EXPECT_EQ(arrived_pdos[0], pdo());
  EXPECT_EQ(pdo()->Flags & DO_DEVICE_INITIALIZING, 0u);
  EXPECT_EQ(pdo()->DriverObject, bus->driver());
  EXPECT_EQ(device->resets(), 1);
  // Enumeration read the descriptors the way a hub does.
  const auto setups = device->setups();
  // An assertion rather than an expectation, because the lines below index into the list.
  ASSERT_GE(setups.size(), 3u);
  EXPECT_EQ(setups[0].request, USB_REQUEST_GET_DESCRIPTOR);
  // GET_DESCRIPTOR carries the type in the high byte of wValue and the index in the low one, so
  // the device descriptor, type 1, index 0, gives 0x0100.
  EXPECT_EQ(setups[0].value, USB_DEVICE_DESCRIPTOR_TYPE << 8);
  EXPECT_EQ(setups[1].request, USB_REQUEST_SET_ADDRESS);

  // Another port: another instance id.
  plug(2, std::make_shared<FakeDevice>());
  EXPECT_NE(bus->identity(2).instance_id, bus->identity(1).instance_id);
  // Calls the bus directly, since the fixture's plug() asserts an arrival and could not show a
  // refusal.
  EXPECT_EQ(bus->plug(2, std::make_shared<FakeDevice>()), STATUS_INVALID_PARAMETER) << "port taken";
  EXPECT_EQ(bus->plug(9, std::make_shared<FakeDevice>()), STATUS_INVALID_PARAMETER) << "no such port";
}

TEST_F(Plug, UnreadableDeviceDescriptorLeavesThePortEmpty) {
  // Eight bytes are fewer than the 18 of a full device descriptor.
  device->device_descriptor.resize(8);
  EXPECT_EQ(bus->plug(1, device), STATUS_DEVICE_DATA_ERROR);
  EXPECT_EQ(bus->pdo(1), nullptr);
  EXPECT_TRUE(arrivals.empty());
  auto good = std::make_shared<FakeDevice>();
  // Port 1 again on purpose: had the failed attempt kept the port, this would be refused as taken.
  plug(1, good);
}

// Whatever keeps a device from coming up leaves the port empty: a refused device object as much as an unreadable
// descriptor. The same device plugs in afterwards without an unplug first.
TEST_F(Plug, RefusedDeviceObjectLeavesThePortEmpty) {
  platform::pool::fail_allocations(platform::pool::tag("Devi"), 0, 1);
  EXPECT_EQ(bus->plug(1, device), STATUS_INSUFFICIENT_RESOURCES);
  // The failure has to be lifted before the retry below, which needs the same allocation to
  // succeed.
  platform::pool::clear_failures();
  EXPECT_EQ(bus->pdo(1), nullptr);
  EXPECT_TRUE(arrivals.empty());
  plug(1, device);
  // One arrival for two attempts: the refused one reported nothing.
  EXPECT_EQ(arrivals.size(), 1u);
}

// The configuration is read within the bytes the device returned, whatever wTotalLength claims.
TEST_F(Plug, ConfigurationShorterThanItsTotalLength) {
  const auto full = camera_configuration();
  // Return only up to (and including) alternate 2; wTotalLength still claims everything.
  size_t cut = 9;
  // Starts past the 9-byte configuration descriptor and steps by each descriptor's own length.
  // Interface descriptors are counted from alternate 0, so the fourth is alternate 3. The break
  // skips the step, which leaves `cut` at that descriptor's first byte, and the bytes before it
  // end with alternate 2.
  for (int seen = 0; cut < full.size(); cut += full[cut])
    if (full[cut + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && ++seen == 4) break;
  device->configuration_returned = cut;
  plug();
  EXPECT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  EXPECT_EQ(select_alternate(3), USBD_STATUS_INVALID_PARAMETER) << "never read from the device";
}

TEST_F(Plug, ZeroLengthDescriptorEndsTheWalk) {
  auto cfg = camera_configuration();
  size_t at = 9;
  // The same walk, stopped at the third interface descriptor, which is alternate 2.
  for (int seen = 0; at < cfg.size(); at += cfg[at])
    if (cfg[at + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && ++seen == 3) break;
  // Copied before the length byte is zeroed, so it still describes all eight alternates.
  const auto good = cfg;
  cfg[at] = 0;  // alternate 2's interface descriptor
  device->configuration = cfg;
  plug();
  // Index 1 is the port. With the intact copy on the driver's side, a refusal below has to come
  // from what the bus itself parsed.
  config_copy[1] = good;  // the "driver" asks for alternates it believes in
  EXPECT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  EXPECT_EQ(select_alternate(2), USBD_STATUS_INVALID_PARAMETER);
  // Alternate 5's own descriptor is intact, but it lies behind the zero length, which gives no
  // step to reach it.
  EXPECT_EQ(select_alternate(5), USBD_STATUS_INVALID_PARAMETER);
}

TEST_F(Plug, CapabilitiesAtTheBottom) {
  // One configuration attribute byte and the power mapping expected from it: the deepest system
  // state the device can wake from, and its device state in S3.
  struct Case {
    uint8_t attributes;
    SYSTEM_POWER_STATE wake;
    DEVICE_POWER_STATE s3;
  };
  // 0xA0 is 0x80 plus the remote wakeup bit, 0x20. Without that bit there is no wake state and S3
  // maps to D3; with it the device must stay in D2 to be able to wake the system from S3.
  for (const Case k : {Case{0x80, PowerSystemUnspecified, PowerDeviceD3}, Case{0xA0, PowerSystemSleeping3, PowerDeviceD2}}) {
    auto d = std::make_shared<FakeDevice>();
    // Byte 7 of a configuration descriptor is bmAttributes. It is changed before the plug, as
    // enumeration is when the bus gets to see it.
    d->configuration[7] = k.attributes;
    // Each case takes its own port, because the first device is still plugged in when the second
    // arrives.
    plug(k.attributes == 0x80 ? 1 : 2, d);
    DEVICE_CAPABILITIES caps;
    // Zeroed first, so the flags and states checked below can only have been filled in by the
    // request.
    std::memset(&caps, 0, sizeof caps);
    caps.Size = sizeof caps;
    caps.Version = 1;
    ASSERT_EQ(send_pnp(bus->pdo(k.attributes == 0x80 ? 1 : 2), IRP_MN_QUERY_CAPABILITIES, &caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.Flags & (DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK),
              ULONG(DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK));
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    EXPECT_EQ(caps.DeviceState[PowerSystemSleeping3], k.s3);
    EXPECT_EQ(caps.DeviceState[PowerSystemHibernate], PowerDeviceD3);
    EXPECT_EQ(caps.DeviceState[PowerSystemShutdown], PowerDeviceD3);
    EXPECT_EQ(caps.SystemWake, k.wake);
    EXPECT_EQ(caps.Size, sizeof caps);
  }
  // Port 1 still holds the first case's device, so the PDO is valid and only the capabilities
  // pointer is missing.
  EXPECT_EQ(send_pnp(pdo(), IRP_MN_QUERY_CAPABILITIES, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(Plug, PnpRequestsAtTheBottom) {
  plug();
  for (UCHAR minor : {IRP_MN_START_DEVICE, IRP_MN_QUERY_STOP_DEVICE, IRP_MN_CANCEL_STOP_DEVICE,
                      IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_CANCEL_REMOVE_DEVICE, IRP_MN_QUERY_PNP_DEVICE_STATE})
    EXPECT_EQ(send_pnp(pdo(), minor), STATUS_SUCCESS) << int(minor);
  // PnP requests conventionally start out with STATUS_NOT_SUPPORTED, and a driver that does not
  // handle one completes it with that status unchanged.
  EXPECT_EQ(send_pnp(pdo(), IRP_MN_QUERY_ID), STATUS_NOT_SUPPORTED) << "not the bus's business: status kept";

  // Pending mode: the request pends and completes from a DISPATCH_LEVEL thread.
  bus->set_pnp_power_pending(true);
  // send_pnp would give back the final status alone; the Call also records what the driver
  // returned and where the completion ran.
  auto c = send_pnp_call(pdo(), IRP_MN_START_DEVICE);
  EXPECT_EQ(c->returned, STATUS_PENDING);
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  EXPECT_EQ(c->irql, DISPATCH_LEVEL);
  EXPECT_FALSE(c->inside_call_driver);
}

TEST_F(Plug, PowerAndWaitWake) {
  plug();
  auto set = send_power(pdo(), IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3);
  ASSERT_TRUE(set->wait());
  EXPECT_EQ(set->status, STATUS_SUCCESS);
  // Applies to device power queries only: the D2 query fails with it, while the system query
  // further down still succeeds.
  bus->set_device_power_query_status(STATUS_INVALID_PARAMETER);
  auto query = send_power(pdo(), IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD2);
  ASSERT_TRUE(query->wait());
  EXPECT_EQ(query->status, STATUS_INVALID_PARAMETER);
  auto system = send_power(pdo(), IRP_MN_QUERY_POWER, SystemPowerState, PowerSystemSleeping3);
  ASSERT_TRUE(system->wait());
  EXPECT_EQ(system->status, STATUS_SUCCESS);

  // Wait-wake is held until cancelled, or until the device wakes.
  auto ww = send_power(pdo(), IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3);
  EXPECT_EQ(ww->returned, STATUS_PENDING);
  EXPECT_FALSE(ww->wait(1000));
  auto second = send_power(pdo(), IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3);
  ASSERT_TRUE(second->wait());
  // The refusal must leave the first request held, which the cancel below then relies on.
  EXPECT_EQ(second->status, kStatusDeviceBusy) << "one at a time";
  // IoCancelIrp returns TRUE when it found a cancel routine to call, so the held request was
  // cancellable.
  EXPECT_TRUE(IoCancelIrp(ww->irp));
  ASSERT_TRUE(ww->wait());
  EXPECT_EQ(ww->status, STATUS_CANCELLED);

  // Being held again, not refused as busy, shows that the cancel freed the single wait-wake place.
  auto ww2 = send_power(pdo(), IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3);
  EXPECT_FALSE(ww2->wait(100));
  EXPECT_TRUE(bus->signal_wake(1));
  ASSERT_TRUE(ww2->wait());
  EXPECT_EQ(ww2->status, STATUS_SUCCESS);
  // The first signal completed the held request and used it up, so a second one finds nothing to
  // wake.
  EXPECT_FALSE(bus->signal_wake(1)) << "nothing held any more";
}

TEST_F(Plug, UnplugCompletesEverythingInFlightOnce) {
  plug();
  ASSERT_EQ(select_alternate(4), USBD_STATUS_SUCCESS);
  PDEVICE_OBJECT old = pdo();
  // A bulk-free alternate: isochronous and interrupt requests, a held vendor request, one deaf to cancel, a
  // late one, and a wait-wake.
  std::vector<uint8_t> isobuf(64 * 640);
  Urb iu = iso(pipe(0x81), 64, 640, isobuf.data());
  uint8_t ib[8], v1[8], v2[8], v3[8];
  Urb intr = bulk(pipe(0x83), true, ib, sizeof ib);
  // The three faults match the same traffic and are taken in the order added: h1 is held, h2 is
  // held and ignores cancel, h3 is late. Reordering the faults or the submissions would break the
  // status checks below.
  bus->add_fault({.action = usbsim::FaultAction::NeverComplete, .traffic = usbsim::Traffic::Vendor});
  bus->add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel, .traffic = usbsim::Traffic::Vendor});
  bus->add_fault({.action = usbsim::FaultAction::Late, .value = 60000, .traffic = usbsim::Traffic::Vendor});
  Urb h1 = vendor(true, 0x01, v1, sizeof v1);
  Urb h2 = vendor(true, 0x01, v2, sizeof v2);
  Urb h3 = vendor(true, 0x01, v3, sizeof v3);
  std::vector<std::unique_ptr<Call>> calls;
  calls.push_back(submit(pdo(), iu.get()));
  calls.push_back(submit(pdo(), intr.get()));
  calls.push_back(submit(pdo(), h1.get()));
  calls.push_back(submit(pdo(), h2.get()));
  calls.push_back(submit(pdo(), h3.get()));
  auto ww = send_power(pdo(), IRP_MN_WAIT_WAKE, SystemPowerState, PowerSystemSleeping3);
  // The short wait also lets the first packets move while the last ones are still to come, which
  // the checks on packets 0 and 63 depend on.
  EXPECT_FALSE(calls[0]->wait(10)) << "64 packets take 64 frames";
  // Five URBs and the wait-wake.
  EXPECT_EQ(bus->outstanding(1), 6u);

  bus->unplug(1);
  for (auto& c : calls) {
    // The default wait of 10000 ms is shorter than h3's delay of 60000, so its completion has to
    // come from the unplug, not from the delay running out.
    ASSERT_TRUE(c->wait());
    EXPECT_EQ(c->completions.load(), 1);
    EXPECT_EQ(c->irql, DISPATCH_LEVEL);
  }
  EXPECT_EQ(calls[0]->status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(iu->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_GT(iu->UrbIsochronousTransfer.IsoPacket[0].Length, 0u) << "packets done before the unplug are kept";
  EXPECT_EQ(iu->UrbIsochronousTransfer.IsoPacket[63].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  EXPECT_EQ(intr->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(h1->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(h2->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  // Only the completion was being held back; the transfer itself was over, so its result stands
  // although the device is gone.
  EXPECT_EQ(h3->UrbHeader.Status, USBD_STATUS_SUCCESS) << "the late one had already happened";
  ASSERT_TRUE(ww->wait());
  EXPECT_FALSE(NT_SUCCESS(ww->status));
  EXPECT_EQ(bus->outstanding(), 0u);

  // Departure and removal have to be finished before the PDO lists are looked at.
  ASSERT_TRUE(bus->settle());
  ASSERT_EQ(gone_pdos.size(), 1u);
  EXPECT_EQ(gone_pdos[0], old);
  EXPECT_EQ(bus->pdo(1), nullptr);
  // A driver object's DeviceObject heads the list of its devices, so null means none is left.
  EXPECT_EQ(bus->driver()->DeviceObject, nullptr) << "the removed PDO was deleted";
}

TEST_F(Plug, UnplugMidTransfer) {
  plug();
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  // Far more than one packet is waiting, so the transfer is still under way when the fault strikes
  // after the first 64 bytes.
  device->queue_bulk(std::vector<uint8_t>(500, 7));
  bus->add_fault({.action = usbsim::FaultAction::Unplug, .traffic = usbsim::Traffic::Bulk});
  std::vector<uint8_t> room(1000);
  Urb u = bulk(pipe(0x82), true, room.data(), 1000);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->completions.load(), 1);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(c->status, STATUS_DEVICE_NOT_CONNECTED);
  // On completion the length field holds the bytes actually moved, not the 1000 asked for.
  EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u) << "one packet moved before the unplug";
  ASSERT_TRUE(bus->settle());
  EXPECT_EQ(gone_pdos.size(), 1u);
}

TEST_F(Plug, RequestsToADepartedPdoFail) {
  plug();
  remove_on_gone = false;  // plug and play keeps the stack (a file is open): the PDO stays
  // Kept before the unplug, as the port can no longer be asked for it afterwards.
  PDEVICE_OBJECT old = pdo();
  bus->unplug(1);
  uint8_t in[8];
  Urb u = vendor(true, 0x01, in, sizeof in);
  auto c = submit(old, u.get());
  ASSERT_TRUE(c->wait());
  // Even with the device gone the request pends, and the failure arrives through its completion.
  EXPECT_EQ(c->returned, STATUS_PENDING);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  EXPECT_EQ(c->status, STATUS_DEVICE_NOT_CONNECTED);
  // A nonzero start value, so that reading 0 proves the request wrote the status.
  ULONG status = 0xFF;
  auto ps = send(old, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
  ASSERT_TRUE(ps->wait());
  EXPECT_EQ(status, 0u) << "neither enabled nor connected";
  // The stack goes at last.
  EXPECT_EQ(send_pnp(old, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
  // Removal deletes the PDO, so `old` must not be used after this.
  EXPECT_EQ(send_pnp(old, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  ASSERT_TRUE(bus->settle());
  EXPECT_EQ(bus->driver()->DeviceObject, nullptr);
}

TEST_F(Plug, CyclePortReEnumeratesWithANewPdoAndTheSameInstance) {
  plug();
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  PDEVICE_OBJECT old = pdo();
  const usbsim::DeviceIdentity before = bus->identity(1);
  uint8_t buf[64];
  // No bulk data is queued, so the device only NAKs and the request is still in flight when the
  // port is cycled.
  Urb pending = bulk(pipe(0x82), true, buf, sizeof buf);
  auto pc = submit(pdo(), pending.get());

  auto c = send(pdo(), IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(c->returned, STATUS_PENDING);
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  ASSERT_TRUE(pc->wait());
  EXPECT_EQ(pending->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  ASSERT_TRUE(bus->settle());

  ASSERT_EQ(gone_pdos.size(), 1u);
  EXPECT_EQ(gone_pdos[0], old);
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_NE(arrived_pdos[1], old);
  EXPECT_EQ(arrived_pdos[1], pdo());
  // Same device in the same port keeps its instance id; the PDO alone is new.
  EXPECT_EQ(arrivals[1].instance_id, before.instance_id);
  EXPECT_EQ(arrivals[1].hardware_id, before.hardware_id);
  // One enumeration from the plug and one from the cycle, each with its own reset of the device.
  EXPECT_EQ(bus->enumerations(1), 2u);
  EXPECT_EQ(device->resets(), 2);
  EXPECT_EQ(bus->alternate(1, 0), -1) << "the new enumeration starts unconfigured";
  // The new PDO works.
  uint8_t in[8];
  // Vendor requests go over the default control pipe, so this one works before any configuration
  // is selected.
  Urb u = vendor(true, 0x01, in, sizeof in);
  auto vc = submit(pdo(), u.get());
  ASSERT_TRUE(vc->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

}  // namespace
}  // namespace usbtest
