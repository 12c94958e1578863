// IoRegisterDeviceInterface and IoSetDeviceInterfaceState over the PnP manager's interface table (PASSIVE).
#include <ntkernel.h>

#include <platform/irql.h>
#include <platform/registry_store.h>
#include <platform/text.h>

#include "pnp_internal.h"

namespace {

std::string narrow(PCUNICODE_STRING text) {
  // A null string or a null Buffer gives an empty result, which register_interface takes as no
  // reference string.
  if (text == nullptr || text->Buffer == nullptr) return {};
  // Length counts bytes, so it is divided down to UTF-16 units: a Length of 6 gives 3 units. No
  // terminator is needed in the buffer.
  return platform::text::utf8_from_utf16(std::u16string_view(text->Buffer, text->Length / sizeof(WCHAR)));
}

}  // namespace

NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                     const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName) {
  platform::assert_passive("IoRegisterDeviceInterface");
  // ReferenceString is left out of this check because it is optional.
  if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  std::string link;
  NTSTATUS status = platform::pnp::internal::register_interface(PhysicalDeviceObject, *InterfaceClassGuid,
                                                                 narrow(ReferenceString), &link);
  // On failure SymbolicLinkName is left untouched, so the caller has nothing to free.
  if (!NT_SUCCESS(status)) return status;
  // The caller owns the link text and frees it with RtlFreeUnicodeString.
  ANSI_STRING ansi;
  // The ANSI string only points into link, so link has to stay alive and unchanged until the
  // conversion below has run.
  RtlInitAnsiString(&ansi, link.c_str());
  return RtlAnsiStringToUnicodeString(SymbolicLinkName, &ansi, TRUE);
}

NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
  platform::assert_passive("IoSetDeviceInterfaceState");
  // A missing name is refused here; otherwise narrow would turn it into a lookup of the empty
  // link.
  if (SymbolicLinkName == nullptr || SymbolicLinkName->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return platform::pnp::internal::set_interface_state(narrow(SymbolicLinkName), Enable != FALSE);
}
