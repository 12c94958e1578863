// Requests through a PDO of the bus: control transfers on the default pipe, configuration and bandwidth, bulk,
// interrupt and isochronous transfers, pipe abort and reset, cancellation and how completions arrive.
#include <gtest/gtest.h>

#include <ntkernel.h>

#include <algorithm>
#include <numeric>
#include <set>

#include "harness.h"

namespace usbtest {
namespace {

// The fixture plugs a device in but selects no configuration. Tests that need an endpoint pipe
// call select_alternate first and then ask pipe() for a handle by endpoint address. The vendor and
// descriptor tests run on the default pipe straight away.
class Transfers : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    plug();
  }
};

// Every completion: on a DISPATCH_LEVEL thread, never inside the IoCallDriver that sent the request, once.
void expect_clean_completion(const Call& c, const char* what = "") {
  // Call this after wait() has returned true, since it reads fields the completion fills in. A
  // refused or cancelled request must pass as well: IoCallDriver answers STATUS_PENDING even when
  // the outcome is a failure, and the real result arrives in c.status. The checks are EXPECTs, so
  // one broken rule does not hide the others.
  EXPECT_EQ(c.returned, STATUS_PENDING) << what;
  EXPECT_EQ(c.completions.load(), 1) << what;
  EXPECT_EQ(c.irql, DISPATCH_LEVEL) << what;
  EXPECT_FALSE(c.inside_call_driver) << what;
}

TEST_F(Transfers, VendorRequestsRoundTripOnTheDefaultPipeUnconfigured) {
  uint8_t in[16] = {};
  // The two trailing arguments, 0x1234 and 0x0005, become the value and index of the setup packet
  // checked at the end of the test.
  Urb u = vendor(true, 0x01, in, sizeof in, 0x1234, 0x0005);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  // TransferBufferLength goes in as the room (16) and comes back as the bytes moved, so it must
  // equal what the device had to give.
  EXPECT_EQ(u->UrbControlVendorClassRequest.TransferBufferLength, device->vendor_in.size());
  EXPECT_TRUE(std::equal(device->vendor_in.begin(), device->vendor_in.end(), in));

  uint8_t out[3] = {7, 8, 9};
  Urb o = vendor(false, 0x02, out, sizeof out, 0x0042);
  auto c2 = submit(pdo(), o.get());
  ASSERT_TRUE(c2->wait());
  EXPECT_EQ(c2->status, STATUS_SUCCESS);
  EXPECT_EQ(o->UrbControlVendorClassRequest.TransferBufferLength, 3u);

  const auto setups = device->setups();
  // The setup log is read from its end because it may hold requests sent before this test's own.
  // This guard keeps the size() - 2 index in range.
  ASSERT_GE(setups.size(), 2u);
  const auto& s_in = setups[setups.size() - 2];
  const auto& s_out = setups.back();
  // 0xC0 is device-to-host (0x80) plus vendor type (0x40) with the device as recipient. The OUT
  // request below has the direction bit clear, hence 0x40.
  EXPECT_EQ(s_in.type, 0xC0);
  EXPECT_EQ(s_in.request, 0x01);
  EXPECT_EQ(s_in.value, 0x1234);
  EXPECT_EQ(s_in.index, 0x0005);
  // The setup packet carries the length asked for, 16, and not the count that the URB reports
  // afterwards.
  EXPECT_EQ(s_in.length, sizeof in);
  EXPECT_EQ(s_out.type, 0x40);
  EXPECT_EQ(s_out.value, 0x0042);
  EXPECT_EQ(s_out.data, std::vector<uint8_t>(out, out + 3));
}

TEST_F(Transfers, StalledVendorRequestReportsStallAndTheBytesMoved) {
  struct Case {
    const char* what;
    uint8_t request;
    uint32_t fault_stall_after;  // 0: no bus fault
    ULONG moved;
  };
  // The first two cases stall in the device itself, the third through a bus rule on a request the
  // device would otherwise answer. In all three the URB must report how far the data stage got: 4,
  // 0 and 2 bytes.
  const Case cases[] = {
      {"the device stalls after its data stage moved 4 bytes", 0x03, 0, 4},
      {"an unknown request stalls at once", 0x7F, 0, 0},
      {"the bus stalls the request after 2 bytes", 0x01, 2, 2},
  };
  for (const Case& k : cases) {
    // Zero stands for "no rule added" and decides whether the end of the loop has anything to
    // remove.
    uint32_t rule = 0;
    if (k.fault_stall_after)
      rule = bus->add_fault({.action = usbsim::FaultAction::Stall, .value = k.fault_stall_after,
                             .traffic = usbsim::Traffic::Vendor, .request = k.request});
    uint8_t in[16] = {};
    Urb u = vendor(true, k.request, in, sizeof in);
    auto c = submit(pdo(), u.get());
    ASSERT_TRUE(c->wait()) << k.what;
    expect_clean_completion(*c, k.what);
    EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_STALL_PID) << k.what;
    // A stall maps to the general STATUS_UNSUCCESSFUL. Requests refused for bad parameters give
    // STATUS_INVALID_PARAMETER instead, as DirectionAndSizeAreChecked shows.
    EXPECT_EQ(c->status, STATUS_UNSUCCESSFUL) << k.what;
    EXPECT_EQ(u->UrbControlVendorClassRequest.TransferBufferLength, k.moved) << k.what;
    // Bytes that arrived before the stall must be in the caller's buffer. With k.moved at 0 the
    // ranges are empty and this passes trivially, leaving the length check to carry that case.
    EXPECT_TRUE(std::equal(in, in + k.moved, device->vendor_in.begin())) << k.what;
    // Without the removal a rule could still match the plain request sent after the loop, which
    // has to succeed.
    if (rule) bus->remove_fault(rule);
  }
  // The default pipe does not stay halted: the next request goes through.
  uint8_t in[4];
  Urb u = vendor(true, 0x01, in, sizeof in);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

