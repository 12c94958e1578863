// Stand-ins for the property and notification catalogue while the stream tests run without it: the notification
// rows (sets and ids in the catalogue's order) and an empty list of device property sets. They are weak, so the
// catalogue itself takes their place whenever it is linked.
#include <qdc518/properties.h>

#include "stream_services.h"

namespace {

struct Rows {
  NotificationDescriptor rows[40];
  constexpr Rows() : rows{} {
    unsigned n = 0;
    for (unsigned id = 0; id < 5; ++id) rows[n++] = Row(GuidH4Notify, id);
    for (unsigned id = 0; id < 16; ++id) rows[n++] = Row(Guid518Notify, id);
    for (unsigned id = 32; id < 48; ++id) rows[n++] = Row(Guid518Notify, id);
    rows[n++] = Row(Guid518Notify, 48);
    rows[n++] = Row(Guid518Notify, 50);
    rows[n++] = Row(Guid518Notify, 49);
  }
  static constexpr NotificationDescriptor Row(const GUID& set, unsigned id) {
    NotificationDescriptor row{};
    row.Set = set;
    row.Id = id;
    return row;
  }
};
constexpr Rows kRows;

const KSPROPERTY_SET kNoSets[1] = {};

}  // namespace

__attribute__((weak)) ULONG CamData_GetVideoCapturePropertyTableCount() { return 3; }
__attribute__((weak)) const KSPROPERTY_SET* CamData_GetVideoCapturePropertyTablePtr() { return kNoSets; }
__attribute__((weak)) const NotificationDescriptor* CamData_GetNotificationDescriptor(ULONG index) {
  return index < 40 ? &kRows.rows[index] : nullptr;
}
