int placeholder_fault_test;