TEST_F(Transfers, DescriptorReadsAreCutToTheRoom) {
  struct Case {
    uint8_t type;
    ULONG room;
    ULONG expected;
  };
  // This is the size of the whole configuration block, the configuration descriptor together with
  // what follows it. The 9-byte case therefore reads just the header, and the 4096-byte case ends
  // early at total.
  const ULONG total = static_cast<ULONG>(device->configuration.size());
  const Case cases[] = {{USB_DEVICE_DESCRIPTOR_TYPE, 18, 18},
                        {USB_DEVICE_DESCRIPTOR_TYPE, 8, 8},
                        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 9},
                        {USB_CONFIGURATION_DESCRIPTOR_TYPE, total, total},
                        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 4096, total}};
  for (const Case& k : cases) {
    // The 0xEE filling makes a byte the transfer never wrote show up as a mismatch instead of
    // passing as a zero field.
    std::vector<uint8_t> buffer(k.room, 0xEE);
    Urb u = descriptor(k.type, buffer.data(), k.room);
    auto c = submit(pdo(), u.get());
    ASSERT_TRUE(c->wait());
    expect_clean_completion(*c);
    EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u->UrbControlDescriptorRequest.TransferBufferLength, k.expected);
    const auto& source = k.type == USB_DEVICE_DESCRIPTOR_TYPE ? device->device_descriptor : device->configuration;
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + k.expected, source.begin()));
    // The device is told the full room even when it has less to send: for the last case the setup
    // length is 4096 while the URB reports total.
    EXPECT_EQ(device->setups().back().length, k.room);
  }
}

TEST_F(Transfers, FailedDeviceDescriptorRead) {
  // The rule is keyed on the descriptor type through .request, so the configuration descriptor
  // read at the end of the test does not match it.
  bus->add_fault({.action = usbsim::FaultAction::Fail, .value = static_cast<uint32_t>(USBD_STATUS_DEV_NOT_RESPONDING),
                  .traffic = usbsim::Traffic::Descriptor, .request = USB_DEVICE_DESCRIPTOR_TYPE});
  // Taken before the request so that an unchanged count proves no setup packet got to the device.
  const size_t setups_before = device->setups().size();
  uint8_t dd[18];
  Urb u = descriptor(USB_DEVICE_DESCRIPTOR_TYPE, dd, sizeof dd);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
  EXPECT_FALSE(NT_SUCCESS(c->status));
  EXPECT_EQ(device->setups().size(), setups_before) << "a failed request never reaches the device";
  // The configuration descriptor is unaffected.
  uint8_t cfg[9];
  Urb u2 = descriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, cfg, sizeof cfg);
  auto c2 = submit(pdo(), u2.get());
  ASSERT_TRUE(c2->wait());
  EXPECT_EQ(u2->UrbHeader.Status, USBD_STATUS_SUCCESS);
}

TEST_F(Transfers, SelectConfigurationFillsInterfaceAndPipes) {
  // The alternates are selected one after another with no unconfigure in between, so from the
  // second pass on this also covers replacing a configuration that is in force.
  for (uint8_t a : {0, 1, 4, 7}) {
    auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_copy[1].data());
    // Interface 0 and alternate a are matched exactly. The three -1 arguments leave class,
    // subclass and protocol open.
    PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, a, -1, -1, -1);
    // The list ends at the entry with a null descriptor. USBD_CreateConfigurationRequestEx stores
    // in list[0].Interface a pointer into the URB it allocates, so info must not be used once the
    // URB is freed.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    // MaximumTransferSize is an input the caller chooses per pipe. It has to be set before the URB
    // is sent and must come back unchanged, which the pipe loop below checks.
    for (ULONG i = 0; i < info->NumberOfPipes; ++i) info->Pipes[i].MaximumTransferSize = 0x10000;
    auto c = submit(pdo(), urb);
    ASSERT_TRUE(c->wait());
    expect_clean_completion(*c);
    ASSERT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS) << "alternate " << int(a);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    EXPECT_NE(info->InterfaceHandle, nullptr);
    EXPECT_EQ(info->Class, 0xFF);
    EXPECT_EQ(info->AlternateSetting, a);
    // This stops the test on a mismatch, because the loop below walks the endpoint descriptors by
    // NumberOfPipes and would run past the setting's last one.
    ASSERT_EQ(info->NumberOfPipes, id->bNumEndpoints);
    // Pipe records follow the endpoint descriptors of the setting.
    auto* ep = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(reinterpret_cast<uint8_t*>(id) + id->bLength);
    for (ULONG i = 0; i < info->NumberOfPipes; ++i, ++ep) {
      EXPECT_EQ(info->Pipes[i].EndpointAddress, ep->bEndpointAddress);
      const USHORT max_packet = ep->wMaxPacketSize;  // a packed field: copied before comparing
      EXPECT_EQ(info->Pipes[i].MaximumPacketSize, max_packet);
      // The low two bits of bmAttributes are the transfer type, and their values match
      // USBD_PIPE_TYPE: 0 control, 1 isochronous, 2 bulk, 3 interrupt.
      EXPECT_EQ(info->Pipes[i].PipeType, static_cast<USBD_PIPE_TYPE>(ep->bmAttributes & 3));
      EXPECT_EQ(info->Pipes[i].Interval, ep->bInterval);
      EXPECT_NE(info->Pipes[i].PipeHandle, nullptr);
      EXPECT_EQ(info->Pipes[i].MaximumTransferSize, 0x10000u);
    }
    EXPECT_EQ(bus->alternate(1, 0), a);
    // What went over the wire: SET_CONFIGURATION(1), then SET_INTERFACE for a non-zero alternate.
    const auto setups = device->setups();
    if (a == 0) {
      EXPECT_EQ(setups.back().request, USB_REQUEST_SET_CONFIGURATION);
      EXPECT_EQ(setups.back().value, 1);
    } else {
      // Request type 0x01 is host-to-device, standard, with an interface as recipient.
      EXPECT_EQ(setups.back().type, 0x01);
      EXPECT_EQ(setups.back().request, USB_REQUEST_SET_INTERFACE);
      EXPECT_EQ(setups.back().value, a);
      EXPECT_EQ(setups[setups.size() - 2].request, USB_REQUEST_SET_CONFIGURATION);
    }
    // USBD_CreateConfigurationRequestEx allocates from pool and the caller owns the result. It is
    // freed last because info points into it.
    ExFreePool(urb);
  }
}

