// The fault switchboard: which rule, if any, applies to a request when it is submitted, or to one packet as it
// moves. Under the bus lock.
#include "bus_impl.h"

namespace usbsim {

using namespace detail;

namespace {

bool packet_action(FaultAction a) {
  return a == FaultAction::IsoError || a == FaultAction::IsoCorrupt || a == FaultAction::ZeroLength;
}

bool matches(const FaultRule& f, uint32_t port, Traffic traffic, int endpoint, int code) {
  return (f.port == 0 || f.port == port) && (f.traffic == Traffic::Any || f.traffic == traffic) &&
         (f.endpoint < 0 || f.endpoint == endpoint) && (f.request < 0 || f.request == code);
}

// Counts the rule's turn: true when it applies now.
bool due(Rule& rule) {
  if (rule.skip_left > 0) {
    --rule.skip_left;
    return false;
  }
  if (rule.times_left == 0) return false;
  if (rule.times_left != kAlways) --rule.times_left;
  ++rule.hits;
  return true;
}

}  // namespace

void Bus::Impl::choose_request_fault(Request& r, Traffic traffic, int endpoint, int code) {
  for (Rule& rule : rules) {
    if (packet_action(rule.rule.action) || !matches(rule.rule, r.en->port, traffic, endpoint, code)) continue;
    if (!due(rule)) continue;
    r.fault = true;
    r.action = rule.rule.action;
    r.fault_value = rule.rule.value;
    return;
  }
}

bool Bus::Impl::packet_fault(const Enumeration& en, Traffic traffic, int endpoint, FaultAction* action,
                             uint32_t* value) {
  for (Rule& rule : rules) {
    if (!packet_action(rule.rule.action) || !matches(rule.rule, en.port, traffic, endpoint, -1)) continue;
    // Only a zero-length packet makes sense outside isochronous traffic.
    if (traffic != Traffic::Isochronous && rule.rule.action != FaultAction::ZeroLength) continue;
    if (!due(rule)) continue;
    *action = rule.rule.action;
    *value = rule.rule.value;
    return true;
  }
  return false;
}

}  // namespace usbsim
