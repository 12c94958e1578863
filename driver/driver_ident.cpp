// Identification data carried in the driver image ahead of its code: the property set of the power code and five
// identification blocks, then the OEM product name. Nothing in the driver reads them.
#include <ntkernel.h>

#define QDC_IDENT __attribute__((used, section(".rodata.qdc518.ident")))

extern "C" {
QDC_IDENT const GUID gIdentPropertySet = {0x2BBD8342, 0x6AA2, 0x11D3, {0xA0, 0x76, 0x00, 0xA0, 0x24, 0xAD, 0x71, 0xC2}};
QDC_IDENT const char gIdentBuild[] = "H4IDENT{DATE: " __DATE__ "#TIME: " __TIME__ "#BUILD: 1#HOST: qdc518-build#}";
QDC_IDENT const char gIdentName[] = "H4IDENT{NAME: qdc518#DEBUG: RELEASE#CONFIG: ALL#}";
QDC_IDENT const char gIdentVersion[] = "H4IDENT{VERSION: 0-81#}";
QDC_IDENT const char gIdentType[] = "H4IDENT{TYPE: REBUILD#}";
QDC_IDENT const char gIdentOem[] = "H4IDENT{OEM: QDC0518 Camera                                    #}";
QDC_IDENT const char gOEMProductName[] = "QDC0518 Camera                                  ";
}

static_assert(sizeof(gOEMProductName) == 49, "the OEM product name is padded to 48 characters");