TEST_F(Transfers, UnconfigureClosesThePipes) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  // The handle is kept across the unconfigure so that the bulk request below can present one that
  // was valid and no longer is.
  USBD_PIPE_HANDLE old = pipe(0x82);
  ASSERT_NE(old, nullptr);
  // No configuration descriptor is put into this URB. A null descriptor in a select-configuration
  // request means unconfigure, which the device sees as SET_CONFIGURATION with value 0.
  Urb u(sizeof(struct _URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(device->setups().back().request, USB_REQUEST_SET_CONFIGURATION);
  EXPECT_EQ(device->setups().back().value, 0);
  // With no configuration in force the bus reports -1, which keeps this state apart from alternate
  // 0.
  EXPECT_EQ(bus->alternate(1, 0), -1);
  uint8_t buf[64];
  Urb b = bulk(old, true, buf, sizeof buf);
  auto c2 = submit(pdo(), b.get());
  ASSERT_TRUE(c2->wait());
  expect_clean_completion(*c2);
  EXPECT_EQ(b->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
  EXPECT_EQ(c2->status, STATUS_INVALID_PARAMETER);
}

TEST_F(Transfers, SelectInterfaceSwitchesAlternate) {
  ASSERT_EQ(select_alternate(0), USBD_STATUS_SUCCESS);
  // The configuration handle comes from a select-configuration answer.
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_copy[1].data());
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cfg, cfg, 0, 0, -1, -1, -1);
  USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
  PURB sc = USBD_CreateConfigurationRequestEx(cfg, list);
  auto c0 = submit(pdo(), sc);
  ASSERT_TRUE(c0->wait());
  // The handle is copied out before the URB that carried it is freed; it stays usable as long as
  // this configuration is in force.
  USBD_CONFIGURATION_HANDLE handle = sc->UrbSelectConfiguration.ConfigurationHandle;
  ExFreePool(sc);

  // A select-interface URB ends in a variable array of pipe records, so it is sized for the two
  // pipes of the alternate asked for. Interface.Length below must state the same count, as it
  // bounds the records that may be filled in.
  Urb u(GET_SELECT_INTERFACE_REQUEST_SIZE(2), URB_FUNCTION_SELECT_INTERFACE);
  u->UrbSelectInterface.ConfigurationHandle = handle;
  u->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
  u->UrbSelectInterface.Interface.InterfaceNumber = 0;
  u->UrbSelectInterface.Interface.AlternateSetting = 3;
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  ASSERT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u->UrbSelectInterface.Interface.NumberOfPipes, 2u);
  // Alternate 3 has 384-byte isochronous packets, so this shows that the record was filled from
  // the new setting and not from alternate 0.
  EXPECT_EQ(u->UrbSelectInterface.Interface.Pipes[0].MaximumPacketSize, 384);
  EXPECT_EQ(bus->alternate(1, 0), 3);
  EXPECT_EQ(device->setups().back().request, USB_REQUEST_SET_INTERFACE);

  // A stale configuration handle is refused.
  Urb bad(GET_SELECT_INTERFACE_REQUEST_SIZE(2), URB_FUNCTION_SELECT_INTERFACE);
  bad->UrbSelectInterface.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(0x1234);
  bad->UrbSelectInterface.Interface.Length = GET_USBD_INTERFACE_SIZE(2);
  bad->UrbSelectInterface.Interface.AlternateSetting = 2;
  auto c2 = submit(pdo(), bad.get());
  ASSERT_TRUE(c2->wait());
  EXPECT_EQ(bad->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
  // The refused request asked for alternate 2, so a 3 here proves that the handle was checked
  // before anything was switched.
  EXPECT_EQ(bus->alternate(1, 0), 3);
}

