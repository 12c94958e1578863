// Power: a system sleep and wake take the interfaces down and up (each way counted once in "CameraChange", the
// device told D3 then D0, the driver time standing still while asleep); a sleep query with a pin open is refused
// and a sleep that comes anyway ends the pin; a granted power-down query that is not followed by the power-down
// lets held requests run again; a set D0 before any power-down brings nothing up; with wake enabled, a sleep the
// camera could not wake from is refused and a wake from a shallow sleep powers the device up again.
#include "stream_fixture.h"

namespace stream_test {
namespace {

// Sends power requests to the device's physical device object and reads the outcome from the
// driver's own extension and from the states it reported. POWER_STATE is a union, so System and
// Device each fill the member that matches the request type they pass.
class Power : public StreamMachine {
 protected:
  NTSTATUS System(UCHAR minor, SYSTEM_POWER_STATE state) {
    POWER_STATE power;
    power.SystemState = state;
    return platform::pnp::power_request(Ext()->PhysicalDeviceObject, minor, SystemPowerState, power);
  }
  // Hides the Device helper of StreamMachine, which builds a stream request; tests here must
  // qualify that one to reach it.
  NTSTATUS Device(UCHAR minor, DEVICE_POWER_STATE state) {
    POWER_STATE power;
    power.DeviceState = state;
    return platform::pnp::power_request(Ext()->PhysicalDeviceObject, minor, DevicePowerState, power);
  }
  // Keeps the order in which the states were set. System records are skipped because their union
  // holds a system state, which would be misread as a device state.
  std::vector<DEVICE_POWER_STATE> DeviceStatesSet() {
    std::vector<DEVICE_POWER_STATE> states;
    for (const auto& record : platform::pnp::power_states_set(fdo_))
      if (record.type == DevicePowerState) states.push_back(record.state.DeviceState);
    return states;
  }
  bool InterfacesUp() { return Ext()->IOMan.InterfacesDown == 0; }
};

// Follows one full cycle. The counter is compared with its value after boot, so one step down and
// one step up must give exactly changes + 2.
TEST_F(Power, SleepAndWakeTakeTheInterfacesDownAndUp) {
  Boot();
  const ULONG changes = CameraChange();
  const ULONG before = Driver_GetDriverTime(Ext());
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS) << "no pin open";
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_FALSE(InterfacesUp());
  EXPECT_EQ(CameraChange(), changes + 1);
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, ULONG(PowerDeviceD3)) << "no wake: D3";
  EXPECT_EQ(Ext()->Power.LastSystemState, ULONG(PowerSystemSleeping3));
  EXPECT_EQ(Ext()->Power.WaitWakeIrp, nullptr) << "no wait-wake request without the wake setting";
  Sleep(3000);
  // The pause lasts 3000 ms, so a clock that ran on would go well past the limit; the 200 leaves
  // room for the time spent running between the first reading and the power-down.
  EXPECT_LE(Driver_GetDriverTime(Ext()) - before, 200u) << "the driver time stands still while powered down";

  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_TRUE(InterfacesUp());
  EXPECT_EQ(CameraChange(), changes + 2);
  // The list covers everything since boot, so it also shows that bring-up itself set no device
  // state.
  EXPECT_EQ(DeviceStatesSet(), (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
  Sleep(300);
  EXPECT_GT(Driver_GetDriverTime(Ext()), before) << "the timer runs again";
  // The stream front end is back: a device request is served.
  EXPECT_EQ(Run(StreamMachine::Device(SRB_OPEN_DEVICE_INSTANCE))->Srb.Status, STATUS_NOT_IMPLEMENTED);
}

class SystemSleeps : public Power, public ::testing::WithParamInterface<SYSTEM_POWER_STATE> {};

// The set request comes without a query before it, so the power-down must not depend on one having
// been granted.
TEST_P(SystemSleeps, EverySleepHibernationAndShutdownBecomesD3WithoutWake) {
  Boot();
  ASSERT_EQ(System(IRP_MN_SET_POWER, GetParam()), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, ULONG(PowerDeviceD3));
  EXPECT_EQ(Ext()->Power.WaitWakeIrp, nullptr);
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, ULONG(PowerDeviceD0));
}

INSTANTIATE_TEST_SUITE_P(States, SystemSleeps,
                         ::testing::Values(PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3,
                                           PowerSystemHibernate, PowerSystemShutdown));

// The open pin may veto the query but not the set request. The read is left pending on purpose, to
// show that the refusal does not disturb it and that the real sleep cancels it.
TEST_F(Power, ASleepQueryWithAPinOpenIsRefusedAndASleepAnywayEndsThePin) {
  Boot();
  ks::CompanionStream* stream = Running();
  Read read = SendRead(stream, 200000);
  const ULONG changes = CameraChange();
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(InterfacesUp());
  EXPECT_EQ(Ext()->IOMan.Paused, 0) << "the refused query leaves nothing held";
  EXPECT_FALSE(Completed(read));

  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  ASSERT_TRUE(Companion().WaitCompleted(read.srb, kWait));
  EXPECT_EQ(read.srb->Srb.Status, STATUS_CANCELLED);
  // The stream's extension slot is cleared when the pin ends, so nothing of the old instance can
  // be reached through the stream object.
  EXPECT_EQ(stream->Extension[0], 0u);
  EXPECT_EQ(CameraChange(), changes + 1);
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(CameraChange(), changes + 2);
  EXPECT_EQ(Ext()->IOMan.OpenChannels, 0) << "the ended pin holds no channel";
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS) << "nothing refuses a sleep now";
  // The query just granted has paused the requests again; the working state releases them before
  // the test ends.
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
}

