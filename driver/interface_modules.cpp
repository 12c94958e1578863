// The six interface modules in the fixed order in which the I/O manager brings them up and takes them down.
#include "interface_modules.h"

const IOManModule gIOManInterfaceModules[IOMAN_MODULE_COUNT] = {
    {"PTPIF", PTPIF_Initialise, PTPIF_Terminate, PTPIF_Dispatch, PTPIF_Cleanup},
    {"CTIIF", CTIIF_Initialise, CTIIF_Terminate, CTIIF_Dispatch, CTIIF_Cleanup},
    {"SRBIF", SRBIF_Initialise, SRBIF_Terminate, NULL, SRBIF_Cleanup},
    {"VFWIF", VFWIF_Initialise, VFWIF_Terminate, VFWIF_Dispatch, VFWIF_Cleanup},
    {"DBGIF", DBGIF_Initialise, DBGIF_Terminate, DBGIF_Dispatch, DBGIF_Cleanup},
    {"VPIIF", VPIIF_Initialise, VPIIF_Terminate, VPIIF_Dispatch, VPIIF_Cleanup},
};