// Alternates whose isochronous packet does not fit the periodic budget are refused; the setting in force stays.
TEST_F(Transfers, AlternatesBeyondTheBandwidthAreRefused) {
  // The budget is the number of periodic bytes a frame may carry. A non-zero refuse_from makes the
  // bus turn down that alternate and higher ones whatever the budget is; 0 switches this off.
  struct Case {
    uint32_t budget;
    uint32_t refuse_from;
    uint8_t alternate;
    bool granted;
  };
  // With 700 bytes, alternate 4 (640) fits and 5 does not. Alternate 1 passes even with a budget
  // of 0, as it has no isochronous bytes to reserve. The rows with refuse_from 6 keep the full
  // 1350 bytes, under which the first row grants alternate 7, so their refusals come from the
  // threshold: 6 and 7 are turned down, 5 passes.
  const Case cases[] = {
      {1350, 0, 7, true},  {700, 0, 5, false}, {700, 0, 4, true},  {700, 0, 1, true},
      {0, 0, 2, false},    {0, 0, 1, true},    {1350, 6, 6, false}, {1350, 6, 7, false},
      {1350, 6, 5, true},
  };
  for (const Case& k : cases) {
    // Going back to alternate 0 before the limits are tightened gives each case the same start,
    // and gives a refused selection a known setting to fall back to.
    ASSERT_EQ(select_alternate(0), USBD_STATUS_SUCCESS);
    bus->set_periodic_bandwidth(k.budget);
    bus->refuse_alternates(1, k.refuse_from);
    const USBD_STATUS s = select_alternate(k.alternate);
    if (k.granted) {
      EXPECT_EQ(s, USBD_STATUS_SUCCESS) << "alternate " << int(k.alternate) << " budget " << k.budget;
      EXPECT_EQ(bus->alternate(1, 0), k.alternate);
      EXPECT_EQ(bus->periodic_bytes_in_use(), kIsoSizes[k.alternate]);
    } else {
      EXPECT_EQ(s, USBD_STATUS_NO_BANDWIDTH) << "alternate " << int(k.alternate) << " budget " << k.budget;
      EXPECT_EQ(bus->alternate(1, 0), 0) << "the refused selection leaves alternate 0 in force";
      // Alternate 0's interrupt pipe must still have a handle, so a refusal may not close the old
      // pipes before the new setting is granted.
      EXPECT_NE(pipe(0x83), nullptr);
    }
    // The limits are lifted before the next pass, because its first step, selecting alternate 0,
    // must succeed.
    bus->set_periodic_bandwidth(1350);
    bus->refuse_alternates(1, 0);
  }
}

TEST_F(Transfers, DevicesShareThePeriodicBandwidth) {
  // A second device on port 2 draws on the same bus budget. The last argument of select_alternate
  // picks the port.
  auto second = std::make_shared<FakeDevice>();
  plug(2, second);
  // The order matters: port 1 reserves 1023 bytes first, leaving 327 of the 1350 for port 2. That
  // is too little for 384 and enough for 128.
  ASSERT_EQ(select_alternate(7, 1), USBD_STATUS_SUCCESS);
  EXPECT_EQ(select_alternate(3, 2), USBD_STATUS_NO_BANDWIDTH) << "1023 + 384 > 1350";
  EXPECT_EQ(select_alternate(2, 2), USBD_STATUS_SUCCESS) << "1023 + 128 fits";
  EXPECT_EQ(bus->periodic_bytes_in_use(), 1023u + 128u);
  // Giving the bandwidth back makes room.
  ASSERT_EQ(select_alternate(0, 1), USBD_STATUS_SUCCESS);
  // Port 2 moves from 128 to 1023 bytes. This fits whether or not its old share is released first,
  // since 1023 + 128 = 1151 is below 1350.
  EXPECT_EQ(select_alternate(7, 2), USBD_STATUS_SUCCESS);
}

TEST_F(Transfers, BulkInSplitsIntoPacketsAndEndsOnAShortOne) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  std::vector<uint8_t> data(150);
  std::iota(data.begin(), data.end(), 0);
  device->queue_bulk(data);
  device->naks = 3;  // NAKed transactions are retried in later frames
  // The room is far larger than the 150 bytes queued, so the transfer cannot end by filling the
  // buffer. It ends at the third packet, whose 22 bytes are fewer than the 64-byte maximum.
  std::vector<uint8_t> room(4096, 0);
  Urb u = bulk(pipe(0x82), true, room.data(), static_cast<ULONG>(room.size()));
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, 150u);
  EXPECT_EQ(device->bulk_in_packets(), (std::vector<size_t>{64, 64, 22}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), room.begin()));
}

TEST_F(Transfers, BulkInShortExtraAndBabble) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  struct Case {
    const char* what;
    usbsim::FaultAction action;
    uint32_t value;
    size_t device_bytes;
    ULONG room;
    USBD_STATUS status;
    ULONG moved;
  };
  // The rows trace as follows. Short reports 70 of the 200 bytes. Extra adds 30 filler bytes to
  // 100, which gives 130 in a large buffer but overruns one of 110. In the last row the 100 bytes
  // come as 64 + 36, and after the first packet 6 bytes of the 70 are left, so the second
  // overflows. An overrun still fills the buffer to its end.
  const Case cases[] = {
      {"short: the transfer ends after 70 bytes", usbsim::FaultAction::Short, 70, 200, 4096, USBD_STATUS_SUCCESS, 70},
      {"extra: 30 filler bytes follow the data", usbsim::FaultAction::Extra, 30, 100, 4096, USBD_STATUS_SUCCESS, 130},
      {"extra beyond the room is babble", usbsim::FaultAction::Extra, 30, 100, 110, USBD_STATUS_DATA_OVERRUN, 110},
      {"a packet larger than the room left is babble", usbsim::FaultAction::Fail, 0, 100, 70,
       USBD_STATUS_DATA_OVERRUN, 70},
  };
  for (const Case& k : cases) {
    uint32_t rule = 0;
    // Fail serves here as the marker for "no rule": that row gets its overrun from the packet
    // sizes alone.
    if (k.action != usbsim::FaultAction::Fail)
      rule = bus->add_fault({.action = k.action, .value = k.value, .traffic = usbsim::Traffic::Bulk});
    std::vector<uint8_t> data(k.device_bytes, 0x11);
    device->queue_bulk(data);
    std::vector<uint8_t> room(k.room, 0);
    Urb u = bulk(pipe(0x82), true, room.data(), k.room);
    auto c = submit(pdo(), u.get());
    ASSERT_TRUE(c->wait()) << k.what;
    EXPECT_EQ(u->UrbHeader.Status, k.status) << k.what;
    EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, k.moved) << k.what;
    if (k.action == usbsim::FaultAction::Extra) {
      // The filler byte is 0xA5 and starts right behind the device's own data, at index 100 in
      // both Extra rows. The index is in range even for the 110-byte room.
      EXPECT_EQ(room[k.device_bytes], 0xA5) << k.what;
    }
    if (rule) bus->remove_fault(rule);
    if (k.action == usbsim::FaultAction::Short) {
      // The device still holds what the cut left behind: take it, so the next case starts empty.
      std::vector<uint8_t> rest(4096);
      Urb d = bulk(pipe(0x82), true, rest.data(), 4096);
      auto cd = submit(pdo(), d.get());
      ASSERT_TRUE(cd->wait());
      // Packets leave the device whole. To report 70 bytes two packets of 64 were taken, so 200 -
      // 128 = 72 remain, not 200 - 70.
      EXPECT_EQ(d->UrbBulkOrInterruptTransfer.TransferBufferLength, k.device_bytes - 128);
    }
  }
}

