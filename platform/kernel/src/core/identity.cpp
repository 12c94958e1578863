// Identifies the kernel stand-in build.
extern "C" const char* platform_kernel_name() { return "ntkernel"; }