// A granted query raises Paused from 0 to 1, and the return to the working state must bring it
// back to 0 although no power-down took place. CameraChange tells this apart from a real sleep,
// which would have added 2.
TEST_F(Power, AGrantedQueryFollowedByTheWorkingStateResumesHeldRequests) {
  Boot();
  const ULONG changes = CameraChange();
  ASSERT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IOMan.Paused, 1) << "requests are held while the sleep may come";
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IOMan.Paused, 0) << "the sleep did not come: held requests run again";
  EXPECT_TRUE(InterfacesUp());
  EXPECT_EQ(CameraChange(), changes) << "the interfaces never went down";

  // The same through device requests alone.
  ASSERT_EQ(Device(IRP_MN_QUERY_POWER, PowerDeviceD2), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IOMan.Paused, 1);
  ASSERT_EQ(Device(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->IOMan.Paused, 0);
}

// CurrentDeviceState is still 0 after boot, which is the unspecified state and not PowerDeviceD0,
// whose value is 1. The driver must treat it as powered up, or these requests would bring up
// interfaces that are already up.
TEST_F(Power, ASetD0BeforeAnyPowerDownBringsNothingUp) {
  Boot();
  const ULONG changes = CameraChange();
  EXPECT_EQ(Device(IRP_MN_SET_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(Device(IRP_MN_QUERY_POWER, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(CameraChange(), changes);
  EXPECT_TRUE(DeviceStatesSet().empty());
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, 0u) << "still nothing recorded";
  // If 0 were taken for a powered-down state, the working state would lead to a D0 request and the
  // list below would not be empty.
  EXPECT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS) << "state 0 counts as D0";
  EXPECT_TRUE(DeviceStatesSet().empty());
  POWER_STATE sequence{};
  EXPECT_EQ(platform::pnp::power_request(Ext()->PhysicalDeviceObject, IRP_MN_POWER_SEQUENCE, DevicePowerState, sequence),
            STATUS_NOT_SUPPORTED)
      << "other power requests are passed down untouched";
}

// SystemWake names the deepest sleep the device can wake the system from. With S1 there, S3 is too
// deep and is refused while wake is enabled.
TEST_F(Power, WithWakeEnabledASleepTheCameraCannotWakeFromIsRefused) {
  DEVICE_CAPABILITIES caps = platform::machine::StandInBus::default_capabilities();
  caps.SystemWake = PowerSystemSleeping1;
  caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  Boot(&caps);
  Neighbours::Get().wakeSetting = 1;
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemHibernate), STATUS_SUCCESS) << "hibernation is allowed with D3";
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
  // Changed without a new boot, so the same S3 query gives a different answer only if the driver
  // reads the setting again for each query.
  Neighbours::Get().wakeSetting = 0;
  EXPECT_EQ(System(IRP_MN_QUERY_POWER, PowerSystemSleeping3), STATUS_SUCCESS) << "wake disabled: D3, allowed";
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
}

// Traces S1 to D2 through the capabilities table, then back to D0 by the device's own wake signal,
// before any system working request is sent.
TEST_F(Power, AWakeFromAShallowSleepPowersTheDeviceUp) {
  DEVICE_CAPABILITIES caps = platform::machine::StandInBus::default_capabilities();
  caps.SystemWake = PowerSystemSleeping1;
  caps.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  Boot(&caps);
  Neighbours::Get().wakeSetting = 1;
  const ULONG changes = CameraChange();
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemSleeping1), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, ULONG(PowerDeviceD2)) << "the capabilities' state for S1";
  EXPECT_EQ(CameraChange(), changes + 1);
  // The wait-wake request is issued from the worker thread and held by the bus.
  for (int i = 0; i < 50 && Ext()->Power.WaitWakeIrp == nullptr; ++i) Sleep(10);
  ASSERT_NE(Ext()->Power.WaitWakeIrp, nullptr);
  ASSERT_TRUE(machine_->bus().inject_wake(1));
  // The wake is handled on other threads, so the state is polled, for about a second at most, and
  // checked properly afterwards.
  for (int i = 0; i < 100 && Ext()->Power.CurrentDeviceState != ULONG(PowerDeviceD0); ++i) Sleep(10);
  EXPECT_EQ(Ext()->Power.CurrentDeviceState, ULONG(PowerDeviceD0));
  EXPECT_TRUE(InterfacesUp());
  EXPECT_EQ(CameraChange(), changes + 2);
  EXPECT_EQ(Ext()->Power.WaitWakeIrp, nullptr);
  // The device is already up, so this request must not count a third change.
  ASSERT_EQ(System(IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS) << "the system's own wake finds D0";
  EXPECT_EQ(CameraChange(), changes + 2);
}

}  // namespace
}  // namespace stream_test