TEST_F(Transfers, BulkStallAfterBytesZeroLengthPacketAndSilence) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  device->queue_bulk(std::vector<uint8_t>(200, 3));
  std::vector<uint8_t> room(4096);

  // A stall once 64 bytes have moved: the bytes are reported, the pipe halts until it is reset.
  bus->add_fault({.action = usbsim::FaultAction::Stall, .value = 64, .traffic = usbsim::Traffic::Bulk});
  Urb s = bulk(pipe(0x82), true, room.data(), 4096);
  auto cs = submit(pdo(), s.get());
  ASSERT_TRUE(cs->wait());
  EXPECT_EQ(s->UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(s->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u);
  // Without this reset the next read would be answered with USBD_STATUS_ENDPOINT_HALTED and never
  // get to the zero-length rule.
  Urb reset = pipe_request(URB_FUNCTION_RESET_PIPE, pipe(0x82));
  auto cr = submit(pdo(), reset.get());
  ASSERT_TRUE(cr->wait());

  // A zero-length packet ends the next transfer at once, the device's data untouched.
  bus->add_fault({.action = usbsim::FaultAction::ZeroLength, .traffic = usbsim::Traffic::Bulk});
  Urb z = bulk(pipe(0x82), true, room.data(), 4096);
  auto cz = submit(pdo(), z.get());
  ASSERT_TRUE(cz->wait());
  EXPECT_EQ(z->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(z->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);

  // Silence: no progress until the pipe is aborted; then the rest of the data is still there.
  bus->add_fault({.action = usbsim::FaultAction::Silence, .traffic = usbsim::Traffic::Bulk});
  Urb q = bulk(pipe(0x82), true, room.data(), 4096);
  auto cq = submit(pdo(), q.get());
  // The short wait has to time out: it shows that the request is really pending and that the abort
  // is what ends it.
  EXPECT_FALSE(cq->wait(100));
  Urb abort = pipe_request(URB_FUNCTION_ABORT_PIPE, pipe(0x82));
  auto ca = submit(pdo(), abort.get());
  ASSERT_TRUE(cq->wait());
  ASSERT_TRUE(ca->wait());
  EXPECT_EQ(q->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(q->UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
  Urb rest = bulk(pipe(0x82), true, room.data(), 4096);
  auto crest = submit(pdo(), rest.get());
  ASSERT_TRUE(crest->wait());
  // The stall took 64 of the 200 bytes, and neither the zero-length packet nor the silence
  // consumed any. The remaining 136 come as 64 + 64 + 8, where the short packet ends the read.
  EXPECT_EQ(rest->UrbBulkOrInterruptTransfer.TransferBufferLength, 200u - 64u);
}

TEST_F(Transfers, BulkOutSendsWholePacketsAndTheRest) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  std::vector<uint8_t> data(130);
  // The values run from 1 to 130, so each byte tells its position. 130 bytes split into 64 + 64 +
  // 2, and the last packet must hold exactly 129 and 130.
  std::iota(data.begin(), data.end(), 1);
  Urb u = bulk(pipe(0x05), false, data.data(), static_cast<ULONG>(data.size()));
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, 130u);
  const auto packets = device->bulk_out();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].size(), 64u);
  EXPECT_EQ(packets[1].size(), 64u);
  EXPECT_EQ(packets[2].size(), 2u);
  EXPECT_EQ(packets[2], (std::vector<uint8_t>{129, 130}));
}

TEST_F(Transfers, DirectionAndSizeAreChecked) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  uint8_t buf[64];
  // The URBs are built inside the table, which is why the alternate is selected first: pipe() must
  // already have handles to give.
  struct Case {
    const char* what;
    Urb urb;
  };
  // The oversized row names 0x10001 bytes while buf holds 64, so it relies on the size being
  // refused before data moves. The 40-byte URB is too small for the structure its function code
  // announces.
  Case cases[] = {
      {"IN on the OUT pipe", bulk(pipe(0x05), true, buf, sizeof buf)},
      {"OUT on the IN pipe", bulk(pipe(0x82), false, buf, sizeof buf)},
      {"no buffer", bulk(pipe(0x82), true, nullptr, 64)},
      {"above the pipe's maximum transfer size", bulk(pipe(0x82), true, buf, 0x10001)},
      {"a URB shorter than its function", Urb(40, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)},
      {"an unknown function", Urb(80, 0x0033)},
  };
  for (Case& k : cases) {
    auto c = submit(pdo(), k.urb.get());
    ASSERT_TRUE(c->wait()) << k.what;
    expect_clean_completion(*c, k.what);
    // Any USBD error code is accepted here, while the NTSTATUS is pinned. The refusal must still
    // arrive as an ordinary pended completion, not as a direct return from IoCallDriver.
    EXPECT_TRUE(USBD_ERROR(k.urb->UrbHeader.Status)) << k.what;
    EXPECT_EQ(c->status, STATUS_INVALID_PARAMETER) << k.what;
  }
}

TEST_F(Transfers, InterruptPipeIsPolledUntilDataComes) {
  ASSERT_EQ(select_alternate(0), USBD_STATUS_SUCCESS);
  uint8_t buf[8] = {};
  Urb u = bulk(pipe(0x83), true, buf, sizeof buf);
  auto c = submit(pdo(), u.get());
  EXPECT_FALSE(c->wait(50)) << "nothing to give: the request waits";
  // Data is queued only after the request was seen waiting, so its completion proves that polling
  // went on. The 3 bytes do not fill the 8-byte buffer; the short packet ends the transfer.
  device->queue_interrupt({0x01, 0x02, 0x03});
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
  EXPECT_EQ(buf[2], 0x03);
}

TEST_F(Transfers, StalledBulkPipeStaysHaltedUntilReset) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  device->halt(0x82);
  uint8_t buf[64];
  Urb u = bulk(pipe(0x82), true, buf, sizeof buf);
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  // The first read meets the device's stall and reports STALL_PID. The next one gets
  // ENDPOINT_HALTED, because the pipe itself is now marked halted and stays so until it is reset.
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_STALL_PID);
  EXPECT_EQ(c->status, STATUS_UNSUCCESSFUL);

  Urb u2 = bulk(pipe(0x82), true, buf, sizeof buf);
  auto c2 = submit(pdo(), u2.get());
  ASSERT_TRUE(c2->wait());
  EXPECT_EQ(u2->UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);

  Urb reset = pipe_request(URB_FUNCTION_RESET_PIPE, pipe(0x82));
  auto c3 = submit(pdo(), reset.get());
  ASSERT_TRUE(c3->wait());
  expect_clean_completion(*c3);
  EXPECT_EQ(reset->UrbHeader.Status, USBD_STATUS_SUCCESS);
  const auto s = device->setups().back();
  // The reset also goes out on the wire as CLEAR_FEATURE: type 0x02 is host-to-device, standard,
  // with an endpoint as recipient, and the index is the endpoint address, 0x82 for IN endpoint 2.
  EXPECT_EQ(s.type, 0x02);
  EXPECT_EQ(s.request, USB_REQUEST_CLEAR_FEATURE);
  EXPECT_EQ(s.value, USB_FEATURE_ENDPOINT_STALL);
  EXPECT_EQ(s.index, 0x82);
  // The device's halt must be cleared along with the pipe's. If just one side were cleared, the
  // read below would fail again.
  EXPECT_FALSE(device->halted(0x82));

  device->queue_bulk({1, 2, 3});
  Urb u4 = bulk(pipe(0x82), true, buf, sizeof buf);
  auto c4 = submit(pdo(), u4.get());
  ASSERT_TRUE(c4->wait());
  EXPECT_EQ(u4->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(u4->UrbBulkOrInterruptTransfer.TransferBufferLength, 3u);
}

TEST_F(Transfers, IsochronousPacketsOnePerFrameWithLengthsAndStatuses) {
  ASSERT_EQ(select_alternate(4), USBD_STATUS_SUCCESS);
  device->iso_length = 700;  // more than a 640-byte packet: capped at the endpoint's size
  constexpr ULONG kPackets = 8;
  std::vector<uint8_t> first(kPackets * 640), second(kPackets * 640);
  Urb u1 = iso(pipe(0x81), kPackets, 640, first.data());
  Urb u2 = iso(pipe(0x81), kPackets, 640, second.data());
  auto c1 = submit(pdo(), u1.get());
  // Both transfers are sent before either is waited for. The second is then already queued when
  // the first runs out, which the check for gapless frames further down depends on.
  auto c2 = submit(pdo(), u2.get());
  ASSERT_TRUE(c1->wait());
  ASSERT_TRUE(c2->wait());
  expect_clean_completion(*c1);
  expect_clean_completion(*c2);
  EXPECT_LT(c1->order, c2->order) << "per-pipe order";
  // A request completes on the thread that ran the frame of its last packet: no hand-off between them.
  EXPECT_EQ(c2->thread, device->iso_thread.load());
  EXPECT_EQ(c1->thread, c2->thread);
  for (Urb* u : {&u1, &u2}) {
    auto& t = (*u)->UrbIsochronousTransfer;
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(t.ErrorCount, 0u);
    for (ULONG p = 0; p < kPackets; ++p) {
      EXPECT_EQ(t.IsoPacket[p].Length, 640u);
      EXPECT_EQ(t.IsoPacket[p].Status, USBD_STATUS_SUCCESS);
    }
  }
  // One packet per frame, the second transfer in the frames right after the first.
  const auto frames = device->iso_frames();
  // The exact count comes first, because the indexes below reach frames[kPackets] and assume two
  // runs of eight.
  ASSERT_EQ(frames.size(), 2 * kPackets);
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1);
  EXPECT_EQ(u1->UrbIsochronousTransfer.StartFrame, frames[0]);
  EXPECT_EQ(u2->UrbIsochronousTransfer.StartFrame, frames[kPackets]);
  // The device writes the frame number into its data. Packet 3 starts at 640 * 3 = 1920, so this
  // ties together the offset, the packet index and the frame that served it.
  EXPECT_EQ(first[640 * 3], static_cast<uint8_t>(frames[3])) << "packet 3 holds frame 3's data at its offset";
}

TEST_F(Transfers, IsochronousPacketFaults) {
  ASSERT_EQ(select_alternate(2), USBD_STATUS_SUCCESS);
  device->iso_length = 100;
  // The order of these three rules decides which packet each one hits. All of them pass packet 0;
  // then the lost-packet rule takes packet 1, the corrupting rule packet 2 and the empty one
  // packet 3. Swapping them would shift the expectations below.
  bus->add_fault({.action = usbsim::FaultAction::IsoError, .traffic = usbsim::Traffic::Isochronous, .skip = 1});
  bus->add_fault({.action = usbsim::FaultAction::IsoCorrupt, .traffic = usbsim::Traffic::Isochronous, .skip = 1});
  bus->add_fault({.action = usbsim::FaultAction::ZeroLength, .traffic = usbsim::Traffic::Isochronous, .skip = 1});
  std::vector<uint8_t> buf(4 * 128);
  Urb u = iso(pipe(0x81), 4, 128, buf.data());
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  auto& t = u->UrbIsochronousTransfer;
  EXPECT_EQ(t.Hdr.Status, USBD_STATUS_SUCCESS) << "some packets are good";
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  // Just the lost packet counts as an error. A corrupt packet and an empty one both count as
  // delivered, with status success.
  EXPECT_EQ(t.ErrorCount, 1u);
  // Each rule lets one packet through, so packet 0 is clean, packet 1 lost, 2 corrupt, 3 empty.
  const uint32_t f0 = t.StartFrame;
  EXPECT_EQ(t.IsoPacket[0].Length, 100u);
  EXPECT_EQ(buf[0], static_cast<uint8_t>(f0));
  // The IsoError rule gave no .value, and this is the status a lost packet then gets. The second
  // half of the test passes USBD_STATUS_CRC and expects that code instead.
  EXPECT_EQ(t.IsoPacket[1].Status, USBD_STATUS_ISO_NOT_ACCESSED_BY_HW);
  EXPECT_EQ(t.IsoPacket[1].Length, 0u);
  EXPECT_EQ(t.IsoPacket[2].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t.IsoPacket[2].Length, 100u);
  // Packet 2 starts at 2 * 128 = 256 and was served in frame f0 + 2. Corruption shows as the
  // bitwise inverse of the byte the device would have sent.
  EXPECT_EQ(buf[256], static_cast<uint8_t>(~(f0 + 2)));
  EXPECT_EQ(t.IsoPacket[3].Status, USBD_STATUS_SUCCESS);
  EXPECT_EQ(t.IsoPacket[3].Length, 0u);

  // Every packet lost: the request fails.
  bus->clear_faults();
  bus->add_fault({.action = usbsim::FaultAction::IsoError, .value = static_cast<uint32_t>(USBD_STATUS_CRC),
                  .traffic = usbsim::Traffic::Isochronous, .times = usbsim::kAlways});
  Urb u2 = iso(pipe(0x81), 4, 128, buf.data());
  auto c2 = submit(pdo(), u2.get());
  ASSERT_TRUE(c2->wait());
  // The request as a whole fails only when no packet got through; with one loss in four it
  // succeeded above.
  EXPECT_EQ(u2->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
  EXPECT_EQ(c2->status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(u2->UrbIsochronousTransfer.ErrorCount, 4u);
  EXPECT_EQ(u2->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_CRC);
}

TEST_F(Transfers, AbortCompletesThePipesRequestsBeforeItself) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  uint8_t bufs[3][64];
  std::vector<Urb> urbs;
  std::vector<std::unique_ptr<Call>> calls;
  // All three URBs are built before the first is sent, so the vector does not grow while requests
  // are pending on its elements.
  for (auto& b : bufs) urbs.push_back(bulk(pipe(0x82), true, b, sizeof b));
  for (Urb& u : urbs) calls.push_back(submit(pdo(), u.get()));  // the device has nothing: they wait
  // A request held by a fault is pending on the pipe as well.
  bus->add_fault({.action = usbsim::FaultAction::NeverComplete, .traffic = usbsim::Traffic::Bulk});
  uint8_t held[64];
  Urb hu = bulk(pipe(0x82), true, held, sizeof held);
  auto hc = submit(pdo(), hu.get());
  EXPECT_FALSE(calls[0]->wait(20));

  Urb abort = pipe_request(URB_FUNCTION_ABORT_PIPE, pipe(0x82));
  auto ac = submit(pdo(), abort.get());
  ASSERT_TRUE(ac->wait());
  expect_clean_completion(*ac);
  EXPECT_EQ(abort->UrbHeader.Status, USBD_STATUS_SUCCESS);
  // The held request joins the lists as index 3, so the loop below applies the same checks to it.
  calls.push_back(std::move(hc));
  urbs.push_back(std::move(hu));
  for (size_t i = 0; i < calls.size(); ++i) {
    ASSERT_TRUE(calls[i]->wait());
    expect_clean_completion(*calls[i]);
    EXPECT_EQ(calls[i]->status, STATUS_CANCELLED);
    EXPECT_EQ(urbs[i]->UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_LT(calls[i]->order, ac->order) << "request " << i << " completes before the abort";
    // Only the three plain reads are compared with one another. The held request has to finish
    // before the abort, but its place among the others is left open.
    if (i > 0 && i < 3) {
      EXPECT_LT(calls[i - 1]->order, calls[i]->order) << "in their order";
    }
  }
  // The bus must have let go of all four reads and of the abort as well.
  EXPECT_EQ(bus->outstanding(), 0u);
}

TEST_F(Transfers, CancelCompletesAPendingRequestOnce) {
  ASSERT_EQ(select_alternate(1), USBD_STATUS_SUCCESS);
  device->queue_bulk(std::vector<uint8_t>(64, 1));  // one full packet: the transfer wants more and waits
  std::vector<uint8_t> room(200);
  Urb u = bulk(pipe(0x82), true, room.data(), 200);
  auto c = submit(pdo(), u.get());
  EXPECT_FALSE(c->wait(20));
  // The request must still be pending at this point, because IoCancelIrp below needs an IRP that
  // has not been completed and released.
  EXPECT_EQ(bus->outstanding(), 1u);
  // IoCancelIrp returns TRUE when it found a cancel routine and called it, so this also checks
  // that the pending IRP had one set.
  EXPECT_TRUE(IoCancelIrp(c->irp));
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(c->status, STATUS_CANCELLED);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_CANCELED);
  EXPECT_EQ(u->UrbBulkOrInterruptTransfer.TransferBufferLength, 64u) << "what moved before the cancel";
  EXPECT_EQ(bus->outstanding(), 0u);
}

TEST_F(Transfers, HeldRequestsAndCancel) {
  struct Case {
    usbsim::FaultAction action;
    bool completes_on_cancel;
  };
  // The case that ignores cancel must stay last. It unplugs the device to get its request back,
  // and a further pass would have no device to talk to.
  for (const Case k : {Case{usbsim::FaultAction::NeverComplete, true}, Case{usbsim::FaultAction::Silence, true},
                       Case{usbsim::FaultAction::NeverCompleteIgnoreCancel, false}}) {
    const uint32_t rule = bus->add_fault({.action = k.action, .traffic = usbsim::Traffic::Vendor});
    uint8_t in[8];
    Urb u = vendor(true, 0x01, in, sizeof in);
    auto c = submit(pdo(), u.get());
    EXPECT_FALSE(c->wait(3000)) << "held";
    EXPECT_TRUE(IoCancelIrp(c->irp)) << "a held request carries a cancel routine";
    // For the deaf request this second wait has to time out, even though its cancel routine was
    // found and called.
    EXPECT_EQ(c->wait(3000), k.completes_on_cancel);
    bus->remove_fault(rule);
    if (!k.completes_on_cancel) {
      // Deaf to cancel; the device's departure still gives it back, exactly once.
      bus->unplug(1);
      ASSERT_TRUE(c->wait());
      // Departure decides the status: the earlier cancel must not turn it into STATUS_CANCELLED.
      EXPECT_EQ(c->status, STATUS_DEVICE_NOT_CONNECTED);
      EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    } else {
      EXPECT_EQ(c->status, STATUS_CANCELLED);
    }
    EXPECT_EQ(c->completions.load(), 1);
  }
}

TEST_F(Transfers, LateCompletionArrivesAfterItsDelay) {
  bus->add_fault({.action = usbsim::FaultAction::Late, .value = 500, .traffic = usbsim::Traffic::Vendor});
  uint8_t in[8];
  Urb u = vendor(true, 0x01, in, sizeof in);
  // The time is read before the request is sent, so sent + 500 is a lower bound that holds however
  // long the sending takes.
  const uint64_t sent = platform::clock::uptime_ms();
  auto c = submit(pdo(), u.get());
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(u->UrbHeader.Status, USBD_STATUS_SUCCESS);
  EXPECT_GE(c->completed_ms, sent + 500) << "the virtual clock passed the delay first";
}

TEST_F(Transfers, SmpCompletionsRunOnTwoThreads) {
  bus->set_smp(true);
  std::vector<Urb> urbs;
  std::vector<std::unique_ptr<Call>> calls;
  // Sixteen requests, each with its own buffer, are in flight together, which gives both
  // completion threads work to pick up.
  uint8_t bufs[16][4];
  for (auto& b : bufs) urbs.push_back(vendor(true, 0x01, b, sizeof b));
  for (Urb& u : urbs) calls.push_back(submit(pdo(), u.get()));
  std::set<ULONG> threads;
  for (auto& c : calls) {
    ASSERT_TRUE(c->wait());
    expect_clean_completion(*c);
    threads.insert(c->thread);
  }
  // Exactly two thread ids must appear: one would mean that SMP mode had no effect. The
  // per-request checks above still apply, so each completion arrives once and at DISPATCH_LEVEL on
  // either thread.
  EXPECT_EQ(threads.size(), 2u);
}

TEST_F(Transfers, PortStatus) {
  // Starting with all bits set makes a request that completes without writing the status fail the
  // exact comparison at the end.
  ULONG status = 0xFFFFFFFF;
  auto c = send(pdo(), IOCTL_INTERNAL_USB_GET_PORT_STATUS, &status);
  ASSERT_TRUE(c->wait());
  expect_clean_completion(*c);
  EXPECT_EQ(c->status, STATUS_SUCCESS);
  // The comparison is for equality, so a port that reports any bit besides enabled and connected
  // fails too.
  EXPECT_EQ(status, ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
}

}  // namespace
}  // namespace usbtest
